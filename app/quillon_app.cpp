/*
 * Keeps the receiver connection for the views: it chooses a port (COM number, device path, USB
 * receiver or simulator), lists the ports, opens a serial or USB link and attaches it to the
 * framing link whose replies go to the main frame. Transport events reach it from other threads
 * and are posted to the UI thread tagged with a generation, which NextGeneration bumps before each
 * open, so that an event from an earlier link is dropped. Losses, send failures and closes all end
 * in CloseLink and a notice to the frame. Connect and the repair script are paced work on timers,
 * which CancelPacedWork stops before any close or reopen.
 */
#include "app/quillon_app.h"

#include <cerrno>
#include <filesystem>

#include "app/comm_settings.h"
#include "app/flash_repair_script.h"
#include "app/qt_platform.h"
#include "ports/tty_name.h"
#include "protocol/loader_commands.h"

namespace quillon {

// `calls` and `serialWatcher` may be null: Calls() and SerialWatcher() fill them in on first use.
// The link's main frame is the inner LinkSide, which turns send failures into a lost link.
QuillonApp::QuillonApp(SettingsStore& store, const TickSource& ticks, TimerService& timers,
                       UserPrompt& prompt, PortEnumerationConfig ports, CallQueue* calls,
                       FdWatcher* serialWatcher)
    : store_(store),
      timers_(timers),
      prompt_(prompt),
      ports_(store, std::move(ports)),
      calls_(calls),
      serialWatcher_(serialWatcher),
      link_(stats_, ticks) {
    stats_.Reset();
    link_.SetMainFrame(&linkSide_);
    serial_.SetSysRoot(ports_.Config().sysRoot);
}

// Paced work is stopped first so that no off-pause timer or repair fires into a closing link;
// CloseLink(false) tells no frame, and Forget drops posted calls that still hold this object.
QuillonApp::~QuillonApp() {
    // No events and nothing sent at exit.
    CancelPacedWork();
    CloseLink(false);
    if (calls_ != nullptr) calls_->Forget(this);
}

// Falls back to the process's UI queue, which must first be made on the UI thread; NextGeneration
// calls this before any transport starts.
CallQueue& QuillonApp::Calls() {
    if (calls_ == nullptr) calls_ = &UiCallQueue();
    return *calls_;
}

// Made on first use, so it watches from the event loop of the thread that first asks for it.
FdWatcher& QuillonApp::SerialWatcher() {
    if (serialWatcher_ == nullptr) {
        ownSerialWatcher_ = std::make_unique<QtFdWatcher>();
        serialWatcher_ = ownSerialWatcher_.get();
    }
    return *serialWatcher_;
}

// Off the UI thread the count is posted back to it; on the UI thread a count from an earlier link
// is dropped, e.g. one posted under generation 3 after a reopen made it 4.
[[gnu::hot]] void QuillonApp::OnBytesArrived(uint64_t generation, uint32_t count) {
    if (!OnUiThread()) {
        // Calls() was settled on the UI thread before the transport's threads started.
        calls_->Post(this, [this, generation, count] { OnBytesArrived(generation, count); });
        return;
    }
    if (generation == generation_) link_.DispatchReceived(count);
}

// Posted even when already on the UI thread, so the link is never closed beneath the transport
// that reports the loss.
void QuillonApp::OnDeviceLost(uint64_t generation) {
    // Always after the event at hand: the transport that tells it is still on the stack.
    calls_->Post(this, [this, generation] {
        // The link may have been reopened or closed by the time the post runs.
        if (generation != generation_ || open_ == nullptr) return;
        LoseLink(generation,
                 open_->Kind() == LinkKind::Usb ? LinkLoss::UsbUnplugged : LinkLoss::SerialGone);
    });
}

// Only the first write failure is kept; the posted LoseLink carries the current generation, so it
// does nothing if the link was reopened meanwhile.
void QuillonApp::LinkSide::OnSendFailed() {
    // Inside the send: the link closes after it returns, and closing forgets why it failed.
    const uint64_t generation = app.generation_;
    if (app.open_ != nullptr && !app.lastSendFailure_)
        app.lastSendFailure_ = app.open_->WriteFailure();
    app.Calls().Post(&app,
                     [a = &app, generation] { a->LoseLink(generation, LinkLoss::SendFailed); });
}

// The generation check makes a second loss for the same link (a send failure and an unplug
// together) act only once. The frame hears LinkClosed before LinkLost.
void QuillonApp::LoseLink(uint64_t generation, LinkLoss loss) {
    if (generation != generation_ || open_ == nullptr) return;  // already closed
    CancelPacedWork();
    CloseLink(true);
    if (frame_ != nullptr) frame_->LinkLost(loss);
}

// Each event sink carries the generation it reports with, so both sinks are updated together with
// the counter.
void QuillonApp::NextGeneration() {
    Calls();  // settled before a transport thread could need it
    ++generation_;
    serialEvents_.generation = generation_;
    usbEvents_.generation = generation_;
}

void QuillonApp::CancelPacedWork() {
    if (offPause_ != kNoTimer) timers_.StopTimer(offPause_);
    offPause_ = kNoTimer;
    AbandonRepair();
}

// The callback is moved out and cleared before it runs, so a callback that starts a new repair
// keeps its own.
void QuillonApp::AbandonRepair() {
    repair_.Cancel();
    link_.SetFlashRepair(false);
    repairProgress_ = {};
    auto done = std::move(repairDone_);
    repairDone_ = {};
    if (done) done(false);
}

void QuillonApp::LoadSettings() {
    const CommSettings s = LoadCommSettings(store_);
    Select(s.port);
    selectedBaud_ = s.baud;
}

void QuillonApp::SaveSettings() {
    SaveCommSettings(store_, CommSettings{selected_, selectedBaud_});
}

// A port given on the command line replaces whatever the settings selected.
void QuillonApp::ParseCommandLine(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) ParseArgument(argument, commandLine_);
    if (!commandLine_.port) return;
    // A device named by path gets a COM number, so the port list and the title show it as one.
    if (commandLine_.port->kind == PortSelection::Kind::Device)
        ports_.AssignComNumber(commandLine_.port->device);
    Select(*commandLine_.port);
}

