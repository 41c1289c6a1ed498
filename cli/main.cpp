// quillon-cli: the headless programmer. The same application object, port layer and procedure
// engine as the desktop program, driven by a subcommand.

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "app/comm_settings.h"
#include "app/port_listing.h"
#include "app/port_selection.h"
#include "app/qt_settings_store.h"
#include "app/quillon_app.h"
#include "app/session_host.h"
#include "app/sim_process.h"
#include "cli/cli_options.h"
#include "cli/gang.h"
#include "cli/port_table.h"
#include "cli/station.h"
#include "cli/terminal_view.h"
#include "firmware/firmware_image.h"
#include "firmware/image_description.h"
#include "firmware/image_loader.h"
#include "platform/poll_loop.h"
#include "platform/private_folder.h"
#include "platform/trace_file.h"
#include "protocol/packet_trace.h"

namespace quillon::cli {
namespace {

// How often a run looks for Ctrl-C when it cannot be told (no eventfd).
constexpr std::chrono::milliseconds kInterruptPoll{50};
// How often --wait looks for the port.
constexpr std::chrono::milliseconds kPortPoll{250};
constexpr std::chrono::milliseconds kTransmitDrainLimit{30000};
constexpr const char* kUnknownTypeAdvice =
    "not a firmware file of a known type; give --type if it is one";
// --port: the only port there is.
constexpr const char* kAutoPort = "auto";
// A silence this long is worth a word: a reply normally follows within a second.
constexpr int kWaitingAfterSeconds = 3;

std::atomic<int> g_interrupts{0};
// Set by the first signal: the event loop wakes for it rather than looking every few
// milliseconds, which would wake an idle transfer twenty times a second.
int g_interruptFd = -1;
// The built-in simulator, which runs in a process group of its own.
std::atomic<pid_t> g_simulator{-1};

// The first signal stops the procedure cleanly; a second one ends the program at once, and its
// simulator with it (no other signal reaches that).
void OnSignal(int sig) {
    if (g_interrupts.fetch_add(1) >= 1) {
        if (const pid_t sim = g_simulator.load(); sim > 0) kill(sim, SIGTERM);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    if (g_interruptFd >= 0) {
        const uint64_t one = 1;
        (void)!write(g_interruptFd, &one, sizeof one);
    }
}

// What a run knew when its procedure ended, for advice that fits it.
struct EndContext {
    Procedure procedure = Procedure::None;
    Outcome outcome = Outcome::Done;
    ProgramType type = ProgramType::None;
    Phase phase = Phase::Idle;  // the last phase the procedure was in
    uint64_t bytesDone = 0;     // of the transfer, when it ended in one
    bool activateLoader = true;
    bool formAnnounced = false;  // the loader announced its form in this run
    bool formGiven = false;      // --form on the command line
};

// What a person can do about a run that did not complete (or completed with warnings).
std::string Advice(const EndContext& c) {
    switch (c.outcome) {
        case Outcome::TimedOut:
            // No loader announced itself: one that runs already (after a run that stopped
            // halfway) never does, and waits for commands instead.
            if (c.phase == Phase::Reboot && c.activateLoader)
                return "check the cable, the port and the rate (--baud) and that the receiver is "
                       "on; if its loader is running already (an earlier run stopped halfway), "
                       "run again with --no-activate-loader (and --form A or B)";
            return "check the cable, the port and the rate (--baud), that the receiver is on, "
                   "and try again";
        case Outcome::RefusedByReceiver:
            if (c.procedure == Procedure::Verify)
                return "the receiver's flash differs from the file; program it (quillon-cli "
                       "program, or program --verify)";
            // The first block is refused at once when it goes to an address the receiver does
            // not have: a loader form other than the receiver's (given, or remembered from
            // another receiver on this port) puts the image elsewhere.
            if (c.phase == Phase::Program && c.bytesDone == 0 && c.type != ProgramType::Dsp &&
                !c.formAnnounced)
                return std::string("the receiver refused the first block; if it refused its "
                                   "address, the loader form is wrong for this receiver: ") +
                       (c.formGiven ? "give the other --form"
                                    : "give --form A or --form B, or let the loader announce "
                                      "itself (a run without --no-activate-loader)");
            return "the receiver refused it; run the command again, and if it repeats, "
                   "power-cycle the receiver";
        case Outcome::EndedEarly:
            return "the receiver never confirmed the last step; run the command again, and if it "
                   "repeats, power-cycle the receiver";
        case Outcome::Stopped:
            return "stopped; the receiver may need programming again";
        case Outcome::DoneWithWarnings:
            // A DSP is not verified: programming it again is the check there is.
            if (c.type == ProgramType::Dsp)
                return "the receiver refused lines that a retry then got through; if the DSP "
                       "does not work as it should, program it again";
            return "the receiver refused blocks that a retry then got through; quillon-cli verify "
                   "compares the flash with the file";
        default:
            return "";
    }
}

Procedure ProcedureOf(Command command) {
    switch (command) {
        case Command::Program:
            return Procedure::Program;
        case Command::Verify:
            return Procedure::Verify;
        case Command::Erase:
            return Procedure::Erase;
        case Command::EraseAll:
            return Procedure::EraseAll;
        case Command::Reboot:
            return Procedure::Reboot;
        default:
            return Procedure::None;
    }
}

// `remembered`: a port is stored, and the list marks it; else a run chooses one (auto).
int ListPorts(QuillonApp& app, TerminalView& view, bool remembered, bool json) {
    const PortListing& list = app.RefreshPortList();
    if (!list.error.empty()) std::cerr << list.error << "\n";
    bool anyDenied = false;
    for (size_t i = 0; i < list.ports.size(); ++i) {
        const ListedPort& p = list.ports[i];
        const bool selected = remembered && static_cast<int>(i) == list.selected;
        const bool mayOpen = MayOpenPort(p.device);
        anyDenied = anyDenied || !mayOpen;
        if (json) {
            view.Event(PortJson(p, selected, mayOpen));
        } else {
            std::cout << PortText(p, selected, mayOpen);
        }
    }
    if (list.ports.empty() && !json) std::printf("No serial ports or USB receivers found.\n");
    for (const IgnoredUsbFolder& ignored : list.ignoredUsbFolders) {
        if (json) {
            const QJsonObject event{{"event", "ignored"},
                                    {"schema", kJsonSchemaVersion},
                                    {"folder", JsonText(ignored.folder)},
                                    {"reason", FolderFaultName(ignored.fault.kind)},
                                    {"path", JsonText(ignored.fault.path.string())},
                                    {"text", JsonText(ignored.text)}};
            view.Event(event);
        } else {
            std::cerr << ignored.text << "\n";
        }
    }
    if (anyDenied && !json) {
        std::printf(
            "\n(no access): this user may not open the device. For serial ports join the "
            "dialout group\n(sudo usermod -aG dialout $USER, then log in again); USB "
            "receivers need the udev rule\nthat the quillon package installs.\n");
    }
    return kExitSuccess;
}

// The udev rule for this user's USB receivers, on stdout for sudo tee.
int PrintUdevRule(QuillonApp& app, const std::string& settingsFile) {
    const LocalUdevRule rule = UdevRuleForUser(app.Ports(), settingsFile);
    std::cout << rule.text;
    if (rule.pairs == 0)
        std::cerr << "quillon-cli: no USB receiver is built in or named in the settings (group "
                     "UsbReceivers, key Ids, e.g. Ids=1234:abcd): this rule matches no device.\n";
    return kExitSuccess;
}

// The type as JSON names it.
const char* TypeKey(ProgramType type) {
    switch (type) {
        case ProgramType::Application:
            return "app";
        case ProgramType::Application2:
            return "app2";
        case ProgramType::SystemServices:
            return "system";
        case ProgramType::Dsp:
            return "dsp";
        case ProgramType::None:
            break;
    }
    return "unknown";
}

// SHA-256 of the file, hex; empty when it cannot be read.
std::string FileSha256(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return {};
    return hash.result().toHex().toStdString();
}

int ShowInfo(const CliOptions& o, TerminalView& view) {
    view.Started(CommandName(o.command), "", o.file);
    FirmwareImage image;
    MatchState match;
    // The load's own status texts are not news here; its refusal reason is in the result.
    TerminalView quiet(TerminalView::Mode::Quiet, o.mismatch, false, false);
    const LoadResult r = o.type != ProgramType::None
                             ? LoadImageFile(image, match, o.file, o.type, quiet)
                             : LoadImageFileOfItsType(image, match, o.file, quiet);
    if (!r.Loaded()) {
        view.Result(kExitBadFile, "bad file",
                    r.unknownKind ? std::string(kUndeterminedCommandLineFileText) + " -- " +
                                        kUnknownTypeAdvice
                                  : r.reason);
        return kExitBadFile;
    }
    const ProgramType type = r.type;
    // The size as loaded: a System Services check may put its load header in front.
    QJsonObject fields{{"type", TypeKey(type)},
                       {"type_name", JsonText(ProgramTypeName(type))},
                       {"size", static_cast<qint64>(image.Length())}};
    if (IsApplicationType(type)) {
        const std::string version = image.VersionText();
        const std::string_view tag = HardwareTag(image.GetHardwareCode());
        fields.insert("version", version.empty() ? QJsonValue() : JsonText(version));
        fields.insert("hardware", tag.empty() ? QJsonValue() : JsonText(tag));
    }
    const ImageDescription d = DescribeImage(image, type);
    std::string details = d.text;
    if (type == ProgramType::SystemServices) fields.insert("accepted", d.acceptable);
    if (!d.acceptable) {
        view.Result(kExitBadFile, "bad file", details, false, fields);
        return kExitBadFile;
    }
    const std::string sha256 = FileSha256(o.file);
    if (!sha256.empty()) {
        fields.insert("sha256", JsonText(sha256));
        details += ", SHA-256 " + sha256;
    }
    // JSON keeps the file where it belongs; a person reads the file's name first.
    if (o.json) {
        view.Result(kExitSuccess, "identified", details, false, fields);
    } else {
        view.Result(kExitSuccess, o.file, details);
    }
    return kExitSuccess;
}

// Polls `ready` until it holds, `seconds` pass or Ctrl-C; the last answer.
bool WaitFor(int seconds, const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until || g_interrupts.load() > 0) return ready();
        std::this_thread::sleep_for(kPortPoll);
    }
    return true;
}

// Whether the port list holds `port`.
bool Listed(QuillonApp& app, const PortSelection& port) {
    const PortListing& list = app.RefreshPortList();
    return std::any_of(list.ports.begin(), list.ports.end(), [&](const ListedPort& p) {
        return p.port == port || (port.IsUsb() && port.usbName.empty() && p.port.IsUsb());
    });
}

// --port auto: the only port there is (on USB first), waiting for one with --wait.
bool SelectOnlyPort(const CliOptions& o, QuillonApp& app, TerminalView& view, std::string& error,
                    int& failCode) {
    OnlyPort choice;
    WaitFor(o.waitSeconds, [&] {
        choice = ChooseOnlyPort(app.RefreshPortList().ports);
        return choice.index.has_value() || choice.several;
    });
    if (!choice.index) {
        error = "--port auto: " + choice.problem;
        if (choice.several) failCode = kExitUsage;
        return false;
    }
    const ListedPort& chosen = app.CurrentPortList().ports[*choice.index];
    view.Note("--port auto: " + chosen.ShortName() + " (" +
              (chosen.identity.node.empty() ? chosen.device : chosen.identity.node) +
              "), the only " + (chosen.onUsb ? "port on USB" : "port"));
    app.Select(chosen.port);
    return true;
}

// Sets the port from --port; false with a message when it names nothing usable.
bool SelectPort(const CliOptions& o, QuillonApp& app, SimProcess& sim, TerminalView& view,
                bool& storePort, std::string& error, int& failCode) {
    storePort = false;
    failCode = kExitNoDevice;
    if (!o.port) return true;
    const std::string& p = *o.port;
    if (o.waitSeconds > 0 && p != "sim")
        view.Note("Waiting up to " + std::to_string(o.waitSeconds) + " s for " + p + "...");
    if (QString::fromStdString(p).compare(kAutoPort, Qt::CaseInsensitive) == 0) {
        storePort = true;
        return SelectOnlyPort(o, app, view, error, failCode);
    }
    std::optional<PortSelection> port = ParsePortSelection(p);
    if (!port) {
        // A by-id name or a serial number: what the port is rather than where it sits.
        const std::filesystem::path byIdRoot = app.Ports().Config().serialByIdRoot;
        NamedPort named;
        WaitFor(o.waitSeconds, [&] {
            named = FindPortByName(p, app.RefreshPortList().ports, byIdRoot);
            return named.port.has_value() || named.several;
        });
        if (!named.port) {
            failCode = kExitUsage;
            const QString text = QString::fromStdString(p);
            if (text.startsWith("COM", Qt::CaseInsensitive) && text.size() > 3 &&
                (text[3].isDigit() || text[3] == '-' || text[3] == '+')) {
                error = "--port " + p + ": COM numbers run from 1 to " +
                        std::to_string(PortSelection::kHighestCom);
                return false;
            }
            if (named.several) {
                error = "--port " + p + ": " + named.problem;
                return false;
            }
            error = "--port " + p + ": " + named.problem +
                    ". It takes COMn, a device path, a by-id name, a USB serial number, usb, "
                    "usb:N, sim or auto";
            std::error_code ec;
            if (std::filesystem::exists(p, ec)) error += "; for the file here, write ./" + p;
            return false;
        }
        port = named.port;
    }
    switch (port->kind) {
        case PortSelection::Kind::Simulator: {
            // A receiver that is on, its application running (a DSP is programmed only then);
            // the user's --sim-option values come later and win.
            std::vector<std::string> simOptions{"--start=app"};
            simOptions.insert(simOptions.end(), o.simOptions.begin(), o.simOptions.end());
            if (!sim.Start(simOptions, error)) return false;
            app.Select(PortSelection::DevicePath(sim.DevicePath()));
            return true;
        }
        case PortSelection::Kind::Usb:
            storePort = true;
            if (!WaitFor(o.waitSeconds, [&] { return Listed(app, *port); })) {
                // A receiver in a folder left out (not this user's alone) would otherwise look
                // like none at all.
                for (const IgnoredUsbFolder& ignored : app.CurrentPortList().ignoredUsbFolders)
                    view.Note(ignored.text);
                error =
                    port->usbName.empty()
                        ? "No USB receiver is plugged in (quillon-cli ports lists what "
                          "there is). A USB-serial adapter is a serial port: name it by "
                          "its COM number, by-id name or serial number."
                        : "There is no USB receiver " + port->usbName + " (see quillon-cli ports).";
                return false;
            }
            app.Select(*port);
            return true;
        case PortSelection::Kind::Device:
            WaitFor(o.waitSeconds, [&] { return access(port->device.c_str(), F_OK) == 0; });
            app.Select(*port);
            return true;
        case PortSelection::Kind::Com:
            WaitFor(o.waitSeconds, [&] { return Listed(app, *port); });
            app.Select(*port);
            storePort = true;
            return true;
    }
    return false;
}

class Run {
  public:
    Run(const CliOptions& options, TerminalView& view, QuillonApp& app, PollLoop& loop,
        const TickSource& ticks, bool simulated)
        : o_(options),
          view_(view),
          app_(app),
          loop_(loop),
          timers_(loop),
          ticks_(ticks),
          simulated_(simulated),
          frame_(app, loop, ticks, view, view) {}

