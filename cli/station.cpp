/*
 * Runs a programming station: a parent process starts one child of the same program per --port,
 * marked by kStationMemberVariable, and each child drives a StationPort through the states Absent,
 * Opening, Waiting, Arriving, Running and Leaving. Each child waits for a receiver to announce its
 * loader, programs it through the ProcedureEngine (optionally verifying and starting it), appends
 * one JSON record per unit to a shared log and prints JSON events on stdout. The parent reads
 * those events line by line, tallies units, draws a live summary and works out the exit code.
 * SIGINT and SIGTERM set atomic flags and write an eventfd, so both the poll loop and the Qt loop
 * react at once: a first Ctrl-C lets running units finish, while a second one or SIGTERM stops
 * them.
 */
#include "cli/station.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/port_selection.h"
#include "app/qt_settings_store.h"
#include "app/quillon_app.h"
#include "app/session_host.h"
#include "cli/gang.h"
#include "firmware/image_description.h"
#include "firmware/firmware_image.h"
#include "platform/clock.h"
#include "platform/poll_loop.h"
#include "procedures/procedure_engine.h"
#include "protocol/packet_trace.h"

namespace quillon::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How often a port looks for its device, its line's silence and the signals.
constexpr std::chrono::milliseconds kPollEvery{50};
// How often an absent port is looked for, and a port that would not open tried again.
constexpr std::chrono::milliseconds kAbsentPollEvery{250};
// After a failed open, Poll waits this long before looking for the port and trying to open it
// again.
constexpr std::chrono::milliseconds kReopenEvery{1000};
// A unit has left when its line has been silent this long (--gone-after): a receiver that
// stays on keeps talking (its loader announces itself every few tenths of a second, its
// application prints), and the next one's power-up follows a silence. It must outlast the
// receiver's own restart after the start command, or that restart would pass for a new unit;
// a real receiver's boot is slower than the simulator's, so the default leaves room. No window
// after the start command makes the next announcement the same unit's whatever the silence: the
// line cannot tell that restart from a receiver swapped in quickly, which would then be missed.
constexpr std::chrono::milliseconds kDefaultGoneAfter{1500};
// At a raised rate a receiver that restarted talks at its own rate again: bytes that make no
// packet, and no packet for this long, mean the unit restarted (power lost, or replaced).
constexpr std::chrono::milliseconds kRestartSilence{300};
// The live summary on a terminal is drawn this often.
constexpr std::chrono::milliseconds kRedrawEvery{250};

// A count rather than a flag, so the parent can tell a second Ctrl-C from the first.
std::atomic<int> g_stationInterrupts{0};  // SIGINT: no more units
std::atomic<int> g_stationTerminate{0};   // SIGTERM: stop the unit that runs
// Written by the signal handler to wake a loop that is sleeping; it stays -1 until
// InstallStationSignals, and also if eventfd fails, in which case signals are only noticed at the
// next poll or redraw.
int g_stationWakeFd = -1;

// Does only an atomic update and a write, both of which may be used inside a signal handler.
void OnStationSignal(int sig) {
    if (sig == SIGTERM) {
        g_stationTerminate.store(1);
    } else {
        g_stationInterrupts.fetch_add(1);
    }
    if (g_stationWakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(g_stationWakeFd, &one, sizeof one);
    }
}

void InstallStationSignals() {
    // Non-blocking, so neither the handler's write nor a drain by a reader can stall; the counter
    // adds up the writes until one read takes them all.
    g_stationWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = OnStationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, writing to stdout after the reading parent has gone fails instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
}

