#include "ports/usb_port.h"

#include <cerrno>
#include <system_error>

#include "ports/usb_libusb.h"
#include "ports/usb_pipe_folder.h"

namespace quillon {

std::unique_ptr<UsbPipes> OpenUsbPipes(const std::string& devicePath, LinkError& error) {
    if (devicePath.starts_with(kLibusbPathPrefix)) return OpenLibusbReceiver(devicePath, error);
    return OpenPipeFolder(devicePath, error);
}

UsbPort::UsbPort() = default;

UsbPort::~UsbPort() {
    Close();
}

int UsbPort::FailureStatusFor(int error) {
    switch (error) {
        case ENOENT:
            return kStatusNotFound;
        case EACCES:
        case EPERM:
            return kStatusAccessDenied;
        case EBADF:
            return kStatusInvalidHandle;
        default:
            return kStatusOtherFailure;
    }
}

void UsbPort::Open(LinkEvents* events, const std::string& devicePath) {
    Close();
    LinkError error;
    auto pipes = OpenUsbPipes(devicePath, error);
    Open(events, std::move(pipes));
    if (!connected_) lastError_ = error;
}

void UsbPort::Open(LinkEvents* events, std::unique_ptr<UsbPipes> pipes) {
    Close();
    events_ = events;
    lastError_ = {};
    if (!pipes) return;
    pipes_ = std::move(pipes);
    status_ = 0;
    readPending_ = false;
    {
        std::lock_guard lock(signalLock_);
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
        Close();
        lastError_ = {LinkErrorCause::Other, 0,
                      std::string("Could not start the USB transport: ") + e.what() + "."};
        return;
    }
    connected_ = true;
}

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
}

int UsbPort::Write(const char* data, int length) {
    if (const int status = status_.load(); status < 0) return status;
    const int queued = transmit_.Push(reinterpret_cast<const uint8_t*>(data), length);
    {
        std::lock_guard lock(signalLock_);
        dataQueued_ = true;
    }
    writerWake_.notify_one();
    return queued == length ? 0 : kShort;
}

int UsbPort::ReadByte() {
    uint8_t byte;
    const int read = Read(&byte, 1);
    return read == 1 ? byte : read;
}

int UsbPort::Read(uint8_t* buffer, int length) {
    if (const int status = status_.load(); status < 0) return status;
    const int taken = receive_.PopInto(buffer, length);
    if (!readPending_) {
        {
            std::lock_guard lock(signalLock_);
            room_ = true;
        }
        readerWake_.notify_one();
    }
    return taken > 0 ? taken : kShort;
}

void UsbPort::ReaderThread() {
    uint8_t chunk[kReadChunk];
    for (;;) {
        if (receive_.Room() < kReadChunk) {
            std::unique_lock lock(signalLock_);
            readerWake_.wait(lock, [this] { return stopReader_ || room_; });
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
        if (got.count > 0) {
            readPending_ = false;
            const int added = receive_.Push(chunk, static_cast<int>(got.count));
            if (events_ != nullptr) events_->BytesArrived(static_cast<uint32_t>(added));
            continue;
        }
        // The receiver is gone. Read pending stays set: ReadByte has nothing to wake any more.
        connected_ = false;
        if (events_ != nullptr) events_->DeviceLost();
        break;
    }
    std::unique_lock lock(signalLock_);
    readerWake_.wait(lock, [this] { return stopReader_; });
}

void UsbPort::WriterThread() {
    for (;;) {
        {
            std::unique_lock lock(signalLock_);
            writerWake_.wait(lock, [this] { return stopWriter_ || dataQueued_; });
            if (stopWriter_) return;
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
        if (sent.error != 0) {
            status_ = FailureStatusFor(sent.error);
            return false;
        }
    }
}

}  // namespace quillon