    // Whether the port opened: only then is it worth remembering as the port used last.
    bool Opened() const { return opened_; }

    ~Run() {
        // Nothing may call back into this run once it is gone.
        for (TimerId id : timers) timers_.StopTimer(id);
        loop_.Forget(this);
        view_.SetEndHandler({});
    }

    int Execute() {
        frame_.SetConnectionHook([this](const ConnectionChange& change) {
            if (change.what != ConnectionChange::What::Lost) return;
            switch (change.loss) {
                case LinkLoss::UsbUnplugged:
                    Finish(kExitNoDevice, "device lost", "the USB receiver went away");
                    return;
                case LinkLoss::SerialGone:
                    Finish(kExitNoDevice, "device lost", "the serial device went away");
                    return;
                case LinkLoss::SendFailed:
                    Finish(kExitNoDevice, "cannot send", SendFailureText());
                    return;
            }
        });
        host_.emplace(app_, timers_, frame_, view_);
        ProcedureEngine& engine = host_->Engine();
        view_.SetMismatchReason([this] { return MismatchReason(); });
        // The engine reports an end from inside its own step; what follows runs after it.
        view_.SetEndHandler([this](const ProcedureResult& result) {
            loop_.Post(this, [this, result] { OnEnded(result); });
        });

        // The file first: a bad file must not touch the receiver.
        if (!o_.file.empty()) {
            const LoadResult r = host_->Session().LoadFile(o_.file, o_.type, view_);
            if (!r.Loaded()) {
                view_.Result(kExitBadFile, "bad file",
                             r.unknownKind ? std::string(kUndeterminedCommandLineFileText) +
                                                 " -- " + kUnknownTypeAdvice
                                           : r.reason);
                return kExitBadFile;
            }
        } else if (o_.type != ProgramType::None) {
            engine.Settings().programType = o_.type;
        }
        const ProgramType type = engine.Settings().programType;
        if (o_.command == Command::Verify && type == ProgramType::Dsp) {
            view_.Result(kExitUsage, "cannot verify",
                         "a DSP is not verified; program it again instead");
            return kExitUsage;
        }
        if (o_.verifyAfter && type == ProgramType::Dsp) {
            view_.Result(kExitUsage, "cannot verify",
                         "a DSP is not verified; drop --verify for a DSP file");
            return kExitUsage;
        }
        if (o_.command == Command::Erase && type == ProgramType::SystemServices &&
            o_.file.empty()) {
            view_.Result(kExitUsage, "cannot erase",
                         "erasing System Services checks the image first: give its FILE");
            return kExitUsage;
        }
        if (!KnowLoaderForm()) return kExitUsage;

        // The procedure begins once the connect's pause is over.
        if (!app_.Connect([this] { Begin(); })) {
            view_.Result(kExitNoDevice, "cannot open " + app_.SelectedPortName(),
                         app_.LastOpenError());
            return kExitNoDevice;
        }
        opened_ = true;
        engine.Settings().activateLoader = o_.activateLoader;
        // With --verify the application starts only after the verify passed.
        engine.Settings().startAfterProgramming = o_.startAfter && !o_.verifyAfter;
        host_->Commands().SetDspEraseSector(o_.dspSector);
        if (o_.replyTimeoutSeconds)
            engine.SetTimeLimits(*o_.replyTimeoutSeconds, *o_.replyTimeoutSeconds);

        const std::unique_ptr<FdWatcher> interrupt = loop_.MakeWatcher();
        if (g_interruptFd >= 0) {
            interrupt->Watch(g_interruptFd,
                             [this] {
                                 uint64_t count = 0;
                                 (void)!read(g_interruptFd, &count, sizeof count);
                                 CheckInterrupt();
                             },
                             {});
        } else {
            timers.push_back(
                timers_.StartTimer(kInterruptPoll, true, [this] { CheckInterrupt(); }));
        }
        timers.push_back(
            timers_.StartTimer(std::chrono::seconds(1), true, [this] { CheckWaiting(); }));
        loop_.Run();
        app_.Disconnect();
        return exitCode_;
    }

