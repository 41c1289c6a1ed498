#include "cli/terminal_view.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "firmware/receiver_match.h"

namespace quillon::cli {
namespace {

constexpr int kBarWidth = 30;

bool IsPercentStatus(std::string_view text) {
    return text.find("Percent Complete") != std::string_view::npos;
}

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
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

std::string JsonEscape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

TerminalView::TerminalView(Mode mode, MismatchAnswer mismatch, bool assumeYes, bool interactive)
    : mode_(mode), mismatch_(mismatch), assumeYes_(assumeYes), interactive_(interactive) {}

void TerminalView::Json(const std::string& object) {
    // Every event carries "t": seconds since the view was made, for timing a run.
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "{\"t\":%.4f,", t);
    std::fputs(stamp, stdout);
    std::fputs(object.c_str() + 1, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void TerminalView::FinishLine() {
    if (barDrawn_) {
        std::fputc('\n', stderr);
        barDrawn_ = false;
    }
}

void TerminalView::Note(std::string_view text) {
    if (mode_ == Mode::Json) {
        Json("{\"event\":\"note\",\"text\":\"" + JsonEscape(text) + "\"}");
        return;
    }
    FinishLine();
    std::cerr << text << std::endl;
}

void TerminalView::ShowMessage(std::string_view text, std::string_view, PromptIcon) {
    boxes_.emplace_back(text);
    if (mode_ == Mode::Json) {
        Json("{\"event\":\"message\",\"text\":\"" + JsonEscape(text) + "\"}");
        return;
    }
    if (mode_ == Mode::Quiet) return;
    FinishLine();
    std::cerr << "! " << text << std::endl;
}

bool TerminalView::AskYesNo(std::string_view text, std::string_view, PromptIcon) {
    // The only yes/no question is whether to abort on a file/receiver mismatch: Yes aborts.
    mismatchAsked_ = true;
    bool abort = true;
    switch (mismatch_) {
        case MismatchAnswer::Abort:
            abort = true;
            break;
        case MismatchAnswer::Continue:
            abort = false;
            break;
        case MismatchAnswer::Ask:
            if (!interactive_) {
                abort = true;
                break;
            }
            FinishLine();
            std::cerr << text << " [Y/n] " << std::flush;
            {
                std::string answer;
                std::getline(std::cin, answer);
                abort = answer.empty() || answer[0] == 'y' || answer[0] == 'Y';
            }
            break;
    }
    if (mode_ == Mode::Json) {
        Json("{\"event\":\"question\",\"text\":\"" + JsonEscape(text) + "\",\"answer\":\"" +
             (abort ? "yes" : "no") + "\"}");
    } else if (mode_ != Mode::Quiet && mismatch_ != MismatchAnswer::Ask) {
        Note(std::string(text) + (abort ? " -> Yes (abort)" : " -> No (go on)"));
    }
    return abort;
}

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
    statuses_.emplace_back(text);
    status_ = text;
    switch (mode_) {
        case Mode::Quiet:
            return;
        case Mode::Json:
            if (IsPercentStatus(text)) return;  // progress events carry it
            Json("{\"event\":\"status\",\"phase\":\"" + std::string(PhaseName(progress_.phase)) +
                 "\",\"text\":\"" + JsonEscape(text) + "\"}");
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
                const int tenth = percent_ < 0 ? 0 : percent_ / 10;
                if (tenth == lastPrintedTenth_) return;
                lastPrintedTenth_ = tenth;
            }
            std::cerr << text << std::endl;
            return;
    }
}

void TerminalView::SetVersionLabel(std::string_view text) {
    if (mode_ == Mode::Json) Json("{\"event\":\"version\",\"text\":\"" + JsonEscape(text) + "\"}");
}

void TerminalView::SetProgress(int percent) {
    // The engine reports the numbers behind it once its step is over (ProgressChanged).
    percent_ = percent;
}

void TerminalView::ProgressChanged(const ProgressInfo& progress) {
    const bool transfer = progress.phase == Phase::Program || progress.phase == Phase::Verify;
    const bool sameTransfer = transfer && progress.phase == progress_.phase &&
                              progress.bytesTotal == progress_.bytesTotal &&
                              progress.bytesDone >= progress_.bytesDone;
    if (!sameTransfer && progress.phase != progress_.phase) {
        phaseStart_ = std::chrono::steady_clock::now();
        barPhase_ = PhaseName(progress.phase);
        lastPrintedTenth_ = -1;
    }
    progress_ = progress;
    if (mode_ == Mode::Json && transfer) {
        Json("{\"event\":\"progress\",\"phase\":\"" + std::string(PhaseName(progress.phase)) +
             "\",\"percent\":" + std::to_string(percent_ < 0 ? 0 : percent_) +
             ",\"bytes\":" + std::to_string(progress.bytesDone) +
             ",\"total\":" + std::to_string(progress.bytesTotal) +
             ",\"retries\":" + std::to_string(progress.retries) + "}");
    }
}

void TerminalView::ProcedureEnded(const ProcedureResult& result) {
    if (mode_ == Mode::Json) {
        Json("{\"event\":\"end\",\"procedure\":\"" + std::string(ProcedureName(result.procedure)) +
             "\",\"outcome\":\"" + std::string(OutcomeName(result.outcome)) +
             "\",\"error_word\":" + std::to_string(result.errorWord) + "}");
    }
    if (onEnd_) onEnd_(result);
}

void TerminalView::DrawBar() {
    const int percent = percent_ < 0 ? 0 : percent_;
    const int filled = percent * kBarWidth / 100;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart_).count();
    const uint64_t total = progress_.bytesTotal;
    const auto done = static_cast<double>(progress_.bytesDone);
    std::string line = "\r" + barPhase_ + " [" + std::string(static_cast<size_t>(filled), '#') +
                       std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", percent);
    line += pct;
    if (elapsed > 0.2 && done > 0) {
        const double rate = done / elapsed;
        line += "  " + FormatRate(rate);
        line += "  left " + FormatDuration((static_cast<double>(total) - done) / rate);
    }
    const int32_t retries = progress_.retries;
    if (retries > 0) line += "  retries " + std::to_string(retries);
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    barDrawn_ = true;
}

