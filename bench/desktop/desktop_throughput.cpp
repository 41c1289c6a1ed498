// Throughput of the desktop programming path beside the CLI path. The desktop program runs in
// this process, offscreen: its real start-up (DesktopProgram with the main window and the
// programming view), connected at start to quillon-sim on a pty with a 1 MiB Application named on
// its command line; "Erase and Program" is clicked on the form, and the rate climbs to 230400 by
// the usual auto-baud steps. For the programming phase (the view told that the Program phase
// began, i.e. the first block is out, to the view told that the procedure ended) it reports
//   R = stop-and-wait line limit for the blocks sent / measured time
// with the line limit of one block (block packet + reply) * 10 bits / rate, as cli_throughput
// defines it, and this process's CPU seconds per MiB over the phase. Then quillon-cli programs
// the same file the way cli_throughput runs it, and both R are compared. Each run's flash in the
// simulator is compared with the file.
//   desktop_throughput            (about 2 minutes)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/qt_platform.h"
#include "app/qt_settings_store.h"
#include "bench/support/throughput_support.h"
#include "desktop/desktop_program.h"
#include "desktop/program_document.h"
#include "firmware/sample_firmware.h"
#include "views/program_view.h"
#include "views/qt_prompt.h"

namespace {

using namespace quillon::bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kRate = 230400;
constexpr const char* kEraseAndProgram = "1038";

bool WaitForPath(const fs::path& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) usleep(10000);
    return fs::exists(path);
}

// Ends a simulator and returns its CPU use; it writes its flash files on the way out.
rusage StopSim(pid_t sim) {
    rusage usage{};
    int status = 0;
    kill(sim, SIGTERM);
    wait4(sim, &status, 0, &usage);
    return usage;
}

rusage SelfUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty when the simulator's copy of the Application is the file, else what differs.
std::string FlashDiffers(const fs::path& flashDir, const std::vector<uint8_t>& image) {
    const std::string flash = ReadAll(flashDir / "application.bin");
    if (flash.size() != image.size())
        return "flash holds " + std::to_string(flash.size()) + " bytes, the file " +
               std::to_string(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        if (static_cast<uint8_t>(flash[i]) != image[i])
            return "flash differs from the file at byte " + std::to_string(i);
    return {};
}

// Watches what the view was told after every event the loop delivers, so that the start of the
// phase is taken right after the event that sent the first block.
class BenchApplication final : public QApplication {
  public:
    BenchApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    std::function<void()> afterEvent;

    bool notify(QObject* receiver, QEvent* event) override {
        const bool result = QApplication::notify(receiver, event);
        if (afterEvent) afterEvent();
        return result;
    }
};

// Nobody answers here: every message and question is printed, and questions are declined, so a
// run that needs a person ends short of "Done" and fails.
class BenchPrompt final : public quillon::DesktopPrompt {
  public:
    void ShowMessage(std::string_view text, std::string_view caption,
                     quillon::PromptIcon) override {
        Print("message", caption, text);
    }
    bool AskYesNo(std::string_view text, std::string_view caption, quillon::PromptIcon) override {
        Print("question (declined)", caption, text);
        return false;
    }
    quillon::YesNoCancel AskYesNoCancel(std::string_view text, std::string_view caption) override {
        Print("question (cancelled)", caption, text);
        return quillon::YesNoCancel::Cancel;
    }
    QString ChooseFileToOpen(QWidget*, const quillon::FileDialogRequest&) override { return {}; }

  private:
    static void Print(const char* what, std::string_view caption, std::string_view text) {
        std::fprintf(stderr, "desktop %s: %.*s: %.*s\n", what, static_cast<int>(caption.size()),
                     caption.data(), static_cast<int>(text.size()), text.data());
    }
};

// Runs `loop` until it is quit or `limit` passes; false on the limit.
bool RunLoop(QEventLoop& loop, std::chrono::milliseconds limit) {
    QTimer timer;
    timer.setSingleShot(true);
    bool expired = false;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        expired = true;
        loop.quit();
    });
    timer.start(limit);
    loop.exec();
    return !expired;
}