// The USB name opened last belongs to the old selection and is cleared with it.
void QuillonApp::Select(PortSelection port) {
    selected_ = std::move(port);
    // Looked up once: views ask for it on every refresh, and a device's number needs a scan.
    portLabel_ = MakePortLabel();
    openedUsbName_.clear();
    listing_.selected = -1;  // a list built for an earlier selection marks nothing now
}

const PortListing& QuillonApp::RefreshPortList() {
    listing_ = {};
    for (PortEntry& entry : ports_.ListPorts()) {
        ListedPort port;
        // An entry with no port name is a USB receiver; a serial name with no COM number in it
        // lists as COM 0.
        if (entry.portName.empty()) {
            port.port = PortSelection::UsbReceiver(entry.friendlyName);
        } else {
            port.port = PortSelection::ComPort(ComNumberIn(entry.portName).value_or(0));
        }
        port.device = std::move(entry.devicePath);
        port.name = std::move(entry.friendlyName);
        port.description = std::move(entry.description);
        port.onUsb = entry.usb;
        port.identity = std::move(entry.identity);
        listing_.ports.push_back(std::move(port));
    }
    listing_.error = ports_.LastErrorText();
    listing_.ignoredUsbFolders = ports_.IgnoredUsbFolders();

    const std::vector<ListedPort>& ports = listing_.ports;
    // Every entry is tested and the last match wins, so an unnamed USB selection marks the last
    // USB receiver listed.
    for (size_t i = 0; i < ports.size(); ++i) {
        const ListedPort& p = ports[i];
        bool match = false;
        switch (selected_.kind) {
            case PortSelection::Kind::Com:
                match = p.port == selected_;
                break;
            case PortSelection::Kind::Device:
                match =
                    !p.port.IsUsb() && SameTty(p.device, selected_.device, ports_.Config().sysRoot);
                break;
            case PortSelection::Kind::Usb:
                // Unnamed: the last one listed.
                match = p.port.IsUsb() &&
                        (selected_.usbName.empty() || p.port.usbName == selected_.usbName);
                break;
            case PortSelection::Kind::Simulator:
                break;
        }
        if (match) listing_.selected = static_cast<int>(i);
    }
    // With no match the first port is marked; an empty list leaves -1.
    if (listing_.selected < 0 && !ports.empty()) listing_.selected = 0;
    return listing_;
}

