/*
 * Finds and opens USB receivers that appear as folders holding two named pipes, one read from the
 * receiver and one written to it. Their class folder comes from an override variable, the runtime
 * directory or a per-user /tmp path. Each folder and pipe must pass the private-entry checks
 * before it is listed or opened. PipeFolder pairs each pipe descriptor with an eventfd and polls
 * both together, so CancelRead or CancelWrite from another thread wakes a blocked call.
 */
#include "ports/usb_pipe_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "ports/open_error.h"

namespace quillon {
namespace {

// Owns the four descriptors and closes them all when destroyed.
class PipeFolder final : public UsbPipes {
  public:
    PipeFolder(int in, int out, int cancelRead, int cancelWrite)
        : in_(in), out_(out), cancelRead_(cancelRead), cancelWrite_(cancelWrite) {}
    ~PipeFolder() override {
        for (int fd : {in_, out_, cancelRead_, cancelWrite_}) ::close(fd);
    }

    // Blocks in poll with no timeout. A signalled cancel eventfd wins even when data is also
    // ready, and since the eventfd is never read back, every later Read returns cancelled too.
    PipeResult Read(uint8_t* buffer, size_t max) override {
        for (;;) {
            pollfd fds[2] = {{cancelRead_, POLLIN, 0}, {in_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return {0, errno, false};
            }
            if (fds[0].revents) return {0, 0, true};
            if (fds[1].revents & POLLNVAL) return {0, EBADF, false};
            // POLLHUP without data still reaches read, which then returns 0 and reports ENODEV.
            if (fds[1].revents == 0) continue;
            const ssize_t n = ::read(in_, buffer, max);
            if (n > 0) return {static_cast<size_t>(n), 0, false};
            if (n == 0) return {0, ENODEV, false};  // every writer closed: the receiver left
            // EAGAIN after a wakeup with nothing to read sends the loop back to poll.
            if (errno != EAGAIN && errno != EINTR) return {0, errno, false};
        }
    }

    // Writes as much as the pipe takes, then on EAGAIN polls for room or a cancel. result.count
    // holds the bytes sent, whatever ends the loop.
    PipeResult Write(const uint8_t* bytes, size_t count) override {
        // A write to a pipe nobody reads raises SIGPIPE; keep it from this thread and take the
        // EPIPE error instead.
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        PipeResult result;
        while (result.count < count) {
            const ssize_t n = ::write(out_, bytes + result.count, count - result.count);
            if (n > 0) {
                result.count += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                result.error = errno;
                if (errno == EPIPE) {
                    const timespec zero{0, 0};
                    // With SIGPIPE blocked, the raised signal stays pending; the zero-timeout wait
                    // takes it off so that restoring the mask does not deliver it.
                    sigtimedwait(&pipeSignal, nullptr, &zero);
                }
                break;
            }
            pollfd fds[2] = {{cancelWrite_, POLLIN, 0}, {out_, POLLOUT, 0}};
            // An EINTR from poll only sends the loop back to retry the write.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                result.error = errno;
                break;
            }
            if (fds[0].revents) {
                result.cancelled = true;
                break;
            }
        }
        // Restores the thread's mask as it was, whether SIGPIPE was blocked before or not.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return result;
    }

    // The descriptor is nonblocking, so the loop ends at EAGAIN once the pipe is empty, or at 0
    // when no writer remains.
    void PurgeReceive() override {
        uint8_t discard[4096];
        while (::read(in_, discard, sizeof discard) > 0) {
        }
    }
    // Bytes already in a pipe cannot be called back.
    void PurgeTransmit() override {}

    void CancelRead() override { Signal(cancelRead_); }
    void CancelWrite() override { Signal(cancelWrite_); }

  private:
    static void Signal(int fd) {
        const uint64_t one = 1;
        if (::write(fd, &one, sizeof one) < 0) {
            // Only fails when the counter is saturated, which means it is signalled already.
        }
    }

    int in_, out_, cancelRead_, cancelWrite_;
};

// A folder counts as a receiver when it is a directory holding both pipe names; what kind of file
// they are is not checked here.
bool LooksLikeReceiver(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) &&
           std::filesystem::exists(folder / kPipeFromReceiver, ec) &&
           std::filesystem::exists(folder / kPipeToReceiver, ec);
}

// The receiver folder and its pipes: this user's own, and no links.
FolderFault ReceiverFault(const std::filesystem::path& folder, uid_t uid) {
    // Checks the folder before its pipes and returns the first fault found.
    for (const auto& path : {folder, folder / kPipeFromReceiver, folder / kPipeToReceiver})
        if (FolderFault fault = CheckPrivateEntry(path, uid)) return fault;
    return {};
}

// "<what>: <cause>. <way out>." for a folder not used.
std::string NotUsedText(const std::string& what, const FolderFault& fault) {
    std::string text = what + ": " + fault.cause;
    if (fault.OthersCouldChange())
        text += ", so another user could stand in for a receiver there and take what is sent to it";
    return text + ". " + fault.wayOut + ", or set " + kUsbRootVariable +
           " to a folder of your own.";
}

}  // namespace

