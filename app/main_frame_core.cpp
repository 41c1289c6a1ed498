#include "app/main_frame_core.h"

#include <cstdio>

#include "platform/format.h"
#include "protocol/events.h"

namespace quillon {

CMainFrameCore::CMainFrameCore(CQuillonApp& app, EventLogSink& log, UserPrompt& prompt,
                               const TickSource& ticks)
    : app_(app), log_(log), prompt_(prompt), ticks_(ticks) {
    log_.SetEventText(0, frame_text::kNoMessages);
}

void CMainFrameCore::Handle(const Message& m) {
    switch (m.id) {
        case WM_COMMNOTIFY:
            app_.DispatchReceived(0);
            return;
        case WM_USB_RX_DATA:
            app_.DispatchReceived(static_cast<uint32_t>(m.wParam));
            return;
        // The texts name the device while it is still open: the link closes in the call.
        case WM_USB_DISCONNECT:
            CloseLinkAndTell(std::string(frame_text::kUsbDisconnected),
                             frame_text::kUsbDisconnectCaption);
            return;
        case WM_COMM_DISCONNECT:
            // A late notice of a serial port already closed (or replaced by USB) is stale.
            if (app_.Link().OpenLink() == nullptr ||
                app_.Link().OpenLink()->Kind() != LinkKind::Serial)
                return;
            CloseLinkAndTell("The serial device " + app_.OpenDevicePath() +
                                 " went away (unplugged, or its program ended). Check the cable, "
                                 "then connect again.",
                             frame_text::kSerialDisconnectCaption);
            return;
        case WM_LDR_SEND_FAILED:
            if (app_.Link().OpenLink() == nullptr) return;  // already closed
            CloseLinkAndTell("Could not send to the receiver on " + app_.OpenDevicePath() +
                                 ": the port takes no more bytes. Check the cable and that the "
                                 "receiver is switched on, then connect again.",
                             frame_text::kSendFailedCaption);
            return;
        case WM_LDR_PROGRAM_FLASH:
            log_.SetEventText(0, "Program Flash Cmd Received");
            return;
        case WM_LDR_ACTIVATE_LOADER:
            log_.SetEventText(0, "Activate Loader Cmd Received");
            return;
        case WM_LDR_ERASE_FLASH:
            log_.SetEventText(0, "Erase Flash Cmd Received");
            return;
        case WM_LDR_VERIFY_FLASH:
            log_.SetEventText(0, "Verify Flash Cmd Received");
            return;
        case WM_LDR_DSP_START:
            log_.SetEventText(0, "DSP Program Start");
            return;
        case WM_LDR_DSP_HEADER:
            log_.SetEventText(0, "DSP Command Header");
            return;
        case WM_LDR_DSP_ERASE:
            log_.SetEventText(0, "DSP Erase");
            return;
        case WM_LDR_DSP_DATA:
            log_.SetEventText(0, "DSP Program Data");
            return;
        case WM_LDR_DSP_DONE:
            log_.SetEventText(0, "DSP Program Done");
            return;
        case WM_LDR_BOOT_VERSION:
            log_.SetEventText(0,
                              Format("Boot Version %u received", static_cast<unsigned>(m.wParam)));
            return;
        case WM_LDR_BAUD_CHANGED:
            if (app_.ChangeBaudRate(static_cast<uint32_t>(m.wParam))) {
                log_.SetEventText(0,
                                  Format("Baud Changed to %u ", static_cast<unsigned>(m.wParam)));
            }
            return;
        case WM_LDR_ERROR:
            log_.SetEventText(1, Format("Error Type %i Rcvd: %i", static_cast<int>(m.wParam),
                                        static_cast<int>(errorReports_)));
            ++errorReports_;
            return;
        case WM_LDR_COMM_OPENED:
            log_.SetEventText(0, "Comm Port Opened");
            log_.SetTitle(Format("%s - [COM %i, %lu]", log_.Title().c_str(),
                                 static_cast<int>(m.wParam), static_cast<unsigned long>(m.lParam)));
            // The port works, but its adapter holds replies back: say so once, with the fix.
            if (!app_.LatencyHint().empty()) log_.SetEventText(1, app_.LatencyHint());
            return;
        case WM_LDR_COMM_CLOSED:
            log_.SetEventText(0, "Comm Port Closed");
            log_.SetTitle(frame_text::kApplicationName);
            return;
        case WM_LDR_USB_OPENED:
            log_.SetEventText(0, "USB Port Opened");
            log_.SetTitle(Format("%s - [USB]", log_.Title().c_str()));
            return;
        case WM_LDR_USB_CLOSED:
            log_.SetEventText(0, "USB Port Closed");
            log_.SetTitle(frame_text::kApplicationName);
            return;
        default:
            return;
    }
}

void CMainFrameCore::CloseLinkAndTell(const std::string& text, std::string_view caption) {
    // Closed before the box shows: the box runs an event loop of its own, in which nothing may
    // go on writing to a dead port.
    app_.Disconnect();
    prompt_.ShowMessage(text, caption, PromptIcon::Error);
}

void CMainFrameCore::OnTimer() {
    CLoaderLink& link = app_.Link();
    const Tick last = link.LastReceiveTick();
    if (last != 0 && static_cast<Tick>(ticks_.GetTickCount() - last) > kWatchdogSilenceMs) {
        app_.ResetFramer(true);
        link.ClearLastReceiveTick();
    }
    if (viewTick_) viewTick_();
}

}  // namespace quillon
