/*
 * Picks the pipe backend for a device path and runs a UsbPort over it. Open clears both queues,
 * purges both pipes and starts a reader and a writer thread; Close stops the writer, then the
 * reader, and joins them. Received bytes go from ReaderThread into receive_, which Read drains.
 * Write fills transmit_ and wakes WriterThread, whose DrainTransmit empties it into pipe 1.
 * signalLock_ guards the four flags the workers wait on. sendError_ holds the first failed send:
 * while it is set, Write and Read refuse, until Close clears it.
 */
#include "ports/usb_port.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ports/usb_libusb.h"
#include "ports/usb_pipe_folder.h"

namespace quillon {

// A path with the libusb prefix goes to libusb; every other path, the empty one included, is taken
// as a pipe folder.
std::unique_ptr<UsbPipes> OpenUsbPipes(const std::string& devicePath, LinkError& error) {
    if (devicePath.starts_with(kLibusbPathPrefix)) return OpenLibusbReceiver(devicePath, error);
    return OpenPipeFolder(devicePath, error);
}

namespace {

// For example "/run/q/r1" gives "the USB receiver at /run/q/r1"; an empty path gives the plain
// name.
std::string ReceiverName(const std::string& devicePath) {
    return devicePath.empty() ? "the USB receiver" : "the USB receiver at " + devicePath;
}

// Lost and NotFound get the cable advice. A cause of None becomes Other, so a failed send always
// reports a cause.
LinkError SendFailure(const std::string& name, int error) {
    const LinkErrorCause cause = LinkErrorCauseFor(error);
    const std::string why = std::strerror(error);
    if (cause == LinkErrorCause::Lost || cause == LinkErrorCause::NotFound) {
        return {cause, error,
                "Could not send to " + name + ": it went away (" + why +
                    "). Check the cable, then open it again."};
    }
    return {cause == LinkErrorCause::None ? LinkErrorCause::Other : cause, error,
            "Could not send to " + name + ": " + why +
                ". Close it, check the cable, then open it again."};
}

}  // namespace

UsbPort::UsbPort() = default;

UsbPort::~UsbPort() {
    Close();
}

bool UsbPort::Open(LinkEvents* events, const std::string& devicePath) {
    Close();
    LinkError error;
    // The inner Open empties lastError_ first and fills it only when a worker fails to start. A
    // null `pipes` leaves it empty, so the backend's `error` is the reason.
    auto pipes = OpenUsbPipes(devicePath, error);
    if (Open(events, std::move(pipes), devicePath)) return true;
    // Pipes that did open but whose workers did not start keep that reason.
    if (!lastError_) lastError_ = error;
    return false;
}

bool UsbPort::Open(LinkEvents* events, std::unique_ptr<UsbPipes> pipes,
                   const std::string& devicePath) {
    Close();
    events_ = events;
    name_ = ReceiverName(devicePath);
    lastError_ = {};
    if (!pipes) return false;
    pipes_ = std::move(pipes);
    readPending_ = false;
    {
        std::lock_guard lock(signalLock_);
        // The last Close left the stop flags set; clearing them before the threads exist keeps the
        // new workers from returning at once.
        stopReader_ = stopWriter_ = dataQueued_ = false;
        room_ = true;
    }
    receive_.Clear();
    pipes_->PurgeReceive();
    transmit_.Clear();
    pipes_->PurgeTransmit();
    try {
        reader_ = std::thread([this] { ReaderThread(); });
        writer_ = std::thread([this] { WriterThread(); });
    } catch (const std::system_error& e) {
        // When only the writer failed to start, the reader already runs: Close stops it, joins it
        // and drops the pipes.
        Close();
        lastError_ = {LinkErrorCause::Other, 0,
                      "Could not start the USB transport for " + name_ + ": " + e.what() + "."};
        return false;
    }
    connected_ = true;
    return true;
}

// Each stop flag reaches a worker waiting on its condition variable; the cancel reaches one
// blocked inside a pipe call. When nothing is open, neither thread is joinable and pipes_ is never
// touched.
void UsbPort::Close() {
    connected_ = false;
    if (writer_.joinable()) {
        {
            std::lock_guard lock(signalLock_);
            stopWriter_ = true;
        }
        writerWake_.notify_one();
        pipes_->CancelWrite();
        writer_.join();
    }
    if (reader_.joinable()) {
        {
            std::lock_guard lock(signalLock_);
            stopReader_ = true;
        }
        readerWake_.notify_one();
        pipes_->CancelRead();
        reader_.join();
    }
    pipes_.reset();
    receive_.Clear();
    transmit_.Clear();
    // The workers are gone: a failure they found belonged to this connection.
    sendError_ = 0;
    writeRefused_ = {};
}

LinkError UsbPort::WriteFailure() const {
    // A failed send outranks the reason the last Write gave.
    if (const int error = sendError_.load(); error != 0) return SendFailure(name_, error);
    return writeRefused_;
}

bool UsbPort::Write(const char* data, int length) {
    if (!pipes_) {
        writeRefused_ = {LinkErrorCause::Other, 0,
                         "Could not send to " + name_ + ": it is not open. Open it first."};
        return false;
    }
    if (sendError_.load() != 0) return false;
    // Example: 8000 bytes queued out of 8192 and a Write of 500. Only 192 fit, so 308 are dropped
    // and the result is Busy.
    const int queued = transmit_.Push(reinterpret_cast<const uint8_t*>(data), length);
    {
        std::lock_guard lock(signalLock_);
        dataQueued_ = true;
    }
    writerWake_.notify_one();
    if (queued == length) {
        writeRefused_ = {};
        return true;
    }
    // The part that fitted goes out; the owner has to treat the message as lost.
    writeRefused_ = {LinkErrorCause::Busy, 0,
                     "Could not send to " + name_ + ": its transmit queue (" +
                         std::to_string(kTransmitCapacity) + " bytes) was full, and " +
                         std::to_string(length - queued) + " of " + std::to_string(length) +
                         " bytes were dropped. Wait until the receiver has taken what is "
                         "queued, then send again."};
    return false;
}

int UsbPort::Read(uint8_t* buffer, int length) {
    if (sendError_.load() != 0) return 0;
    const int taken = receive_.PopInto(buffer, length);
    // While the reader is inside a pipe read it needs no wake. After the receiver is lost,
    // readPending_ stays set, so no wake is sent.
    if (!readPending_) {
        {
            std::lock_guard lock(signalLock_);
            room_ = true;
        }
        readerWake_.notify_one();
    }
    return taken;
}

void UsbPort::ReaderThread() {
    uint8_t chunk[kReadChunk];
    for (;;) {
        // Reading waits until a whole 256-byte chunk fits. With 200 bytes of room the reader
        // sleeps until a Read frees more.
        if (receive_.Room() < kReadChunk) {
            std::unique_lock lock(signalLock_);
            readerWake_.wait(lock, [this] { return stopReader_ || room_; });
            // Clearing room_ makes the next pause wait for a new Read instead of passing at once.
            room_ = false;
            if (stopReader_) return;
            continue;
        }
        {
            std::lock_guard lock(signalLock_);
            if (stopReader_) return;
        }
        readPending_ = true;
        const PipeResult got = pipes_->Read(chunk, kReadChunk);
        if (got.cancelled) return;
        // A read that returns no bytes and was not cancelled counts as the receiver being gone.
        if (got.count > 0) {
            readPending_ = false;
            const int added = receive_.Push(chunk, static_cast<int>(got.count));
            if (events_ != nullptr) events_->BytesArrived(static_cast<uint32_t>(added));
            continue;
        }
        // The receiver is gone. Read pending stays set: Read has nothing to wake any more.
        connected_ = false;
        if (events_ != nullptr) events_->DeviceLost();
        break;
    }
    std::unique_lock lock(signalLock_);
    // The thread stays alive until Close sets the stop flag.
    readerWake_.wait(lock, [this] { return stopReader_; });
}

void UsbPort::WriterThread() {
    for (;;) {
        {
            std::unique_lock lock(signalLock_);
            writerWake_.wait(lock, [this] { return stopWriter_ || dataQueued_; });
            if (stopWriter_) return;
            // Clearing the flag before draining means a Write that arrives during the drain sets
            // it again, so its bytes are drained on the next pass.
            dataQueued_ = false;
        }
        if (DrainTransmit()) return;
    }
}

bool UsbPort::DrainTransmit() {
    uint8_t chunk[kWriteChunk];
    for (;;) {
        const int n = transmit_.PopInto(chunk, kWriteChunk);
        if (n == 0) return false;
        const PipeResult sent = pipes_->Write(chunk, static_cast<size_t>(n));
        if (sent.cancelled) return true;
        // After an error the rest of the queue stays put. The writer goes back to waiting, and
        // Write accepts no more bytes.
        if (sent.error != 0) {
            // The first failure is the cause; a later one only follows from it.
            int none = 0;
            sendError_.compare_exchange_strong(none, sent.error);
            return false;
        }
    }
}

}  // namespace quillon
