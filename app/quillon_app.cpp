#include "app/quillon_app.h"

#include <thread>

#include "app/comm_settings.h"
#include "app/flash_repair_script.h"
#include "protocol/events.h"
#include "protocol/loader_commands.h"

namespace quillon {

CQuillonApp::CQuillonApp(SettingsStore& store, const TickSource& ticks, UserPrompt& prompt,
                         PortEnumerationConfig ports, Sleeper sleep)
    : store_(store),
      prompt_(prompt),
      sleep_(std::move(sleep)),
      ports_(store, std::move(ports)),
      link_(stats_, ticks, mainFrame_) {
    stats_.Reset();
    link_.SetSerialTransport(&serialTransport_);
    link_.SetUsbTransport(&usbTransport_);
    serial_.SetPortResolver([this](int number) { return ports_.PathForComNumber(number); });
}

CQuillonApp::~CQuillonApp() {
    // No events and nothing sent at exit.
    CloseSerial(false);
    CloseUsb(false);
}

void CQuillonApp::Sleep(std::chrono::milliseconds span) {
    if (sleep_) {
        sleep_(span);
    } else {
        std::this_thread::sleep_for(span);
    }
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

bool CQuillonApp::IsConnected() const {
    return IsUsbSelected() ? link_.UsbOpen() : link_.SerialOpen();
}

std::string CQuillonApp::OpenDevicePath() const {
    return serial_.DevicePath();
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

void CQuillonApp::CloseSerial(bool notify) {
    if (!link_.SerialOpen()) return;
    serial_.Close();
    link_.SetSerialOpen(false);
    if (notify) mainFrame_.Send({WM_LDR_COMM_CLOSED, 0, 0});
}

void CQuillonApp::CloseUsb(bool notify) {
    if (!link_.UsbOpen() && usb_ == nullptr) return;
    const bool wasOpen = link_.UsbOpen();
    link_.SetUsbOpen(false);
    usbTransport_.SetPort(nullptr);
    if (usb_ != nullptr) usb_->Close();
    usb_.reset();
    if (notify && wasOpen) mainFrame_.Send({WM_LDR_USB_CLOSED, 0, 0});
}

bool CQuillonApp::OpenSelectedPort() {
    CloseSerial(true);
    CloseUsb(true);
    link_.ResetFramer(false);
    link_.SetUsbSelected(IsUsbSelected());
    lastOpenError_.clear();

    if (!IsUsbSelected()) {
        const bool open =
            (SelectedDevicePath.empty()
                 ? serial_.Open(SelectedPort, &mainFrame_, kNotificationThreshold, WM_COMMNOTIFY)
                 : serial_.Open(SelectedDevicePath, &mainFrame_, kNotificationThreshold,
                                WM_COMMNOTIFY)) != 0;
        link_.SetSerialOpen(open);
        if (open) {
            ChangeBaudRate(static_cast<uint32_t>(SelectedBaud));
            mainFrame_.Send(
                {WM_LDR_COMM_OPENED, static_cast<uintptr_t>(SelectedPort), SelectedBaud});
            return true;
        }
        lastOpenError_ = serial_.LastErrorText();
        prompt_.ShowMessage(app_text::kSerialOpenFailed, app_text::kFailureCaption,
                            PromptIcon::Warning);
        serial_.Close();
        link_.SetSerialOpen(false);
        mainFrame_.Send({WM_LDR_COMM_CLOSED, 0, 0});
        return false;
    }

    std::string path;
    const bool found = ports_.GetSelectedDevicePath(SelectedPort, portList, path);
    const int index = portList.selectedIndex;
    if (found && index >= 0 && index < static_cast<int>(portList.entries.size()) &&
        !portList.entries[static_cast<size_t>(index)].usb) {
        // With no USB receiver the first entry, a serial port, is selected: the open fails, and
        // the reason is the missing receiver, not that port.
        lastOpenError_ = "No USB receiver was found. Check the cable, or start quillon-sim --usb.";
    }
    if (found) {
        usb_ = std::make_unique<CUsbPort>();
        usb_->Open(&mainFrame_, path);
        usbTransport_.SetPort(usb_.get());
        link_.SetUsbOpen(usb_->Connected() != 0);
    } else {
        lastOpenError_ = "No USB receiver was found. Check the cable, or start quillon-sim --usb.";
    }
    if (link_.UsbOpen()) {
        mainFrame_.Send({WM_LDR_USB_OPENED, static_cast<uintptr_t>(SelectedPort), 0});
        return true;
    }
    if (usb_ != nullptr && lastOpenError_.empty()) lastOpenError_ = usb_->LastErrorText();
    prompt_.ShowMessage(app_text::kUsbOpenFailed, app_text::kFailureCaption, PromptIcon::Warning);
    CloseUsb(false);
    mainFrame_.Send({WM_LDR_USB_CLOSED, 0, 0});
    return false;
}

bool CQuillonApp::Connect() {
    if (!OpenSelectedPort()) return false;
    SendToReceiver(reinterpret_cast<const uint8_t*>(text::kOff.data()), text::kOff.size());
    Sleep(kAfterOffWait);
    FlushReceive();
    return true;
}

void CQuillonApp::Disconnect() {
    if (IsUsbSelected()) {
        CloseUsb(true);
    } else {
        CloseSerial(true);
    }
}

void CQuillonApp::FlushReceive() {
    if (link_.SerialOpen()) serial_.FlushReceive();
}

bool CQuillonApp::TestBaudRate(uint32_t rate) {
    if (IsUsbSelected()) return false;
    return serial_.TestBaudRate(rate) != 0;
}

bool CQuillonApp::ChangeBaudRate(uint32_t rate) {
    if (!link_.SerialOpen() || rate == serial_.LineSettings().BaudRate) return false;
    if (serial_.IsOpen()) serial_.LineSettings().BaudRate = rate;
    serial_.ClearHandshake();
    serial_.ApplyLineSettings();
    return true;
}

bool CQuillonApp::DrainTransmit(std::chrono::milliseconds limit) {
    if (link_.SerialOpen()) return serial_.DrainTransmit(limit);
    return true;
}

void CQuillonApp::TransmitRepairScript() {
    using std::chrono::milliseconds;
    const std::string_view script = FlashRepairScript();
    link_.SetFlashRepair(true);
    auto sendOne = [this, &script](size_t i) {
        SendToReceiver(reinterpret_cast<const uint8_t*>(&script[i]), 1);
    };
    for (size_t i = 0; i < 3; ++i) {
        sendOne(i);
        Sleep(milliseconds(1));
    }
    Sleep(milliseconds(1000));
    for (size_t i = 3; i < 1000 && i < script.size(); ++i) {
        sendOne(i);
        Sleep(milliseconds(1));
    }
    Sleep(milliseconds(100));
    for (size_t i = 1000; i < script.size(); ++i) sendOne(i);
    link_.SetFlashRepair(false);
}

}  // namespace quillon
