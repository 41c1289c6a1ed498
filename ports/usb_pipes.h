#pragma once
// The two byte-stream pipes of one USB receiver, as UsbPort uses them: pipe 0 carries bytes
// from the receiver, pipe 1 bytes to it. Backends: a folder of FIFOs (usb_pipe_folder.h) and
// libusb bulk endpoints (usb_libusb.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/link.h"

namespace quillon {

struct PipeResult {
    size_t count = 0;        // bytes moved
    int error = 0;           // errno-style cause when the pipe failed (0: none)
    bool cancelled = false;  // the call was cut short by Cancel
};

class UsbPipes {
  public:
    virtual ~UsbPipes() = default;

    // Waits for bytes from the receiver and returns 1..max of them; or an error (ENODEV when
    // the receiver is gone); or cancelled. Called by one thread (the reader).
    virtual PipeResult Read(uint8_t* buffer, size_t max) = 0;
    // Writes every byte to the receiver unless an error or a cancel stops it; count tells how
    // many went. Called by one thread (the writer).
    virtual PipeResult Write(const uint8_t* bytes, size_t count) = 0;
    // Discards bytes waiting on the way in / the way out, where the backend can.
    virtual void PurgeReceive() = 0;
    virtual void PurgeTransmit() = 0;
    // Makes the Read / Write in progress, and every later one, return cancelled. Thread-safe;
    // used by Close to release the workers.
    virtual void CancelRead() = 0;
    virtual void CancelWrite() = 0;
};

// One receiver found by enumeration.
struct UsbReceiverInfo {
    std::string devicePath;
    std::string displayName;
};

// Opens the receiver at devicePath with the backend its form names ("usb:" paths: libusb; any
// other path: a pipe folder). On failure returns null and sets `error` (its text is for a person).
std::unique_ptr<UsbPipes> OpenUsbPipes(const std::string& devicePath, LinkError& error);

}  // namespace quillon
