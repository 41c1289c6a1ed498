#include "app/quillon_app.h"

#include <cerrno>

#include "app/comm_settings.h"
#include "app/flash_repair_script.h"
#include "app/qt_platform.h"
#include "protocol/loader_commands.h"

namespace quillon {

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
    serial_.SetPortResolver([this](int number) { return ports_.PathForComNumber(number); });
    serial_.SetSysRoot(ports_.Config().sysRoot);
}

QuillonApp::~QuillonApp() {
    // No events and nothing sent at exit.
    CancelPacedWork();
    CloseLink(false);
    if (calls_ != nullptr) calls_->Forget(this);
}

CallQueue& QuillonApp::Calls() {
    if (calls_ == nullptr) calls_ = &UiCallQueue();
    return *calls_;
}

FdWatcher& QuillonApp::SerialWatcher() {
    if (serialWatcher_ == nullptr) {
        ownSerialWatcher_ = std::make_unique<QtFdWatcher>();
        serialWatcher_ = ownSerialWatcher_.get();
    }
    return *serialWatcher_;
}

void QuillonApp::OnBytesArrived(uint64_t generation, uint32_t count) {
    if (!OnUiThread()) {
        // Calls() was settled on the UI thread before the transport's threads started.
        calls_->Post(this, [this, generation, count] { OnBytesArrived(generation, count); });
        return;
    }
    if (generation == generation_) link_.DispatchReceived(count);
}

void QuillonApp::OnDeviceLost(uint64_t generation) {
    // Always after the event at hand: the transport that tells it is still on the stack.
    calls_->Post(this, [this, generation] {
        if (generation != generation_ || open_ == nullptr) return;
        LoseLink(generation,
                 open_->Kind() == LinkKind::Usb ? LinkLoss::UsbUnplugged : LinkLoss::SerialGone);
    });
}

void QuillonApp::LinkSide::OnSendFailed() {
    // Inside the send: the link closes after it returns.
    const uint64_t generation = app.generation_;
    app.Calls().Post(&app,
                     [a = &app, generation] { a->LoseLink(generation, LinkLoss::SendFailed); });
}

void QuillonApp::LoseLink(uint64_t generation, LinkLoss loss) {
    if (generation != generation_ || open_ == nullptr) return;  // already closed
    CancelPacedWork();
    CloseLink(true);
    if (frame_ != nullptr) frame_->LinkLost(loss);
}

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

void QuillonApp::AbandonRepair() {
    repair_.Cancel();
    link_.SetFlashRepair(false);
    auto done = std::move(repairDone_);
    repairDone_ = {};
    if (done) done(false);
}

void QuillonApp::LoadSettings() {
    const CommSettings s = LoadCommSettings(store_);
    selectedPort_ = s.port;
    selectedBaud_ = s.baud;
}

void QuillonApp::SaveSettings() {
    SaveCommSettings(store_, CommSettings{selectedPort_, selectedBaud_});
}

void QuillonApp::ParseCommandLine(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        ParseArgument(argument, commandLine_, selectedPort_);
    if (!commandLine_.devicePath.empty()) {
        const int number = ports_.AssignComNumber(commandLine_.devicePath);
        if (number > 0) selectedPort_ = number;
    }
}

void QuillonApp::SelectComPort(int number) {
    selectedPort_ = number;
    selectedDevicePath_.clear();
    // A list built for an earlier selection must not pick the entry to open.
    portList_.selectedIndex = -1;
}

void QuillonApp::SelectDevice(std::string path) {
    selectedDevicePath_ = std::move(path);
    // The number stays for the title, but it must name a serial port.
    if (IsUsbSelected()) selectedPort_ = CommSettings::kDefaultPort;
}

