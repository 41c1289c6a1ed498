#include "app/main_frame_core.h"

#include <cstdio>

#include "platform/format.h"

namespace quillon {

MainFrameCore::MainFrameCore(QuillonApp& app, EventLogSink& log, UserPrompt& prompt,
                             const TickSource& ticks)
    : app_(app), log_(log), prompt_(prompt), ticks_(ticks) {
    log_.SetEventText(0, frame_text::kNoMessages);
}

namespace {

// The event pane's line for a reply; empty for the ones with a line of their own.
std::string_view ReplyEventText(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::Programmed:
            return "Program Flash Cmd Received";
        case ReplyKind::LoaderAnnounced:
            return "Activate Loader Cmd Received";
        case ReplyKind::Erased:
            return "Erase Flash Cmd Received";
        case ReplyKind::Verified:
            return "Verify Flash Cmd Received";
        case ReplyKind::DspStarted:
            return "DSP Program Start";
        case ReplyKind::DspHeader:
            return "DSP Command Header";
        case ReplyKind::DspErased:
            return "DSP Erase";
        case ReplyKind::DspData:
            return "DSP Program Data";
        case ReplyKind::DspDone:
            return "DSP Program Done";
        case ReplyKind::BootVersion:
        case ReplyKind::BaudChanged:
            return {};
    }
    return {};
}

}  // namespace

[[gnu::hot]] void MainFrameCore::OnReply(const Reply& reply) {
    if (reply.errorWord != 0) {
        log_.SetEventText(1, Format("Error Type %i Rcvd: %i", static_cast<int>(reply.errorWord),
                                    static_cast<int>(errorReports_)));
        ++errorReports_;
    }
    switch (reply.kind) {
        case ReplyKind::BootVersion:
            log_.SetEventText(
                0, Format("Boot Version %u received", static_cast<unsigned>(reply.value)));
            return;
        case ReplyKind::BaudChanged:
            // The local port must run at the new rate before anything else happens. A refusal
            // (an error word) changed nothing on the receiver, so nothing changes here either.
            if (reply.errorWord == 0) SwitchRate(reply.rate);
            return;
        default:
            log_.SetEventText(0, ReplyEventText(reply.kind));
            return;
    }
}

void MainFrameCore::SwitchRate(uint32_t rate) {
    // A rate of 0 is no rate: set on a serial line it would hang the line up.
    if (rate == 0 || !app_.ChangeBaudRate(rate)) return;
    log_.SetEventText(0, Format("Baud Changed to %u ", rate));
    // The title names the rate the line runs at now, not the one it opened at.
    log_.SetTitle(Format("%s - [%s, %u]", std::string(frame_text::kApplicationName).c_str(),
                         app_.PortLabel().c_str(), rate));
}

void MainFrameCore::LinkOpened(LinkKind kind, const std::string& port, uint32_t baud) {
    if (kind == LinkKind::Usb) {
        log_.SetEventText(0, "USB Port Opened");
        log_.SetTitle(Format("%s - [USB]", log_.Title().c_str()));
        return;
    }
    log_.SetEventText(0, "Comm Port Opened");
    log_.SetTitle(Format("%s - [%s, %lu]", log_.Title().c_str(), port.c_str(),
                         static_cast<unsigned long>(baud)));
    // The port works, but its adapter holds replies back: say so once, with the fix.
    if (!app_.LatencyHint().empty()) log_.SetEventText(1, app_.LatencyHint());
}

void MainFrameCore::LinkClosed(LinkKind kind) {
    log_.SetEventText(0, kind == LinkKind::Usb ? "USB Port Closed" : "Comm Port Closed");
    log_.SetTitle(frame_text::kApplicationName);
}

void MainFrameCore::LinkLost(LinkLoss loss) {
    // The link is closed already: the box runs an event loop of its own, in which nothing may go
    // on writing to a dead port.
    switch (loss) {
        case LinkLoss::UsbUnplugged:
            prompt_.ShowMessage(frame_text::kUsbDisconnected, frame_text::kUsbDisconnectCaption,
                                PromptIcon::Error);
            return;
        case LinkLoss::SerialGone:
            prompt_.ShowMessage("The serial device " + app_.LastDevicePath() +
                                    " went away (unplugged, or its program ended). Check the "
                                    "cable, then connect again.",
                                frame_text::kSerialDisconnectCaption, PromptIcon::Error);
            return;
        case LinkLoss::SendFailed:
            // The link's own words say what failed; without them, what is sure.
            prompt_.ShowMessage(!app_.LastSendFailure().text.empty()
                                    ? app_.LastSendFailure().text
                                    : "Could not send to the receiver on " + app_.LastDevicePath() +
                                          ": the port takes no more bytes. Check the cable and "
                                          "that the receiver is switched on, then connect again.",
                                frame_text::kSendFailedCaption, PromptIcon::Error);
            return;
    }
}

void MainFrameCore::OnTimer() {
    LoaderLink& link = app_.Link();
    const Tick last = link.LastReceiveTick();
    if (last != 0 && static_cast<Tick>(ticks_.GetTickCount() - last) > kWatchdogSilenceMs) {
        app_.ResetFramer(true);
        link.ClearLastReceiveTick();
    }
    if (viewTick_) viewTick_();
}

}  // namespace quillon
