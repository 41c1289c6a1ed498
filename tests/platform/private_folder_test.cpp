/*
 * Tests the check that a folder, and each folder on the way to it, belongs to the given user and
 * cannot be changed by others. It also tests the single-entry check and the option to create
 * missing folders. Each case builds a fresh Tree, lets its Case alter it, then compares the
 * reported fault kind and the path where the fault was found. It also checks that the cause names
 * that path and that only a missing path comes without a way out.
 */
#include "platform/private_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace quillon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Kind = FolderFault::Kind;

// A user that owns none of the test's files.
constexpr uid_t kOtherUser = 65534;

// lstat makes a link report its own mode, not its target's. Only the permission, setuid, setgid
// and sticky bits are kept, and 0 comes back when the path cannot be read, so a missing folder
// never matches 0700.
mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// <temporary>/base/folder, every folder 0700 and this user's: private, until a case changes it.
class Tree {
  public:
    Tree() {
        // mkdtemp fills in the X's in place; on failure top_ stays empty and Ok() reports false.
        std::string pattern = (fs::temp_directory_path() / "quillon-private-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) top_ = pattern;
        Make(Base());
        Make(Folder());
    }
    ~Tree() {
        std::error_code ec;
        // The error_code form keeps remove_all from throwing out of the destructor.
        if (!top_.empty()) fs::remove_all(top_, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Checking Folder's mode also shows that both mkdir calls worked.
    bool Ok() const { return !top_.empty() && ModeOf(Folder()) == 0700; }
    fs::path Top() const { return top_; }
    fs::path Base() const { return top_ / "base"; }
    fs::path Folder() const { return Base() / "folder"; }

    // On an existing folder mkdir fails quietly and chmod still sets the mode, so Make also resets
    // a folder's mode.
    static void Make(const fs::path& folder, mode_t mode = 0700) {
        ::mkdir(folder.c_str(), mode);
        ::chmod(folder.c_str(), mode);  // whatever the umask
    }
    // Puts a link at `at` to a new folder `target` (mode `mode`) holding a private "folder".
    void LinkTo(const fs::path& at, const std::string& target, mode_t mode = 0700) const {
        // Whatever is at `at` goes first, since create_symlink fails on an existing path.
        fs::remove_all(at);
        Make(top_ / target, mode);
        Make(top_ / target / "folder");
        fs::create_symlink(top_ / target, at);
    }

  private:
    fs::path top_;
};

struct Case {
    const char* name;
    std::function<void(const Tree&)> change;
    Kind kind;
    std::function<fs::path(const Tree&)> atFault;  // where the fault is found
};

// Each case gets its own Tree so that no change leaks into the next case; for Kind::None only the
// kind is compared.
void Check(const Case& c, uid_t uid) {
    SCOPED_TRACE(c.name);
    Tree tree;
    ASSERT_TRUE(tree.Ok());
    c.change(tree);
    const FolderFault fault = CheckPrivateFolder(tree.Folder(), uid);
    EXPECT_EQ(fault.kind, c.kind) << fault.cause;
    if (c.kind == Kind::None) return;
    const fs::path at = c.atFault(tree);
    EXPECT_EQ(fault.path, at);
    EXPECT_THAT(fault.cause, HasSubstr(at.string()));
    // A missing path carries no way out, and every other fault must suggest one.
    EXPECT_EQ(fault.wayOut.empty(), c.kind == Kind::Missing);
}

const auto kNoChange = [](const Tree&) {};
const auto kFolder = [](const Tree& t) { return t.Folder(); };
const auto kBase = [](const Tree& t) { return t.Base(); };

TEST(PrivateFolder, ModesLinksAndGapsOnTheWay) {
    const uid_t me = ::geteuid();
    const Case cases[] = {
        {"private", kNoChange, Kind::None, {}},
        {"readable by all is still private",
         [](const Tree& t) { ::chmod(t.Folder().c_str(), 0755); },
         Kind::None,
         {}},
        {"open to its group", [](const Tree& t) { ::chmod(t.Folder().c_str(), 0770); },
         Kind::OthersMayWrite, kFolder},
        {"open to other users", [](const Tree& t) { ::chmod(t.Folder().c_str(), 0703); },
         Kind::OthersMayWrite, kFolder},
        {"sticky does not excuse the folder itself",
         [](const Tree& t) { ::chmod(t.Folder().c_str(), 01777); }, Kind::OthersMayWrite, kFolder},
        {"a folder above open to all", [](const Tree& t) { ::chmod(t.Base().c_str(), 0777); },
         Kind::OthersMayWrite, kBase},
        // As /tmp: only root's sticky folders may be open to all.
        {"a sticky folder above", [](const Tree& t) { ::chmod(t.Base().c_str(), 01777); },
         me == 0 ? Kind::None : Kind::OthersMayWrite, kBase},
        {"the folder is a link", [](const Tree& t) { t.LinkTo(t.Folder(), "elsewhere"); },
         Kind::SymbolicLink, kFolder},
        {"a link of this user's above, to a private folder",
         [](const Tree& t) { t.LinkTo(t.Base(), "real-base"); },
         Kind::None,
         {}},
        {"a link above, to a folder open to all",
         [](const Tree& t) { t.LinkTo(t.Base(), "open-base", 0777); }, Kind::OthersMayWrite,
         [](const Tree& t) { return t.Top() / "open-base"; }},
        {"a file in the way",
         [](const Tree& t) {
             // The base becomes a regular file, so nothing can exist below it.
             fs::remove_all(t.Base());
             std::ofstream(t.Base()) << "x";
         },
         Kind::NotAFolder, kBase},
        {"the folder is a file",
         [](const Tree& t) {
             fs::remove_all(t.Folder());
             std::ofstream(t.Folder()) << "x";
         },
         Kind::NotAFolder, kFolder},
        {"missing", [](const Tree& t) { fs::remove_all(t.Folder()); }, Kind::Missing, kFolder},
        {"missing above", [](const Tree& t) { fs::remove_all(t.Base()); }, Kind::Missing, kBase},
    };
    for (const Case& c : cases) Check(c, me);
}

TEST(PrivateFolder, AnotherUsersFolderOrLinkIsNot) {
    // Handing a file to another user needs root, so the whole test runs only as root and checks
    // against uid 0.
    if (::geteuid() != 0) GTEST_SKIP() << "making a file another user's takes root";
    const Case cases[] = {
        {"the folder",
         [](const Tree& t) { EXPECT_EQ(::chown(t.Folder().c_str(), kOtherUser, 0), 0); },
         Kind::NotOwned, kFolder},
        // Made first in a shared place, as /tmp/quillon-<uid> could be.
        {"a folder above",
         [](const Tree& t) { EXPECT_EQ(::chown(t.Base().c_str(), kOtherUser, 0), 0); },
         Kind::NotOwned, kBase},
        {"a link above",
         [](const Tree& t) {
             t.LinkTo(t.Base(), "real-base");
             // lchown changes the link itself and leaves its target folder root's, so the fault
             // lies with the link's owner.
             EXPECT_EQ(::lchown(t.Base().c_str(), kOtherUser, 0), 0);
         },
         Kind::NotOwned, kBase},
    };
    for (const Case& c : cases) Check(c, 0);

    Tree tree;
    ASSERT_TRUE(tree.Ok());
    const fs::path file = tree.Folder() / "file";
    std::ofstream(file) << "x";
    ASSERT_EQ(::chown(file.c_str(), kOtherUser, 0), 0);
    EXPECT_EQ(CheckPrivateEntry(file, 0).kind, Kind::NotOwned);

    // Root's folders above are trusted by every user.
    ASSERT_EQ(::chown(tree.Folder().c_str(), kOtherUser, 0), 0);
    // Checked for kOtherUser the folder passes. Checked for root it fails, and the cause names the
    // owner's number and the expected user.
    EXPECT_FALSE(CheckPrivateFolder(tree.Folder(), kOtherUser));
    const FolderFault fault = CheckPrivateFolder(tree.Folder(), 0);
    EXPECT_THAT(fault.cause,
                HasSubstr("(" + std::to_string(kOtherUser) + "), not to user root (0)"));
    // A sticky folder open to all is no /tmp when it is not root's.
    ASSERT_EQ(::chown(tree.Base().c_str(), kOtherUser, 0), 0);
    ASSERT_EQ(::chmod(tree.Base().c_str(), 01777), 0);
    // Base is now kOtherUser's and 01777, so even for its own owner it counts as writable by
    // others.
    EXPECT_EQ(CheckPrivateFolder(tree.Folder(), kOtherUser).kind, Kind::OthersMayWrite);
}

TEST(PrivateFolder, MissingFoldersAreMadeForThisUserAlone) {
    Tree tree;
    ASSERT_TRUE(tree.Ok());
    const fs::path deep = tree.Folder() / "a" / "b";
    // With the last argument true, the missing folders a and b are both created, each 0700, and no
    // fault comes back.
    EXPECT_FALSE(CheckPrivateFolder(deep, ::geteuid(), true));
    EXPECT_EQ(ModeOf(tree.Folder() / "a"), 0700u);
    EXPECT_EQ(ModeOf(deep), 0700u);

    // A folder that is there already is held to the rule, not mended.
    ::chmod((tree.Folder() / "a").c_str(), 0777);
    // a is 0777 now, so the check stops there with a fault and never creates c.
    const FolderFault fault = CheckPrivateFolder(tree.Folder() / "a" / "c", ::geteuid(), true);
    EXPECT_EQ(fault.kind, Kind::OthersMayWrite);
    EXPECT_EQ(fault.path, tree.Folder() / "a");
    EXPECT_FALSE(fs::exists(tree.Folder() / "a" / "c"));
}

TEST(PrivateEntry, OwnNoLinkAndFoldersClosed) {
    Tree tree;
    ASSERT_TRUE(tree.Ok());
    const fs::path file = tree.Folder() / "file";
    const fs::path link = tree.Folder() / "link";
    const fs::path open = tree.Folder() / "open";
    std::ofstream(file) << "x";
    fs::create_symlink(file, link);
    // 0770 lets the group write, which a folder entry must not allow.
    Tree::Make(open, 0770);
    const uid_t me = ::geteuid();
    EXPECT_FALSE(CheckPrivateEntry(file, me));
    EXPECT_FALSE(CheckPrivateEntry(tree.Folder(), me));
    // The entry check does not follow the link to the file behind it.
    EXPECT_EQ(CheckPrivateEntry(link, me).kind, Kind::SymbolicLink);
    EXPECT_EQ(CheckPrivateEntry(open, me).kind, Kind::OthersMayWrite);
    EXPECT_EQ(CheckPrivateEntry(tree.Folder() / "none", me).kind, Kind::Missing);
}

}  // namespace
}  // namespace quillon