bool QuillonApp::SelectUsb(std::string_view name) {
    selectedPort_ = kUsbPortNumber;
    selectedDevicePath_.clear();
    portList_.selectedIndex = -1;
    if (name.empty()) return true;
    RefreshPortList();
    for (size_t i = 0; i < portList_.entries.size(); ++i) {
        if (portList_.entries[i].usb && portList_.entries[i].friendlyName == name) {
            portList_.selectedIndex = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

const PortList& QuillonApp::RefreshPortList() {
    ports_.BuildPortList(selectedPort_, portList_);
    return portList_;
}

void QuillonApp::SetSelectedPortIndex(int index) {
    portList_.selectedIndex =
        index >= 0 && static_cast<size_t>(index) < portList_.entries.size() ? index : -1;
}

std::string QuillonApp::OpenDevicePath() const {
    return open_ != nullptr ? open_->Device() : std::string();
}

std::string QuillonApp::LastDevicePath() const {
    return open_ != nullptr ? open_->Device() : lastDevice_;
}

std::string QuillonApp::SelectedPortName() const {
    if (IsUsbSelected()) {
        const int i = portList_.selectedIndex;
        if (i >= 0 && static_cast<size_t>(i) < portList_.entries.size())
            return "usb:" + portList_.entries[static_cast<size_t>(i)].friendlyName;
        return "usb";
    }
    if (!selectedDevicePath_.empty()) return selectedDevicePath_;
    return "COM" + std::to_string(selectedPort_);
}

void QuillonApp::Attach(quillon::Link* link) {
    open_ = link;
    link_.SetLink(link);
}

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

bool QuillonApp::OpenSelectedPort() {
    CancelPacedWork();
    CloseLink(true);
    link_.ResetFramer(false);
    lastOpenFailure_ = {};
    return IsUsbSelected() ? OpenUsb() : OpenSerial();
}

bool QuillonApp::OpenSerial() {
    NextGeneration();
    serial_.SetWatcher(&SerialWatcher());
    const bool open =
        selectedDevicePath_.empty()
            ? serial_.Open(selectedPort_, &serialEvents_, kNotificationThreshold)
            : serial_.Open(selectedDevicePath_, &serialEvents_, kNotificationThreshold);
    if (open) {
        Attach(&serialLink_);
        ChangeBaudRate(static_cast<uint32_t>(selectedBaud_));
        if (frame_ != nullptr)
            frame_->LinkOpened(LinkKind::Serial, selectedPort_,
                               static_cast<uint32_t>(selectedBaud_));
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
    static const LinkError kNoReceiver{
        LinkErrorCause::NotFound, ENODEV,
        "No USB receiver was found. Check the cable, or start quillon-sim --usb."};
    std::string path;
    const bool found = ports_.GetSelectedDevicePath(selectedPort_, portList_, path);
    const int index = portList_.selectedIndex;
    if (!found || (index >= 0 && index < static_cast<int>(portList_.entries.size()) &&
                   !portList_.entries[static_cast<size_t>(index)].usb)) {
        // With no USB receiver the first entry, a serial port, is selected: the open fails, and
        // the reason is the missing receiver, not that port.
        lastOpenFailure_ = kNoReceiver;
    }
    if (found) {
        auto port = std::make_unique<UsbPort>();
        NextGeneration();
        port->Open(&usbEvents_, path);
        const bool connected = port->Connected() != 0;
        if (!connected && !lastOpenFailure_) lastOpenFailure_ = port->LastError();
        if (connected) {
            usbLink_ = std::make_unique<UsbLink>(std::move(port), path);
            Attach(usbLink_.get());
            if (frame_ != nullptr) frame_->LinkOpened(LinkKind::Usb, selectedPort_, 0);
            return true;
        }
    }
    prompt_.ShowMessage(WithCause(app_text::kUsbOpenFailed), app_text::kFailureCaption,
                        PromptIcon::Warning);
    if (frame_ != nullptr) frame_->LinkClosed(LinkKind::Usb);
    return false;
}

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

bool QuillonApp::TestBaudRate(uint32_t rate) {
    return open_ != nullptr && open_->TestRate(rate);
}

bool QuillonApp::ChangeBaudRate(uint32_t rate) {
    return open_ != nullptr && open_->SetRate(rate);
}

bool QuillonApp::DrainTransmit(std::chrono::milliseconds limit) {
    return open_ == nullptr || open_->DrainTransmit(limit);
}

void QuillonApp::TransmitRepairScript(std::function<void(bool sent)> done) {
    AbandonRepair();
    repairDone_ = std::move(done);
    link_.SetFlashRepair(true);
    repair_.Start(FlashRepairPlan(FlashRepairScript()), [this] {
        link_.SetFlashRepair(false);
        auto finished = std::move(repairDone_);
        repairDone_ = {};
        if (finished) finished(true);
    });
}

}  // namespace quillon