std::string QuillonApp::OpenDevicePath() const {
    return open_ != nullptr ? open_->Device() : std::string();
}

std::string QuillonApp::LastDevicePath() const {
    return open_ != nullptr ? open_->Device() : lastDevice_;
}

std::string QuillonApp::SelectedPortName() const {
    // An unnamed USB selection shows the name of the receiver actually opened.
    if (selected_.IsUsb() && selected_.usbName.empty() && !openedUsbName_.empty())
        return PortSelection::UsbReceiver(openedUsbName_).Name();
    return selected_.Name();
}

std::string QuillonApp::MakePortLabel() const {
    switch (selected_.kind) {
        case PortSelection::Kind::Com:
            return "COM " + std::to_string(selected_.com);
        case PortSelection::Kind::Device:
            if (const auto number = ports_.ComNumberOf(selected_.device))
                return "COM " + std::to_string(*number);
            return selected_.device;
        case PortSelection::Kind::Usb:
            return "USB";
        case PortSelection::Kind::Simulator:
            break;
    }
    return selected_.Name();
}

void QuillonApp::Attach(quillon::Link* link) {
    open_ = link;
    link_.SetLink(link);
}

// The link is detached before Close so that the framer no longer uses it; its device is kept for
// LastDevicePath. Only a USB link is owned and destroyed here; the serial link is a member and
// stays.
void QuillonApp::CloseLink(bool notify) {
    quillon::Link* const link = open_;
    Attach(nullptr);
    if (link == nullptr) return;
    lastDevice_ = link->Device();
    link->Close();
    const LinkKind kind = link->Kind();
    usbLink_.reset();
    if (!notify || frame_ == nullptr) return;
    frame_->LinkClosed(kind);
}

std::string QuillonApp::WithCause(std::string_view text) const {
    // The box alone says nothing of what to do; the cause names the device and the way out.
    std::string out(text);
    if (!lastOpenFailure_.text.empty()) out += "\n\n" + lastOpenFailure_.text;
    return out;
}

// Whatever is open is closed and the framer reset before any open, and the previous failures are
// cleared so WithCause only reports this attempt.
bool QuillonApp::OpenSelectedPort() {
    CancelPacedWork();
    CloseLink(true);
    link_.ResetFramer(false);
    lastOpenFailure_ = {};
    lastSendFailure_ = {};
    switch (selected_.kind) {
        case PortSelection::Kind::Usb:
            return OpenUsb();
        case PortSelection::Kind::Com:
        case PortSelection::Kind::Device:
            return OpenSerial();
        case PortSelection::Kind::Simulator:
            break;
    }
    // Whoever selects a simulator starts it and selects its device; nothing to open here.
    lastOpenFailure_ = {LinkErrorCause::NotFound, ENODEV, "No simulated receiver is running."};
    return false;
}

bool QuillonApp::OpenSerial() {
    // The generation is bumped before Open so that the new port's events carry it.
    NextGeneration();
    serial_.SetWatcher(&SerialWatcher());
    bool open = false;
    if (selected_.kind == PortSelection::Kind::Com) {
        const std::string path = ports_.PathForComNumber(selected_.com);
        open =
            serial_.Open(ports_.NodeOf(path), selected_.Name() + " (" + path + ")", &serialEvents_);
    } else {
        open = serial_.Open(ports_.NodeOf(selected_.device), selected_.device, &serialEvents_);
    }
    if (open) {
        Attach(&serialLink_);
        // The selected rate is applied at once; the frame hears the label and rate only after it.
        ChangeBaudRate(static_cast<uint32_t>(selectedBaud_));
        if (frame_ != nullptr)
            frame_->LinkOpened(LinkKind::Serial, PortLabel(), static_cast<uint32_t>(selectedBaud_));
        return true;
    }
    lastOpenFailure_ = serial_.LastError();
    prompt_.ShowMessage(WithCause(app_text::kSerialOpenFailed), app_text::kFailureCaption,
                        PromptIcon::Warning);
    serial_.Close();
    if (frame_ != nullptr) frame_->LinkClosed(LinkKind::Serial);
    return false;
}

