/*
 * Turns the programming engine's callbacks (statuses, progress, log events, questions, the end of
 * a procedure and the run's result) into output in one of four modes. Quiet prints almost nothing,
 * Lines prints plain lines on stderr, ProgressBar redraws one carriage-return line on stderr, and
 * Json writes one object per line on stdout. barDrawn_ marks an unfinished redrawn line, which
 * FinishLine ends before any other stderr text. In Json mode ProgressChanged thins transfer
 * progress and keeps the newest skipped report in jsonSkipped_ until a later line is due, the
 * transfer changes or ProcedureEnded flushes it. Result sets resultWritten_, after which no
 * further JSON progress, log or event line is written.
 */
#include "cli/terminal_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QLocale>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "firmware/receiver_match.h"
#include "platform/version.h"

namespace quillon::cli {
namespace {

// The bar is drawn between these widths; when even the minimum will not fit, DrawBar drops the
// figures and then the phase name instead of shrinking it further.
constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 10;
// Without a terminal, a waiting line at these seconds, then every minute.
constexpr int kWaitingLinesAt[] = {5, 15, 30};
// A transfer's JSON progress: at most this often, besides every change of percent or retries and
// the last block. One line per block would be thousands a minute that nobody reads.
constexpr std::chrono::milliseconds kJsonProgressEvery{100};

// Status texts of this form are progress reports: they are drawn as the bar, thinned to tenths or
// left to the progress events, rather than printed as a status.
bool IsPercentStatus(std::string_view text) {
    return text.find("Percent Complete") != std::string_view::npos;
}

// The number in "Programming 56 Percent Complete...".
int PercentIn(std::string_view text) {
    // The first run of digits is read, and the loop stops once the value reaches 1000, so a long
    // run cannot overflow: "12345" gives 1234, and text without digits gives 0.
    const size_t digit = text.find_first_of("0123456789");
    if (digit == std::string_view::npos) return 0;
    int value = 0;
    for (size_t i = digit; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1000; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// 1536 bytes per second gives "1.5 KiB/s"; 800 gives "800 B/s".
std::string FormatRate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024.0) {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytesPerSecond / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    }
    return text;
}

std::string FormatDuration(double seconds) {
    // Rounded to whole seconds, then minutes and seconds: 125.6 becomes 126 and "2:06".
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

// A string_view need not end in a null, so its length is passed explicitly.
QString JsonText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The keys come in alphabetical order, the same order in which QJsonObject writes the keys of
// every other event.
[[gnu::hot]] std::string JsonProgressLine(const ProgressInfo& progress, int percent,
                                          double seconds) {
    // Written by hand: a transfer writes one of these every tenth of a second, and building a
    // QJsonDocument for it costs more than all else quillon-cli does in that time. The phase
    // names are plain lower-case words, which JSON takes as they are.
    const QByteArray t = QByteArray::number(seconds, 'g', QLocale::FloatingPointShortest);
    std::string line;
    line.reserve(128);
    line += "{\"bytes\":";
    line += std::to_string(progress.bytesDone);
    line += ",\"event\":\"progress\",\"percent\":";
    line += std::to_string(percent);
    line += ",\"phase\":\"";
    line += PhaseName(progress.phase);
    line += "\",\"retries\":";
    line += std::to_string(progress.retries);
    line += ",\"t\":";
    line.append(t.constData(), static_cast<size_t>(t.size()));
    line += ",\"total\":";
    line += std::to_string(progress.bytesTotal);
    line += '}';
    return line;
}

// Falls back to 80 columns when the descriptor is not a terminal or reports a width of zero.
int TerminalColumns(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

TerminalView::TerminalView(Mode mode, MismatchAnswer mismatch, bool assumeYes, bool interactive)
    : mode_(mode), mismatch_(mismatch), assumeYes_(assumeYes), interactive_(interactive) {}

// Every event passes through here except transfer progress, which WriteJsonProgress writes itself.
void TerminalView::Json(QJsonObject object) {
    // The result is the last line: a reader may stop there.
    if (resultWritten_) return;
    // Every event carries "t": seconds since the view was made, for timing a run.
    object.insert(
        "t", std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count());
    // Compact output keeps the object on one line; the flush lets a reader see each event as it
    // happens.
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Ends a drawn bar or waiting line first, so the text starts on a line of its own.
void TerminalView::Line(const std::string& text) {
    FinishLine();
    std::cerr << text << std::endl;
}

void TerminalView::Started(std::string_view command, std::string_view port, std::string_view file) {
    // Kept in every mode, because Result reports the port and the file.
    summary_.port = port;
    summary_.file = file;
    if (mode_ != Mode::Json) return;
    Json({{"event", "start"},
          {"schema", kJsonSchemaVersion},
          {"program", "quillon-cli"},
          {"version", JsonText(kVersion)},
          {"command", JsonText(command)},
          {"port", JsonText(port)},
          {"file", JsonText(file)}});
}

// A count of zero or less means a reply came; a waiting line drawn in place is ended so the next
// output does not overwrite it.
void TerminalView::Waiting(int seconds, int limit, std::string_view hint) {
    if (seconds <= 0) {
        if (waitingShown_ > 0 && mode_ == Mode::ProgressBar) FinishLine();
        waitingShown_ = 0;
        return;
    }
    const std::string text = "No reply for " + std::to_string(seconds) + " s of " +
                             std::to_string(limit) + ": " + std::string(hint);
    switch (mode_) {
        case Mode::Quiet:
            return;
        case Mode::Json:
            // Json gets one waiting event every fifth second.
            if (seconds % 5 != 0) return;
            Json({{"event", "waiting"},
                  {"seconds", seconds},
                  {"limit", limit},
                  {"hint", JsonText(hint)}});
            return;
        case Mode::ProgressBar: {
            const size_t columns = static_cast<size_t>(TerminalColumns(STDERR_FILENO));
            // Cut to one less than the terminal's width so the line never wraps, which would leave
            // the carriage return unable to redraw it.
            std::string line = text.size() >= columns ? text.substr(0, columns - 1) : text;
            // The escape sequence clears whatever a longer previous line left to the right.
            std::fputs(("\r" + line + "\033[K").c_str(), stderr);
            std::fflush(stderr);
            barDrawn_ = true;
            waitingShown_ = seconds;
            return;
        }
        case Mode::Lines: {
            // With no terminal a line appears at 5, 15 and 30 seconds, then at 60, 120 and so on;
            // 45 seconds prints nothing.
            const bool listed = std::find(std::begin(kWaitingLinesAt), std::end(kWaitingLinesAt),
                                          seconds) != std::end(kWaitingLinesAt);
            if (listed || (seconds % 60 == 0)) Line(text);
            waitingShown_ = seconds;
            return;
        }
    }
}

void TerminalView::Summary(const RunSummary& summary) {
    summary_ = summary;
    haveSummary_ = true;
    if (mode_ == Mode::Json || mode_ == Mode::Quiet) return;
    std::string line = "Port " + summary.port;
    if (summary.bytes > 0) {
        line +=
            ", " + std::to_string(summary.bytes) + " bytes in " + FormatDuration(summary.seconds);
        if (summary.seconds > 0)
            line += " (" + FormatRate(static_cast<double>(summary.bytes) / summary.seconds) + ")";
    } else {
        line += ", " + FormatDuration(summary.seconds);
    }
    line += ", " + std::to_string(summary.retries) + (summary.retries == 1 ? " retry" : " retries");
    if (!summary.sha256.empty()) line += "; " + summary.file + " SHA-256 " + summary.sha256;
    Line(line);
}

void TerminalView::FinishLine() {
    if (barDrawn_) {
        std::fputc('\n', stderr);
        barDrawn_ = false;
    }
}

void TerminalView::Note(std::string_view text) {
    if (mode_ == Mode::Json) {
        Json({{"event", "note"}, {"text", JsonText(text)}});
        return;
    }
    Line(std::string(text));
}

// Each box's text is kept: Result uses the last one as the reason for a failure that came without
// a detail.
void TerminalView::ShowMessage(std::string_view text, std::string_view, PromptIcon) {
    // On a terminal a box is not repeated: the result line says what failed and what to do,
    // and falls back on the box's text when it has nothing better.
    boxes_.emplace_back(text);
    if (mode_ == Mode::Json) Json({{"event", "message"}, {"text", JsonText(text)}});
}

bool TerminalView::AskYesNo(std::string_view text, std::string_view, PromptIcon) {
    // The only yes/no question is whether to abort on a file/receiver mismatch: Yes aborts.
    mismatchAsked_ = true;
    // The reason callback may be unset; the reason is then empty and is left out of both the
    // prompt and the note.
    const std::string reason = mismatchReason_ ? mismatchReason_() : std::string();
    bool abort = true;
    switch (mismatch_) {
        case MismatchAnswer::Abort:
            abort = true;
            break;
        case MismatchAnswer::Continue:
            abort = false;
            break;
        case MismatchAnswer::Ask:
            // Nobody can answer, so an Ask with no interactive terminal aborts.
            if (!interactive_) {
                abort = true;
                break;
            }
            FinishLine();
            if (!reason.empty()) std::cerr << reason << "\n";
            std::cerr << text << " [Y/n] " << std::flush;
            {
                std::string answer;
                std::getline(std::cin, answer);
                // An empty answer counts as yes, which is the [Y/n] default, so pressing Enter
                // aborts.
                abort = answer.empty() || answer[0] == 'y' || answer[0] == 'Y';
            }
            break;
    }
    if (mode_ == Mode::Json) {
        Json({{"event", "question"},
              {"text", JsonText(text)},
              {"reason", JsonText(reason)},
              {"answer", abort ? "yes" : "no"}});
    } else if (mode_ != Mode::Quiet && !(mismatch_ == MismatchAnswer::Ask && interactive_)) {
        std::string line = "The file does not seem to suit the receiver";
        if (!reason.empty()) line += ": " + reason;
        line += abort ? ". Aborted (--mismatch continue programs it anyway)."
                      : ". Going on (--mismatch continue).";
        Note(line);
    }
    return abort;
}

// The shown code returns only Yes or No, never Cancel; without --yes and without a terminal the
// answer is No, and the question is noted.
YesNoCancel TerminalView::AskYesNoCancel(std::string_view text, std::string_view) {
    if (assumeYes_) return YesNoCancel::Yes;
    if (!interactive_) {
        Note(std::string(text) + " -> No (use --yes to confirm)");
        return YesNoCancel::No;
    }
    FinishLine();
    std::cerr << text << " [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y') ? YesNoCancel::Yes
                                                                     : YesNoCancel::No;
}

void TerminalView::SetStatusText(std::string_view text) {
    // Every status is kept; status_, the latest, goes into the JSON result.
    statuses_.emplace_back(text);
    status_ = text;
    switch (mode_) {
        case Mode::Quiet:
            return;
        case Mode::Json:
            if (IsPercentStatus(text)) return;  // progress events carry it
            Json({{"event", "status"},
                  {"phase", JsonText(PhaseName(progress_.phase))},
                  {"text", JsonText(text)}});
            return;
        case Mode::ProgressBar:
            if (IsPercentStatus(text)) {
                DrawBar();
                return;
            }
            FinishLine();
            std::cerr << text << std::endl;
            return;
        case Mode::Lines:
            if (IsPercentStatus(text)) {
                // In Lines mode a percentage prints only when its tenth changes: after 56, a
                // following 59 is dropped, but 60 prints.
                const int tenth = PercentIn(text) / 10;
                if (tenth == lastPrintedTenth_) return;
                lastPrintedTenth_ = tenth;
            } else {
                // Resetting to -1 lets the first percentage of the next step print even when it
                // lies in the same tenth as the last one shown.
                lastPrintedTenth_ = -1;  // a new step: its percentages start again
            }
            std::cerr << text << std::endl;
            return;
    }
}

void TerminalView::SetVersionLabel(std::string_view text) {
    if (mode_ == Mode::Json) Json({{"event", "version"}, {"text", JsonText(text)}});
}

[[gnu::hot]] void TerminalView::SetProgress(int percent) {
    // The engine reports the numbers behind it once its step is over (ProgressChanged).
    percent_ = percent;
}

[[gnu::hot]] void TerminalView::ProgressChanged(const ProgressInfo& progress) {
    // Reports belong to the same transfer while the phase and total stay the same and the byte
    // count does not go back; a restart or a different total begins a new one.
    const bool transfer = progress.phase == Phase::Program || progress.phase == Phase::Verify;
    const bool sameTransfer = transfer && progress.phase == progress_.phase &&
                              progress.bytesTotal == progress_.bytesTotal &&
                              progress.bytesDone >= progress_.bytesDone;
    // phaseStart_ moves only when the phase changes, and DrawBar measures its rate from it.
    if (!sameTransfer && progress.phase != progress_.phase) {
        phaseStart_ = std::chrono::steady_clock::now();
        barPhase_ = PhaseName(progress.phase);
    }
    // The count is the current block's: it grows with each copy sent again, and starts from 0
    // with the next block.
    if (transfer && progress.retries > progress_.retries)
        transferRetries_ += static_cast<uint32_t>(progress.retries - progress_.retries);
    progress_ = progress;
    // Kept apart from progress_, so ProcedureEnded still sees the transfer after the phase has
    // moved on.
    if (transfer) lastTransfer_ = progress;
    if (progress.phase != Phase::Idle) lastPhase_ = progress.phase;
    if (mode_ != Mode::Json) return;
    const int percent = ShownPercent();
    const auto now = std::chrono::steady_clock::now();
    if (sameTransfer) {
        // A line is due on a new percent or retry count, on the last block, or once 100 ms have
        // passed since the last line.
        const bool due = percent != jsonShown_.percent || progress.retries != jsonShown_.retries ||
                         progress.bytesDone >= progress.bytesTotal ||
                         now - jsonProgressAt_ >= kJsonProgressEvery;
        if (!due) {
            // Only the newest skipped report is held, replacing any earlier one.
            jsonSkipped_ = {progress, percent};
            return;
        }
    }
    // What a transfer last reported always shows, even when its end came within the interval.
    if (!sameTransfer) FlushJsonProgress();
    if (transfer) WriteJsonProgress(progress, percent, now);
}

void TerminalView::FlushJsonProgress() {
    if (!jsonSkipped_) return;
    const auto [progress, percent] = *jsonSkipped_;
    WriteJsonProgress(progress, percent, std::chrono::steady_clock::now());
}

[[gnu::hot]] void TerminalView::WriteJsonProgress(const ProgressInfo& progress, int percent,
                                                  std::chrono::steady_clock::time_point now) {
    // The pending report is cleared even after the result, so no later flush tries to write it
    // again.
    jsonSkipped_.reset();
    jsonProgressAt_ = now;
    jsonShown_ = {percent, progress.retries};
    if (resultWritten_) return;  // the result is the last line
    std::string line =
        JsonProgressLine(progress, percent, std::chrono::duration<double>(now - created_).count());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void TerminalView::ProcedureEnded(const ProcedureResult& result) {
    // The engine counts a block once the next one goes out; the last block's confirmation is the
    // procedure's completion, so only then does the transfer show all its bytes.
    const bool transferred =
        lastTransfer_.bytesTotal > 0 && lastTransfer_.bytesDone < lastTransfer_.bytesTotal;
    if (result.Completed() && transferred) {
        lastTransfer_.bytesDone = lastTransfer_.bytesTotal;
        percent_ = 100;
        if (mode_ == Mode::Json) {
            // A skipped report is written before the completed 100% line, so the progress lines
            // stay in order.
            FlushJsonProgress();
            WriteJsonProgress(lastTransfer_, 100, std::chrono::steady_clock::now());
        }
    }
    if (mode_ == Mode::Json) {
        FlushJsonProgress();
        QJsonObject end{{"event", "end"},
                        {"procedure", JsonText(ProcedureName(result.procedure))},
                        {"outcome", JsonText(OutcomeName(result.outcome))},
                        {"error_word", result.errorWord}};
        Json(end);
    }
    // The end callback runs after the end event is written, in every mode.
    if (onEnd_) onEnd_(result);
}

void TerminalView::DrawBar() {
    const int percent = ShownPercent();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart_).count();
    const uint64_t total = progress_.bytesTotal;
    const auto done = static_cast<double>(progress_.bytesDone);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    std::string figures;
    // No rate or time left before 0.2 s or before any byte: 51200 bytes in 10 s shows "5.0 KiB/s",
    // and with 102400 in total "left 0:10".
    if (elapsed > 0.2 && done > 0) {
        const double rate = done / elapsed;
        figures += "  " + FormatRate(rate);
        figures += "  left " + FormatDuration((static_cast<double>(total) - done) / rate);
    }
    if (progress_.retries > 0) figures += "  retries " + std::to_string(progress_.retries);
    // The line fits the terminal: the bar shrinks first, then the figures go, then the phase.
    const int columns = TerminalColumns(STDERR_FILENO) - 1;
    const auto fixed = [&] {
        return static_cast<int>(barPhase_.size() + 3 + std::strlen(pct) + figures.size());
    };
    // Shrinking goes in this order: the bar first, through the clamp below, then the figures, then
    // the phase name.
    if (columns - fixed() < kMinBarWidth) figures.clear();
    std::string phase = barPhase_;
    if (columns - fixed() < kMinBarWidth) phase.clear();
    // On 80 columns, with the phase "program", " 56%" and no figures, more than 30 columns remain,
    // so the bar is the maximum of 30.
    const int width =
        std::clamp(columns - static_cast<int>(phase.size() + 3 + std::strlen(pct) + figures.size()),
                   0, kMaxBarWidth);
    // 56% of a 30-column bar fills 16 columns.
    const int filled = percent * width / 100;
    std::string line = "\r" + phase + (phase.empty() ? "[" : " [") +
                       std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(width - filled), '.') + "] " + pct +
                       figures + "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    barDrawn_ = true;
}

[[gnu::hot]] void TerminalView::SetEventText(int pane, std::string_view text) {
    // One line per change: a transfer repeats the same event for every block.
    if (pane == 0 && text == lastEvent_) return;
    if (resultWritten_) return;  // the result stays the last line
    if (pane == 0) lastEvent_ = text;
    if (mode_ == Mode::Json) {
        Json({{"event", "log"}, {"pane", pane}, {"text", JsonText(text)}});
        return;
    }
    // On a terminal, the events a person follows: the link, the loader's boot version, the rate,
    // and the receiver's error reports.
    const bool notable = verbose_ || pane == 1 || text.rfind("Boot Version", 0) == 0 ||
                         text.rfind("Baud Changed", 0) == 0 || text.rfind("Comm Port", 0) == 0 ||
                         text.rfind("USB Port", 0) == 0;
    if (mode_ == Mode::Quiet || !notable) return;
    FinishLine();
    std::cerr << text << std::endl;
}

void TerminalView::Result(int exitCode, std::string_view result, std::string_view detail,
                          bool completed, const QJsonObject& fields) {
    std::string why(detail);
    // A failure without a detail falls back on the last message box's text.
    if (why.empty() && exitCode != 0 && !boxes_.empty()) why = boxes_.back();
    // Newlines become spaces, so the reason stays on the result's single line.
    std::replace(why.begin(), why.end(), '\n', ' ');
    if (mode_ == Mode::Json) {
        QJsonObject line{{"event", "result"},
                         {"result", JsonText(result)},
                         {"exit", exitCode},
                         {"completed", completed},
                         {"status", JsonText(status_)},
                         {"detail", JsonText(why)},
                         {"port", JsonText(summary_.port)},
                         {"file", JsonText(summary_.file)}};
        // Extra fields are copied in after the standard ones, so a field with the same key
        // replaces the standard value.
        for (auto it = fields.begin(); it != fields.end(); ++it) line.insert(it.key(), it.value());
        if (haveSummary_) {
            line.insert("bytes", static_cast<qint64>(summary_.bytes));
            line.insert("seconds", summary_.seconds);
            line.insert("retries", static_cast<qint64>(summary_.retries));
            if (!summary_.sha256.empty()) line.insert("sha256", JsonText(summary_.sha256));
        }
        Json(line);
        // Set only after writing, because Json skips every line once the flag is set.
        resultWritten_ = true;
        return;
    }
    resultWritten_ = true;
    std::string text(result);
    if (!why.empty()) text += ": " + why;
    Line(text);
}

}  // namespace quillon::cli