  private:
    bool CapturesLoader() const { return o_.activateLoader && !o_.inApp; }

    // A program or verify that does not capture the loader must know its form: guessing puts a
    // form-A receiver's Application over its System Services. False after the usage message.
    bool KnowLoaderForm() {
        // A simulator's pseudo-terminal is new every run: nothing to remember it by.
        if (!simulated_) host_->UseRememberedLoaderForm(app_.SelectedPortName());
        if (o_.loaderFormB) host_->Commands().SetLoaderForm(*o_.loaderFormB);
        const bool needsForm = (o_.command == Command::Program || o_.command == Command::Verify) &&
                               host_->Engine().WouldGuessLoaderForm();
        if (!needsForm || CapturesLoader()) return true;
        view_.Result(kExitUsage, "loader form unknown",
                     "no loader has announced its form on this port, and " +
                         std::string(o_.inApp ? "--in-app" : "--no-activate-loader") +
                         " keeps this run from learning it. Give --form A or --form B, or let "
                         "the loader announce itself once (quillon-cli reboot, or a run without " +
                         std::string(o_.inApp ? "--in-app" : "--no-activate-loader") + ")");
        return false;
    }

    // Why the loaded file does not seem to suit the receiver: the hardware each side names.
    std::string MismatchReason() {
        FirmwareImage& image = host_->Session().Image();
        const uint32_t bootVersion = host_->Session().Match().ReceiverBootVersion;
        const std::string_view fileTag = HardwareTag(image.GetHardwareCode());
        const std::string_view expected = HardwareTag(ExpectedHardwareCode(bootVersion));
        return "the file is for hardware " +
               (fileTag.empty() ? std::string("unknown") : std::string(fileTag)) +
               ", the receiver's loader (boot version " + std::to_string(bootVersion) +
               ") expects " + (expected.empty() ? std::string("unknown") : std::string(expected));
    }

