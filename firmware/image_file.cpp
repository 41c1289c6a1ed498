/*
 * Opens a firmware file only after checking, with stat before open and fstat after, that the path
 * is a regular file no larger than the caller's limit. A failure is kept as a FileProblem with its
 * errno rather than thrown. ImageFile owns its descriptor: a move hands it over and leaves -1
 * behind, and Close or the destructor releases it. Read fills a buffer in bounded calls until the
 * count is reached or the file ends. DescribeFileProblem turns a problem into the message shown.
 */
#include "firmware/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "firmware/firmware_image.h"

namespace quillon {

namespace {

// Anything that is neither a regular file nor one of the four kinds named here is OtherKind.
FileProblem KindProblem(mode_t mode) {
    if (S_ISREG(mode)) return FileProblem::None;
    if (S_ISDIR(mode)) return FileProblem::Directory;
    if (S_ISFIFO(mode)) return FileProblem::Fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileProblem::Device;
    if (S_ISSOCK(mode)) return FileProblem::Socket;
    return FileProblem::OtherKind;
}

// The largest single read; Linux transfers at most about 2 GiB per call anyway.
constexpr size_t kMaxReadPerCall = size_t{1} << 30;

}  // namespace

ImageFile ImageFile::Open(const std::filesystem::path& path, uint64_t maxBytes) {
    ImageFile file;
    // Look before opening: opening some devices has effects of its own.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0) {
        file.problem_ = FileProblem::CannotOpen;
        file.error_ = errno;
        return file;
    }
    if (const FileProblem kind = KindProblem(st.st_mode); kind != FileProblem::None) {
        file.problem_ = kind;
        return file;
    }
    // O_NONBLOCK: should the path have been swapped for a FIFO meanwhile, open must not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        file.problem_ = FileProblem::CannotOpen;
        file.error_ = errno;
        return file;
    }
    // The kind is checked again on the open descriptor, since the path may no longer name what
    // stat saw.
    if (::fstat(fd, &st) != 0) {
        file.problem_ = FileProblem::CannotOpen;
        file.error_ = errno;
        ::close(fd);
        return file;
    }
    if (const FileProblem kind = KindProblem(st.st_mode); kind != FileProblem::None) {
        file.problem_ = kind;
        ::close(fd);
        return file;
    }
    // size_ is kept even when the file is too large, so the TooLarge message can give the size.
    file.size_ = static_cast<uint64_t>(st.st_size);
    if (file.size_ > maxBytes) {
        file.problem_ = FileProblem::TooLarge;
        ::close(fd);
        return file;
    }
    // A regular file never blocks; reads go back to ordinary blocking mode.
    const int flags = ::fcntl(fd, F_GETFL);
    // If F_GETFL fails, the descriptor stays non-blocking.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.fd_ = fd;
    return file;
}

// The problem, the error and the size are copied; only the descriptor is taken from other.
ImageFile::ImageFile(ImageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      problem_(other.problem_),
      error_(other.error_),
      size_(other.size_) {}

ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
    if (this != &other) {
        // This object's own descriptor is closed before it takes over the other's, so none is left
        // open.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        problem_ = other.problem_;
        error_ = other.error_;
        size_ = other.size_;
    }
    return *this;
}

ImageFile::~ImageFile() {
    Close();
}

void ImageFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Returns fewer than count bytes when the file ends early, and 0 at once at its end; a failing
// read gives nullopt and records ReadFailed with errno.
std::optional<size_t> ImageFile::Read(uint8_t* dest, size_t count) {
    size_t done = 0;
    while (done < count) {
        // Example: a 3 GiB request goes out as three 1 GiB calls at most, and each call may return
        // less.
        const size_t want = std::min(count - done, kMaxReadPerCall);
        const ssize_t got = ::read(fd_, dest + done, want);
        if (got == 0) break;
        if (got < 0) {
            // An interrupted call is tried again and counts nothing.
            if (errno == EINTR) continue;
            problem_ = FileProblem::ReadFailed;
            error_ = errno;
            return std::nullopt;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

std::string DescribeFileProblem(const std::filesystem::path& path, FileProblem problem, int error,
                                uint64_t size) {
    std::string text = "Cannot load " + path.string() + ": ";
    switch (problem) {
        case FileProblem::None:
            // None gives an empty string, without the "Cannot load" start.
            return {};
        case FileProblem::CannotOpen:
            text += std::strerror(error);
            if (error == EACCES) text += " (check the file's read permission)";
            break;
        case FileProblem::Directory:
            text += "it is a directory, not a firmware file";
            break;
        case FileProblem::Fifo:
            text += "it is a named pipe (FIFO), not a firmware file";
            break;
        case FileProblem::Device:
            text += "it is a device, not a firmware file";
            break;
        case FileProblem::Socket:
            text += "it is a socket, not a firmware file";
            break;
        case FileProblem::OtherKind:
            text += "it is not a regular file";
            break;
        case FileProblem::TooLarge:
            text += "it is " + std::to_string(size) +
                    " bytes long, more than a firmware image can hold (" +
                    std::to_string(FirmwareImage::kMaxFileBytes) + " bytes)";
            break;
        case FileProblem::OutOfMemory:
            text += "not enough memory for " + std::to_string(size) + " bytes";
            break;
        case FileProblem::ReadFailed:
            text += std::string("reading failed (") + std::strerror(error) + ")";
            break;
        case FileProblem::Empty:
            text += "it holds no bytes to program; choose the firmware file itself";
            break;
    }
    // Every case but None ends in a full stop.
    text += '.';
    return text;
}

}  // namespace quillon