std::string Compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// One compact object per line, flushed at once, so the parent's Read sees each event as it
// happens.
void EmitLine(const QJsonObject& object) {
    const std::string line = Compact(object) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The form is year-month-dayThour:minute:second with milliseconds and a trailing Z, in UTC.
std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::string HostName() {
    char name[256] = {};
    // Leaving the last byte out keeps the zero terminator in place, even if a long name is
    // truncated.
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

// What the engine shows, kept for the unit's record: the last status and the error word.
class UnitView final : public ProcedureView, public ImageLoadSink, public EventLogSink {
  public:
    explicit UnitView(MismatchAnswer mismatch) : mismatch_(mismatch) {}

    void SetEndHandler(std::function<void(const ProcedureResult&)> onEnd) {
        onEnd_ = std::move(onEnd);
    }
    // Called at each unit's start so that the status, the retries and the progress describe that
    // unit alone; the title is kept.
    void ResetUnit() {
        retries_ = 0;
        status_.clear();
        progress_ = {};
    }
    const std::string& Status() const { return status_; }
    uint32_t Retries() const { return retries_; }
    const ProgressInfo& Progress() const { return progress_; }
    // Told of every change of phase and percentage, for the progress events.
    std::function<void(const ProgressInfo&)> onProgress;

    void ShowMessage(std::string_view text, std::string_view, PromptIcon) override {
        // Only the first message since ResetUnit is kept, whereas SetStatusText always overwrites
        // the status.
        if (status_.empty()) status_ = text;
    }
    // The only yes/no question is whether to abort on a file/receiver mismatch: Yes aborts.
    // A station has nobody to ask.
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override {
        // Continue answers No, so the run goes on; any other answer aborts.
        return mismatch_ != MismatchAnswer::Continue;
    }
    YesNoCancel AskYesNoCancel(std::string_view, std::string_view) override {
        return YesNoCancel::No;
    }
    void SetStatusText(std::string_view text) override { status_ = text; }
    void SetVersionLabel(std::string_view) override {}
    void SetProgress(int) override {}
    void UpdateControls() override {}
    void ShowStatistics() override {}
    void ProcedureEnded(const ProcedureResult& result) override {
        if (onEnd_) onEnd_(result);
    }
    void ProgressChanged(const ProgressInfo& progress) override {
        const bool transfer = progress.phase == Phase::Program || progress.phase == Phase::Verify;
        // Retries are counted only while programming or verifying, and only as the engine's count
        // grows: a previous count of 2 and a new one of 5 add 3, while a drop adds nothing.
        if (transfer && progress.retries > progress_.retries)
            retries_ += static_cast<uint32_t>(progress.retries - progress_.retries);
        progress_ = progress;
        if (onProgress) onProgress(progress);
    }
    void SetTitleForFile(std::string_view) override {}
    void SetEventText(int, std::string_view) override {}
    void SetTitle(std::string_view title) override { title_ = title; }
    std::string Title() const override { return title_; }

  private:
    MismatchAnswer mismatch_;
    std::function<void(const ProcedureResult&)> onEnd_;
    std::string status_;
    std::string title_ = "Quillon";
    ProgressInfo progress_;
    uint32_t retries_ = 0;
};

// When the receiver's bytes came: how long the line was silent before the latest ones.
class LineWatch final : public PacketTrace {
  public:
    void Sent(TraceKind, const uint8_t*, size_t) override {}
    // Measures the gap since the previous batch of received bytes; the first batch measures from
    // the clock's zero point, which gives a very long silence.
    void Received(TraceKind, const uint8_t*, size_t, const PacketReading*) override {
        const auto now = Clock::now();
        silenceBefore_ = now - last_;
        last_ = now;
    }
    Clock::duration SilenceBefore() const { return silenceBefore_; }

  private:
    Clock::time_point last_{};
    // Stays at the maximum until the first bytes arrive, so a port that has never heard anything
    // counts as silent.
    Clock::duration silenceBefore_ = Clock::duration::max();
};

// One port of the station: waits for each unit, programs it, records it, waits it out.
class StationPort final : public FrameEvents {
  public:
    StationPort(const CliOptions& o, std::string portText, QuillonApp& app, PollLoop& loop,
                const TickSource& ticks, UnitView& view)
        : o_(o),
          portText_(std::move(portText)),
          app_(app),
          loop_(loop),
          ticks_(ticks),
          view_(view),
          frame_(app, loop, ticks, view, view),
          host_(app, loop, frame_, view),
          hostName_(HostName()) {
        // Every reply passes here first: between units the receiver's talk is not the engine's.
        app_.SetMainFrame(this);
        // Lets line_ timestamp every received byte for the silence check in the Leaving state.
        app_.Link().SetTrace(&line_);
    }

    // Removes every timer, posted task and callback that captures this before the members go, so
    // nothing calls into a destroyed port.
    ~StationPort() override {
        for (TimerId id : timers_) loop_.StopTimer(id);
        loop_.Forget(this);
        view_.SetEndHandler({});
        view_.onProgress = {};
        app_.Link().SetTrace(nullptr);
        app_.SetMainFrame(nullptr);
    }

    int Run(const PortSelection& port) {
        port_ = port;
        // The file is loaded once per port, before any unit, and every unit gets the same image.
        const LoadResult r = host_.Session().LoadFile(o_.file, o_.type, view_);
        if (!r.Loaded()) {
            Error(r.unknownKind ? "not a firmware file of a known type; give --type if it is one"
                                : r.reason);
            return kExitBadFile;
        }
        ProcedureEngine& engine = host_.Engine();
        if (engine.Settings().programType == ProgramType::Dsp && o_.verifyAfter) {
            Error("a DSP is not verified; drop --verify for a DSP file");
            return kExitUsage;
        }
        if (o_.replyTimeoutSeconds)
            engine.SetTimeLimits(*o_.replyTimeoutSeconds, *o_.replyTimeoutSeconds);
        // With --verify the start command is sent after the verify instead, in OnEnded.
        engine.Settings().startAfterProgramming = o_.startAfter && !o_.verifyAfter;
        frame_.SetConnectionHook([this](const ConnectionChange& change) {
            if (change.what == ConnectionChange::What::RateSwitched) rate_ = change.rate;
            if (change.what == ConnectionChange::What::Lost) OnLinkLost();
        });
        // The result is posted rather than handled here, so that OnEnded runs after the engine has
        // finished reporting. The unit number is captured so that a late result from an earlier
        // unit is dropped.
        view_.SetEndHandler([this](const ProcedureResult& result) {
            const uint32_t unit = unit_;
            loop_.Post(this, [this, unit, result] { OnEnded(unit, result); });
        });
        view_.onProgress = [this](const ProgressInfo& p) { OnProgress(p); };

        std::unique_ptr<FdWatcher> wake = loop_.MakeWatcher();
        if (g_stationWakeFd >= 0) {
            wake->Watch(g_stationWakeFd,
                        [this] {
                            uint64_t count = 0;
                            (void)!read(g_stationWakeFd, &count, sizeof count);
                            CheckSignals();
                        },
                        {});
        }
        timers_.push_back(loop_.StartTimer(kPollEvery, true, [this] { Poll(); }));
        Emit({{"event", "station-port"}, {"state", "started"}});
        // Polling at once opens a port that is already present without waiting the first 50 ms;
        // loop_.Run returns only after Stop posts Quit.
        Poll();
        loop_.Run();
        app_.Disconnect();
        Emit({{"event", "port-end"},
              {"units", static_cast<int>(unit_)},
              {"passed", static_cast<int>(passed_)},
              {"failed", static_cast<int>(failed_)},
              {"interrupted", static_cast<int>(interrupted_)},
              {"port_fault", portFault_}});
        // A port that never opened and took no unit ends as "no device" rather than by the unit
        // tallies.
        if (portFault_ && unit_ == 0) return kExitNoDevice;
        return StationExitCode(failed_, interrupted_, portFault_);
    }

    // FrameEvents: the station decides which replies reach the engine.
    void OnReply(const Reply& reply) override {
        const bool announced = reply.kind == ReplyKind::LoaderAnnounced;
        // Only the Waiting, Arriving, Running and, in one case, Leaving states pass replies on to
        // the engine; everything else the receiver says is dropped here.
        switch (state_) {
            case State::Opening:
                // An announcement that arrives before the connect callback is remembered, and that
                // callback then starts a unit for it.
                if (announced) arrivalPending_ = true;
                return;
            case State::Waiting:
                // In Waiting, anything but an announcement is chatter from a receiver that is
                // still running its application.
                if (!announced) return;
                // A receiver powered up: the engine captures its loader at once, and the
                // unit's program run waits for that capture to end.
                loaderForm_ = reply.formB ? 'B' : 'A';
                frame_.OnReply(reply);
                // StartUnit is posted so that the engine first handles the announcement it was
                // just given; the state check drops the start if the port was lost in between.
                loop_.Post(this, [this] {
                    if (state_ == State::Arriving) StartUnit("powered up");
                });
                state_ = State::Arriving;
                return;
            case State::Arriving:
                // The rate is tracked so that EndUnit and CheckRestartAtRaisedRate know whether
                // the line is still at its starting rate.
                if (reply.kind == ReplyKind::BaudChanged) rate_ = reply.rate;
                frame_.OnReply(reply);
                return;
            case State::Running:
                // Only bytes that make no packet after the last packet can be a restart's.
                lastPacket_ = Clock::now();
                // Every packet moves the baseline of the restart check: only unframed bytes that
                // arrive after this point count toward a restart.
                unknownSeen_ = app_.Stats().unknownBytes;
                unknownSince_ = {};
                // Before erase starts, an announcement is the expected loader capture and is
                // passed on; only once the run is past the loader does it mean a restart.
                if (announced && PastTheLoader()) {
                    // Only a restart makes a loader announce itself: the unit lost power or
                    // was replaced. Its run cannot be trusted; the announcing one is the next.
                    const uint32_t unit = unit_;
                    // Posted so that EndUnit does not stop the engine from inside its own reply
                    // dispatch; the task re-checks both the state and the unit number.
                    loop_.Post(this, [this, unit, reply] {
                        if (state_ != State::Running || unit != unit_) return;
                        EndUnit(kExitIncomplete, "failed",
                                "the receiver restarted during the run (power lost, or "
                                "unplugged?); it needs programming again",
                                false);
                        if (stopAfterUnit_) return Stop();
                        // The announcement is the next unit's: its loader is captured now.
                        host_.Engine().Settings().activateLoader = true;
                        loaderForm_ = reply.formB ? 'B' : 'A';
                        state_ = State::Arriving;
                        frame_.OnReply(reply);
                        StartUnit("powered up");
                    });
                    return;
                }
                if (announced) loaderForm_ = reply.formB ? 'B' : 'A';
                if (reply.kind == ReplyKind::BaudChanged) rate_ = reply.rate;
                frame_.OnReply(reply);
                return;
            case State::Leaving:
                // A loader that announces itself after the line was silent long enough is the
                // next unit's, even when it came before the silence was noticed.
                if (announced && line_.SilenceBefore() >= goneAfter_ &&
                    static_cast<int64_t>(ticks_.GetTickCount() - leaveTick_) >=
                        goneAfter_.count() &&
                    !stopAfterUnit_) {
                    host_.Engine().Settings().activateLoader = true;
                    state_ = State::Waiting;
                    // Handling the reply again in Waiting captures the loader and starts the next
                    // unit through the same path as a fresh power-up.
                    OnReply(reply);
                }
                return;
            case State::Absent:
            case State::Done:
                return;
        }
    }
    void LinkOpened(LinkKind kind, const std::string& port, uint32_t baud) override {
        rate_ = baud;
        frame_.LinkOpened(kind, port, baud);
    }
    void LinkClosed(LinkKind kind) override { frame_.LinkClosed(kind); }
    void LinkLost(LinkLoss loss) override { frame_.LinkLost(loss); }

  private:
    enum class State { Absent, Opening, Waiting, Arriving, Running, Leaving, Done };

    // Every event carries the schema and the port; once a unit has started, its number is added
    // unless the caller already set one.
    void Emit(QJsonObject event) {
        event.insert("schema", kJsonSchemaVersion);
        event.insert("port", JsonText(portText_));
        if (unit_ > 0 && !event.contains("unit")) event.insert("unit", static_cast<int>(unit_));
        EmitLine(event);
    }
    void Note(const std::string& text) { Emit({{"event", "note"}, {"text", JsonText(text)}}); }
    void Error(const std::string& text) { Emit({{"event", "error"}, {"text", JsonText(text)}}); }

    // A device path is simply checked for existence; any other selection is looked up in a fresh
    // port listing, where a bare "usb" matches any USB port.
    bool Present() const {
        if (port_.kind == PortSelection::Kind::Device)
            return access(port_.device.c_str(), F_OK) == 0;
        const PortListing& list = app_.RefreshPortList();
        return std::any_of(list.ports.begin(), list.ports.end(), [&](const ListedPort& p) {
            return p.port == port_ || (port_.IsUsb() && port_.usbName.empty() && p.port.IsUsb());
        });
    }

    bool PastTheLoader() {
        const Phase phase = host_.Engine().Progress().phase;
        return phase == Phase::Erase || phase == Phase::Program || phase == Phase::Verify;
    }

    void Poll() {
        if (state_ == State::Done) return;
        CheckSignals();
        const auto now = Clock::now();
        switch (state_) {
            case State::Absent:
                // Throttles the look for an absent port to once per kAbsentPollEvery, although
                // Poll runs every 50 ms.
                if (now < nextLook_) return;
                nextLook_ = now + kAbsentPollEvery;
                if (!Present()) {
                    // The absence is reported once until the port opens again.
                    if (!toldAbsent_) {
                        Emit({{"event", "station-port"}, {"state", "absent"}});
                        toldAbsent_ = true;
                    }
                    // Makes the next successful open count as a unit's arrival, since the receiver
                    // came with its port.
                    seenAbsent_ = true;
                    return;
                }
                Open();
                return;
            case State::Leaving: {
                if (stopAfterUnit_) return Stop();
                Tick last = app_.Link().LastReceiveTick();
                const Tick nowTick = ticks_.GetTickCount();
                // Silence is measured from whichever is later, the last received byte or the
                // moment of leaving; the signed 32-bit difference keeps this right across a tick
                // wrap.
                if (last == 0 || static_cast<int32_t>(last - leaveTick_) < 0) last = leaveTick_;
                // With goneAfter_ at 1500, leaving at tick 10000 and a last byte at 10400, the
                // port waits for the next unit from tick 11900.
                if (static_cast<int64_t>(nowTick - last) >= goneAfter_.count()) EnterWaiting();
                return;
            }
            case State::Running:
                CheckRestartAtRaisedRate(now);
                return;
            default:
                return;
        }
    }

    // At a raised rate a restarted receiver's announcements arrive as bytes that frame nothing.
    void CheckRestartAtRaisedRate(Clock::time_point now) {
        const uint32_t unknown = app_.Stats().unknownBytes;
        // At the starting rate, or on USB, unframed bytes are not a sign of a restart, so the
        // baseline just follows the count.
        if (rate_ == static_cast<uint32_t>(app_.SelectedBaud()) || app_.IsUsbSelected()) {
            unknownSeen_ = unknown;
            return;
        }
        // The statistics restart with each procedure: a smaller count is a new beginning.
        if (unknown <= unknownSeen_) {
            unknownSeen_ = unknown;
            return;
        }
        // Marks when unframed bytes first grew past the baseline; only a packet or a new unit
        // clears this mark.
        if (unknownSince_ == Clock::time_point{}) unknownSince_ = now;
        // A restart is declared only after 300 ms with no packet and 300 ms of unframed bytes, not
        // on a single burst of noise.
        if (now - lastPacket_ < kRestartSilence || now - unknownSince_ < kRestartSilence) return;
        EndUnit(kExitIncomplete, "failed",
                "the receiver restarted during the run (power lost, or unplugged?); it needs "
                "programming again",
                false);
        // Its successor announces itself at the rate the line starts at.
        EnterWaiting();
    }

    void Open() {
        app_.Select(port_);
        if (o_.baud) app_.SetSelectedBaud(*o_.baud);
        app_.SetAllowAutoBaud(o_.autoBaud);
        // Taken before the state changes: true once the port has been seen absent, so its
        // appearance is a unit's arrival.
        const bool appeared = seenAbsent_;
        state_ = State::Opening;
        arrivalPending_ = false;
        // The callback runs once the open completes; a false return means the open failed at once.
        if (!app_.Connect([this, appeared] {
                // A callback arriving after the port has moved on, for instance after the link was
                // lost, is ignored.
                if (state_ != State::Opening) return;
                openError_.clear();
                const StableName stable = FindStableName(app_.OpenDevicePath());
                stableName_ = stable.byId;
                serial_ = stable.serial;
                device_ = app_.OpenDevicePath();
                Emit({{"event", "station-port"},
                      {"state", "open"},
                      {"device", JsonText(device_)},
                      {"rate", app_.SelectedBaud()}});
                toldAbsent_ = false;
                EnterWaiting();
                // A port that appeared brought its receiver with it.
                if (appeared || arrivalPending_)
                    StartUnit(appeared ? "port appeared" : "powered up");
            })) {
            state_ = State::Absent;
            nextLook_ = Clock::now() + kReopenEvery;
            // A repeated identical failure is reported once, so a port retried every second does
            // not flood the output; any failure marks a port fault.
            if (app_.LastOpenError() != openError_) {
                openError_ = app_.LastOpenError();
                portFault_ = true;
                Error("cannot open " + portText_ + ": " + openError_);
            }
        }
    }

    void EnterWaiting() {
        state_ = State::Waiting;
        ProcedureEngine& engine = host_.Engine();
        // The loader of the next unit is captured the moment it announces itself.
        engine.Settings().activateLoader = true;
        app_.ResetFramer(false);
        // Once a stop is pending, the port ends here instead of announcing that it is waiting.
        if (stopAfterUnit_) return Stop();
        Emit({{"event", "station-port"}, {"state", "waiting"}});
    }

    void StartUnit(const char* how) {
        // A receiver whose loader was captured already is finished, as Ctrl-C promised.
        if (stopAfterUnit_ && state_ != State::Arriving) return Stop();
        // Units are numbered from 1 for each port; Emit adds the number from here on.
        ++unit_;
        state_ = State::Running;
        view_.ResetUnit();
        unitStart_ = Clock::now();
        lastPacket_ = unitStart_;
        unknownSince_ = {};
        // The restart check starts from the current count of unframed bytes, since the count may
        // not be zero.
        unknownSeen_ = app_.Stats().unknownBytes;
        lastPhase_ = Phase::Idle;
        lastTenth_ = -1;
        bootVersionSeen_ = false;
        // After a port appears, the loader form is unknown until an announcement arrives;
        // otherwise it was set by the announcement that started this unit.
        if (std::strcmp(how, "port appeared") == 0) loaderForm_.reset();
        Emit({{"event", "unit-start"}, {"arrival", how}, {"time", JsonText(UtcNow())}});
        host_.Engine().OnEraseAndProgram();
    }

    // Emits only on a phase change or when the percent enters a new tenth: 10000 bytes with 4500
    // done gives 45%, tenth 4, so 46 to 49 stay silent until 50. Phases other than program and
    // verify report 0.
    void OnProgress(const ProgressInfo& p) {
        if (state_ != State::Running || p.phase == Phase::Idle) return;
        const bool transfer = p.phase == Phase::Program || p.phase == Phase::Verify;
        const int percent =
            transfer && p.bytesTotal > 0 ? static_cast<int>(p.bytesDone * 100 / p.bytesTotal) : 0;
        if (p.phase == lastPhase_ && percent / 10 == lastTenth_) return;
        lastPhase_ = p.phase;
        lastTenth_ = percent / 10;
        Emit({{"event", "progress"},
              {"phase", JsonText(PhaseName(p.phase))},
              {"percent", percent},
              {"retries", static_cast<int>(view_.Retries())}});
    }

    // A result for an earlier unit, or one arriving after the unit has already ended, is dropped.
    void OnEnded(uint32_t unit, const ProcedureResult& result) {
        if (unit != unit_ || state_ != State::Running) return;
        ProcedureEngine& engine = host_.Engine();
        const std::string status = view_.Status();
        // Any procedure other than Program or Verify ending the run means the unit never got
        // through.
        if (result.procedure != Procedure::Program && result.procedure != Procedure::Verify) {
            EndUnit(kExitIncomplete, "failed",
                    "the receiver did not complete " +
                        std::string(ProcedureName(result.procedure)) + " (" + status + ")",
                    false);
            return EnterLeaving();
        }
        const int code = ExitForOutcome(result.outcome).code;
        if (!result.Completed()) {
            std::string detail = status;
            // The protocol gives error words no meaning: the number is what there is to say.
            if (result.errorWord != 0)
                detail += " (receiver error word " + std::to_string(result.errorWord) + ")";
            EndUnit(code, result.outcome == Outcome::Stopped ? "interrupted" : "failed", detail,
                    false);
            return EnterLeaving();
        }
        if (result.procedure == Procedure::Program) {
            // Program warnings are kept so that a verify that follows still ends the unit with
            // kExitWarnings.
            programWarnings_ = result.outcome == Outcome::DoneWithWarnings;
            if (o_.verifyAfter) {
                // Verified while the loader is still active: no second reboot.
                engine.Settings().activateLoader = false;
                engine.OnVerify();
                return;
            }
        }
        bool started = false;
        if (o_.startAfter) {
            if (result.procedure == Procedure::Verify) engine.OnStartApplication();
            // Without --verify the engine started it itself, unless errors kept it from that.
            started = result.procedure == Procedure::Verify || !programWarnings_;
        }
        // Waits up to 2 s for the transmit queue to empty before the unit ends and the rate is
        // switched back.
        if (!app_.DrainTransmit(std::chrono::milliseconds(2000)))
            Note("the start command may not have left the port");
        const bool warnings = programWarnings_;
        EndUnit(warnings ? kExitWarnings : kExitSuccess, "ok",
                warnings ? "the receiver refused blocks that a retry then got through" : "", true,
                result.procedure == Procedure::Verify, started);
        EnterLeaving();
    }

    void EndUnit(int code, const std::string& result, const std::string& detail, bool ok,
                 bool verified = false, bool started = false) {
        ProcedureEngine& engine = host_.Engine();
        state_ = State::Leaving;  // before a stop below reports its end
        // Stops the engine if anything is still running, so that a failed or interrupted unit
        // leaves it idle for the next unit.
        if (engine.Running() != Procedure::None || engine.State() != ProcedureState::Idle)
            engine.OnStop();
        StationRecord r;
        r.time = UtcNow();
        r.host = hostName_;
        r.port = portText_;
        r.device = device_;
        r.stableName = stableName_;
        r.serial = serial_;
        r.unit = unit_;
        r.file = o_.file;
        r.sha256 = host_.Session().LoadedSha256();
        r.type = ProgramTypeName(engine.Settings().programType);
        const uint32_t boot = host_.Session().Match().ReceiverBootVersion;
        // A boot version of zero is unknown and is written as null.
        if (boot != 0) r.bootVersion = boot;
        r.loaderForm = loaderForm_;
        r.imageVersion = host_.Session().Image().VersionText();
        r.result = result;
        r.detail = detail;
        r.exitCode = code;
        r.verified = verified;
        r.started = started;
        r.seconds = std::chrono::duration<double>(Clock::now() - unitStart_).count();
        r.retries = view_.Retries();
        // The same line goes to the log and, parsed back, becomes the "unit" event, so the two
        // carry the same fields.
        const std::string line = StationRecordLine(r);
        bool logged = false;
        std::string logError;
        // Without a log, "logged" stays false, and the parent prints NOT RECORDED only when --log
        // was given.
        if (log_ != nullptr) logged = log_->Append(line, logError);
        if (ok) {
            ++passed_;
        } else if (result == "interrupted") {
            ++interrupted_;
        } else {
            ++failed_;
        }
        QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        event.insert("event", "unit");
        event.insert("logged", logged);
        Emit(event);
        // Cleared so the next unit's record cannot carry this unit's boot version.
        host_.Session().Match().ReceiverBootVersion = 0;
        programWarnings_ = false;
        if (!logError.empty()) {
            // A station that cannot keep its records takes no more units.
            Error(logError + " -- this port takes no more units");
            portFault_ = true;
            stopAfterUnit_ = true;
        }
        // The next receiver announces itself at the rate the line starts at.
        if (app_.IsConnected() && !app_.IsUsbSelected() &&
            rate_ != static_cast<uint32_t>(app_.SelectedBaud())) {
            // frame_ switches the line back to the selected rate, and rate_ follows, so the next
            // unit's announcement can be read.
            frame_.SwitchRate(static_cast<uint32_t>(app_.SelectedBaud()));
            rate_ = static_cast<uint32_t>(app_.SelectedBaud());
        }
    }

    void EnterLeaving() {
        state_ = State::Leaving;
        // Marks when the wait for the line to go silent begins; both Poll and the Leaving branch
        // of OnReply measure from here.
        leaveTick_ = ticks_.GetTickCount();
        if (stopAfterUnit_) return Stop();
        Emit({{"event", "station-port"}, {"state", "leaving"}});
    }

    void OnLinkLost() {
        if (state_ == State::Running || state_ == State::Arriving) {
            // An arriving unit has not been numbered yet, because StartUnit is still posted, so it
            // is given its number here before it is recorded.
            if (state_ == State::Arriving) ++unit_;
            EndUnit(kExitNoDevice, "failed", "the port went away during the run (unplugged?)",
                    false);
        }
        // The port is looked for again, and its reappearance counts as a new unit's arrival.
        state_ = State::Absent;
        seenAbsent_ = true;
        nextLook_ = Clock::now() + kAbsentPollEvery;
        if (stopAfterUnit_) Stop();
    }

    void CheckSignals() {
        // SIGTERM comes first: a running unit is recorded as interrupted and the port stops at
        // once, even if a Ctrl-C is also pending.
        if (g_stationTerminate.load() != 0 && !terminated_) {
            terminated_ = true;
            stopAfterUnit_ = true;
            if (state_ == State::Running) {
                EndUnit(kExitInterrupted, "interrupted",
                        "stopped before the unit was done; it needs programming again", false);
            }
            return Stop();
        }
        if (g_stationInterrupts.load() != 0 && !stopAfterUnit_) {
            stopAfterUnit_ = true;
            // On Ctrl-C, a unit that is running or arriving is allowed to finish, and the stop
            // happens at its next transition; the number shown counts a unit that is arriving but
            // not yet numbered.
            if (state_ == State::Running || state_ == State::Arriving) {
                Note("finishing unit " + std::to_string(unit_ + (state_ == State::Arriving)) +
                     ", then no more");
                return;
            }
            Stop();
        }
    }

    void Stop() {
        if (state_ == State::Done) return;
        state_ = State::Done;
        // Quit is posted so the loop ends after the current handler returns; Stop does nothing a
        // second time.
        loop_.Post(this, [this] { loop_.Quit(0); });
    }

  public:
    void SetLog(StationLog* log) { log_ = log; }

  private:
    const CliOptions& o_;
    std::string portText_;
    QuillonApp& app_;
    PollLoop& loop_;
    const TickSource& ticks_;
    UnitView& view_;
    // Members are built in declaration order: frame_ and host_ come after view_ and line_, and
    // host_ takes frame_.
    LineWatch line_;
    FrameHost frame_;
    SessionHost host_;
    std::string hostName_;
    PortSelection port_;
    StationLog* log_ = nullptr;
    std::vector<TimerId> timers_;
    State state_ = State::Absent;
    bool seenAbsent_ = false;
    bool toldAbsent_ = false;
    bool arrivalPending_ = false;
    bool portFault_ = false;
    // Once set, every transition that would take a new unit stops the port instead.
    bool stopAfterUnit_ = false;
    bool terminated_ = false;
    bool programWarnings_ = false;
    bool bootVersionSeen_ = false;
    std::string openError_;
    std::string device_;
    std::optional<std::string> stableName_;
    std::optional<std::string> serial_;
    std::optional<char> loaderForm_;
    Clock::time_point nextLook_{};
    Clock::time_point unitStart_{};
    Clock::time_point lastPacket_{};
    Clock::time_point unknownSince_{};
    // The count of unframed bytes treated as already seen; only growth past it suggests a restart.
    uint32_t unknownSeen_ = 0;
    uint32_t rate_ = 0;
    Tick leaveTick_ = 0;
    // Initialised after o_, which is declared first, so the option is already bound when it is
    // read.
    const std::chrono::milliseconds goneAfter_ = o_.goneAfter.value_or(kDefaultGoneAfter);
    Phase lastPhase_ = Phase::Idle;
    int lastTenth_ = -1;
    uint32_t unit_ = 0;
    uint32_t passed_ = 0;
    uint32_t failed_ = 0;
    uint32_t interrupted_ = 0;
};

// The child's side: runs a single port and reports on stdout as JSON lines.
int RunMember(const CliOptions& o) {
    InstallStationSignals();
    // Only the first --port is used here.
    const std::string portText = o.ports.empty() ? std::string() : o.ports.front();
    const std::optional<PortSelection> port = ParsePortSelection(portText);
    auto fail = [&](int code, const std::string& text) {
        EmitLine({{"event", "error"},
                  {"schema", kJsonSchemaVersion},
                  {"port", JsonText(portText)},
                  {"text", JsonText(text)}});
        return code;
    };
    if (!port) return fail(kExitUsage, "--port must be COMn, a device path, usb or usb:N");
    if (port->kind == PortSelection::Kind::Simulator)
        return fail(kExitUsage,
                    "a station takes real ports: start quillon-sim and give its device path");
    StationLog log;
    std::string error;
    // Each child opens the log on its own, in append mode; the parent has already trimmed any torn
    // tail.
    if (o.log && !log.Open(*o.log, error)) return fail(kExitUsage, error);

    QtSettingsStore store;
    SteadyTickSource ticks;
    PollLoop loop;
    const std::unique_ptr<FdWatcher> serialWatcher = loop.MakeWatcher();
    UnitView view(o.mismatch);
    QuillonApp app(store, ticks, loop, view, {}, &loop, serialWatcher.get());
    app.LoadSettings();
    StationPort station(o, portText, app, loop, ticks, view);
    if (o.log) station.SetLog(&log);
    return station.Run(*port);
}

// ---- the station: one member per port, shown together ----

struct PortState {
    std::string port;
    std::unique_ptr<QProcess> process;
    // Bytes after the last newline, kept until the rest of the line arrives.
    QByteArray pending;
    std::string state = "starting";
    uint32_t unit = 0;
    std::string phase;
    int percent = 0;
    bool finished = false;
    int exitCode = -1;
    bool fault = false;
};

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

class Station {
  public:
    Station(const CliOptions& o, TerminalView::Mode mode) : o_(o), mode_(mode) {}

    int Run(const std::string& program, const std::vector<std::string>& args) {
        QStringList memberArgs;
        // Each child gets the station's arguments without their ports, followed by its own --port
        // and --json.
        for (const std::string& a : ArgsWithoutPorts(args)) memberArgs << QString::fromStdString(a);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // This variable makes the child take the RunMember path in RunStation.
        environment.insert(kStationMemberVariable, "1");
        for (const std::string& port : o_.ports) {
            auto member = std::make_unique<PortState>();
            member->port = port;
            member->process = std::make_unique<QProcess>();
            QProcess& p = *member->process;
            p.setProgram(QString::fromStdString(program));
            p.setArguments(memberArgs +
                           QStringList{"--port", QString::fromStdString(port), "--json"});
            p.setProcessEnvironment(environment);
            p.setStandardInputFile(QProcess::nullDevice());
            // stdin and stderr go to the null device, so only the JSON events on stdout reach the
            // parent.
            p.setStandardErrorFile(QProcess::nullDevice());
            // Its own process group: a terminal's Ctrl-C reaches the station alone, which asks
            // each port to finish its unit. It ends with the station, however that ends.
            const pid_t station = getpid();
            // Runs in the child between fork and exec.
            p.setChildProcessModifier([station] {
                setpgid(0, 0);
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                // Checking the parent after the prctl covers a station that died before the death
                // signal was armed.
                if (getppid() != station) _exit(kExitInterrupted);  // it ended meanwhile
            });
            PortState* m = member.get();
            QObject::connect(&p, &QProcess::readyReadStandardOutput, [this, m] { Read(*m); });
            // Reads any remaining output before marking the child finished, so its last events,
            // such as port-end, are not lost; an abnormal exit becomes -1.
            QObject::connect(&p, &QProcess::finished, [this, m](int code, QProcess::ExitStatus s) {
                Read(*m);
                Finished(*m, s == QProcess::NormalExit ? code : -1);
            });
            QObject::connect(&p, &QProcess::errorOccurred, [this, m](QProcess::ProcessError e) {
                // A child that fails to start gets no finished signal, so it is finished here as a
                // usage failure and a fault.
                if (e == QProcess::FailedToStart) {
                    m->fault = true;
                    Finished(*m, kExitUsage);
                }
            });
            ports_.push_back(std::move(member));
        }
        started_ = Clock::now();
        // All children start only after their signals are connected, so no early output is missed.
        for (auto& m : ports_) m->process->start();
        QTimer redraw;
        // Checking the signal flags on every redraw also covers a station with no eventfd.
        QObject::connect(&redraw, &QTimer::timeout, [this] {
            CheckSignals();
            DrawSummary();
        });
        redraw.start(kRedrawEvery);
        // A signal is passed on at once, not at the next redraw.
        std::unique_ptr<QSocketNotifier> wake;
        if (g_stationWakeFd >= 0) {
            wake = std::make_unique<QSocketNotifier>(g_stationWakeFd, QSocketNotifier::Read);
            QObject::connect(wake.get(), &QSocketNotifier::activated, [this] {
                uint64_t count = 0;
                (void)!read(g_stationWakeFd, &count, sizeof count);
                CheckSignals();
            });
        }
        // An exit requested before the loop runs does not end a later exec, so the loop is skipped
        // if every child has already finished.
        if (!AllFinished()) QCoreApplication::exec();
        redraw.stop();
        return Totals();
    }

  private:
    void CheckSignals() {
        const int interrupts = g_stationInterrupts.load();
        const bool terminate = g_stationTerminate.load() != 0;
        // Each step is taken once: the first interrupt forwards SIGINT, and a second one or
        // SIGTERM forwards SIGTERM. The children sit in their own process groups, so only these
        // reach them.
        if (interrupts > 0 && !askedToFinish_) {
            askedToFinish_ = true;
            Say("Stopping: units in progress are finished first (Ctrl-C again stops them).");
            Signal(SIGINT);
        }
        if ((interrupts > 1 || terminate) && !askedToStop_) {
            askedToStop_ = true;
            Say("Stopping the units in progress.");
            Signal(SIGTERM);
        }
    }

    void Signal(int sig) {
        for (auto& m : ports_) {
            // Children that have finished or have no process id are skipped.
            if (!m->finished && m->process->processId() > 0)
                kill(static_cast<pid_t>(m->process->processId()), sig);
        }
    }

    void Read(PortState& m) {
        m.pending += m.process->readAllStandardOutput();
        qsizetype end;
        // Splits off each complete line and keeps the unfinished tail in pending; lines that are
        // not JSON objects are ignored.
        while ((end = m.pending.indexOf('\n')) >= 0) {
            const QByteArray line = m.pending.left(end);
            m.pending.remove(0, end + 1);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject()) Event(m, doc.object());
        }
    }

    void Event(PortState& m, const QJsonObject& event) {
        const QString kind = event.value("event").toString();
        // In JSON mode every child event is passed through unchanged, as well as being tallied.
        if (mode_ == TerminalView::Mode::Json) {
            std::cout << Compact(event) << std::endl;
        }
        if (kind == "station-port") {
            m.state = event.value("state").toString().toStdString();
            if (m.state == "absent") Line(m, "waiting for the port to appear");
            if (m.state == "open")
                Line(m, "open (" + event.value("device").toString().toStdString() +
                            "): waiting for a receiver");
        } else if (kind == "unit-start") {
            m.unit = static_cast<uint32_t>(event.value("unit").toInt());
            m.state = "running";
            m.phase.clear();
            m.percent = 0;
        } else if (kind == "progress") {
            m.phase = event.value("phase").toString().toStdString();
            m.percent = event.value("percent").toInt();
        } else if (kind == "unit") {
            UnitDone(m, event);
        } else if (kind == "note") {
            Line(m, event.value("text").toString().toStdString());
        } else if (kind == "error") {
            m.fault = true;
            Line(m, "error: " + event.value("text").toString().toStdString());
        } else if (kind == "port-end") {
            // A port fault reported at port-end is kept even if no error event came before it.
            m.fault = m.fault || event.value("port_fault").toBool();
        }
    }

    void UnitDone(PortState& m, const QJsonObject& e) {
        const std::string result = e.value("result").toString().toStdString();
        const double seconds = e.value("seconds").toDouble();
        ++units_;
        if (result == "ok") {
            ++passed_;
        } else if (result == "interrupted") {
            ++interrupted_;
        } else {
            ++failed_;
        }
        times_.push_back(seconds);
        m.state = "leaving";
        std::string text = "unit " + std::to_string(e.value("unit").toInt()) + "  " +
                           (result == "ok"       ? "ok"
                            : result == "failed" ? "FAILED"
                                                 : "INTERRUPTED") +
                           "  " + Seconds(seconds);
        if (e.contains("boot_version"))
            text += "  boot " + std::to_string(e.value("boot_version").toInt());
        const int retries = e.value("retries").toInt();
        if (retries > 0) text += "  retries " + std::to_string(retries);
        if (e.value("verified").toBool()) text += "  verified";
        if (e.value("started").toBool()) text += "  started";
        const std::string detail = e.value("detail").toString().toStdString();
        if (!detail.empty()) text += "  -- " + detail;
        // NOT RECORDED is added only when a log was asked for and this record did not reach it.
        if (o_.log && !e.value("logged").toBool()) text += "  (NOT RECORDED)";
        Line(m, text);
        // The totals are reported again after every unit: as JSON, or as a text line unless the
        // mode is progress bar or quiet.
        if (mode_ == TerminalView::Mode::Json) {
            std::cout << Compact(SummaryObject("station-summary")) << std::endl;
        } else if (mode_ != TerminalView::Mode::ProgressBar && mode_ != TerminalView::Mode::Quiet) {
            std::cerr << SummaryText() << std::endl;
        }
    }

    // The rate counts from the station's start: 30 units in half an hour gives 60 per hour.
    double RatePerHour() const {
        const double hours =
            std::chrono::duration<double>(Clock::now() - started_).count() / 3600.0;
        return hours > 0 ? static_cast<double>(units_) / hours : 0.0;
    }

    QJsonObject SummaryObject(const char* event) const {
        return {{"event", event},
                {"schema", kJsonSchemaVersion},
                {"units", static_cast<int>(units_)},
                {"passed", static_cast<int>(passed_)},
                {"failed", static_cast<int>(failed_)},
                {"interrupted", static_cast<int>(interrupted_)},
                {"per_hour", RatePerHour()}};
    }

    // The failed figure includes the interrupted units, which are also shown in parentheses: 2
    // failed and 1 interrupted print as "failed 3 (1 interrupted)".
    std::string SummaryText() const {
        char text[160];
        std::snprintf(
            text, sizeof text, "units %u  passed %u  failed %u%s  %.0f/h", units_, passed_,
            failed_ + interrupted_,
            interrupted_ > 0 ? (" (" + std::to_string(interrupted_) + " interrupted)").c_str() : "",
            RatePerHour());
        return text;
    }

    // A line for the person, above the live summary.
    void Line(const PortState& m, const std::string& text) { Say("[" + m.port + "] " + text); }
    // In progress-bar mode the summary line is cleared first, the text is printed above it, and
    // then the summary is redrawn below.
    void Say(const std::string& text) {
        if (mode_ == TerminalView::Mode::Json || mode_ == TerminalView::Mode::Quiet) return;
        if (mode_ == TerminalView::Mode::ProgressBar) std::fputs("\r\033[K", stderr);
        std::fprintf(stderr, "%s\n", text.c_str());
        summaryDrawn_ = false;
        DrawSummary();
    }

    void DrawSummary() {
        if (mode_ != TerminalView::Mode::ProgressBar) return;
        std::string line = SummaryText();
        for (const auto& m : ports_) {
            if (m->state == "running")
                line += "  | " + m->port + " #" + std::to_string(m->unit) + " " + m->phase + " " +
                        std::to_string(m->percent) + "%";
        }
        // Cut one column short of the terminal width.
        const auto columns = static_cast<size_t>(TerminalColumns(STDERR_FILENO) - 1);
        if (line.size() > columns) line.resize(columns);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        summaryDrawn_ = true;
    }

    void Finished(PortState& m, int code) {
        // Both finished and errorOccurred can reach this, so only the first call counts.
        if (m.finished) return;
        m.finished = true;
        m.exitCode = code;
        if (code < 0) {
            m.fault = true;
            Line(m, "the port's process ended unexpectedly");
        }
        if (AllFinished()) QCoreApplication::exit(0);
    }

    bool AllFinished() const {
        return std::all_of(ports_.begin(), ports_.end(), [](const auto& m) { return m->finished; });
    }

    int Totals() {
        bool fault = false;
        for (const auto& m : ports_) fault = fault || m->fault;
        std::vector<double> sorted = times_;
        std::sort(sorted.begin(), sorted.end());
        double median = 0;
        if (!sorted.empty()) {
            const size_t n = sorted.size();
            // With times of 10, 12, 20 and 30 s, the median is (12 + 20) / 2 = 16 s.
            median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        }
        const double slowest = sorted.empty() ? 0 : sorted.back();
        // The code follows the same precedence as each child's: interrupted, then failed, then
        // port fault.
        int code = StationExitCode(failed_, interrupted_, fault);
        // A bad FILE or command line stops every port before its first unit: say which.
        if (units_ == 0 && !ports_.empty()) {
            const int first = ports_.front()->exitCode;
            if ((first == kExitUsage || first == kExitBadFile) &&
                std::all_of(ports_.begin(), ports_.end(),
                            [first](const auto& m) { return m->exitCode == first; }))
                code = first;
        }
        if (mode_ == TerminalView::Mode::Json) {
            QJsonObject result = SummaryObject("station-result");
            result.insert("median_seconds", median);
            result.insert("slowest_seconds", slowest);
            result.insert("exit", code);
            std::cout << Compact(result) << std::endl;
            return code;
        }
        if (mode_ == TerminalView::Mode::ProgressBar) std::fputs("\r\033[K", stderr);
        std::fprintf(stderr,
                     "Units %u: passed %u, failed %u, interrupted %u; median %s, slowest %s "
                     "(exit %d)\n",
                     units_, passed_, failed_, interrupted_, Seconds(median).c_str(),
                     Seconds(slowest).c_str(), code);
        return code;
    }

    const CliOptions& o_;
    TerminalView::Mode mode_;
    std::vector<std::unique_ptr<PortState>> ports_;
    Clock::time_point started_;
    std::vector<double> times_;
    uint32_t units_ = 0;
    uint32_t passed_ = 0;
    uint32_t failed_ = 0;
    uint32_t interrupted_ = 0;
    bool askedToFinish_ = false;
    bool askedToStop_ = false;
    bool summaryDrawn_ = false;
};

}  // namespace