void TerminalView::SetEventText(int pane, std::string_view text) {
    // One line per change: a transfer repeats the same event for every block.
    if (pane == 0 && text == lastEvent_) return;
    if (pane == 0) lastEvent_ = text;
    if (mode_ == Mode::Json) {
        Json("{\"event\":\"log\",\"pane\":" + std::to_string(pane) + ",\"text\":\"" +
             JsonEscape(text) + "\"}");
        return;
    }
    // On a terminal, the events a person follows: the link, the loader's boot version, the rate,
    // and the receiver's error reports.
    const bool notable = pane == 1 || text.rfind("Boot Version", 0) == 0 ||
                         text.rfind("Baud Changed", 0) == 0 || text.rfind("Comm Port", 0) == 0 ||
                         text.rfind("USB Port", 0) == 0;
    if (mode_ == Mode::Quiet || !notable) return;
    FinishLine();
    std::cerr << text << std::endl;
}

void TerminalView::Result(int exitCode, std::string_view result, std::string_view detail,
                          bool completed) {
    if (mode_ == Mode::Json) {
        Json("{\"event\":\"result\",\"result\":\"" + JsonEscape(result) +
             "\",\"exit\":" + std::to_string(exitCode) +
             ",\"completed\":" + (completed ? "true" : "false") + ",\"status\":\"" +
             JsonEscape(status_) + "\",\"detail\":\"" + JsonEscape(detail) + "\"}");
        return;
    }
    FinishLine();
    std::string line = std::string(result);
    if (!detail.empty()) line += ": " + std::string(detail);
    std::cerr << line << std::endl;
}

}  // namespace quillon::cli
