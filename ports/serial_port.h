#pragma once
// SerialPort: the serial transport. One open tty, read on the owner's thread through a watcher
// (SetWatcher) as it becomes readable: what the driver holds moves into a 256 KiB ring and the
// owner is told, by a direct call, that bytes wait. Writes are bounded.
//
// Threads: the owner's (UI) thread only. Every member function runs there, and so do the
// watcher's call-backs that read the tty, so nothing is locked. A read takes what the driver
// holds in one call and is announced at once, unless the owner said it needs more bytes than
// wait: then the notification is held for as long as those bytes need on the line (ExpectBytes),
// no longer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/debug.h"
#include "platform/fd_watcher.h"
#include "platform/link.h"
#include "platform/timed_wait.h"
#include "ports/receive_latency.h"
#include "ports/serial_device.h"

namespace quillon {

// Line-error flags, as reported in "<CE-%s>\n" lines (the text keeps their usual names).
namespace line_error {
inline constexpr uint32_t kRxOverflow = 0x0001;  // receive buffer overflow
inline constexpr uint32_t kOverrun = 0x0002;     // hardware overrun
inline constexpr uint32_t kParity = 0x0004;      // parity error
inline constexpr uint32_t kFrame = 0x0008;       // framing error
inline constexpr uint32_t kBreak = 0x0010;       // break received
inline constexpr uint32_t kTxFull = 0x0100;      // transmit queue full
inline constexpr uint32_t kIo = 0x0400;          // I/O error talking to the device
inline constexpr uint32_t kMode = 0x8000;        // mode not supported
}  // namespace line_error

// The flag text: " CE_BREAK CE_FRAME ..." in a fixed order, never longer than maximum - 1
// characters (a name that does not fit is cut off).
inline constexpr size_t kCommErrorTextMax = 32;
std::string DescribeCommErrors(uint32_t flags, size_t maximum = kCommErrorTextMax);

// The line settings the port applies. The owner reads and writes baudRate for a rate change.
struct SerialSettings {
    uint32_t baudRate = 0;
    uint8_t dataBits = 0;
    serial::Parity parity = serial::Parity::None;
    bool parityCheck = false;  // check received parity (only with a parity bit)
    serial::StopBits stopBits = serial::StopBits::One;
    bool ctsFlow = false;  // hardware flow control
    serial::LineControl dtr = serial::LineControl::Disable;
    serial::LineControl rts = serial::LineControl::Disable;  // Handshake: hardware flow control
    bool xonXoffOut = false;                                 // honour XON/XOFF from the peer
    bool xonXoffIn = false;                                  // send XON/XOFF to the peer
    uint8_t xonChar = 0;
    uint8_t xoffChar = 0;

    friend bool operator==(const SerialSettings&, const SerialSettings&) = default;
};

class SerialPort {
  public:
    // Ring size, and the most one read of the tty takes.
    static constexpr int kBufferSize = 0x40000;
    // The most bytes a notification is held for: far less than a tty buffers, so that nothing
    // overflows while the line is not watched.
    static constexpr int kMostExpected = 1024;
    // The rate the line runs at right after Open.
    static constexpr uint32_t kOpenBaudRate = 9600;
    // How long a Write waits without the device taking a byte before it gives up, at least;
    // more when what the driver holds needs longer at the line rate.
    static constexpr std::chrono::milliseconds kWriteTimeout{1000};

    explicit SerialPort(DebugChannel& debug = DefaultDebugChannel());
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // The watcher the tty is read through, on the owner's thread, from the next Open on. It must
    // outlive the open port; without one Open fails.
    void SetWatcher(FdWatcher* watcher) { watcher_ = watcher; }
    // Where sysfs is (tests give a fake tree): an adapter's latency timer is found below it.
    void SetSysRoot(std::filesystem::path root) { sysRoot_ = std::move(root); }

    // Opens the device at `path`, called `shownAs` in error texts ("COM3 (/dev/ttyS2)"; empty:
    // the path). Closes whatever was
    // open first. Bytes received are announced to `events` (null: no notifications) once per
    // read. The owner may close the port from inside its notification.
    // True: open at 9600 baud, 8N1, DTR and RTS on, no handshake, with the receive latency lowered
    // where the driver and this user may (see LatencyHint). False: failed and closed; LastError()
    // says why.
    bool Open(const std::string& path, const std::string& shownAs, LinkEvents* events);
    bool Open(const std::string& path, LinkEvents* events) { return Open(path, {}, events); }
    // Stops watching, drops DTR, puts back the receive latency, discards received bytes (never
    // written ones), closes. Harmless when closed.
    void Close();
    bool IsOpen() const { return open_; }