std::string StationRecordLine(const StationRecord& r) {
    // Fields that are not always known are written as null rather than left out, so every record
    // has the same keys.
    QJsonObject o{{"record", "unit"},
                  {"schema", kJsonSchemaVersion},
                  {"time", JsonText(r.time)},
                  {"host", JsonText(r.host)},
                  {"port", JsonText(r.port)},
                  {"device", JsonText(r.device)},
                  {"unit", static_cast<qint64>(r.unit)},
                  {"file", JsonText(r.file)},
                  {"sha256", JsonText(r.sha256)},
                  {"type", JsonText(r.type)},
                  {"image_version", JsonText(r.imageVersion)},
                  {"result", JsonText(r.result)},
                  {"detail", JsonText(r.detail)},
                  {"exit_code", r.exitCode},
                  {"verified", r.verified},
                  {"started", r.started},
                  {"seconds", std::round(r.seconds * 1000.0) / 1000.0},
                  {"retries", static_cast<qint64>(r.retries)}};
    o.insert("stable_name", r.stableName ? QJsonValue(JsonText(*r.stableName)) : QJsonValue());
    o.insert("serial", r.serial ? QJsonValue(JsonText(*r.serial)) : QJsonValue());
    o.insert("boot_version",
             r.bootVersion ? QJsonValue(static_cast<qint64>(*r.bootVersion)) : QJsonValue());
    o.insert("loader_form",
             r.loaderForm ? QJsonValue(QString(QChar(*r.loaderForm))) : QJsonValue());
    return Compact(o);
}

