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
    serial_.SetSysRoot(ports_.Config().sysRoot);
}

CQuillonApp::~CQuillonApp() {
    // No events and nothing sent at exit.
    CancelPacedWork();
    CloseLink(false);
}

void CQuillonApp::CancelPacedWork() {
    if (offPause_ != kNoTimer) timers_.StopTimer(offPause_);
    offPause_ = kNoTimer;
    AbandonRepair();
}

void CQuillonApp::AbandonRepair() {
    repair_.Cancel();
    link_.SetFlashRepair(false);
    auto done = std::move(repairDone_);
    repairDone_ = {};
    if (done) done(false);
}

void CQuillonApp::LoadSettings() {
    const CommSettings s = LoadCommSettings(store_);
    selectedPort_ = s.port;
    selectedBaud_ = s.baud;
}

void CQuillonApp::SaveSettings() {
    SaveCommSettings(store_, CommSettings{selectedPort_, selectedBaud_});
}

void CQuillonApp::ParseCommandLine(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        ParseArgument(argument, commandLine_, selectedPort_);
    if (!commandLine_.devicePath.empty()) {
        const int number = ports_.AssignComNumber(commandLine_.devicePath);
        if (number > 0) selectedPort_ = number;
    }
}

void CQuillonApp::SelectComPort(int number) {
    selectedPort_ = number;
    selectedDevicePath_.clear();
    // A list built for an earlier selection must not pick the entry to open.
    portList_.selectedIndex = -1;
}

void CQuillonApp::SelectDevice(std::string path) {
    selectedDevicePath_ = std::move(path);
    // The number stays for the title, but it must name a serial port.
    if (IsUsbSelected()) selectedPort_ = CommSettings::kDefaultPort;
}

bool CQuillonApp::SelectUsb(std::string_view name) {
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

const PortList& CQuillonApp::RefreshPortList() {
    ports_.BuildPortList(selectedPort_, portList_);
    return portList_;
}

void CQuillonApp::SetSelectedPortIndex(int index) {
    portList_.selectedIndex =
        index >= 0 && static_cast<size_t>(index) < portList_.entries.size() ? index : -1;
}

std::string CQuillonApp::OpenDevicePath() const {
    return open_ != nullptr ? open_->Device() : std::string();
}

std::string CQuillonApp::SelectedPortName() const {
    if (IsUsbSelected()) {
        const int i = portList_.selectedIndex;
        if (i >= 0 && static_cast<size_t>(i) < portList_.entries.size())
            return "usb:" + portList_.entries[static_cast<size_t>(i)].friendlyName;
        return "usb";
    }
    if (!selectedDevicePath_.empty()) return selectedDevicePath_;
    return "COM" + std::to_string(selectedPort_);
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

std::string CQuillonApp::WithCause(std::string_view text) const {
    // The box alone says nothing of what to do; the cause names the device and the way out.
    std::string out(text);
    if (!lastOpenFailure_.text.empty()) out += "\n\n" + lastOpenFailure_.text;
    return out;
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
        (selectedDevicePath_.empty()
             ? serial_.Open(selectedPort_, &mainFrame_, kNotificationThreshold, WM_COMMNOTIFY)
             : serial_.Open(selectedDevicePath_, &mainFrame_, kNotificationThreshold,
                            WM_COMMNOTIFY)) != 0;
    if (open) {
        Attach(&serialLink_);
        ChangeBaudRate(static_cast<uint32_t>(selectedBaud_));
        mainFrame_.Send({WM_LDR_COMM_OPENED, static_cast<uintptr_t>(selectedPort_), selectedBaud_});
        return true;
    }
    lastOpenFailure_ = serial_.LastError();
    prompt_.ShowMessage(WithCause(app_text::kSerialOpenFailed), app_text::kFailureCaption,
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
    const bool found = ports_.GetSelectedDevicePath(selectedPort_, portList_, path);
    const int index = portList_.selectedIndex;
    if (!found || (index >= 0 && index < static_cast<int>(portList_.entries.size()) &&
                   !portList_.entries[static_cast<size_t>(index)].usb)) {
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
            mainFrame_.Send({WM_LDR_USB_OPENED, static_cast<uintptr_t>(selectedPort_), 0});
            return true;
        }
    }
    prompt_.ShowMessage(WithCause(app_text::kUsbOpenFailed), app_text::kFailureCaption,
                        PromptIcon::Warning);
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

void CQuillonApp::TransmitRepairScript(std::function<void(bool sent)> done) {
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
