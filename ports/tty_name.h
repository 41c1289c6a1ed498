#pragma once
// Which tty a path opens, by its name in sysfs's tty class ("ttyUSB0"). A port is often named by
// a link (/dev/serial/by-id/..., a link of the user's own); the links are followed one by one
// and the first name the tty class knows is the tty's. Resolving the whole path at once would
// not do: a tty's node may itself be a link (to a pseudo-terminal where a device is emulated),
// and its final name is then not the tty's.

#include <filesystem>
#include <string>

namespace quillon {

// The tty's name, or "" when no name along the links is in <sysRoot>/class/tty.
std::string TtyNameOf(const std::filesystem::path& path, const std::filesystem::path& sysRoot);

// Whether two paths open the same tty: the same text, the same tty name, or the same file.
bool SameTty(const std::filesystem::path& a, const std::filesystem::path& b,
             const std::filesystem::path& sysRoot);

}  // namespace quillon
