#include "sim/endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/private_folder.h"

namespace quillon::sim {

namespace fs = std::filesystem;

namespace {

std::string Errno(int e = errno) {
    return std::strerror(e);
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string UsbClassFolder() {
    if (const char* root = std::getenv(kUsbRootVariable); root && *root) return root;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        return std::string(runtime) + "/quillon/" + kUsbClassGuid;
    }
    return "/tmp/quillon-" + std::to_string(::getuid()) + "/" + kUsbClassGuid;
}

// ---- pseudo-terminal --------------------------------------------------------------------------

PtyEndpoint::~PtyEndpoint() {
    if (!link_.empty()) {
        std::error_code ec;
        if (fs::is_symlink(link_, ec) && fs::read_symlink(link_, ec) == slavePath_) {
            fs::remove(link_, ec);
        }
    }
    CloseFd(slave_);
    CloseFd(master_);
}

bool PtyEndpoint::Open(std::string& error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
        error = "cannot open a pseudo-terminal: " + Errno() + " (is /dev/pts mounted?)";
        return false;
    }
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = "cannot unlock the pseudo-terminal: " + Errno();
        return false;
    }
    const char* name = ::ptsname(master_);
    if (!name) {
        error = "cannot name the pseudo-terminal: " + Errno();
        return false;
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0) {
        error = "cannot open " + slavePath_ + ": " + Errno();
        return false;
    }
    // Raw: no echo, no line editing, no CR/LF translation. A host sets its own mode as well.
    termios tio{};
    if (::tcgetattr(slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
    }
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    return true;
}

bool PtyEndpoint::MakeLink(const std::string& path, std::string& error) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (fs::exists(status)) {
        if (!fs::is_symlink(status)) {
            error = path + " exists and is not a link; choose another --link path or remove it";
            return false;
        }
        fs::remove(path, ec);
    }
    fs::create_symlink(slavePath_, path, ec);
    if (ec) {
        error = "cannot create the link " + path + ": " + ec.message();
        return false;
    }
    link_ = path;
    return true;
}

// ---- pipe folder ------------------------------------------------------------------------------

PipeFolderEndpoint::~PipeFolderEndpoint() {
    CloseFd(toReceiver_);
    CloseFd(fromReceiver_);
    Remove();
}

void PipeFolderEndpoint::Remove() {
    if (!created_) return;
    std::error_code ec;
    fs::remove(fs::path(folder_) / "0", ec);
    fs::remove(fs::path(folder_) / "1", ec);
    fs::remove(folder_, ec);  // only when empty: files a person put there stay
    created_ = false;
}

bool PipeFolderEndpoint::Open(const std::string& folder, std::string& error) {
    folder_ = folder;
    const fs::path dir(folder);
    const fs::path out = dir / "0";
    const fs::path in = dir / "1";
    const uid_t uid = ::geteuid();
    // Whoever else could make or change these folders could play the host and take what the
    // receiver sends, or hand a host their own pipes: only folders of this user's own will do.
    FolderFault fault = CheckPrivateFolder(dir.parent_path(), uid, true);
    if (!fault) fault = CheckPrivateEntry(dir, uid);
    if (fault && fault.kind != FolderFault::Kind::Missing) {
        error = "cannot use " + folder + ": " + fault.cause +
                (fault.OthersCouldChange()
                     ? ", so another user could come between the receiver and the host"
                     : "") +
                ". " + fault.wayOut + ", or set " + kUsbRootVariable + " to a folder of your own";
        return false;
    }
    std::error_code ec;
    if (!fault) {
        // A live simulator holds FIFO "0" open for reading; opening it for writing then works.
        const int probe = ::open(out.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (probe >= 0) {
            ::close(probe);
            error = folder + " is in use by another simulated receiver; choose another --usb name";
            return false;
        }
        fs::remove(out, ec);
        fs::remove(in, ec);
    } else if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + Errno() + " (set " + kUsbRootVariable +
                " to a writable folder)";
        return false;
    }
    created_ = true;
    for (const fs::path& p : {out, in}) {
        if (::mkfifo(p.c_str(), 0600) != 0) {
            error = "cannot create the FIFO " + p.string() + ": " + Errno();
            return false;
        }
    }
    // Both opened for reading and writing: opening never waits for the host, and the host
    // closing its ends is no end of file.
    toReceiver_ = ::open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    fromReceiver_ = ::open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (toReceiver_ < 0 || fromReceiver_ < 0) {
        error = "cannot open the FIFOs in " + folder + ": " + Errno();
        return false;
    }
    return true;
}

}  // namespace quillon::sim