// A non-empty override is returned as it is, with no class folder added. Otherwise the base is
// <runtimeDir>/quillon or /tmp/quillon-<uid>, with kUsbInterfaceClass below it; runtimeDir
// /run/user/1000 gives /run/user/1000/quillon/<class>.
std::filesystem::path UsbClassFolder(const char* usbRoot, const char* runtimeDir, unsigned uid) {
    if (usbRoot != nullptr && *usbRoot != '\0') return usbRoot;
    std::filesystem::path base = runtimeDir != nullptr && *runtimeDir != '\0'
                                     ? std::filesystem::path(runtimeDir) / "quillon"
                                     : std::filesystem::path("/tmp/quillon-" + std::to_string(uid));
    return base / kUsbInterfaceClass;
}

// The real user id names the /tmp fallback.
std::filesystem::path DefaultUsbClassFolder() {
    return UsbClassFolder(std::getenv(kUsbRootVariable), std::getenv("XDG_RUNTIME_DIR"),
                          static_cast<unsigned>(getuid()));
}

// A missing class folder yields an empty scan with nothing reported; any other fault on it is
// reported once and no entries are read. Entries that do not look like receivers are skipped
// without a report, while ones that fail the privacy check are reported. An iteration error ends
// the listing with what was found so far.
PipeFolderScan EnumeratePipeFolderReceivers(const std::filesystem::path& classFolder, uid_t uid) {
    PipeFolderScan scan;
    if (const FolderFault fault = CheckPrivateFolder(classFolder, uid)) {
        if (fault.kind != FolderFault::Kind::Missing)
            scan.ignored.push_back(
                {classFolder.string(), fault,
                 NotUsedText("Ignored the USB receivers in " + classFolder.string(), fault)});
        return scan;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(classFolder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!LooksLikeReceiver(it->path())) continue;
        if (const FolderFault fault = ReceiverFault(it->path(), uid)) {
            scan.ignored.push_back(
                {it->path().string(), fault,
                 NotUsedText("Ignored the USB receiver at " + it->path().string(), fault)});
            continue;
        }
        // The device path is the folder's full path; the shown name is the folder's own name.
        scan.receivers.push_back({it->path().string(), it->path().filename().string()});
    }
    const auto byPath = [](const auto& a, const auto& b) { return a.devicePath < b.devicePath; };
    // Sorting makes the order independent of the order the directory lists its entries in.
    std::sort(scan.receivers.begin(), scan.receivers.end(), byPath);
    std::sort(scan.ignored.begin(), scan.ignored.end(),
              [](const auto& a, const auto& b) { return a.folder < b.folder; });
    return scan;
}

// Checks the class folder, then the receiver folder and its pipes, before opening anything. A
// missing entry at any level is NotFound, and any other fault is Permission.
std::unique_ptr<UsbPipes> OpenPipeFolder(const std::string& devicePath, LinkError& error) {
    const std::string name = "the USB receiver at " + devicePath;
    std::filesystem::path folder(devicePath);
    // A trailing slash leaves an empty filename, and stripping it makes folder.parent_path() below
    // the class folder.
    if (!folder.has_filename()) folder = folder.parent_path();  // "/x/receiver/"
    const uid_t uid = ::geteuid();
    FolderFault fault = CheckPrivateFolder(folder.parent_path(), uid);
    if (!fault) fault = ReceiverFault(folder, uid);
    if (fault.kind == FolderFault::Kind::Missing) {
        error = {LinkErrorCause::NotFound, ENOENT, DescribeUsbOpenError(name, ENOENT, false)};
        return nullptr;
    }
    if (fault) {
        error = {LinkErrorCause::Permission, 0, NotUsedText("Did not open " + name, fault)};
        return nullptr;
    }
    // The read end opens first because, with O_NONBLOCK, a FIFO's read end opens with no writer
    // present. O_NOFOLLOW refuses a symlink at the pipe's name.
    const int in = ::open((folder / kPipeFromReceiver).c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        const int err = errno;
        error = {LinkErrorCauseFor(err), err, DescribeUsbOpenError(name, err, false)};
        return nullptr;
    }
    const int out =
        ::open((folder / kPipeToReceiver).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        // ENXIO on a FIFO: nobody holds its reading end, so no receiver serves the folder.
        error = {LinkErrorCauseFor(err), err,
                 err == ENXIO ? "No receiver answers at " + devicePath +
                                    ": nothing reads its pipe 1. Start the receiver (or the "
                                    "simulator) and try again."
                              : DescribeUsbOpenError(name, err, false)};
        return nullptr;
    }
    // Both counters start at zero; Signal adds one to wake the matching poll.
    const int cancelRead = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int cancelWrite = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelRead < 0 || cancelWrite < 0) {
        const int err = errno;
        error = {LinkErrorCause::Other, err,
                 "Could not open " + name + ": " + std::system_category().message(err) + "."};
        // Closes whichever of the four opened; a failed eventfd is -1 and is skipped.
        for (int fd : {in, out, cancelRead, cancelWrite})
            if (fd >= 0) ::close(fd);
        return nullptr;
    }
    // PipeFolder takes ownership of all four descriptors from here on.
    return std::make_unique<PipeFolder>(in, out, cancelRead, cancelWrite);
}

}  // namespace quillon
