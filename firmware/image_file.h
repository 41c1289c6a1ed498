#pragma once
// Opening a firmware file safely: only regular files are read, and opening never blocks (a FIFO
// without a writer, a device node). Sizes beyond what an image can hold are refused up front.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillon {

enum class FileProblem {
    None,
    CannotOpen,  // missing, no permission, ... (errno tells)
    Directory,
    Fifo,
    Device,  // character or block device, e.g. /dev/zero
    Socket,
    OtherKind,    // not a regular file for any other reason
    TooLarge,     // longer than an image can hold
    OutOfMemory,  // the image buffer could not be allocated
    ReadFailed,   // errno tells
    Empty,        // no bytes to program (an empty file, or a DSP file without data lines)
};

// A read-only regular file. Move-only; closes on destruction.
class ImageFile {
  public:
    // Opens `path` when it is a regular file of at most `maxBytes` bytes. Check IsOpen().
    static ImageFile Open(const std::filesystem::path& path, uint64_t maxBytes);

    ImageFile(ImageFile&& other) noexcept;
    ImageFile& operator=(ImageFile&& other) noexcept;
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile();

    bool IsOpen() const { return fd_ >= 0; }
    FileProblem Problem() const { return problem_; }
    int Error() const { return error_; }  // errno of CannotOpen and ReadFailed
    uint64_t Size() const { return size_; }

    // Reads until `count` bytes arrived or the file ended; the count read, or nullopt on a read
    // error (Problem() becomes ReadFailed).
    std::optional<size_t> Read(uint8_t* dest, size_t count);

  private:
    ImageFile() = default;
    void Close();

    int fd_ = -1;
    FileProblem problem_ = FileProblem::None;
    int error_ = 0;
    uint64_t size_ = 0;
};

// "Cannot load <path>: <cause>." with a way out where there is one. `size` is the file's size
// for TooLarge and the bytes asked for with OutOfMemory.
std::string DescribeFileProblem(const std::filesystem::path& path, FileProblem problem, int error,
                                uint64_t size = 0);

}  // namespace quillon
