// quillon-sim: the simulated receiver on a pseudo-terminal or a USB pipe folder.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/trace_file.h"
#include "platform/version.h"
#include "sim/endpoints.h"
#include "sim/flash_store.h"
#include "sim/loop_clock.h"
#include "sim/receiver_model.h"
#include "sim/sim_options.h"
#include "sim/sim_runner.h"

namespace {

using namespace quillon;
using namespace quillon::sim;

// Flash files are written this long after the first change, not after every block.
constexpr std::chrono::milliseconds kFlashSaveDelay{500};
// Wake-up precision asked of the kernel for pacing (the default slack is 50 us).
constexpr unsigned long kTimerSlackNanos = 1000;

int Fail(const std::string& message) {
    std::fprintf(stderr, "quillon-sim: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions options;
    std::string error;
    if (!ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "quillon-sim: %s\nTry 'quillon-sim --help'.\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(SimHelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("quillon-sim %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
        return 0;
    }

    // Signals arrive through a descriptor in the poll loop.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) return Fail("cannot watch signals");
    ::prctl(PR_SET_TIMERSLACK, kTimerSlackNanos);
    // Started by a program that may end without stopping it (a crash, an abort): its end is
    // a SIGTERM here, which arrives through the descriptor above like any other.
    if (options.exitWithParent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    // Before the model: its last output, lost when it is destroyed, is traced too.
    TraceFile traceFile;
    PacketTraceRecorder trace(traceFile);
    if (!options.trace.empty() && !traceFile.Open(options.trace, error)) return Fail(error);

    LoopClock clock;
    ReceiverModel model(clock, clock, options.receiver);
    if (traceFile.IsOpen()) model.trace = &trace;
    const auto started = std::chrono::steady_clock::now();
    if (options.verbose) {
        model.log = [started](const std::string& line) {
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::fprintf(stderr, "[%9.3f] %s\n", t, line.c_str());
        };
    }

    std::unique_ptr<FlashStore> store;
    if (!options.flashDir.empty()) {
        store = std::make_unique<FlashStore>(options.flashDir);
        if (error = store->Load(model.Flash()); !error.empty()) return Fail(error);
    }
    TimerId saveTimer = kNoTimer;
    auto save = [&] {
        saveTimer = kNoTimer;
        if (!store) return;
        if (const std::string e = store->Save(model.Flash()); !e.empty()) {
            std::fprintf(stderr, "quillon-sim: %s\n", e.c_str());
        }
    };
    model.onFlashChanged = [&] {
        if (store && saveTimer == kNoTimer)
            saveTimer = clock.StartTimer(kFlashSaveDelay, false, save);
    };

    // --units: receiver n's flash is kept in its own folder once it is switched off.
    uint32_t unit = 1;
    bool unitPowered = false;  // the current unit has been on, so its flash is its own
    auto keepUnit = [&] {
        if (options.unitsDir.empty() || !unitPowered) return;
        const std::filesystem::path folder =
            std::filesystem::path(options.unitsDir) / std::to_string(unit);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        const FlashStore unitStore(folder);
        if (const std::string e = unitStore.Save(model.Flash()); !e.empty())
            std::fprintf(stderr, "quillon-sim: %s\n", e.c_str());
    };
    auto switchOff = [&] {
        if (model.Mode() != ReceiverMode::Off) {
            if (options.verbose) model.log("power off (signal)");
            model.PowerOff();
        }
        // Also after a power loss of its own: this receiver's flash is kept before the next.
        keepUnit();
    };
    auto switchOn = [&] {
        if (!options.unitsDir.empty() && unitPowered) {
            // The next receiver on the line: its flash has never been programmed.
            ++unit;
            model.Flash() = FlashMemory(model.Flash().Layout());
        }
        unitPowered = true;
        model.PowerOn();
    };

    PtyEndpoint pty;
    PipeFolderEndpoint pipes;
    int readFd = -1;
    int writeFd = -1;
    std::string devicePath;
    if (options.usbName.empty()) {
        if (!pty.Open(error)) return Fail(error);
        if (!options.link.empty() && !pty.MakeLink(options.link, error)) return Fail(error);
        readFd = writeFd = pty.Fd();
        devicePath = pty.SlavePath();
    } else {
        if (!pipes.Open(UsbClassFolder() + "/" + options.usbName, error)) return Fail(error);
        readFd = pipes.ReadFd();
        writeFd = pipes.WriteFd();
        devicePath = pipes.Path();
    }

    SimRunner runner(model, clock, readFd, writeFd, options.Paced());
    runner.SetDeliveryLatency(options.deliveryLatency);
    runner.SetGarbleOnRateMismatch(options.garbleOnRateMismatch && options.usbName.empty());
    runner.Watch(signalFd, [&] {
        signalfd_siginfo info{};
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP || info.ssi_signo == SIGUSR1) {
                if (options.verbose) model.log("power cycle (signal)");
                switchOff();
                switchOn();
            } else if (info.ssi_signo == SIGUSR2) {
                switchOff();
            } else {
                runner.Stop();
            }
        }
    });

    std::printf("%s\n", devicePath.c_str());
    std::fflush(stdout);
    if (options.verbose) {
        std::fprintf(stderr, "quillon-sim: %s at %u baud%s\n", devicePath.c_str(),
                     model.CurrentBaud(), options.Paced() ? "" : " (unpaced)");
    }

    if (options.streamBytes > 0) {
        std::vector<uint8_t> pattern(options.streamBytes);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>('A' + i % 26);
        runner.StreamOnFirstInput(std::move(pattern));
    }
    TimerId powerOnTimer = kNoTimer;
    if (options.startOff) {
        // Off until a signal switches it on.
    } else if (options.powerOnDelay) {
        powerOnTimer = clock.StartTimer(*options.powerOnDelay, false, [&] {
            powerOnTimer = kNoTimer;
            switchOn();
        });
    } else {
        switchOn();
    }

    error = runner.Run();
    if (powerOnTimer != kNoTimer) clock.StopTimer(powerOnTimer);
    if (store) save();
    keepUnit();
    if (!traceFile.WriteError().empty()) {
        std::fprintf(stderr, "quillon-sim: %s\n", traceFile.WriteError().c_str());
    }
    ::close(signalFd);
    if (!error.empty()) return Fail(error);
    return 0;
}
