// quillon-sim as a program: spawned on a real pseudo-terminal and as a USB pipe folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/loader_packet.h"
#include "sim_test_support.h"

extern char** environ;

namespace quillon::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bytes;

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Fast settings, so the whole file runs in well under two seconds. A receiver loses what
// arrives while it boots; with no boot time the first command cannot be lost.
const std::vector<std::string> kFast = {"--baud",          "230400", "--capture-ms", "300",
                                        "--app-output-ms", "0",      "--boot-ms",    "0"};

class SimProcess {
  public:
    SimProcess(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
        int out[2];
        int err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> all = {QUILLON_SIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& e : extraEnv) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, QUILLON_SIM_PATH, &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
        if (stderr_ >= 0) ::close(stderr_);
    }

    // The first line the program prints.
    std::string FirstLine() { return ReadLine(stdout_); }
    std::string FirstMessage() { return ReadLine(stderr_); }
    void Signal(int s) { ::kill(pid_, s); }
    // Exit status after SIGTERM; -1 when it did not end within a second.
    int Terminate() {
        Signal(SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }

  private:
    static std::string ReadLine(int fd) {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 2000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
};

// Reads replies from `fd` until `want` of them with type `type` arrived or `limit` passed.
std::vector<testing::Reply> ReadReplies(int fd, uint8_t type, size_t want,
                                        std::chrono::milliseconds limit) {
    std::vector<testing::Reply> found;
    Bytes raw;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (found.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        raw.insert(raw.end(), buf, buf + n);
        for (size_t i = 0; i + packet::kShortLength <= raw.size();) {
            const uint8_t* q = raw.data() + i;
            if (q[0] == packet::kStartByte && q[1] == 0 &&
                PacketChecksumIgnoringField(q, packet::kShortLength) == ReadLe32(q + 8)) {
                if (q[packet::kType] == type) found.push_back({q[12], q[13], ReadLe16(q + 14)});
                raw.erase(raw.begin(),
                          raw.begin() + static_cast<ptrdiff_t>(i + packet::kShortLength));
                i = 0;
            } else {
                ++i;
            }
        }
    }
    return found;
}

int OpenRaw(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    if (fd >= 0 && ::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

void Write(int fd, const Bytes& b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

constexpr uint8_t kActivateA = static_cast<uint8_t>(LoaderPacketType::ActivateLoaderA);
constexpr uint8_t kBootVersion = static_cast<uint8_t>(LoaderPacketType::BootVersion);

TEST(Program, OnAPseudoTerminal) {
    const fs::path link =
        fs::temp_directory_path() / ("quillon-sim-test-" + std::to_string(::getpid()));
    std::vector<std::string> args = kFast;
    args.insert(args.end(), {"--start", "app", "--link", link.string()});
    SimProcess sim(args);
    const std::string device = sim.FirstLine();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    ASSERT_EQ(fs::read_symlink(link), device);

    // The application restarts into its loader, which announces itself.
    int fd = OpenRaw(link.string());
    ASSERT_GE(fd, 0);
    Write(fd, testing::Text("$JBOOT\r"));
    // At 0, 100 and 200 ms of its 300 ms window.
    EXPECT_EQ(ReadReplies(fd, kActivateA, 3, 600ms).size(), 3u);

    // The host closing the line does not hang it up; a power cycle brings the loader back,
    // and answering it captures it.
    ::close(fd);
    sim.Signal(SIGHUP);
    fd = OpenRaw(device);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ReadReplies(fd, kActivateA, 1, 500ms).size(), 1u);
    Write(fd, testing::HostShort(LoaderPacketType::ActivateLoaderA));
    const auto version = ReadReplies(fd, kBootVersion, 1, 500ms);
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].value, 50);
    ::close(fd);

    EXPECT_EQ(sim.Terminate(), 0);
    EXPECT_FALSE(fs::is_symlink(link));
}

// A program that started the simulator and ended without stopping it (a crash) takes it along:
// the simulator ends as on SIGTERM, its link removed.
TEST(Program, ExitWithParentEndsWhenItsStarterDies) {
    const fs::path link =
        fs::temp_directory_path() / ("quillon-sim-orphan-" + std::to_string(::getpid()));
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        std::vector<std::string> all = {QUILLON_SIM_PATH, "--exit-with-parent", "--link",
                                        link.string()};
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t sim = -1;
        if (posix_spawn(&sim, QUILLON_SIM_PATH, nullptr, nullptr, argv.data(), environ) != 0)
            ::_exit(1);
        for (int i = 0; i < 300 && !fs::is_symlink(link); ++i) ::usleep(10000);
        ::_exit(fs::is_symlink(link) ? 0 : 2);  // no stopping, no waiting: as a crash leaves it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the simulator did not start";
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = !fs::is_symlink(link);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the simulator outlived the program that started it";
    fs::remove(link);
}

TEST(Program, DeliveryLatencyHoldsTheRepliesOnTheirWayToTheHost) {
    // Long enough to stand out from the line time and the reply latency (well under 10 ms).
    constexpr auto kHeld = 200ms;
    std::vector<std::string> args = kFast;
    args.insert(args.end(),
                {"--start", "loader", "--delivery-latency-ms", std::to_string(kHeld.count())});
    SimProcess sim(args);
    const int fd = OpenRaw(sim.FirstLine());
    ASSERT_GE(fd, 0);
    const auto asked = std::chrono::steady_clock::now();
    Write(fd, testing::HostShort(LoaderPacketType::BootVersion, 0, 8));
    ASSERT_EQ(ReadReplies(fd, kBootVersion, 1, 2000ms).size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, kHeld);
    ::close(fd);
    EXPECT_EQ(sim.Terminate(), 0);
}

TEST(Program, AsAUsbPipeFolder) {
    const fs::path top =
        fs::temp_directory_path() / ("quillon-usb-test-" + std::to_string(::getpid()));
    const fs::path root = top / "class";
    std::vector<std::string> args = kFast;
    args.insert(args.end(), {"--usb", "rx", "--start", "loader"});
    SimProcess sim(args, {"QUILLON_USB_ROOT=" + root.string()});
    const std::string folder = sim.FirstLine();
    ASSERT_EQ(folder, (root / "rx").string());
    // Made for this user alone: a host trusts no folder that another user could change.
    EXPECT_EQ(ModeOf(top), 0700u);
    EXPECT_EQ(ModeOf(root), 0700u);
    EXPECT_EQ(ModeOf(root / "rx"), 0700u);
    const int in = ::open((root / "rx" / "0").c_str(), O_RDONLY | O_NONBLOCK);
    const int out = ::open((root / "rx" / "1").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);

    // A second simulator does not take over a folder in use.
    SimProcess second(args, {"QUILLON_USB_ROOT=" + root.string()});
    EXPECT_EQ(second.FirstLine(), "");
    EXPECT_NE(second.FirstMessage().find("choose another --usb name"), std::string::npos);

    Write(out, testing::HostShort(LoaderPacketType::BootVersion, 0, 8));
    EXPECT_EQ(ReadReplies(in, kBootVersion, 1, 500ms).size(), 1u);
    ::close(in);
    ::close(out);
    EXPECT_EQ(sim.Terminate(), 0);
    EXPECT_FALSE(fs::exists(root / "rx"));
    fs::remove_all(top);
}

// <temporary>/base/class, as the simulator would make them; a case spoils them before it starts.
struct UsbFolders {
    UsbFolders() {
        std::string pattern = (fs::temp_directory_path() / "quillon-usb-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) top = pattern;
        for (const fs::path& folder : {Base(), Class(), Receiver()}) ::mkdir(folder.c_str(), 0700);
    }
    ~UsbFolders() {
        std::error_code ec;
        if (!top.empty()) fs::remove_all(top, ec);
    }
    fs::path Base() const { return top / "base"; }
    fs::path Class() const { return Base() / "class"; }
    fs::path Receiver() const { return Class() / "rx"; }

    // Starts the simulator as receiver "rx" and expects it to refuse, naming the folder it was
    // to use, what is wrong where, and the way out.
    void ExpectRefused(const fs::path& atFault, const char* cause, const char* wayOut) const {
        std::vector<std::string> args = kFast;
        args.insert(args.end(), {"--usb", "rx"});
        SimProcess sim(args, {"QUILLON_USB_ROOT=" + Class().string()});
        EXPECT_EQ(sim.FirstLine(), "");
        const std::string message = sim.FirstMessage();
        EXPECT_NE(message.find(Receiver().string()), std::string::npos) << message;
        EXPECT_NE(message.find(atFault.string() + cause), std::string::npos) << message;
        EXPECT_NE(message.find(wayOut), std::string::npos) << message;
        EXPECT_NE(message.find("QUILLON_USB_ROOT"), std::string::npos) << message;
        EXPECT_EQ(sim.Terminate(), 1);
        EXPECT_FALSE(fs::exists(Receiver() / "0"));
    }

    fs::path top;
};

TEST(Program, RefusesUsbFoldersThatOthersMayWrite) {
    const struct {
        const char* name;
        fs::path (UsbFolders::*folder)() const;
        mode_t mode;
    } cases[] = {
        {"class folder open to its group", &UsbFolders::Class, 0770},
        {"folder above open to all", &UsbFolders::Base, 0777},
        {"receiver folder left open to others", &UsbFolders::Receiver, 0703},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbFolders folders;
        const fs::path spoilt = (folders.*c.folder)();
        ASSERT_EQ(::chmod(spoilt.c_str(), c.mode), 0);
        folders.ExpectRefused(spoilt, " may be written by", "chmod go-w");
    }
}

TEST(Program, RefusesUsbFoldersOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder another user's takes root";
    for (fs::path (UsbFolders::*folder)() const :
         {&UsbFolders::Base, &UsbFolders::Class, &UsbFolders::Receiver}) {
        UsbFolders folders;
        const fs::path planted = (folders.*folder)();
        SCOPED_TRACE(planted);
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        folders.ExpectRefused(planted, " belongs to user", "(as its owner or root)");
    }
}

}  // namespace
}  // namespace quillon::sim