    // While no reply comes, the person sees the seconds pass and what to check.
    void CheckWaiting() {
        if (finished_ || !begun_) return;
        const Tick now = ticks_.GetTickCount();
        Tick last = app_.Link().LastReceiveTick();
        if (last == 0 || static_cast<int32_t>(last - beginTick_) < 0) last = beginTick_;
        const int seconds = static_cast<int>((now - last) / 1000);
        if (seconds < kWaitingAfterSeconds) {
            view_.Waiting(0, 0, {});
            return;
        }
        const int limit = o_.replyTimeoutSeconds.value_or(ProcedureEngine::ReplyTimeoutSeconds);
        view_.Waiting(seconds, limit,
                      "is the receiver on? Check the cable, port " + app_.SelectedPortName() +
                          " and rate " + std::to_string(app_.SelectedBaud()) + "; Ctrl-C stops");
    }

    void Begin() {
        begun_ = true;
        boxesBefore_ = view_.Boxes().size();
        beginTick_ = ticks_.GetTickCount();
        begin_ = std::chrono::steady_clock::now();
        ProcedureEngine& engine = host_->Engine();
        switch (o_.command) {
            case Command::Program:
                if (o_.inApp) {
                    engine.OnUsbProgramInApp();
                } else {
                    engine.OnEraseAndProgram();
                }
                break;
            case Command::Verify:
                engine.OnVerify();
                break;
            case Command::Erase:
                engine.OnErase();
                break;
            case Command::EraseAll:
                engine.OnEraseAll();
                if (engine.Running() == Procedure::None && !ended_) {
                    Finish(kExitDeclined, "not confirmed", "nothing was erased");
                    return;
                }
                break;
            case Command::Reboot:
                app_.SetAllowAutoBaud(false);  // stay at the rate we can reconnect at
                engine.OnRebootApplication();
                break;
            case Command::Start: {
                const uint32_t sentBefore = app_.Stats().messagesSent;
                const uint32_t failedBefore = app_.Link().SendFailures();
                engine.OnStartApplication();
                FinishSent(sentBefore, failedBefore);
                break;
            }
            case Command::FlashRepair: {
                const uint32_t sentBefore = app_.Stats().messagesSent;
                const uint32_t failedBefore = app_.Link().SendFailures();
                view_.SetStatusText("Sending the flash-repair script...");
                app_.TransmitRepairScript([this, sentBefore, failedBefore](bool sent) {
                    if (sent) view_.SetStatusText("Flash-repair script sent");
                    FinishSent(sentBefore, failedBefore);
                });
                break;
            }
            default:
                break;
        }
    }