    // Copies up to `length` received bytes; 0 when closed or empty. Clears the pending flag, so
    // the next read of the tty notifies again.
    int Read(uint8_t* buffer, int length);
    // The owner can act only once `count` more bytes have come (1: any byte; Open and Read set
    // 1, so the owner says it after reading). When the first of them arrives with fewer
    // waiting, the notification is held for the time the missing ones need at the line rate
    // (and half a byte), without watching the line, and then whatever came is announced: a
    // message arriving byte by byte wakes the owner's thread once rather than once per byte, and
    // a lone byte waits no longer than that. Counts above kMostExpected count as kMostExpected.
    void ExpectBytes(int count);
    // Writes every byte: true, else false (also when closed). It waits as long as the device keeps
    // taking bytes, and gives up only when nothing moved for kWriteTimeout or for twice what
    // the line rate needs for the bytes the driver holds, whichever is longer.
    bool Write(const void* data, int length);
    // The time without progress after which Write gives up, for `queued` bytes held.
    std::chrono::milliseconds WriteStallLimit(int queued) const;
    // Discards what the driver and the ring hold.
    void FlushReceive();
    // Waits until the driver has sent every written byte (Close discards what is left), at
    // most `limit`; false when bytes are still queued then.
    bool DrainTransmit(std::chrono::milliseconds limit);
    // True when the port takes the rate (tried and reverted; the stored settings stay). Rates above
    // 115200 need a driver that takes arbitrary rates.
    bool TestBaudRate(uint32_t rate);

    // Reads the driver's settings, sets 9600 8N1 with DTR/RTS on and no handshake, stores and
    // applies them. False when closed or refused.
    virtual bool InitLineSettings();
    // Clears every handshake in the stored settings (nothing is applied). False when closed.
    bool ClearHandshake();
    // Applies the stored settings; false when closed or refused.
    bool ApplyLineSettings();
    SerialSettings& LineSettings() { return settings_; }
    const SerialSettings& LineSettings() const { return settings_; }

    // Why the last Open failed: the cause, the errno and a text for a person that names the
    // device and the way out.
    const LinkError& LastError() const { return lastError_; }
    const std::string& LastErrorText() const { return lastError_.text; }
    // Why the last Write since Open returned false; none when none did.
    const LinkError& WriteFailure() const { return writeFailure_; }
    // While open: empty, or for a person, that the adapter holds received bytes longer than
    // needed, this user may not change that, and the commands that do. Never an open failure.
    const std::string& LatencyHint() const { return latency_.Hint(); }
    // The path of the open device; empty when closed.
    const std::string& DevicePath() const { return path_; }
    // Bytes waiting in the ring.
    int RingCount() const;
    // Bytes received while the ring was full, since Open.
    uint64_t DroppedCount() const { return dropped_; }

  private:
    bool Fail(int error, std::string text);
    bool Fail(LinkErrorCause cause, int error, std::string text);
    // Moves what the driver holds into the ring, in one read; false when the device is gone.
    bool ReadAvailable();
    void TellGone();
    // A notification held back (see ExpectBytes). Until `quietUntil` the line is not watched;
    // from then until `giveUpAt` every arrival is read, but only the expected count, or giving
    // up, is announced.
    struct Hold {
        bool active = false;
        bool quiet = false;  // the quiet part has not ended yet
        std::chrono::steady_clock::time_point quietUntil;
        std::chrono::steady_clock::time_point giveUpAt;
    };
    // Starts a hold for the bytes just read when the owner expects more; false: notify now.
    bool StartHold();
    // The owner has what it expected, or a notification is pending anyway.
    bool HoldDone() const;
    // The watcher's call-backs: the tty is readable / the hold's time came.
    void OnReadable();
    void OnHoldDue();
    // Ends the hold and announces what waits.
    void EndHold();
    // The device went away: nothing more is watched; the owner is told after what came before.
    void LoseDevice();
    void StoreReceived(const uint8_t* bytes, int n);
    void NotifyIfWaiting();
    void Notify();
    void ReportLineErrors();
    void Report(std::string_view text);
    void ApplyModemLines();

    DebugChannel& debug_;
    std::filesystem::path sysRoot_ = DefaultSysRoot();

    int fd_ = -1;
    FdWatcher* watcher_ = nullptr;
    FdWatcher* watching_ = nullptr;  // the watcher the open port is read through
    Hold hold_;
    LinkEvents* events_ = nullptr;
    std::string path_;
    LinkError lastError_;
    LinkError writeFailure_;
    std::string name_;  // the device as the user knows it, for messages
    SerialSettings settings_;
    bool modemLinesReported_ = false;
    ReceiveLatency latency_;

    bool open_ = false;
    bool writeFailed_ = false;  // a write gave up since Open
    // The owner has been told that the device went away (by the read, or by a write that found
    // it gone first): it is told once.
    bool goneTold_ = false;
    bool pending_ = false;  // the owner was told that bytes wait and has not read since
    uint64_t dropped_ = 0;
    int expected_ = 1;
    // How late the ends of quiet parts come; later ones end that much sooner.
    TimerLateness timerLateness_;
    // The rate last applied, for the holds (the stored settings may hold one not applied yet).
    uint32_t lineRate_ = kOpenBaudRate;

    std::unique_ptr<uint8_t[]> ring_;
    int writeIndex_ = 0;
    int readIndex_ = 0;
    int count_ = 0;
    std::unique_ptr<uint8_t[]> scratch_;

    // Line-error counters at the last report (the driver's counters only grow).
    uint32_t lastErrors_[5] = {};
};

}  // namespace quillon
