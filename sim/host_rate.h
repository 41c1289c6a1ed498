#pragma once
// The rate the host set on its side of a pseudo-terminal, read through the master.

#include <cstdint>
#include <optional>

namespace quillon::sim {

// The output rate the host's termios names, when `masterFd` is a pty master that tells it.
std::optional<uint32_t> HostRate(int masterFd);

}  // namespace quillon::sim