struct PathResult {
    std::string failure;  // empty: done, and the flash holds the file
    double seconds = 0;   // the programming phase
    double cpu = 0;       // CPU seconds of the measured program (see the table's note)
    double simCpu = 0;    // CPU seconds of the simulator, its whole run
    uint32_t sent = 0;    // packets the desktop sent in the phase (0: not known)
    uint32_t errors = 0;  // refused blocks the desktop saw in the phase
};

PathResult RunDesktop(BenchApplication& qapp, const fs::path& dir, const fs::path& image,
                      const std::vector<uint8_t>& bytes) {
    using namespace quillon;
    PathResult r;
    const fs::path flash = dir / "desktop-flash";
    fs::create_directories(flash);

    QtSettingsStore store;
    SteadyTickSource ticks;
    QtTimerService timers;
    BenchPrompt prompt;
    ProgrammingView* view = nullptr;
    DesktopProgram program(store, ticks, timers, prompt,
                           [&view](ViewWindow& child, MainWindow& window) {
                               QWidget* made = MakeProgramView(child, window);
                               if (view == nullptr) view = dynamic_cast<ProgrammingView*>(made);
                               return made;
                           });

    // The receiver powers on at the rate the program connects at; auto-baud raises both.
    const fs::path link = dir / "desktop-tty";
    const pid_t sim = Spawn({QUILLON_SIM_PATH, "--link", link.string(), "--start", "app", "--baud",
                             std::to_string(program.App().SelectedBaud()), "--latency-ms", "0",
                             "--flash-dir", flash.string()},
                            (dir / "desktop-sim.out").string());
    if (sim < 0 || !WaitForPath(link)) {
        if (sim >= 0) StopSim(sim);
        r.failure = "the simulator did not start";
        return r;
    }

    // As "quillon -COM:<pty> <file>": connect at start, the view opens with the file loaded.
    program.Start({"-COM:" + link.string(), image.string()});
    QEventLoop loop;
    QPushButton* button = nullptr;
    {
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (view != nullptr) button = view->findChild<QPushButton*>(kEraseAndProgram);
            if (button != nullptr && button->isVisible() && button->isEnabled()) loop.quit();
        });
        poll.start(20);
        if (!RunLoop(loop, 30s)) {
            StopSim(sim);
            r.failure = "\"Erase and Program\" never became available";
            return r;
        }
    }

    struct Mark {
        Clock::time_point at;
        rusage usage;
    };
    std::optional<Mark> start;
    std::optional<Mark> end;
    std::optional<ProcedureResult> result;
    uint32_t rateAtStart = 0;
    qapp.afterEvent = [&] {
        if (!start && view->LastProgress().phase == Phase::Program) {
            start = Mark{Clock::now(), SelfUsage()};
            rateAtStart = program.App().Serial().LineSettings().baudRate;
        }
    };
    view->SetProcedureEndedHandler([&](const ProcedureResult& ended) {
        end = Mark{Clock::now(), SelfUsage()};
        result = ended;
        loop.quit();
    });
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    const bool ended = RunLoop(loop, 300s);
    qapp.afterEvent = nullptr;
    view->SetProcedureEndedHandler({});
    r.sent = program.App().Stats().messagesSent;
    r.errors = program.App().Stats().errors;
    program.Finish();
    r.simCpu = CpuSeconds(StopSim(sim));

    if (!ended) {
        r.failure = "no end within 300 s; status \"" + view->StatusText().toStdString() + "\"";
    } else if (result->procedure != Procedure::Program || result->outcome != Outcome::Done) {
        r.failure = std::string(ProcedureName(result->procedure)) + " ended " +
                    std::string(OutcomeName(result->outcome)) + "; status \"" +
                    view->StatusText().toStdString() + "\"";
    } else if (!start) {
        r.failure = "the Program phase was never reported";
    } else if (rateAtStart != kRate) {
        r.failure =
            "programmed at " + std::to_string(rateAtStart) + " baud, not " + std::to_string(kRate);
    } else {
        r.failure = FlashDiffers(flash, bytes);
    }
    if (start && end) {
        r.seconds = std::chrono::duration<double>(end->at - start->at).count();
        r.cpu = CpuSeconds(end->usage) - CpuSeconds(start->usage);
    }
    return r;
}

