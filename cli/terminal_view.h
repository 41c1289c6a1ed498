#pragma once
// quillon-cli's presentation: the programming view, the file-load sink and the event log, on a
// terminal (a progress bar on stderr), as plain lines, or as JSON lines on stdout.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/main_frame_core.h"
#include "cli/cli_options.h"
#include "firmware/image_loader.h"
#include "procedures/procedure_engine.h"

namespace quillon::cli {

class TerminalView final : public ProcedureView, public ImageLoadSink, public EventLogSink {
  public:
    enum class Mode { ProgressBar, Lines, Json, Quiet };

    TerminalView(Mode mode, MismatchAnswer mismatch, bool assumeYes, bool interactive);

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
    void ShowStatistics() override {}
    void ProcedureEnded(const ProcedureResult& result) override;
    void ProgressChanged(const ProgressInfo& progress) override;
    // ImageLoadSink.
    void SetTitleForFile(std::string_view) override {}
    // EventLogSink.
    void SetEventText(int pane, std::string_view text) override;
    void SetTitle(std::string_view title) override { title_ = title; }
    std::string Title() const override { return title_; }

    // A line for the person (not for JSON readers): errors, hints.
    void Note(std::string_view text);
    // The final line; JSON carries the exit code and whether the procedure run was completed.
    void Result(int exitCode, std::string_view result, std::string_view detail,
                bool completed = false);
    // Ends the progress bar line, if one is drawn.
    void FinishLine();

    const std::vector<std::string>& Statuses() const { return statuses_; }
    const std::vector<std::string>& Boxes() const { return boxes_; }
    bool MismatchAsked() const { return mismatchAsked_; }

  private:
    void DrawBar();
    void Json(const std::string& object);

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
    int percent_ = -1;
    int lastPrintedTenth_ = -1;
    bool barDrawn_ = false;
    std::string barPhase_;
    std::chrono::steady_clock::time_point phaseStart_;
    const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

std::string JsonEscape(std::string_view text);

}  // namespace quillon::cli
