/*
 * Checks that a folder and every folder above it belong to the user, or to root above it, and that
 * other users may not write where they could change what the path leads to. CheckPrivateFolder
 * walks the path with Walk. Follow goes down from "/" with lstat, resolves each symbolic link
 * itself, holds every folder it passes to ParentFault, and makes missing ones 0700 when asked. The
 * last name then gets the stricter OwnFault. Each failure becomes a FolderFault with kind, path,
 * cause and way out. CheckPrivateEntry applies OwnFault to one entry only.
 */
#include "platform/private_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace quillon {
namespace fs = std::filesystem;

namespace {

// Symbolic links followed for one path at most, as many as the kernel follows.
constexpr int kMaxLinks = 40;
// Write permission for the group and for other users.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
// Folders made on the way are the user's alone.
constexpr mode_t kPrivateMode = 0700;

// When the lookup fails or the buffer is too small, only the number is shown; otherwise the name
// is shown with the number in brackets.
std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return "user " + std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    return "user " + std::to_string(uid);
}

std::string Quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

FolderFault Fault(FolderFault::Kind kind, const fs::path& path, std::string cause,
                  std::string wayOut) {
    return {kind, path, std::move(cause), std::move(wayOut)};
}

FolderFault NotOwned(const fs::path& path, const struct stat& st, uid_t uid, const char* what) {
    return Fault(
        FolderFault::Kind::NotOwned, path,
        path.string() + what + " belongs to " + UserName(st.st_uid) + ", not to " + UserName(uid),
        "Remove " + Quoted(path) + " (as its owner or root) if it should not be there");
}

FolderFault OthersMayWrite(const fs::path& path, const struct stat& st) {
    // Callers come here only with a write bit set. Both bits give "its group and other users", the
    // group bit alone gives "its group", and otherwise it is "other users".
    const char* who = (st.st_mode & kOthersWrite) == kOthersWrite ? "its group and other users"
                      : (st.st_mode & S_IWGRP) != 0               ? "its group"
                                                                  : "other users";
    return Fault(FolderFault::Kind::OthersMayWrite, path,
                 path.string() + " may be written by " + who,
                 "Close it to them (chmod go-w " + Quoted(path) + ")");
}

FolderFault NotAFolder(const fs::path& path) {
    return Fault(FolderFault::Kind::NotAFolder, path, path.string() + " is not a folder",
                 "Remove " + Quoted(path) + " or choose another place");
}

FolderFault Inaccessible(const fs::path& path, const char* doing, int error) {
    return Fault(FolderFault::Kind::Inaccessible, path,
                 path.string() + " cannot be " + doing + " (" + std::strerror(error) + ")",
                 "Make it accessible to this user or choose another place");
}

// A folder above the one checked: the user's or root's, and open to other writers only as
// /tmp is, where the sticky bit keeps each user's entries their own.
FolderFault ParentFault(const fs::path& path, const struct stat& st, uid_t uid) {
    // A folder above may be root's, as /home usually is; any other owner is a fault.
    if (st.st_uid != uid && st.st_uid != 0) return NotOwned(path, st, uid, "");
    // Only root's sticky folders are let through: /tmp with mode 1777 and owner 0 passes. A 1777
    // folder the user owns does not, since this exception holds for root's folders alone.
    if ((st.st_mode & kOthersWrite) != 0 && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0)) {
        FolderFault fault = OthersMayWrite(path, st);
        fault.cause += " and is not a sticky folder of root's such as /tmp";
        return fault;
    }
    return {};
}

// The folder checked, or an entry in it: the user's own, and for a folder closed to others.
FolderFault OwnFault(const fs::path& path, const struct stat& st, uid_t uid) {
    // lstat reports the link itself, so a link as the last name is a fault even where it leads to
    // an acceptable folder.
    if (S_ISLNK(st.st_mode))
        return Fault(FolderFault::Kind::SymbolicLink, path,
                     path.string() + " is a symbolic link, not a file or folder of its own",
                     "Name the folder itself, or remove the link " + Quoted(path));
    if (st.st_uid != uid) return NotOwned(path, st, uid, "");
    // Only a folder is held to the write rule; a file the user owns passes whatever its mode.
    if (S_ISDIR(st.st_mode) && (st.st_mode & kOthersWrite) != 0) return OthersMayWrite(path, st);
    return {};
}

class Walk {
  public:
    Walk(uid_t uid, bool create) : uid_(uid), create_(create) {}

    // lstat of `path`; a missing folder is made first when asked. False with the fault set.
    bool Look(const fs::path& path, struct stat& st) {
        if (::lstat(path.c_str(), &st) == 0) return true;
        if (errno == ENOENT && create_) {
            // EEXIST means the folder appeared after the first lstat, so it is looked at again. If
            // that lstat fails, its errno picks the fault below.
            if (::mkdir(path.c_str(), kPrivateMode) == 0 || errno == EEXIST) {
                if (::lstat(path.c_str(), &st) == 0) return true;
            } else {
                fault = Inaccessible(path, "made", errno);
                return false;
            }
        }
        fault = errno == ENOENT
                    ? Fault(FolderFault::Kind::Missing, path, path.string() + " does not exist", "")
                    : Inaccessible(path, "looked at", errno);
        return false;
    }

