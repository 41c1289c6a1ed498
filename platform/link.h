#pragma once
// The open connection to a receiver, whatever carries it: a serial port or a USB receiver.
// The application object holds the current one; the protocol reads and writes through it.
// Every call is made on the UI thread; an implementation's own threads only move bytes and tell
// its LinkEvents.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon {

enum class LinkKind { Serial, Usb };

// Why a port could not be opened or stopped working.
enum class LinkErrorCause {
    None,
    NotFound,     // no such device (unplugged, wrong name)
    Permission,   // the user may not open it
    Busy,         // another program has it, or it takes no more bytes for now
    Unsupported,  // the device is not a port of that kind, or refuses the settings
    Lost,         // it went away while open
    Other,
};

struct LinkError {
    LinkErrorCause cause = LinkErrorCause::None;
    int error = 0;     // the errno of the failed call, 0 when there was none
    std::string text;  // for a person: the device, the cause and the way out

    explicit operator bool() const { return cause != LinkErrorCause::None; }
};

// The cause that an errno value stands for.
LinkErrorCause LinkErrorCauseFor(int error);
const char* LinkErrorCauseName(LinkErrorCause cause);

// What a transport tells its owner. A serial port calls on the UI thread; a USB transport calls
// from its reader thread, so an owner hands those over to the UI thread itself.
class LinkEvents {
  public:
    virtual ~LinkEvents() = default;
    // Bytes wait to be read: `count` of them when the transport knows (0: read what is there).
    virtual void BytesArrived(uint32_t count) = 0;
    // The device went away while open; told once per open.
    virtual void DeviceLost() = 0;
};

class Link {
  public:
    virtual ~Link() = default;

    virtual LinkKind Kind() const = 0;
    // The device as the user knows it.
    virtual std::string Device() const = 0;

    // Takes up to `capacity` received bytes in one call; 0 when none wait.
    virtual size_t Read(uint8_t* buffer, size_t capacity) = 0;
    // How many bytes one receive notification may hand over; `notified` is the count a
    // notification carried (0 when it carries none).
    virtual uint32_t ReceiveBudget(uint32_t notified) const = 0;
    // The reader of received bytes can act only once `count` more have come: a link may hold
    // its notification back for as long as they need on the line, so that a message arriving
    // byte by byte is handed over once. Links that notify per transfer ignore it.
    virtual void ExpectReceive(size_t count) { (void)count; }
    // Writes (or queues) every byte; false when the link could not take them.
    virtual bool Write(const uint8_t* bytes, size_t count) = 0;
    // Why the last Write returned false, for a person: the device, the cause and the way out.
    // None when the link cannot say (or nothing failed).
    virtual LinkError WriteFailure() const { return {}; }
    // Throws away what was received and not yet read.
    virtual void FlushReceive() = 0;
    // Waits until everything written has left the PC, at most `limit`; false when bytes are
    // still queued then.
    virtual bool DrainTransmit(std::chrono::milliseconds limit) = 0;
    // Whether the link can run at `rate` (tried, then put back); false where no rate applies.
    virtual bool TestRate(uint32_t rate) = 0;
    // Switches to `rate`; false when it already runs at that rate or no rate applies.
    virtual bool SetRate(uint32_t rate) = 0;
    // Stops the link's threads and closes the device. Harmless when closed.
    virtual void Close() = 0;
};

}  // namespace quillon
