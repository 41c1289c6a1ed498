#pragma once
// How long a USB-serial adapter holds received bytes before passing them on, lowered for as long
// as its port is open. Such adapters pass bytes on when a latency timer runs out (16 ms by default
// on common ones); with one short reply per block that costs more than the line itself. Two
// settings lower it: the driver's low-latency flag, which a normal user may set and some drivers
// turn into a 1 ms timer, and the adapter's latency_timer attribute in sysfs, which usually only
// root may write. Restore puts back what Lower changed. Neither ever fails an open.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// Environment variable naming another sysfs root, for trying the programs on a fake tree.
inline constexpr const char* kSysRootVariable = "QUILLON_SYS_ROOT";
// $QUILLON_SYS_ROOT when set and not empty, else /sys.
std::filesystem::path DefaultSysRoot();

// The latency timer asked for, in milliseconds (the lowest an adapter takes).
inline constexpr int kLowLatencyTimerMs = 1;

class ReceiveLatency {
  public:
    // Lowers the latency of the tty open on `fd`, opened from `path` (a link is followed to the
    // device); `what` names it for a person; `sysRoot` holds class/tty. Returns "" or what went
    // wrong unexpectedly, for the debug channel. A timer this user may not lower leaves Hint().
    std::string Lower(int fd, const std::string& path, std::string_view what,
                      const std::filesystem::path& sysRoot);
    // Puts back what Lower changed; `fd` must still be open. Forgets the hint.
    void Restore(int fd);

    // Empty, or for a person: the adapter holds bytes longer than needed and this user may not
    // change that; with the command that does, and the udev rule that does it for good.
    const std::string& Hint() const { return hint_; }

  private:
    bool flagSet_ = false;
    std::filesystem::path timerFile_;
    std::optional<int> savedTimer_;
    std::string hint_;
};

}  // namespace quillon
