// termios2 lives in <asm/termbits.h>, whose struct termios clashes with glibc's <termios.h>:
// this file is the only one of the simulator that includes it.
#include "sim/host_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace quillon::sim {

std::optional<uint32_t> HostRate(int masterFd) {
    // A pty master's termios calls reach the terminal the host opened.
    struct termios2 tio {};
    if (ioctl(masterFd, TCGETS2, &tio) != 0) return std::nullopt;
    return tio.c_ospeed;
}

}  // namespace quillon::sim
