#include "ports/receive_latency.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ports/serial_device.h"
#include "ports/tty_name.h"

namespace quillon {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTimerAttribute = "latency_timer";

// The attribute's number; nothing when the device has no such attribute.
std::optional<int> ReadTimer(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// 0 or the errno.
int WriteTimer(const fs::path& file, int value) {
    // O_TRUNC as a shell's redirection: sysfs ignores it, a plain file (a fake tree) needs it.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string text = std::to_string(value);
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = n < 0 ? errno : (static_cast<size_t>(n) == text.size() ? 0 : EIO);
    ::close(fd);
    return error;
}

bool NotAllowed(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

std::string HintText(std::string_view what, int timer, const fs::path& file,
                     const std::string& driver) {
    std::string rule = "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", ";
    if (!driver.empty()) rule += "DRIVER==\"" + driver + "\", ";
    rule += "ATTR{latency_timer}=\"" + std::to_string(kLowLatencyTimerMs) + "\"";
    return std::string(what) + ": its USB adapter holds received bytes up to " +
           std::to_string(timer) +
           " ms before passing them on, which slows programming, and this user may not lower "
           "that. Until the adapter is unplugged:\n  echo " +
           std::to_string(kLowLatencyTimerMs) + " | sudo tee " + file.string() +
           "\nFor good, a udev rule (a line in /etc/udev/rules.d/99-usb-serial-latency.rules):\n"
           "  " +
           rule;
}

}  // namespace

fs::path DefaultSysRoot() {
    if (const char* root = std::getenv(kSysRootVariable); root != nullptr && *root != '\0')
        return root;
    return "/sys";
}

std::string ReceiveLatency::Lower(int fd, const std::string& path, std::string_view what,
                                  const fs::path& sysRoot) {
    flagSet_ = false;
    timerFile_.clear();
    savedTimer_.reset();
    hint_.clear();

    std::string problem;
    bool on = false;
    if (serial::GetLowLatency(fd, on) == 0 && !on) {
        // ENOTTY or EINVAL: the driver has no such flag (a pty); EPERM: not ours to change.
        // The timer may still be.
        const int error = serial::SetLowLatency(fd, true);
        if (error == 0) {
            flagSet_ = true;
        } else if (error != ENOTTY && error != EINVAL && error != EPERM) {
            problem = "Low-latency flag not set on " + path + ": " + std::strerror(error) + "\n";
        }
    }

    // The attribute belongs to the tty's device, which sysfs knows by the tty's own name.
    std::error_code ec;
    const std::string name = TtyNameOf(path, sysRoot);
    if (name.empty()) return problem;
    const fs::path deviceFolder = sysRoot / "class" / "tty" / name / "device";
    const fs::path file = deviceFolder / kTimerAttribute;
    // A driver that honours the flag reports the lowered timer by now.
    const std::optional<int> timer = ReadTimer(file);
    if (!timer || *timer <= kLowLatencyTimerMs) return problem;
    if (const int error = WriteTimer(file, kLowLatencyTimerMs); error != 0) {
        if (NotAllowed(error)) {
            const std::string driver =
                fs::read_symlink(deviceFolder / "driver", ec).filename().string();
            hint_ = HintText(what, *timer, file, ec ? std::string() : driver);
        } else {
            problem += "Latency timer of " + path + " not lowered: " + std::strerror(error) + "\n";
        }
        return problem;
    }
    timerFile_ = file;
    savedTimer_ = *timer;
    return problem;
}

void ReceiveLatency::Restore(int fd) {
    // Failures are no news here: the device may be gone, and with it what was changed.
    if (savedTimer_) WriteTimer(timerFile_, *savedTimer_);
    if (flagSet_) serial::SetLowLatency(fd, false);
    flagSet_ = false;
    timerFile_.clear();
    savedTimer_.reset();
    hint_.clear();
}

}  // namespace quillon