StationLog::~StationLog() {
    if (fd_ >= 0) ::close(fd_);
}

bool StationLog::Open(const std::string& path, std::string& error) {
    // O_APPEND makes each write go to the current end of the file, even with several child
    // processes appending to it.
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd_ < 0) {
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Anything that is not a regular file, such as a device or a pipe, is refused as a log.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the log " + path + " is not a regular file";
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    path_ = path;
    return true;
}

// Cuts the log back to just after its last newline, so a record left half-written by a crash goes;
// a missing file needs no repair. A file ending in a newline followed by a partial record loses
// only the partial record.
bool StationLog::DropTornTail(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode) && st.st_size > 0) {
        // Back from the end to the last line end; a record never holds one of its own.
        off_t keep = st.st_size;
        char buffer[4096];
        bool found = false;
        // Scans backwards from the end in 4096-byte blocks; a file with no newline at all ends
        // with keep at 0 and is truncated to empty.
        while (keep > 0 && !found) {
            const off_t from = std::max<off_t>(0, keep - static_cast<off_t>(sizeof buffer));
            const auto want = static_cast<size_t>(keep - from);
            if (pread(fd, buffer, want, from) != static_cast<ssize_t>(want)) {
                ok = false;
                break;
            }
            for (size_t i = want; i > 0; --i) {
                if (buffer[i - 1] == '\n') {
                    keep = from + static_cast<off_t>(i);
                    found = true;
                    break;
                }
            }
            if (!found) keep = from;
        }
        // Only truncates when there is something to cut, and syncs the change to disk before
        // returning.
        if (ok && keep != st.st_size) ok = ftruncate(fd, keep) == 0 && fdatasync(fd) == 0;
    }
    if (!ok) error = "cannot repair the log " + path + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