    // What the link said of the send that failed; without its words, what is sure.
    std::string SendFailureText() const {
        const std::string& said = app_.LastSendFailure().text;
        return said.empty() ? "the port takes no more bytes; check the cable and that the "
                              "receiver is on, then try again"
                            : said;
    }

    // Commands that the receiver does not answer: done when every byte has left the PC.
    void FinishSent(uint32_t sentBefore, uint32_t failedBefore) {
        if (app_.Stats().messagesSent == sentBefore) {
            Finish(kExitNoDevice, "not sent", "the link closed before anything was sent");
        } else if (app_.Link().SendFailures() != failedBefore) {
            Finish(kExitNoDevice, "not sent", SendFailureText());
        } else if (!app_.DrainTransmit(kTransmitDrainLimit)) {
            Finish(kExitIncomplete, "not sent", "not everything sent has left the port");
        } else {
            Finish(kExitSuccess, "done", "", true);
        }
    }

    void OnEnded(const ProcedureResult& result) {
        ended_ = true;
        if (finished_) return;
        ProcedureEngine& engine = host_->Engine();
        const std::string last = view_.Statuses().empty() ? std::string() : view_.Statuses().back();
        if (result.procedure != ProcedureOf(o_.command) && result.procedure != Procedure::Verify) {
            Finish(kExitIncomplete, "ended before completion",
                   "the receiver did not complete " + std::string(ProcedureName(result.procedure)) +
                       " (" + last + ")");
            return;
        }
        ExitFor exit = ExitForOutcome(result.outcome);
        const EndContext context{result.procedure,
                                 result.outcome,
                                 engine.Settings().programType,
                                 view_.LastPhase(),
                                 view_.TransferBytes(),
                                 engine.Settings().activateLoader,
                                 CapturesLoader(),
                                 o_.loaderFormB.has_value()};
        if (result.procedure == Procedure::Program && o_.verifyAfter) {
            if (!result.Completed()) {
                Finish(exit.code, exit.result, Detail(Said(last), result, context));
                return;
            }
            // Verify while the loader is still active: no second reboot.
            programWarnings_ = result.outcome == Outcome::DoneWithWarnings;
            engine.Settings().activateLoader = false;
            engine.OnVerify();
            return;
        }
        if (result.Completed() && o_.verifyAfter && o_.startAfter) engine.OnStartApplication();
        if (result.Completed() && programWarnings_) exit = {kExitWarnings, "done with warnings"};
        Finish(exit.code, exit.result, Detail(Said(last), result, context), result.Completed());
    }

