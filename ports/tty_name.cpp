/*
 * Finds which tty a path opens by following its symlinks one hop at a time and stopping at the
 * first name the tty class folder lists. SameTty compares two paths by that name and falls back to
 * file identity.
 */
#include "ports/tty_name.h"

namespace quillon {
namespace fs = std::filesystem;

namespace {

// More links than this in a row is a loop.
constexpr int kMostLinks = 16;

}  // namespace

std::string TtyNameOf(const fs::path& path, const fs::path& sysRoot) {
    const fs::path classDir = sysRoot / "class" / "tty";
    fs::path at = path;
    // hop runs from 0 to 16, so up to 17 names are checked before the empty name is returned.
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        std::error_code ec;
        const std::string name = at.filename().string();
        if (!name.empty() && name != "." && name != ".." && fs::exists(classDir / name, ec))
            return name;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) break;
        // A relative target is resolved against the link's own folder: /dev/serial/by-id/x
        // pointing to ../../ttyUSB0 gives /dev/ttyUSB0.
        at = target.is_absolute() ? target : (at.parent_path() / target).lexically_normal();
    }
    return {};
}

bool SameTty(const fs::path& a, const fs::path& b, const fs::path& sysRoot) {
    if (a == b) return true;
    const std::string name = TtyNameOf(a, sysRoot);
    // Once a has a tty name, b must reach the same name; file identity is not tried then.
    if (!name.empty()) return name == TtyNameOf(b, sysRoot);
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

}  // namespace quillon