bool StationLog::Append(const std::string& line, std::string& error) {
    if (fd_ < 0) {
        error = "the log is not open";
        return false;
    }
    const std::string whole = line + "\n";
    // One write: with O_APPEND it lands whole at the end, never between another port's bytes.
    const ssize_t n = ::write(fd_, whole.data(), whole.size());
    if (n != static_cast<ssize_t>(whole.size())) {
        error = "cannot write the log " + path_ + ": " +
                (n < 0 ? std::strerror(errno) : std::string("the disk took part of a record"));
        return false;
    }
    // Synced after every record, so a unit reported as logged is on the disk.
    if (fdatasync(fd_) != 0) {
        error = "cannot flush the log " + path_ + " to the disk: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Finds the /dev/serial/by-id link that resolves to the same device, and walks up from the tty's
// sysfs device, at most 8 levels, to the first directory holding both idVendor and serial. Either
// result stays empty when it is not found.
StableName FindStableName(const std::string& device) {
    namespace fs = std::filesystem;
    StableName out;
    std::error_code ec;
    const fs::path real = fs::canonical(device, ec);
    if (ec) return out;
    // A missing by-id directory sets ec and ends the loop without entries.
    for (const auto& entry : fs::directory_iterator("/dev/serial/by-id", ec)) {
        std::error_code e;
        if (fs::canonical(entry.path(), e) == real && !e) {
            out.byId = entry.path().string();
            break;
        }
    }
    // The USB device above the tty carries the adapter's serial number.
    fs::path at = fs::canonical(fs::path("/sys/class/tty") / real.filename() / "device", ec);
    for (int up = 0; !ec && up < 8 && at.has_parent_path() && at != at.root_path(); ++up) {
        if (fs::exists(at / "idVendor", ec) && fs::exists(at / "serial", ec)) {
            std::ifstream in(at / "serial");
            std::string serial;
            if (std::getline(in, serial) && !serial.empty()) out.serial = serial;
            break;
        }
        at = at.parent_path();
    }
    return out;
}

int StationExitCode(uint32_t failed, uint32_t interrupted, bool portFault) {
    if (interrupted > 0) return kExitInterrupted;
    if (failed > 0) return kExitUnitsFailed;
    if (portFault) return kExitNoDevice;
    return kExitSuccess;
}

int RunStation(const std::string& program, const std::vector<std::string>& args,
               const CliOptions& options, TerminalView::Mode mode) {
    // A child sees the variable set by its parent and runs one port instead of a station.
    if (std::getenv(kStationMemberVariable) != nullptr) return RunMember(options);
    auto usage = [&](const std::string& text) {
        if (mode == TerminalView::Mode::Json) {
            EmitLine({{"event", "result"},
                      {"schema", kJsonSchemaVersion},
                      {"exit", kExitUsage},
                      {"result", "usage error"},
                      {"detail", JsonText(text)}});
        } else {
            std::cerr << "quillon-cli station: " << text << "\n";
        }
        return kExitUsage;
    };
    if (options.ports.empty()) return usage("give the station's ports with --port (repeatable)");
    // Ports are compared as written, so each --port text may appear only once.
    for (size_t i = 0; i < options.ports.size(); ++i) {
        if (std::count(options.ports.begin(), options.ports.end(), options.ports[i]) > 1)
            return usage("--port " + options.ports[i] + " is given twice");
    }
    if (!options.activateLoader || options.inApp)
        return usage(
            "a station captures each receiver's loader: drop --no-activate-loader and "
            "--in-app");
    if (options.log) {
        // Whatever a crash left half-written goes before any port appends again.
        std::string error;
        StationLog probe;
        // The tail is repaired before anything appends; the probe only checks that the log opens,
        // and it closes when this block ends.
        if (!StationLog::DropTornTail(*options.log, error) || !probe.Open(*options.log, error))
            return usage(error);
    }
    // Installed only after the checks pass, so a usage error exits with the default signal
    // handling.
    InstallStationSignals();
    Station station(options, mode);
    return station.Run(program, args);
}

}  // namespace quillon::cli
