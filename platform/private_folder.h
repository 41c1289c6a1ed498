#pragma once
// Folders where one user's programs meet, a receiver's pipes say. Whoever can create or change
// such a folder, or one above it, can stand in for the other end and read what is sent there;
// so a folder counts as private only when nobody but its user (and root) can change it.
// Everything is looked at with lstat: a symbolic link is followed only when its user or root
// made it.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quillon {

struct FolderFault {
    enum class Kind {
        None,
        Missing,         // not there (nothing made it yet)
        NotOwned,        // another user's
        OthersMayWrite,  // its group or other users may change what is in it
        SymbolicLink,    // a link where a folder or file of the user's own has to be
        NotAFolder,
        Inaccessible,  // cannot be looked at or made (no permission, a loop of links)
    };
    Kind kind = Kind::None;
    std::filesystem::path path;  // the folder, link or file at fault
    std::string cause;           // for a person: "/tmp/x belongs to user nobody (65534), ..."
    std::string wayOut;          // for a person: the local fix, "Remove '/tmp/x' (...) if ..."

    explicit operator bool() const { return kind != Kind::None; }
    // Another user made the thing at fault, or can change it.
    bool OthersCouldChange() const {
        return kind == Kind::NotOwned || kind == Kind::OthersMayWrite || kind == Kind::SymbolicLink;
    }
};

// A word for the kind, for scripts: "missing", "not-owned", "others-may-write", ...
const char* FolderFaultName(FolderFault::Kind kind);

// Whether `folder` is private to user `uid`: a folder (no symbolic link) owned by uid that
// neither its group nor other users may write; and every folder above it owned by uid or root,
// writable by others only when it is root's and sticky (as /tmp is). A symbolic link on the
// way is followed only when uid or root made it, and where it leads is held to the same rule.
// With `create`, folders missing on the way are made, mode 0700. No fault: private.
FolderFault CheckPrivateFolder(const std::filesystem::path& folder, uid_t uid, bool create = false);

// One entry of a private folder, with lstat: owned by uid and no symbolic link; a folder also
// closed to writes by its group and others.
FolderFault CheckPrivateEntry(const std::filesystem::path& path, uid_t uid);

}  // namespace quillon
