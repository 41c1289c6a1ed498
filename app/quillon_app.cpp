#include "app/quillon_app.h"

#include <cerrno>

#include "app/comm_settings.h"
#include "app/flash_repair_script.h"
#include "protocol/events.h"
#include "protocol/loader_commands.h"

namespace quillon {

CQuillonApp::CQuillonApp(SettingsStore& store, const TickSource& ticks, TimerService& timers,
                         UserPrompt& prompt, PortEnumerationConfig ports)
    : store_(store),
      timers_(timers),
      prompt_(prompt),
      ports_(store, std::move(ports)),
      link_(stats_, ticks, mainFrame_) {
    stats_.Reset();
    serial_.SetPortResolver([this](int number) { return ports_.PathForComNumber(number); });
}

CQuillonApp::~CQuillonApp() {
    // No events and nothing sent at exit.
    CancelPacedWork();
    CloseLink(false);
}

void CQuillonApp::CancelPacedWork() {
    if (offPause_ != kNoTimer) timers_.StopTimer(offPause_);
    offPause_ = kNoTimer;
    repair_.Cancel();
    link_.SetFlashRepair(false);
}

void CQuillonApp::LoadSettings() {
    const CommSettings s = LoadCommSettings(store_);
    SelectedPort = s.port;
    SelectedBaud = s.baud;
}

void CQuillonApp::SaveSettings() {
    SaveCommSettings(store_, CommSettings{SelectedPort, SelectedBaud});
}

void CQuillonApp::ParseCommandLine(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        ParseArgument(argument, commandLine, SelectedPort);
    if (!commandLine.devicePath.empty()) {
        const int number = ports_.AssignComNumber(commandLine.devicePath);
        if (number > 0) SelectedPort = number;
    }
}

std::string CQuillonApp::OpenDevicePath() const {
    return open_ != nullptr ? open_->Device() : std::string();
}

std::string CQuillonApp::SelectedPortName() const {
    if (IsUsbSelected()) {
        const int i = portList.selectedIndex;
        if (i >= 0 && static_cast<size_t>(i) < portList.entries.size())
            return "usb:" + portList.entries[static_cast<size_t>(i)].friendlyName;
        return "usb";
    }
    if (!SelectedDevicePath.empty()) return SelectedDevicePath;
    return "COM" + std::to_string(SelectedPort);
}

void CQuillonApp::Attach(quillon::Link* link) {
    open_ = link;
    link_.SetLink(link);
}

void CQuillonApp::CloseLink(bool notify) {
    quillon::Link* const link = open_;
    Attach(nullptr);
    if (link == nullptr) return;
    link->Close();
    const LinkKind kind = link->Kind();
    usbLink_.reset();
    if (!notify) return;
    mainFrame_.Send({kind == LinkKind::Usb ? WM_LDR_USB_CLOSED : WM_LDR_COMM_CLOSED, 0, 0});
}

bool CQuillonApp::OpenSelectedPort() {
    CancelPacedWork();
    CloseLink(true);
    link_.ResetFramer(false);
    lastOpenFailure_ = {};
    return IsUsbSelected() ? OpenUsb() : OpenSerial();
}

bool CQuillonApp::OpenSerial() {
    const bool open =
        (SelectedDevicePath.empty()
             ? serial_.Open(SelectedPort, &mainFrame_, kNotificationThreshold, WM_COMMNOTIFY)
             : serial_.Open(SelectedDevicePath, &mainFrame_, kNotificationThreshold,
                            WM_COMMNOTIFY)) != 0;
    if (open) {
        Attach(&serialLink_);
        ChangeBaudRate(static_cast<uint32_t>(SelectedBaud));
        mainFrame_.Send({WM_LDR_COMM_OPENED, static_cast<uintptr_t>(SelectedPort), SelectedBaud});
        return true;
    }
    lastOpenFailure_ = serial_.LastError();
    prompt_.ShowMessage(app_text::kSerialOpenFailed, app_text::kFailureCaption,
                        PromptIcon::Warning);
    serial_.Close();
    mainFrame_.Send({WM_LDR_COMM_CLOSED, 0, 0});
    return false;
}

bool CQuillonApp::OpenUsb() {
    static const LinkError kNoReceiver{
        LinkErrorCause::NotFound, ENODEV,
        "No USB receiver was found. Check the cable, or start quillon-sim --usb."};
    std::string path;
    const bool found = ports_.GetSelectedDevicePath(SelectedPort, portList, path);
    const int index = portList.selectedIndex;
    if (!found || (index >= 0 && index < static_cast<int>(portList.entries.size()) &&
                   !portList.entries[static_cast<size_t>(index)].usb)) {
        // With no USB receiver the first entry, a serial port, is selected: the open fails, and
        // the reason is the missing receiver, not that port.
        lastOpenFailure_ = kNoReceiver;
    }
    if (found) {
        auto port = std::make_unique<CUsbPort>();
        port->Open(&mainFrame_, path);
        const bool connected = port->Connected() != 0;
        if (!connected && !lastOpenFailure_) lastOpenFailure_ = port->LastError();
        if (connected) {
            usbLink_ = std::make_unique<UsbLink>(std::move(port), path);
            Attach(usbLink_.get());
            mainFrame_.Send({WM_LDR_USB_OPENED, static_cast<uintptr_t>(SelectedPort), 0});
            return true;
        }
    }
    prompt_.ShowMessage(app_text::kUsbOpenFailed, app_text::kFailureCaption, PromptIcon::Warning);
    mainFrame_.Send({WM_LDR_USB_CLOSED, 0, 0});
    return false;
}

bool CQuillonApp::Connect(std::function<void()> ready) {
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

void CQuillonApp::Disconnect() {
    CancelPacedWork();
    CloseLink(true);
}

void CQuillonApp::FlushReceive() {
    if (open_ != nullptr) open_->FlushReceive();
}

bool CQuillonApp::TestBaudRate(uint32_t rate) {
    return open_ != nullptr && open_->TestRate(rate);
}

bool CQuillonApp::ChangeBaudRate(uint32_t rate) {
    return open_ != nullptr && open_->SetRate(rate);
}

bool CQuillonApp::DrainTransmit(std::chrono::milliseconds limit) {
    return open_ == nullptr || open_->DrainTransmit(limit);
}

void CQuillonApp::TransmitRepairScript(std::function<void()> done) {
    link_.SetFlashRepair(true);
    repair_.Start(FlashRepairPlan(FlashRepairScript()), [this, done = std::move(done)] {
        link_.SetFlashRepair(false);
        if (done) done();
    });
}

}  // namespace quillon
