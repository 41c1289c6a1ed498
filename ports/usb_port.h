#pragma once
// UsbPort: the USB transport. Two worker threads move the bytes of one receiver: the reader
// fills the receive queue from pipe 0 and tells the owner how many bytes it added (1..256), from
// its own thread; the writer sends what Write queued to pipe 1.
//
// Threads: Open, Close, Write and Read run on the UI thread. The reader reads only while the
// receive queue has room for a whole chunk; otherwise it pauses until Read frees room. A failed
// read means the receiver is gone: the owner is told once, then the reader idles until Close. A
// failed write sets Status(); while it is negative, Write and Read return it.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/link.h"
#include "ports/byte_fifo.h"
#include "ports/usb_pipes.h"

namespace quillon {

class UsbPort {
  public:
    static constexpr int kTransmitCapacity = 8192;
    static constexpr int kReceiveCapacity = 65536;
    // Bytes asked of pipe 0 per read; the reader pauses while less room than this is left.
    static constexpr int kReadChunk = 256;
    // Bytes handed to pipe 1 per write.
    static constexpr int kWriteChunk = 500;
    // Read: nothing queued. Write: not every byte fitted (the rest was dropped).
    static constexpr int kShort = -99;
    // Status after a failed write, by its cause.
    static constexpr int kStatusNotFound = -199;
    static constexpr int kStatusAccessDenied = -198;
    static constexpr int kStatusInvalidHandle = 6;  // positive: the port stays usable
    static constexpr int kStatusOtherFailure = -197;

    UsbPort();
    ~UsbPort();
    UsbPort(const UsbPort&) = delete;
    UsbPort& operator=(const UsbPort&) = delete;

    // Opens the receiver at devicePath (a pipe folder, or "usb:..." through libusb) and starts
    // the workers. Connected() tells whether it worked; LastErrorText() why not.
    void Open(LinkEvents* events, const std::string& devicePath);
    // The same over pipes opened elsewhere (any backend); null pipes leave it unconnected.
    void Open(LinkEvents* events, std::unique_ptr<UsbPipes> pipes);
    // Stops the writer, then the reader, joins both and releases the pipes.
    void Close();

    // Queues bytes for the receiver: 0 when all were queued, kShort when only part fitted,
    // the status when it is negative.
    int Write(const char* data, int length);
    // The next received byte 0..255; kShort when none is queued; the status when negative.
    int ReadByte();
    // Up to `length` received bytes into `buffer`: their count; kShort when none is queued; the
    // status when negative.
    int Read(uint8_t* buffer, int length);

    int Connected() const { return connected_.load() ? 1 : 0; }
    // Bytes that Write queued and the writer has not taken yet.
    int QueuedForTransmit() const { return transmit_.Count(); }
    int Status() const { return status_.load(); }
    const LinkError& LastError() const { return lastError_; }
    const std::string& LastErrorText() const { return lastError_.text; }

    // Status for a failed write with this errno.
    static int FailureStatusFor(int error);

  private:
    void ReaderThread();
    void WriterThread();
    // Sends the whole transmit queue; true when told to stop.
    bool DrainTransmit();

    ByteFifo transmit_{kTransmitCapacity};
    ByteFifo receive_{kReceiveCapacity};
    std::unique_ptr<UsbPipes> pipes_;
    LinkEvents* events_ = nullptr;
    LinkError lastError_;
    std::thread reader_;
    std::thread writer_;

    // Stands in for the stop, room and data-queued events.
    std::mutex signalLock_;
    std::condition_variable readerWake_;
    std::condition_variable writerWake_;
    bool stopReader_ = false;
    bool stopWriter_ = false;
    bool room_ = false;
    bool dataQueued_ = false;

    std::atomic<bool> readPending_{false};
    std::atomic<bool> connected_{false};
    std::atomic<int> status_{0};
};

}  // namespace quillon
