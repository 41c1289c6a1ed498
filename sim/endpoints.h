#pragma once
// Where the simulated receiver meets the host: a pseudo-terminal (a serial port) or a pipe folder
// (a USB receiver: FIFO "0" carries bytes from the receiver, FIFO "1" bytes to it). Descriptors
// are non-blocking. Errors come back as text that names the cause and the way out.

#include <string>

namespace quillon::sim {

// Interface class folder under which USB receivers appear as sub-folders.
inline constexpr const char* kUsbClassGuid = "{A4FFC924-7E5A-4E1F-9B01-359C713EEA77}";
// Environment variable naming the class folder instead of the default.
inline constexpr const char* kUsbRootVariable = "QUILLON_USB_ROOT";

// $QUILLON_USB_ROOT when set; else $XDG_RUNTIME_DIR/quillon/{A4FF...}; without
// XDG_RUNTIME_DIR, /tmp/quillon-<uid>/{A4FF...}.
std::string UsbClassFolder();

class PtyEndpoint {
  public:
    PtyEndpoint() = default;
    ~PtyEndpoint();
    PtyEndpoint(const PtyEndpoint&) = delete;
    PtyEndpoint& operator=(const PtyEndpoint&) = delete;

    // Opens a pseudo-terminal in raw mode. The slave side stays open here too, so that a host
    // closing it does not hang up the line.
    bool Open(std::string& error);
    // Makes `path` a symbolic link to the slave device (an old link there is replaced, any other
    // file is not); the link is removed again on destruction.
    bool MakeLink(const std::string& path, std::string& error);

    int Fd() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string link_;
};

class PipeFolderEndpoint {
  public:
    PipeFolderEndpoint() = default;
    ~PipeFolderEndpoint();
    PipeFolderEndpoint(const PipeFolderEndpoint&) = delete;
    PipeFolderEndpoint& operator=(const PipeFolderEndpoint&) = delete;

    // Creates `folder` (and its parents, mode 0700) with the FIFOs "0" and "1" and opens them.
    // A folder left behind by a simulator that is gone is taken over; one in use is not, nor
    // one that another user owns or could change, or that sits in such a folder.
    bool Open(const std::string& folder, std::string& error);

    int ReadFd() const { return toReceiver_; }     // FIFO "1"
    int WriteFd() const { return fromReceiver_; }  // FIFO "0"
    const std::string& Path() const { return folder_; }

  private:
    void Remove();

    int toReceiver_ = -1;
    int fromReceiver_ = -1;
    std::string folder_;
    bool created_ = false;
};

}  // namespace quillon::sim