bool QuillonApp::OpenUsb() {
    // The list is refreshed so the receiver opened is one present now; the marked entry is used
    // only if it is a USB receiver.
    const PortListing& listing = RefreshPortList();
    const ListedPort* receiver = nullptr;
    if (listing.selected >= 0 && listing.ports[static_cast<size_t>(listing.selected)].port.IsUsb())
        receiver = &listing.ports[static_cast<size_t>(listing.selected)];
    if (receiver == nullptr) {
        lastOpenFailure_ = {LinkErrorCause::NotFound, ENODEV,
                            selected_.usbName.empty()
                                ? "No USB receiver was found. Check the cable, or start "
                                  "quillon-sim --usb."
                                : "There is no USB receiver " + selected_.usbName +
                                      ". Check the cable, or choose another from the list."};
    } else {
        auto port = std::make_unique<UsbPort>();
        // A new generation only when there is a receiver to open.
        NextGeneration();
        if (port->Open(&usbEvents_, receiver->device)) {
            openedUsbName_ = receiver->port.usbName;
            usbLink_ = std::make_unique<UsbLink>(std::move(port), receiver->device);
            Attach(usbLink_.get());
            if (frame_ != nullptr) frame_->LinkOpened(LinkKind::Usb, PortLabel(), 0);
            return true;
        }
        lastOpenFailure_ = port->LastError();
    }
    prompt_.ShowMessage(WithCause(app_text::kUsbOpenFailed), app_text::kFailureCaption,
                        PromptIcon::Warning);
    if (frame_ != nullptr) frame_->LinkClosed(LinkKind::Usb);
    return false;
}

// True means the port opened; `ready` runs later, after the off text was sent, the pause passed
// and the pending input was flushed. A Disconnect or a loss before then stops the timer, and
// `ready` never runs.
bool QuillonApp::Connect(std::function<void()> ready) {
    if (!OpenSelectedPort()) return false;
    SendToReceiver(reinterpret_cast<const uint8_t*>(text::kOff.data()), text::kOff.size());
    // The application's output that was already on its way is thrown away after the pause.
    offPause_ = timers_.StartTimer(kAfterOffWait, false, [this, ready = std::move(ready)] {
        offPause_ = kNoTimer;
        FlushReceive();
        if (ready) ready();
    });
    return true;
}

void QuillonApp::Disconnect() {
    CancelPacedWork();
    CloseLink(true);
}

void QuillonApp::FlushReceive() {
    if (open_ != nullptr) open_->FlushReceive();
}

// With no link, testing and setting a rate fail, while draining succeeds since nothing waits to be
// sent.
bool QuillonApp::TestBaudRate(uint32_t rate) {
    return open_ != nullptr && open_->TestRate(rate);
}

bool QuillonApp::ChangeBaudRate(uint32_t rate) {
    return open_ != nullptr && open_->SetRate(rate);
}

bool QuillonApp::DrainTransmit(std::chrono::milliseconds limit) {
    return open_ == nullptr || open_->DrainTransmit(limit);
}

// Any repair still running is abandoned first, so its `done` gets false; the link is in
// flash-repair mode from the start until the plan finishes, when `done` gets true.
void QuillonApp::TransmitRepairScript(std::function<void(bool sent)> done,
                                      std::function<void(size_t, size_t)> progress) {
    AbandonRepair();
    repairDone_ = std::move(done);
    repairProgress_ = std::move(progress);
    repairSent_ = 0;
    repairTotal_ = FlashRepairScript().size();
    link_.SetFlashRepair(true);
    repair_.Start(FlashRepairPlan(FlashRepairScript()), [this] {
        link_.SetFlashRepair(false);
        repairProgress_ = {};
        auto finished = std::move(repairDone_);
        repairDone_ = {};
        if (finished) finished(true);
    });
}

}  // namespace quillon