    // Goes down `path` from the root folder, holding every folder on the way to the rule for
    // folders above; where it leads with no symbolic link left, or nothing with the fault set.
    std::optional<fs::path> Follow(const fs::path& path) {
        // The walk starts at "/", which must itself pass ParentFault.
        fs::path at = "/";
        struct stat st {};
        if (!Look(at, st)) return std::nullopt;
        if ((fault = ParentFault(at, st, uid_))) return std::nullopt;
        for (const fs::path& part : path.relative_path()) {
            if (part.empty() || part == ".") continue;
            // `at` holds no link, so its parent is where ".." leads.
            if (part == "..") {
                // The parent of "/" is "/", so ".." cannot climb above the root.
                at = at.parent_path();
                continue;
            }
            const fs::path next = at / part;
            if (!Look(next, st)) return std::nullopt;
            if (S_ISLNK(st.st_mode)) {
                // A link owned by another user is refused, because that user could change where it
                // leads.
                if (st.st_uid != uid_ && st.st_uid != 0) {
                    fault = NotOwned(next, st, uid_, ", a symbolic link,");
                    return std::nullopt;
                }
                std::error_code ec;
                const fs::path target = fs::read_symlink(next, ec);
                if (ec) {
                    fault = Inaccessible(next, "read", ec.value());
                    return std::nullopt;
                }
                // links_ is shared by the nested Follow calls, so the count covers the whole walk;
                // the 41st link gives ELOOP.
                if (++links_ > kMaxLinks) {
                    fault = Inaccessible(next, "followed", ELOOP);
                    return std::nullopt;
                }
                // A relative target is taken from the folder holding the link. The nested walk
                // starts again from "/", checks every folder on the target's way, and its end
                // replaces `at`.
                const auto resolved = Follow(target.is_absolute() ? target : at / target);
                if (!resolved) return std::nullopt;
                at = *resolved;
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                fault = NotAFolder(next);
                return std::nullopt;
            }
            if ((fault = ParentFault(next, st, uid_))) return std::nullopt;
            at = next;
        }
        return at;
    }

    // Set by a failing Look or Follow for the caller to return; a set fault tests true, which the
    // assignments in conditions use.
    FolderFault fault;

  private:
    uid_t uid_;
    bool create_;
    int links_ = 0;
};

}  // namespace

const char* FolderFaultName(FolderFault::Kind kind) {
    switch (kind) {
        case FolderFault::Kind::None:
            return "none";
        case FolderFault::Kind::Missing:
            return "missing";
        case FolderFault::Kind::NotOwned:
            return "not-owned";
        case FolderFault::Kind::OthersMayWrite:
            return "others-may-write";
        case FolderFault::Kind::SymbolicLink:
            return "symbolic-link";
        case FolderFault::Kind::NotAFolder:
            return "not-a-folder";
        case FolderFault::Kind::Inaccessible:
            return "inaccessible";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

FolderFault CheckPrivateFolder(const fs::path& folder, uid_t uid, bool create) {
    std::error_code ec;
    // fs::absolute only joins a relative name to the current folder; links and ".." are left for
    // Follow.
    fs::path path = fs::absolute(folder, ec);
    if (ec) return Inaccessible(folder, "found", ec.value());
    // "/a/b/" names "/a/b".
    while (!path.has_filename() && path != path.root_path()) path = path.parent_path();

    Walk walk(uid, create);
    fs::path own = "/";
    // The parent is walked with links followed, but the last name is not. lstat looks at it, so a
    // link there is reported rather than followed. A last name of "." or ".." is resolved against
    // the walked parent.
    if (path.has_filename()) {
        const auto parent = walk.Follow(path.parent_path());
        if (!parent) return walk.fault;
        const fs::path name = path.filename();
        own = name == "." ? *parent : name == ".." ? parent->parent_path() : *parent / name;
    }
    struct stat st {};
    if (!walk.Look(own, st)) return walk.fault;
    // A link passes here only so that OwnFault reports it as SymbolicLink; a regular file or
    // device is NotAFolder.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return NotAFolder(own);
    return OwnFault(own, st, uid);
}

FolderFault CheckPrivateEntry(const fs::path& path, uid_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // errno is kept before any string is built, because those calls may change it.
        const int error = errno;
        return error == ENOENT
                   ? Fault(FolderFault::Kind::Missing, path, path.string() + " does not exist", "")
                   : Inaccessible(path, "looked at", error);
    }
    return OwnFault(path, st, uid);
}

}  // namespace quillon