    // The last status, and what a message box of the procedure said (on a terminal a box is not
    // shown on its own: the System Services check gives its reason only there).
    std::string Said(const std::string& last) const {
        if (view_.Boxes().size() <= boxesBefore_) return last;
        const std::string& box = view_.Boxes().back();
        return last.empty() ? box : last + ": " + box;
    }

    static std::string Detail(const std::string& last, const ProcedureResult& result,
                              const EndContext& context) {
        const std::string advice = Advice(context);
        if (result.errorWord != 0) {
            // The protocol gives error words no meaning: the number is what there is to say.
            const std::string word = "receiver error word " + std::to_string(result.errorWord);
            const std::string said = last.empty() ? word : last + " (" + word + ")";
            return advice.empty() ? said : said + " -- " + advice;
        }
        if (advice.empty()) return last;
        return last.empty() ? advice : last + " -- " + advice;
    }

    // Bytes of the image the receiver confirmed: the transfer's less the header in front of an
    // Application (the transfer is longer than the image by that much).
    uint64_t ImageBytes() {
        const uint64_t done = view_.TransferBytes();
        const uint64_t total = view_.TransferTotal();
        const uint64_t image = host_ ? host_->Session().Image().Length() : 0;
        if (image == 0 || total < image) return done;
        const uint64_t header = total - image;
        return done > header ? done - header : 0;
    }

