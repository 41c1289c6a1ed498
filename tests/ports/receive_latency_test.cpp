// The receive latency of a serial port, lowered while it is open: a pty plays the adapter, a
// fake sysfs tree holds its latency_timer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/testing/poll_fd_watcher.h"
#include "port_test_support.h"
#include "ports/serial_port.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::CapturingDebugChannel;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PtyPair;
using testing::TempDir;


// Root writes read-only files anyway; without CAP_DAC_OVERRIDE in its effective set it is held
// to a file's mode like anyone else. Capabilities are per thread: this one's, until destroyed.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
        changed_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutFileOverride() {
        if (changed_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool changed_ = false;
};

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
}

// A fake sysfs tree in which the pty's device is a USB-serial adapter.
class ReceiveLatencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        // sysfs knows a tty by its own name; a pty's is its number.
        device = dir.Path() / "sys" / "class" / "tty" / fs::canonical(pty.SlavePath()).filename() /
                 "device";
        fs::create_directories(device);
        dev.SetSysRoot(dir.Path() / "sys");
        dev.SetWatcher(&watcher);
    }
    void AddTimer(const std::string& value, bool writable) {
        std::ofstream(device / "latency_timer") << value << "\n";
        fs::permissions(
            device / "latency_timer",
            writable ? fs::perms::owner_read | fs::perms::owner_write
                     : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    void AddDriver(const std::string& name) {
        const fs::path driver = dir.Path() / "sys" / "bus" / "usb-serial" / "drivers" / name;
        fs::create_directories(driver);
        fs::create_symlink(driver, device / "driver");
    }
    bool Open() { return dev.Open(pty.SlavePath(), nullptr); }
    std::string Timer() const { return ReadFile(device / "latency_timer"); }

    TempDir dir;
    PtyPair pty;
    fs::path device;
    CapturingDebugChannel debug;
    testing::PollFdWatcher watcher;  // never pumped: nothing here is read
    SerialPort dev{debug};
};

TEST_F(ReceiveLatencyTest, AWritableTimerIsLoweredWhileOpenAndRestoredOnClose) {
    AddTimer("16", true);
    ASSERT_TRUE(Open()) << dev.LastErrorText();
    EXPECT_EQ(Timer(), "1");
    EXPECT_EQ(dev.LatencyHint(), "");
    dev.Close();
    EXPECT_EQ(Timer(), "16");

    // Every open lowers it again: the value put back is the one found, not the one set.
    ASSERT_TRUE(Open());
    EXPECT_EQ(Timer(), "1");
    dev.Close();
    EXPECT_EQ(Timer(), "16");
    // A pty has no low-latency flag: that is no news for the debug channel.
    EXPECT_THAT(debug.Text(), Not(HasSubstr("atency")));
}

TEST_F(ReceiveLatencyTest, ATimerThisUserMayNotLowerGivesAHintAndTheOpenGoesOn) {
    AddTimer("16", false);
    AddDriver("ftdi_sio");
    WithoutFileOverride asAnyUser;
    if (std::ofstream(device / "latency_timer", std::ios::app))
        GTEST_SKIP() << "this user writes read-only files";

    ASSERT_TRUE(Open()) << dev.LastErrorText();
    EXPECT_TRUE(dev.IsOpen());
    const std::string file = (device / "latency_timer").string();
    const std::string hint = dev.LatencyHint();
    EXPECT_THAT(hint, HasSubstr(pty.SlavePath()));
    EXPECT_THAT(hint, HasSubstr("16 ms"));
    EXPECT_THAT(hint, HasSubstr("echo 1 | sudo tee " + file));
    EXPECT_THAT(hint, HasSubstr("ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
                                "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""));
    EXPECT_EQ(Timer(), "16");
    // Refused is normal for a user: no failure, and nothing for the debug channel either.
    EXPECT_EQ(dev.LastErrorText(), "");
    EXPECT_THAT(debug.Text(), Not(HasSubstr("atency")));
    dev.Close();
    EXPECT_EQ(dev.LatencyHint(), "");
    EXPECT_EQ(Timer(), "16");
}

TEST_F(ReceiveLatencyTest, NothingIsTouchedWithoutATimerOrWithOneAlreadyLow) {
    struct Case {
        const char* name;
        std::optional<std::string> timer;  // nothing: the device has no such attribute
    };
    const Case cases[] = {{"no attribute", std::nullopt}, {"already 1 ms", "1"}};
    WithoutFileOverride asAnyUser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(device / "latency_timer");
        // Read-only: a write would fail and leave a hint.
        if (c.timer) AddTimer(*c.timer, false);
        ASSERT_TRUE(Open()) << dev.LastErrorText();
        EXPECT_EQ(dev.LatencyHint(), "");
        dev.Close();
        EXPECT_EQ(fs::exists(device / "latency_timer"), c.timer.has_value());
        if (c.timer) {
            EXPECT_EQ(Timer(), *c.timer);
        }
    }
    EXPECT_THAT(debug.Text(), Not(HasSubstr("atency")));
}

}  // namespace
}  // namespace quillon
