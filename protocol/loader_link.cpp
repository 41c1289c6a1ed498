#include "protocol/loader_link.h"

#include "protocol/events.h"

namespace quillon {

void CLoaderLink::DispatchReceived(uint32_t count) {
    if (!serialOpen_ && !usbOpen_) return;
    lastReceiveTick_ = ticks_.GetTickCount();

    if (flashRepair_ && !usbSelected_) {
        uint8_t discard;
        while (serial_ != nullptr && serial_->ReadByte(discard)) {
        }
        return;
    }

    uint32_t limit = kSerialBytesPerNotification;
    LinkTransport* source = serial_;
    if (usbSelected_) {
        limit = count;
        source = usbOpen_ ? usb_ : nullptr;
        if (count == 0) return;
    }
    if (source == nullptr) return;

    for (uint32_t i = 0; i < limit; ++i) {
        uint8_t byte;
        if (!source->ReadByte(byte)) break;
        if (!framer_.Feed(byte, resync_)) continue;
        if (view_ == nullptr) continue;
        Deliver();
    }
}

void CLoaderLink::Deliver() {
    view_->Post({WM_LDR_STATS, 0, 0});
    stats_.RecordResponse(ticks_.GetTickCount());

    const uint16_t word = framer_.ErrorWord();
    if (word != 0) {
        ++stats_.errors;
        mainFrame_.Post({WM_LDR_ERROR, word, 0});
    }

    const uint32_t event = framer_.Event();
    const Message toView{event, word, framer_.ViewParam()};
    switch (event) {
        case WM_LDR_BAUD_CHANGED:
            // The local port must run at the new rate before anything else happens.
            mainFrame_.Send({event, static_cast<uintptr_t>(framer_.ViewParam()), 0});
            view_->Post(toView);
            return;
        case WM_LDR_BOOT_VERSION:
            view_->Post(toView);
            mainFrame_.Post({event, static_cast<uintptr_t>(framer_.Value()), 0});
            return;
        default:
            view_->Post(toView);
            mainFrame_.Post({event, 0, 0});
            return;
    }
}

void CLoaderLink::ResetFramer(bool onlyWhenIdle) {
    if (onlyWhenIdle) {
        const bool idle = !isIdle_ || isIdle_();
        if (view_ == nullptr || !idle) return;
    }
    framer_.Reset();
}

void CLoaderLink::SendToReceiver(const uint8_t* bytes, size_t count) {
    if (!serialOpen_ && !usbOpen_) return;
    ++stats_.messagesSent;
    stats_.lastSendTick = ticks_.GetTickCount();
    if (!usbSelected_) {
        if (serial_ != nullptr) serial_->Write(bytes, count);
    } else if (usbOpen_ && usb_ != nullptr) {
        usb_->Write(bytes, count);
    }
    if (view_ != nullptr) view_->Post({WM_LDR_STATS, 0, 0});
}

}  // namespace quillon