// The way cli_throughput runs it, with the simulator's flash kept for the comparison.
PathResult RunCli(const fs::path& dir, const fs::path& image, const std::vector<uint8_t>& bytes) {
    PathResult r;
    const fs::path flash = dir / "cli-flash";
    fs::create_directories(flash);
    const std::string rate = std::to_string(kRate);
    const fs::path link = dir / "cli-tty";
    const pid_t sim = Spawn({QUILLON_SIM_PATH, "--link", link.string(), "--start", "app", "--baud",
                             rate, "--latency-ms", "0", "--flash-dir", flash.string()},
                            (dir / "cli-sim.out").string());
    if (sim < 0 || !WaitForPath(link)) {
        if (sim >= 0) StopSim(sim);
        r.failure = "the simulator did not start";
        return r;
    }
    const fs::path out = dir / "cli-out.jsonl";
    const pid_t cli = Spawn({QUILLON_CLI_PATH, "program", "--port", link.string(), "--baud", rate,
                             "--no-auto-baud", "--json", image.string()},
                            out.string());
    int status = 0;
    rusage cliUsage{};
    if (cli >= 0) wait4(cli, &status, 0, &cliUsage);
    r.simCpu = CpuSeconds(StopSim(sim));
    r.cpu = CpuSeconds(cliUsage);

    const std::string lines = ReadAll(out);
    const double start = StatusTime(lines, "Programming Application");
    const double done = StatusTime(lines, "Programming Done");
    if (cli < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || start < 0 || done <= start) {
        r.failure = "quillon-cli failed (exit " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return r;
    }
    r.seconds = done - start;
    r.failure = FlashDiffers(flash, bytes);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char pattern[] = "/tmp/quillon-desktop-throughput-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir(pattern);
    // Both programs keep their settings here, not in the user's.
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    BenchApplication qapp(argc, argv);

    const fs::path image = dir / "application.bin";
    const auto bytes = quillon::MakeSampleApplication(kImageBytes, "0348", "KT2");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    const size_t blocks = (bytes.size() + kHeader + kBlock - 1) / kBlock;
    const double limit = static_cast<double>(blocks * (kBlockPacket + kReply) * 10) / kRate;
    const double mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);

    const PathResult desktop = RunDesktop(qapp, dir, image, bytes);
    const PathResult cli = RunCli(dir, image, bytes);

    std::printf("%-8s %7s %7s %8s %11s %8s %10s %14s\n", "path", "rate", "blocks", "limit s",
                "measured s", "R", "CPU s/MiB", "sim CPU s/MiB");
    const auto row = [&](const char* name, const PathResult& r) {
        if (!r.failure.empty()) {
            std::printf("%-8s run failed: %s\n", name, r.failure.c_str());
            return;
        }
        std::printf("%-8s %7u %7zu %8.3f %11.3f %8.4f %10.3f %14.3f\n", name, kRate, blocks, limit,
                    r.seconds, limit / r.seconds, r.cpu / mib, r.simCpu / mib);
    };
    row("desktop", desktop);
    row("cli", cli);
    std::printf(
        "CPU: desktop = this process over the programming phase; cli = the quillon-cli "
        "process over its whole run\n");
    if (desktop.failure.empty()) {
        std::printf("desktop packets sent in the phase: %u (blocks: %zu), refused: %u\n",
                    desktop.sent, blocks, desktop.errors);
    }
    if (desktop.failure.empty() && cli.failure.empty()) {
        const double rDesktop = limit / desktop.seconds;
        const double rCli = limit / cli.seconds;
        std::printf("R desktop - R cli: %+.4f (%+.2f %% of R cli)\n", rDesktop - rCli,
                    (rDesktop - rCli) / rCli * 100.0);
    }
    std::fflush(stdout);
    fs::remove_all(dir);
    return desktop.failure.empty() && cli.failure.empty() ? 0 : 1;
}
