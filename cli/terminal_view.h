#pragma once
// quillon-cli's presentation: the programming view, the file-load sink and the event log, on a
// terminal (a progress bar on stderr), as plain lines, or as JSON lines on stdout.

#include <QJsonObject>
#include <QString>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/main_frame_core.h"
#include "cli/cli_options.h"
#include "firmware/image_loader.h"
#include "procedures/procedure_engine.h"

namespace quillon::cli {

// What every JSON line of a run may carry; raised when a field changes meaning or goes.
inline constexpr int kJsonSchemaVersion = 2;

// Figures for the summary at the end of a run.
struct RunSummary {
    std::string port;
    std::string file;
    std::string sha256;  // of the file, hex
    uint64_t bytes = 0;  // moved in the last transfer
    double seconds = 0;  // the run, from the first byte sent
    uint32_t retries = 0;
};

class TerminalView final : public ProcedureView, public ImageLoadSink, public EventLogSink {
  public:
    enum class Mode { ProgressBar, Lines, Json, Quiet };

    TerminalView(Mode mode, MismatchAnswer mismatch, bool assumeYes, bool interactive);

    // Every event of the link on a terminal, not only the notable ones.
    void SetVerbose(bool verbose) { verbose_ = verbose; }

    // Where the end of each procedure goes (the run decides what follows).
    void SetEndHandler(std::function<void(const ProcedureResult&)> onEnd) {
        onEnd_ = std::move(onEnd);
    }

    // UserPrompt.
    void ShowMessage(std::string_view text, std::string_view caption, PromptIcon icon) override;
    bool AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) override;
    // ProcedureView.
    void SetStatusText(std::string_view text) override;
    void SetVersionLabel(std::string_view text) override;
    void SetProgress(int percent) override;
    YesNoCancel AskYesNoCancel(std::string_view text, std::string_view caption) override;
    void UpdateControls() override {}
    [[gnu::hot]] void ShowStatistics() override {}
    void ProcedureEnded(const ProcedureResult& result) override;
    void ProgressChanged(const ProgressInfo& progress) override;
    // ImageLoadSink.
    void SetTitleForFile(std::string_view) override {}
    // EventLogSink.
    void SetEventText(int pane, std::string_view text) override;
    void SetTitle(std::string_view title) override { title_ = title; }
    std::string Title() const override { return title_; }

    // The first JSON line: schema, program, command, port and file. Nothing on a terminal.
    void Started(std::string_view command, std::string_view port, std::string_view file);
    // A line for the person (not for JSON readers): errors, hints.
    void Note(std::string_view text);
    // No reply for `seconds` (of `limit`): a live line on a terminal, a line now and then
    // without one, an event under JSON. 0 ends the waiting line.
    void Waiting(int seconds, int limit, std::string_view hint);
    // Why the file does not seem to suit the receiver, shown with the question.
    void SetMismatchReason(std::function<std::string()> reason) {
        mismatchReason_ = std::move(reason);
    }
    // The run's figures, shown once before the result.
    void Summary(const RunSummary& summary);
    // The final line; JSON carries the exit code, whether the procedure run was completed, and
    // `fields` of the command's own.
    void Result(int exitCode, std::string_view result, std::string_view detail,
                bool completed = false, const QJsonObject& fields = {});
    // Ends the progress bar line, if one is drawn.
    void FinishLine();

    const ProgressInfo& Progress() const { return progress_; }
    // Bytes of the last program or verify transfer: those the receiver confirmed, all of them
    // once the procedure completed.
    uint64_t TransferBytes() const { return lastTransfer_.bytesDone; }
    // The length of that transfer (the image and, for an Application, its header).
    uint64_t TransferTotal() const { return lastTransfer_.bytesTotal; }
    // The phase the procedure was in before it ended.
    Phase LastPhase() const { return lastPhase_; }
    // Blocks sent again in this run's transfers.
    uint32_t TransferRetries() const { return transferRetries_; }
    const std::vector<std::string>& Statuses() const { return statuses_; }
    const std::vector<std::string>& Boxes() const { return boxes_; }
    bool MismatchAsked() const { return mismatchAsked_; }

    // An event of a command that has no run (ports), with its time as every other event has.
    void Event(QJsonObject object) { Json(std::move(object)); }

  private:
    void DrawBar();
    void Json(QJsonObject object);
    void Line(const std::string& text);
    void WriteJsonProgress(const ProgressInfo& progress, int percent,
                           std::chrono::steady_clock::time_point now);
    // Before the engine's first figure, 0.
    int ShownPercent() const { return percent_ < 0 ? 0 : percent_; }
    void FlushJsonProgress();

    Mode mode_;
    MismatchAnswer mismatch_;
    bool assumeYes_;
    bool interactive_;
    ProgressInfo progress_;
    std::function<void(const ProcedureResult&)> onEnd_;
    std::string title_ = "Quillon";
    std::string status_;
    std::string lastEvent_;
    std::vector<std::string> statuses_;
    std::vector<std::string> boxes_;
    bool mismatchAsked_ = false;
    bool resultWritten_ = false;
    bool verbose_ = false;
    ProgressInfo lastTransfer_;
    Phase lastPhase_ = Phase::Idle;
    uint32_t transferRetries_ = 0;
    int waitingShown_ = 0;
    std::function<std::string()> mismatchReason_;
    RunSummary summary_;
    bool haveSummary_ = false;
    int percent_ = -1;
    int lastPrintedTenth_ = -1;
    // JSON progress lines of a transfer are thinned: when the last went out, what it showed,
    // and the newest one held back.
    struct JsonShown {
        int percent = -1;
        int32_t retries = 0;
    };
    std::chrono::steady_clock::time_point jsonProgressAt_{};
    JsonShown jsonShown_;
    std::optional<std::pair<ProgressInfo, int>> jsonSkipped_;
    bool barDrawn_ = false;
    std::string barPhase_;
    std::chrono::steady_clock::time_point phaseStart_;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

// Text for JSON: invalid UTF-8 becomes U+FFFD, so every line is valid UTF-8.
QString JsonText(std::string_view text);
// A transfer's progress event with its "t", exactly as QJsonDocument writes it (compact, keys in
// its order, numbers in its form), without the newline.
std::string JsonProgressLine(const ProgressInfo& progress, int percent, double seconds);
// Columns of the terminal on `fd`; 80 when it does not say.
int TerminalColumns(int fd);

}  // namespace quillon::cli