    void CheckInterrupt() {
        const int n = g_interrupts.load();
        if (n == 0 || interruptHandled_) return;
        interruptHandled_ = true;
        host_->Engine().OnStop();
        Finish(kExitInterrupted, "interrupted",
               "stopped by the user; the receiver may need programming again");
    }

    void Finish(int code, const std::string& result, const std::string& detail,
                bool completed = false) {
        if (finished_) return;
        finished_ = true;
        exitCode_ = code;
        view_.Waiting(0, 0, {});
        // What was sent last (the end of the flash-repair script, a start command) must leave
        // the PC before the port closes: closing discards what is still queued.
        if (!app_.DrainTransmit(kTransmitDrainLimit))
            view_.Note("Not everything sent has left the port.");
        if (begun_) {
            RunSummary summary;
            summary.port = app_.SelectedPortName();
            summary.file = o_.file;
            if (host_) summary.sha256 = host_->Session().LoadedSha256();
            summary.bytes = ImageBytes();
            summary.retries = view_.TransferRetries();
            summary.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
            view_.Summary(summary);
        }
        view_.Result(code, result, detail, completed);
        loop_.Post(this, [this] { loop_.Quit(0); });
    }

    const CliOptions& o_;
    TerminalView& view_;
    QuillonApp& app_;
    PollLoop& loop_;
    TimerService& timers_;
    const TickSource& ticks_;
    bool simulated_;
    FrameHost frame_;
    std::optional<SessionHost> host_;
    std::vector<TimerId> timers;
    bool finished_ = false;
    bool ended_ = false;
    bool interruptHandled_ = false;
    bool programWarnings_ = false;
    bool opened_ = false;
    bool begun_ = false;
    size_t boxesBefore_ = 0;
    Tick beginTick_ = 0;
    std::chrono::steady_clock::time_point begin_;
    int exitCode_ = kExitSuccess;
};

}  // namespace
}  // namespace quillon::cli

