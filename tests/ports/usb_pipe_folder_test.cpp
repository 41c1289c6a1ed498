// Pipe folders are used only when nobody but this user could have made or changed them: the
// class folder and every folder above it, the receiver folder and its pipes.

#include "ports/usb_pipe_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "platform/testing/memory_settings_store.h"
#include "port_test_support.h"
#include "ports/port_list.h"
#include "ports/usb_port.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::FifoReceiver;
using ::testing::HasSubstr;
using testing::MemorySettingsStore;
using testing::TempDir;
using testing::WaitingTarget;
using Kind = FolderFault::Kind;

// A user that owns none of the test's files.
constexpr uid_t kOtherUser = 65534;

// <temporary>/quillon/<class>/ holding the live receivers "a" and "b", every folder this user's
// and closed to others, as the simulator makes them.
class UsbTree {
  public:
    UsbTree() {
        fs::create_directories(Class());
        fs::permissions(Base(), fs::perms::owner_all);
        fs::permissions(Class(), fs::perms::owner_all);
        a_ = std::make_unique<FifoReceiver>(A());
        b_ = std::make_unique<FifoReceiver>(B());
    }
    bool Ok() const { return a_->Ok() && b_->Ok(); }
    fs::path Base() const { return dir_.Path() / "quillon"; }
    fs::path Class() const { return Base() / kUsbInterfaceClass; }
    fs::path A() const { return Class() / "a"; }
    fs::path B() const { return Class() / "b"; }

    // The USB receivers a port list shows, and what it left out.
    std::vector<std::string> Listed(std::vector<IgnoredUsbFolder>& ignored) const {
        MemorySettingsStore store;
        PortEnumerator ports(store, {dir_.Path() / "no-sys",
                                     dir_.Path() / "no-dev",
                                     dir_.Path() / "no-by-id",
                                     Class(),
                                     {}});
        const std::vector<PortEntry> list = ports.ListPorts();
        ignored = ports.IgnoredUsbFolders();
        std::vector<std::string> paths;
        for (const PortEntry& e : list)
            if (e.usb) paths.push_back(e.devicePath);
        return paths;
    }

  private:
    TempDir dir_;
    std::unique_ptr<FifoReceiver> a_;
    std::unique_ptr<FifoReceiver> b_;
};

struct Case {
    const char* name;
    std::function<void(const UsbTree&)> change;
    Kind kind;                                        // None: both receivers are used
    std::function<fs::path(const UsbTree&)> ignored;  // the folder left out
    std::function<fs::path(const UsbTree&)> atFault;  // the folder or file that is why
    bool bListed;                                     // receiver "b" is still used
};

void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    UsbTree tree;
    ASSERT_TRUE(tree.Ok());
    c.change(tree);

    std::vector<IgnoredUsbFolder> ignored;
    const std::vector<std::string> listed = tree.Listed(ignored);
    std::vector<std::string> expected;
    if (c.kind == Kind::None) expected.push_back(tree.A().string());
    if (c.bListed) expected.push_back(tree.B().string());
    EXPECT_EQ(listed, expected);

    WaitingTarget target;
    UsbPort port;
    const bool opened = port.Open(&target, tree.A().string());
    EXPECT_EQ(port.Connected(), opened);
    if (c.kind == Kind::None) {
        EXPECT_TRUE(ignored.empty());
        EXPECT_TRUE(opened) << port.LastErrorText();
        return;
    }
    ASSERT_EQ(ignored.size(), 1u);
    const fs::path atFault = c.atFault(tree);
    EXPECT_EQ(ignored[0].folder, c.ignored(tree).string());
    EXPECT_EQ(ignored[0].fault.kind, c.kind);
    EXPECT_EQ(ignored[0].fault.path, atFault);
    // The person learns what was left out, why, and what to do.
    EXPECT_THAT(ignored[0].text, HasSubstr(ignored[0].folder));
    EXPECT_THAT(ignored[0].text, HasSubstr(atFault.string()));
    EXPECT_THAT(ignored[0].text, HasSubstr(kUsbRootVariable));

    // The live receiver behind it is not opened either.
    EXPECT_FALSE(opened);
    EXPECT_EQ(port.LastError().cause, LinkErrorCause::Permission);
    EXPECT_THAT(port.LastErrorText(), HasSubstr(atFault.string()));
}

const auto kClass = [](const UsbTree& t) { return t.Class(); };
const auto kA = [](const UsbTree& t) { return t.A(); };

TEST(UsbPipeFolder, UsedOnlyWhenNoOtherUserCanWriteOnTheWay) {
    const Case cases[] = {
        {"this user's alone", [](const UsbTree&) {}, Kind::None, {}, {}, true},
        {"class folder open to its group",
         [](const UsbTree& t) {
             fs::permissions(t.Class(), fs::perms::group_write, fs::perm_options::add);
         },
         Kind::OthersMayWrite, kClass, kClass, false},
        {"folder above open to all",
         [](const UsbTree& t) { fs::permissions(t.Base(), fs::perms::all); }, Kind::OthersMayWrite,
         kClass, [](const UsbTree& t) { return t.Base(); }, false},
        {"receiver folder open to others",
         [](const UsbTree& t) {
             fs::permissions(t.A(), fs::perms::others_write, fs::perm_options::add);
         },
         Kind::OthersMayWrite, kA, kA, true},
        // Pipe 1 leading into another receiver's folder.
        {"a pipe that is a link",
         [](const UsbTree& t) {
             fs::remove(t.A() / "1");
             fs::create_symlink(t.B() / "1", t.A() / "1");
         },
         Kind::SymbolicLink, kA, [](const UsbTree& t) { return t.A() / "1"; }, true},
    };
    for (const Case& c : cases) Check(c);
}

TEST(UsbPipeFolder, AnotherUsersFolderOrPipeIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file another user's takes root";
    const auto give = [](const fs::path& path) {
        ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    };
    const Case cases[] = {
        {"class folder", [&](const UsbTree& t) { give(t.Class()); }, Kind::NotOwned, kClass, kClass,
         false},
        // Made first in a shared place, as /tmp/quillon-<uid> can be.
        {"folder above", [&](const UsbTree& t) { give(t.Base()); }, Kind::NotOwned, kClass,
         [](const UsbTree& t) { return t.Base(); }, false},
        {"receiver folder", [&](const UsbTree& t) { give(t.A()); }, Kind::NotOwned, kA, kA, true},
        {"pipe 0", [&](const UsbTree& t) { give(t.A() / "0"); }, Kind::NotOwned, kA,
         [](const UsbTree& t) { return t.A() / "0"; }, true},
    };
    for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace quillon
