#pragma once
// UsbPort: the USB transport. Two worker threads move the bytes of one receiver: the reader
// fills the receive queue from pipe 0 and tells the owner how many bytes it added (1..256), from
// its own thread; the writer sends what Write queued to pipe 1.
//
// Threads: Open, Close, Write, Read and the accessors run on the UI thread. The reader reads only
// while the receive queue has room for a whole chunk; otherwise it pauses until Read frees room.
// A failed read means the receiver is gone: the owner is told once, then the reader idles until
// Close. A failed send on the writer thread spends the port until Close: from then on Write
// returns false, Read returns 0 and WriteFailure() says why.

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

    UsbPort();
    ~UsbPort();
    UsbPort(const UsbPort&) = delete;
    UsbPort& operator=(const UsbPort&) = delete;

    // Opens the receiver at devicePath (a pipe folder, or "usb:..." through libusb) and starts
    // the workers. Closes whatever was open first. True: connected; false: LastError() says why.
    bool Open(LinkEvents* events, const std::string& devicePath);
    // The same over pipes opened elsewhere (any backend), named devicePath in error texts; null
    // pipes leave it unconnected.
    bool Open(LinkEvents* events, std::unique_ptr<UsbPipes> pipes, const std::string& devicePath);
    // Stops the writer, then the reader, joins both and releases the pipes. Harmless when closed.
    void Close();

    // Queues bytes for the receiver. True: every byte was queued. False: not open, a send has
    // failed, or the queue had room for only part of them (that part is queued, the rest is
    // dropped); WriteFailure() says which.
    bool Write(const char* data, int length);
    // Moves up to `length` received bytes into `buffer` and returns how many: 0 when none are
    // queued, and once a send has failed.
    int Read(uint8_t* buffer, int length);

    // Open, and the receiver has not gone away since.
    bool Connected() const { return connected_.load(); }
    // Bytes that Write queued and the writer has not taken yet.
    int QueuedForTransmit() const { return transmit_.Count(); }
    // Why the last Open failed: the cause, the errno and a text for a person that names the
    // device and the way out.
    const LinkError& LastError() const { return lastError_; }
    const std::string& LastErrorText() const { return lastError_.text; }
    // Why writes fail, in the same form: the send the writer thread found failing (it stays until
    // Close, and may be seen before a Write returns false), else why the last Write returned
    // false; no cause while writes go through.
    LinkError WriteFailure() const;

  private:
    void ReaderThread();
    void WriterThread();
    // Sends the whole transmit queue; true when told to stop.
    bool DrainTransmit();

    ByteFifo transmit_{kTransmitCapacity};
    ByteFifo receive_{kReceiveCapacity};
    std::unique_ptr<UsbPipes> pipes_;
    LinkEvents* events_ = nullptr;
    std::string name_;  // "the USB receiver at <path>", for error texts
    LinkError lastError_;
    LinkError writeRefused_;  // why the last Write returned false, when it was not a failed send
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
    // The errno of the first send that failed; 0 while none has. Set by the writer thread,
    // cleared by Close.
    std::atomic<int> sendError_{0};
};

}  // namespace quillon