int main(int argc, char** argv) {
    using namespace quillon;
    using namespace quillon::cli;

    std::vector<std::string> args(argv + 1, argv + argc);
    CliOptions options;
    std::string error;
    bool help = false;
    if (!ParseCliOptions(args, options, error, help)) {
        // A script that asked for JSON gets its usage error as JSON too.
        if (std::find(args.begin(), args.end(), "--json") != args.end()) {
            TerminalView json(TerminalView::Mode::Json, MismatchAnswer::Abort, false, false);
            json.Result(kExitUsage, "usage error", error);
            return kExitUsage;
        }
        std::cerr << "quillon-cli: " << error << "\nTry 'quillon-cli --help'.\n";
        return kExitUsage;
    }
    if (help) {
        std::cout << (options.commandHelp ? CommandHelpText(options.command) : UsageText());
        return kExitSuccess;
    }
    if (options.version) {
        std::cout << VersionText() << "\n";
        return kExitSuccess;
    }

    QCoreApplication qapp(argc, argv);
    const bool interactive = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    const TerminalView::Mode mode = options.json            ? TerminalView::Mode::Json
                                    : options.quiet         ? TerminalView::Mode::Quiet
                                    : isatty(STDERR_FILENO) ? TerminalView::Mode::ProgressBar
                                                            : TerminalView::Mode::Lines;
    TerminalView view(mode, options.mismatch, options.yes, interactive);
    view.SetVerbose(options.verbose);
    if (options.command == Command::Info) return ShowInfo(options, view);
    if (options.command == Command::Station)
        return RunStation(QCoreApplication::applicationFilePath().toStdString(), args, options,
                          mode);
    const bool gang = options.ports.size() > 1 && options.command != Command::Ports &&
                      options.command != Command::UdevRule &&
                      std::getenv(kGangMemberVariable) == nullptr;

    g_interruptFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (gang) {
        return RunGang(QCoreApplication::applicationFilePath().toStdString(), args, options.ports,
                       mode, g_interrupts);
    }

    // --no-settings (or QUILLON_NO_SETTINGS=1, for CI): nothing of earlier runs is read and
    // nothing of this one kept.
    std::unique_ptr<SettingsStore> settings;
    std::string settingsFile;
    if (options.noSettings || NoSettingsRequested()) {
        settings = std::make_unique<RunOnlySettingsStore>();
    } else {
        auto file = std::make_unique<QtSettingsStore>();
        settingsFile = file->File().string();
        file->SetNoticeHandler(
            [](const std::string& text) { std::cerr << "quillon-cli: " << text << "\n"; });
        settings = std::move(file);
    }
    SettingsStore& store = *settings;
    SteadyTickSource ticks;
    // The run's own loop: per reply it wakes once and runs only this program's code. The serial
    // port's watcher is the loop's and outlives the application object, which closes the port.
    PollLoop loop;
    const std::unique_ptr<FdWatcher> serialWatcher = loop.MakeWatcher();
    QuillonApp app(store, ticks, loop, view, {}, &loop, serialWatcher.get());
    app.LoadSettings();
    if (options.command == Command::UdevRule) return PrintUdevRule(app, settingsFile);
    if (options.command == Command::Ports)
        return ListPorts(app, view, LoadCommSettings(store).portStored, options.json);
    if (!options.port) {
        if (const char* env = std::getenv("QUILLON_PORT"); env != nullptr && *env != '\0')
            options.port = env;
    }
    // Nothing named and nothing remembered: the port that is there, never a guessed COM1 (a
    // built-in serial port the receiver is rarely on, and that may drive something else).
    if (!options.port && !LoadCommSettings(store).portStored) options.port = kAutoPort;
    // The start line names the port as asked for; the result names the device it came to.
    view.Started(CommandName(options.command), options.port.value_or(app.SelectedPortName()),
                 options.file);
    // Opened before anything starts: a trace that cannot be written costs the receiver nothing.
    TraceFile traceFile;
    PacketTraceRecorder trace(traceFile);
    if (options.trace && !traceFile.Open(*options.trace, error)) {
        view.Result(kExitUsage, "cannot write the trace", error);
        return kExitUsage;
    }

    SimProcess sim;
    bool storePort = false;
    int failCode = kExitNoDevice;
    if (!SelectPort(options, app, sim, view, storePort, error, failCode)) {
        if (g_interrupts.load() > 0) failCode = kExitInterrupted;
        view.Result(failCode, "cannot select the port", error);
        return failCode;
    }
    g_simulator = sim.Pid();
    if (options.baud) app.SetSelectedBaud(*options.baud);
    app.SetAllowAutoBaud(options.autoBaud);

    int code = kExitSuccess;
    {
        const auto port = options.port ? ParsePortSelection(*options.port) : std::nullopt;
        const bool simulated = port && port->kind == PortSelection::Kind::Simulator;
        if (traceFile.IsOpen()) app.Link().SetTrace(&trace);
        Run run(options, view, app, loop, ticks, simulated);
        code = run.Execute();
        storePort = storePort && run.Opened();
    }
    app.Link().SetTrace(nullptr);
    trace.Flush();
    if (!traceFile.WriteError().empty())
        std::cerr << "quillon-cli: " << traceFile.WriteError() << "\n";
    // Like the desktop program's "-COM": the port and rate of a run that opened are remembered,
    // but never a simulator's or a device named by path (those would replace the port used
    // last), and never a port that did not open (the next plain run would try it again).
    if (storePort) app.SaveSettings();
    g_simulator = -1;
    sim.Stop();
    return code;
}
