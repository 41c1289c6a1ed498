#include "ports/serial_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>

#include "platform/testing/poll_fd_watcher.h"
#include "port_test_support.h"
#include "ports/open_error.h"
#include "ports/serial_device.h"

namespace quillon {
namespace {

using testing::CapturingDebugChannel;
using ::testing::HasSubstr;
using testing::Pattern;
using testing::PollFdWatcher;
using testing::PortEvent;
using testing::PtyPair;
using testing::ThreadCount;
using testing::WaitingTarget;
using namespace std::chrono_literals;


std::vector<uint8_t> ReadAll(SerialPort& dev, int max) {
    std::vector<uint8_t> bytes(static_cast<size_t>(max));
    bytes.resize(static_cast<size_t>(dev.Read(bytes.data(), max)));
    return bytes;
}

// The test's thread is the owner's: it pumps the watcher, and the port reads and notifies there.
class SerialPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.Ok());
        dev.SetWatcher(&watcher);
    }
    bool OpenPty() { return dev.Open(pty.SlavePath(), &target); }
    // Pumps until the owner has been told of bytes `count` times in all.
    bool Announced(size_t count) {
        return watcher.RunUntil([&] { return target.Count(PortEvent::Bytes) >= count; });
    }
    bool RingHolds(int count) {
        return watcher.RunUntil([&] { return dev.RingCount() == count; });
    }

    CapturingDebugChannel debug;
    WaitingTarget target;
    PtyPair pty;
    PollFdWatcher watcher;  // outlives the port, which stops watching when it closes
    SerialPort dev{debug};
};

TEST(SerialPortClosed, EveryOperationRefusesAndOpenSaysWhy) {
    PollFdWatcher watcher;
    SerialPort dev;
    dev.SetWatcher(&watcher);
    uint8_t byte = 0;
    EXPECT_EQ(dev.Read(&byte, 1), 0);
    EXPECT_FALSE(dev.Write("x", 1));
    EXPECT_FALSE(dev.TestBaudRate(9600));
    EXPECT_FALSE(dev.InitLineSettings());
    EXPECT_FALSE(dev.ClearHandshake());
    EXPECT_FALSE(dev.ApplyLineSettings());

    const int threads = ThreadCount();
    EXPECT_FALSE(dev.Open("/nonexistent/ttyQ7", "COM7 (/nonexistent/ttyQ7)", nullptr));
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_THAT(dev.LastErrorText(), HasSubstr("No such device"));
    EXPECT_THAT(dev.LastErrorText(), HasSubstr("COM7 (/nonexistent/ttyQ7)"));
    EXPECT_EQ(dev.LastError().cause, LinkErrorCause::NotFound);
    EXPECT_EQ(dev.LastError().error, ENOENT);
    EXPECT_EQ(ThreadCount(), threads);
    dev.Close();
    EXPECT_EQ(dev.Read(&byte, 1), 0);
}

TEST(SerialPortOpenError, TextNamesDeviceCauseAndWayOut) {
    struct Case {
        int error;
        const char* mentions;
        LinkErrorCause cause;
    };
    const Case cases[] = {
        {EACCES, "dialout group", LinkErrorCause::Permission},
        {EBUSY, "another program holds it", LinkErrorCause::Busy},
        {ENOENT, "No such device", LinkErrorCause::NotFound},
        {EIO, "Input/output error", LinkErrorCause::Lost},
    };
    for (const auto& c : cases) {
        const std::string text = DescribeOpenError("/dev/ttyUSB0", c.error);
        EXPECT_THAT(text, HasSubstr("/dev/ttyUSB0")) << c.error;
        EXPECT_THAT(text, HasSubstr(c.mentions)) << c.error;
        EXPECT_EQ(LinkErrorCauseFor(c.error), c.cause) << c.error;
    }
}

TEST(SerialPortOpenError, AFileThatIsNoPortIsUnsupported) {
    char path[] = "/tmp/quillon-not-a-tty-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    PollFdWatcher watcher;
    SerialPort dev;
    dev.SetWatcher(&watcher);
    EXPECT_FALSE(dev.Open(std::string(path), nullptr));
    EXPECT_EQ(dev.LastError().cause, LinkErrorCause::Unsupported);
    EXPECT_THAT(dev.LastErrorText(), HasSubstr("is not a serial port"));
    unlink(path);
}

TEST(SerialPortErrors, FlagTextKeepsOrderAndFitsInto31Characters) {
    struct Case {
        uint32_t flags;
        const char* text;
    };
    const Case cases[] = {
        {0, ""},
        {line_error::kFrame, " CE_FRAME"},
        {line_error::kParity | line_error::kBreak, " CE_BREAK CE_RXPARITY"},
        {0xFFFF, " CE_BREAK CE_FRAME CE_IOE CE_MO"},
        {line_error::kOverrun | line_error::kRxOverflow | line_error::kParity | line_error::kTxFull,
         " CE_OVERRUN CE_RXOVER CE_RXPARI"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeCommErrors(c.flags), c.text) << c.flags;
        EXPECT_LE(DescribeCommErrors(c.flags).size(), kCommErrorTextMax - 1);
    }
}

TEST_F(SerialPortTest, WithoutAWatcherOpenIsRefusedAndTheDeviceLeftAlone) {
    SerialPort unwatched(debug);
    EXPECT_FALSE(unwatched.Open(pty.SlavePath(), &target));
    EXPECT_FALSE(unwatched.IsOpen());
    EXPECT_EQ(unwatched.LastError().cause, LinkErrorCause::Other);
    EXPECT_THAT(unwatched.LastErrorText(), HasSubstr(pty.SlavePath()));
    EXPECT_THAT(unwatched.LastErrorText(), HasSubstr("nothing watches it"));
    // Not held, not set up: another port takes the device as if nothing had happened.
    ASSERT_TRUE(OpenPty()) << dev.LastErrorText();
    ASSERT_TRUE(pty.Send({7}));
    ASSERT_TRUE(Announced(1));
    EXPECT_EQ(ReadAll(dev, 10), std::vector<uint8_t>{7});
}

TEST_F(SerialPortTest, ReopenClosesTheOldPortAndWatchesTheNewOne) {
    PtyPair other;
    ASSERT_TRUE(other.Ok());
    const int threads = ThreadCount();
    ASSERT_TRUE(OpenPty()) << dev.LastErrorText();
    ASSERT_TRUE(dev.Open(other.SlavePath(), &target));
    EXPECT_EQ(dev.DevicePath(), other.SlavePath());
    EXPECT_EQ(ThreadCount(), threads) << "the port reads on the owner's thread, not one of its own";
    // The first slave is closed (its master sees the hang-up); bytes come from the second.
    pollfd pfd{pty.Master(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 2000), 1);
    EXPECT_TRUE(pfd.revents & POLLHUP);

    ASSERT_TRUE(other.Send({1, 2, 3}));
    ASSERT_TRUE(Announced(1));
    EXPECT_EQ(ReadAll(dev, 10), (std::vector<uint8_t>{1, 2, 3}));

    dev.Close();
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_FALSE(watcher.Watching());
    uint8_t byte = 0;
    EXPECT_EQ(dev.Read(&byte, 1), 0);
    EXPECT_FALSE(dev.Write("x", 1));
}

TEST_F(SerialPortTest, SecondOpenOfAHeldDeviceIsBusy) {
    ASSERT_TRUE(OpenPty());
    PollFdWatcher secondWatcher;
    SerialPort second(debug);
    second.SetWatcher(&secondWatcher);
    EXPECT_FALSE(second.Open(pty.SlavePath(), nullptr));
    EXPECT_THAT(second.LastErrorText(), HasSubstr("busy"));
    EXPECT_EQ(second.LastError().cause, LinkErrorCause::Busy);
    // Another descriptor (a simulator's) keeps the tty open across our Close: the exclusive
    // flag must not outlive us there, or the next normal user is turned away.
    const int held = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    dev.Close();
    int exclusive = -1;
    ASSERT_EQ(ioctl(held, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(held);
    EXPECT_TRUE(second.Open(pty.SlavePath(), nullptr));
}

TEST_F(SerialPortTest, ShortBurstNotifiesOnceAndReadTakesWhatIsThere) {
    ASSERT_TRUE(OpenPty());
    const auto reply = Pattern(17);
    ASSERT_TRUE(pty.Send(reply));
    ASSERT_TRUE(Announced(1));
    watcher.RunFor(20ms);
    EXPECT_EQ(target.WithId(PortEvent::Bytes), (std::vector<PortEvent>{{PortEvent::Bytes, 0}}));
    EXPECT_EQ(ReadAll(dev, 100), reply);
    EXPECT_EQ(ReadAll(dev, 100).size(), 0u);
}

TEST_F(SerialPortTest, NoSecondNotificationWhileOneIsPending) {
    ASSERT_TRUE(OpenPty());
    ASSERT_TRUE(pty.Send(Pattern(5)));
    ASSERT_TRUE(Announced(1));
    ASSERT_TRUE(pty.Send(Pattern(7)));
    ASSERT_TRUE(RingHolds(12));
    ASSERT_TRUE(pty.Send(Pattern(3)));
    ASSERT_TRUE(RingHolds(15));
    EXPECT_EQ(target.Count(PortEvent::Bytes), 1u);

    // Reading clears the pending flag: the next burst notifies again, and only once.
    EXPECT_EQ(ReadAll(dev, 100).size(), 15u);
    ASSERT_TRUE(pty.Send(Pattern(4)));
    ASSERT_TRUE(Announced(2));
    ASSERT_TRUE(RingHolds(4));
    watcher.RunFor(20ms);
    EXPECT_EQ(target.Count(PortEvent::Bytes), 2u);
}

TEST_F(SerialPortTest, FullRingDropsTheExcessAndKeepsWhatItHas) {
    ASSERT_TRUE(OpenPty());
    constexpr size_t kExcess = 5000;
    const auto bytes = Pattern(SerialPort::kBufferSize + kExcess);
    // More than a pty holds: the peer writes while this thread reads.
    bool sent = false;
    std::thread peer([&] { sent = pty.Send(bytes); });
    const bool dropped = watcher.RunUntil([&] { return dev.DroppedCount() == kExcess; });
    peer.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(dropped) << dev.DroppedCount();
    EXPECT_EQ(dev.RingCount(), SerialPort::kBufferSize);

    const auto kept = ReadAll(dev, SerialPort::kBufferSize + 1000);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin()));
    EXPECT_EQ(kept.size(), static_cast<size_t>(SerialPort::kBufferSize));
    // Room again: new bytes arrive, and nothing of the dropped excess with them.
    ASSERT_TRUE(pty.Send({0xA1, 0xA2}));
    ASSERT_TRUE(RingHolds(2));
    EXPECT_EQ(ReadAll(dev, 10), (std::vector<uint8_t>{0xA1, 0xA2}));
}

TEST_F(SerialPortTest, EveryByteValuePassesUnchangedBothWays) {
    ASSERT_TRUE(OpenPty());
    std::vector<uint8_t> all(256);
    std::iota(all.begin(), all.end(), 0);

    ASSERT_TRUE(dev.Write(all.data(), static_cast<int>(all.size())));
    EXPECT_EQ(pty.Receive(all.size()), all);

    ASSERT_TRUE(pty.Send(all));
    ASSERT_TRUE(RingHolds(256));
    EXPECT_EQ(ReadAll(dev, 1000), all);
}

TEST_F(SerialPortTest, WriteNobodyTakesGivesUpWithZeroOnceNothingMoves) {
    ASSERT_TRUE(OpenPty());
    dev.LineSettings().baudRate = 230400;
    ASSERT_TRUE(dev.ApplyLineSettings());
    // Far more than a pty buffers: the peer never reads, so the write cannot finish.
    const auto bytes = Pattern(4 << 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dev.Write(bytes.data(), static_cast<int>(bytes.size())));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, SerialPort::kWriteTimeout);
    EXPECT_LT(took, SerialPort::kWriteTimeout * 5) << "it gives up once nothing moves";
    // The owner can tell the user why, with the device and the way out.
    EXPECT_EQ(dev.WriteFailure().cause, LinkErrorCause::Busy);
    EXPECT_THAT(dev.WriteFailure().text, HasSubstr("Could not send to " + pty.SlavePath()));
    EXPECT_THAT(dev.WriteFailure().text, HasSubstr("took no byte"));
    EXPECT_THAT(dev.WriteFailure().text, HasSubstr("connect again"));
}

TEST_F(SerialPortTest, AReaderThatPausesLosesNoByte) {
    ASSERT_TRUE(OpenPty());
    // The peer stops reading for longer than a write may stall, but drains in pieces: every
    // piece it takes is progress, so the write waits and nothing is dropped.
    const auto bytes = Pattern(256 * 1024);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::this_thread::sleep_for(SerialPort::kWriteTimeout / 2);
        while (got.size() < bytes.size()) {
            const auto piece = pty.Receive(std::min<size_t>(4096, bytes.size() - got.size()));
            if (piece.empty()) break;
            got.insert(got.end(), piece.begin(), piece.end());
            // Slow: pauses between pieces add up to far more than the stall limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_TRUE(dev.Write(bytes.data(), static_cast<int>(bytes.size())));
    reader.join();
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(dev.WriteStallLimit(0), SerialPort::kWriteTimeout);
    dev.LineSettings().baudRate = 9600;
    EXPECT_EQ(dev.WriteStallLimit(4800), std::chrono::milliseconds(10000))
        << "twice what the rate needs for the bytes held";
}

TEST_F(SerialPortTest, LineSettingsAreAppliedAndBaudTestLeavesThemAlone) {
    const int probe = pty.Probe();
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(OpenPty());
    serial::LineState line;
    ASSERT_EQ(serial::GetLineState(probe, line), 0);
    EXPECT_EQ(line.baudRate, 9600u);
    EXPECT_EQ(line.byteSize, 8);
    EXPECT_EQ(line.parity, serial::Parity::None);
    EXPECT_EQ(line.stopBits, serial::StopBits::One);
    EXPECT_FALSE(line.ctsFlow || line.xonXoffIn || line.xonXoffOut);
    EXPECT_EQ(dev.LineSettings().baudRate, 9600u);
    // A pty has no DTR or RTS: said on the debug channel, not a failure.
    EXPECT_THAT(debug.Text(), HasSubstr("DTR/RTS not set on " + pty.SlavePath()));

    // The application's rate change: store the rate, clear the handshake, apply.
    dev.LineSettings().baudRate = 115200;
    dev.LineSettings().ctsFlow = true;
    EXPECT_TRUE(dev.ClearHandshake());
    EXPECT_FALSE(dev.LineSettings().ctsFlow);
    EXPECT_TRUE(dev.ApplyLineSettings());
    ASSERT_EQ(serial::GetLineState(probe, line), 0);
    EXPECT_EQ(line.baudRate, 115200u);
    EXPECT_FALSE(line.ctsFlow);

    const SerialSettings stored = dev.LineSettings();
    EXPECT_TRUE(dev.TestBaudRate(230400));
    EXPECT_TRUE(dev.TestBaudRate(115200));
    EXPECT_EQ(dev.LineSettings(), stored);
    ASSERT_EQ(serial::GetLineState(probe, line), 0);
    EXPECT_EQ(line.baudRate, 115200u);

    // Rate 0 would hang the line up; it is refused and nothing changes.
    dev.LineSettings().baudRate = 0;
    EXPECT_FALSE(dev.ApplyLineSettings());
    ASSERT_EQ(serial::GetLineState(probe, line), 0);
    EXPECT_EQ(line.baudRate, 115200u);
}

TEST_F(SerialPortTest, FlushReceiveEmptiesTheRingAndAllowsANewNotification) {
    ASSERT_TRUE(OpenPty());
    ASSERT_TRUE(pty.Send(Pattern(20)));
    ASSERT_TRUE(Announced(1));
    ASSERT_TRUE(RingHolds(20));
    dev.FlushReceive();
    EXPECT_EQ(dev.RingCount(), 0);
    ASSERT_TRUE(pty.Send({9}));
    ASSERT_TRUE(Announced(2));
    EXPECT_EQ(ReadAll(dev, 10), std::vector<uint8_t>{9});
}

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(SerialPortTest, PeerHangUpStopsTheReadingWithoutSpinning) {
    ASSERT_TRUE(OpenPty());
    ASSERT_TRUE(pty.Send({1, 2, 3}));
    ASSERT_TRUE(RingHolds(3));

    pty.CloseMaster();
    ASSERT_TRUE(watcher.RunUntil([&] { return target.Count(PortEvent::Lost) == 1; }));
    EXPECT_THAT(debug.Text(), HasSubstr("Serial device lost"));

    // The loop goes on over a quiet stretch: a port that kept watching the hung-up tty would be
    // called back all the time and use nearly all of this thread's CPU.
    constexpr auto kWindow = std::chrono::milliseconds(300);
    const int callBacks = watcher.CallBacks();
    const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    watcher.RunFor(kWindow);
    const double cpu1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    EXPECT_EQ(watcher.CallBacks(), callBacks);
    EXPECT_LT(cpu1 - cpu0, 0.2 * std::chrono::duration<double>(kWindow).count());
    EXPECT_EQ(target.Count(PortEvent::Lost), 1u) << "the owner is told once";

    // What came before the hang-up can still be read; writes fail; Close ends the port.
    EXPECT_EQ(ReadAll(dev, 10), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(dev.Write("x", 1));
    dev.Close();
    EXPECT_FALSE(dev.IsOpen());
}

TEST_F(SerialPortTest, AWriteThatFindsTheDeviceGoneTellsTheOwnerItWentAway) {
    // The write may come before the read has seen the hang-up: the owner must still hear
    // "went away" first, and once, not only that bytes could not be sent.
    ASSERT_TRUE(OpenPty());
    pty.CloseMaster();
    EXPECT_FALSE(dev.Write("x", 1));
    EXPECT_EQ(target.Count(PortEvent::Lost), 1u) << "told before the write returns";
    ASSERT_TRUE(watcher.RunUntil(
        [&] { return debug.Text().find("Serial device lost") != std::string::npos; }));
    watcher.RunFor(50ms);
    EXPECT_EQ(target.Count(PortEvent::Lost), 1u);
    dev.Close();
}

// Notes, with each notification it passes on, how many received bytes waited then.
class RingAtPost final : public LinkEvents {
  public:
    RingAtPost(const SerialPort& dev, LinkEvents& next) : dev_(dev), next_(next) {}
    void BytesArrived(uint32_t count) override {
        waiting_.push_back(dev_.RingCount());
        next_.BytesArrived(count);
    }
    void DeviceLost() override { next_.DeviceLost(); }
    const std::vector<int>& Waiting() const { return waiting_; }

  private:
    const SerialPort& dev_;
    LinkEvents& next_;
    std::vector<int> waiting_;
};

// The owner expects a message of several bytes: the port holds the notification until they
// are there, for no longer than their line time.
class SerialPortHoldTest : public SerialPortTest {
  protected:
    // At 300 baud a byte takes 33 ms: every bound below is far from a scheduler's delay.
    static constexpr uint32_t kRate = 300;
    static constexpr std::chrono::microseconds kByte{10'000'000 / kRate};

    void SetUp() override {
        SerialPortTest::SetUp();
        ASSERT_TRUE(dev.Open(pty.SlavePath(), &counting));
        dev.LineSettings().baudRate = kRate;
        ASSERT_TRUE(dev.ApplyLineSettings());
    }

    RingAtPost counting{dev, target};
};

TEST_F(SerialPortHoldTest, AMessageArrivingByteByByteIsAnnouncedOnceWhole) {
    dev.ExpectBytes(17);
    const auto message = Pattern(17);
    // Far quicker than the line, while this thread reads: all of it comes while the first
    // byte's hold lasts.
    bool sent = true;
    std::thread peer([&] {
        for (const uint8_t byte : message) {
            sent = sent && pty.Send({byte});
            std::this_thread::sleep_for(1ms);
        }
    });
    const bool announced = Announced(1);
    peer.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(announced);
    watcher.RunFor(3 * kByte);
    EXPECT_EQ(counting.Waiting(), std::vector<int>{17});
    EXPECT_EQ(ReadAll(dev, 100), message);
}

TEST_F(SerialPortHoldTest, AHoldLastsAboutTheLineTimeOfTheMissingBytesAndNoLonger) {
    struct Case {
        const char* what;
        int expected;      // what the owner says it needs (0: says nothing)
        bool readFirst;    // the owner reads (nothing) after saying it
        size_t sent;       // bytes sent at once
        int missingBytes;  // byte times the notification is held for, about (0: not held)
    };
    const Case cases[] = {
        {"nothing expected", 0, false, 1, 0},
        {"everything there at once", 17, false, 17, 0},
        {"a lone byte", 17, false, 1, 16},
        {"part of a short message", 5, false, 2, 3},
        {"reading makes the expectation stale", 17, true, 1, 0},
    };
    for (const Case& c : cases) {
        if (c.expected > 0) dev.ExpectBytes(c.expected);
        if (c.readFirst) ReadAll(dev, 1);
        const size_t before = target.Count(PortEvent::Bytes);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(pty.Send(Pattern(c.sent)));
        ASSERT_TRUE(watcher.RunUntil([&] { return target.Count(PortEvent::Bytes) > before; }, 5s))
            << c.what << ": a held notification still goes out";
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.missingBytes == 0) {
            EXPECT_LT(took, 10 * kByte) << c.what;
        } else {
            // Until about the time the missing bytes need (a little less: the first ones came
            // a little before they were read), and a straggler's two byte times more at most.
            EXPECT_GE(took, (c.missingBytes - 1) * kByte) << c.what;
            EXPECT_LT(took, (c.missingBytes + 3) * kByte + std::chrono::seconds(1)) << c.what;
        }
        EXPECT_EQ(ReadAll(dev, 100).size(), c.sent) << c.what;
    }
}

TEST_F(SerialPortHoldTest, CloseEndsAHoldAndTheNextOpenStartsWithoutOne) {
    dev.ExpectBytes(SerialPort::kMostExpected);  // held for half a minute at this rate
    ASSERT_TRUE(pty.Send({1}));
    ASSERT_TRUE(RingHolds(1));
    watcher.RunFor(20ms);
    ASSERT_TRUE(watcher.Wake().has_value()) << "held";
    dev.Close();
    EXPECT_FALSE(watcher.Watching());
    EXPECT_FALSE(watcher.Wake().has_value()) << "the hold's time does not outlive the port";
    EXPECT_EQ(target.Count(PortEvent::Bytes), 0u);

    // Nothing of the old expectation is left: a lone byte is announced at once.
    ASSERT_TRUE(dev.Open(pty.SlavePath(), &counting));
    dev.LineSettings().baudRate = kRate;
    ASSERT_TRUE(dev.ApplyLineSettings());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pty.Send({2}));
    ASSERT_TRUE(Announced(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10 * kByte);
    EXPECT_EQ(ReadAll(dev, 10), std::vector<uint8_t>{2});
}

TEST_F(SerialPortTest, BytesAreReadOnTheOwnersThreadAndAnnouncedOncePerBurst) {
    const int threads = ThreadCount();
    ASSERT_TRUE(OpenPty());
    EXPECT_EQ(ThreadCount(), threads) << "no reader thread";
    ASSERT_TRUE(watcher.Reading());

    ASSERT_TRUE(pty.Send(Pattern(17)));
    ASSERT_TRUE(Announced(1));
    ASSERT_EQ(target.Count(PortEvent::Bytes), 1u);
    // More while the first is pending: read, not announced again until the owner reads.
    ASSERT_TRUE(pty.Send(Pattern(5)));
    ASSERT_TRUE(RingHolds(22));
    EXPECT_EQ(target.Count(PortEvent::Bytes), 1u);
    EXPECT_EQ(ReadAll(dev, 100).size(), 22u);
    ASSERT_TRUE(pty.Send(Pattern(3)));
    ASSERT_TRUE(Announced(2));
    EXPECT_EQ(target.Count(PortEvent::Bytes), 2u);
    EXPECT_EQ(ReadAll(dev, 100), Pattern(3));

    dev.Close();
    EXPECT_FALSE(watcher.Watching());
}

TEST_F(SerialPortTest, AHeldMessageIsAnnouncedOnceWholeWithoutAWakeUpPerByte) {
    constexpr uint32_t kRate = 300;  // 33 ms a byte: far from a scheduler's delay
    constexpr std::chrono::microseconds kByte{10'000'000 / kRate};
    ASSERT_TRUE(dev.Open(pty.SlavePath(), &target));
    dev.LineSettings().baudRate = kRate;
    ASSERT_TRUE(dev.ApplyLineSettings());
    dev.ExpectBytes(5);

    const auto start = FdWatcher::Clock::now();
    ASSERT_TRUE(pty.Send({1}));
    ASSERT_TRUE(watcher.RunUntil([&] { return watcher.Wake().has_value(); }));
    EXPECT_EQ(watcher.CallBacks(), 1);
    // Quiet for about the four missing bytes' line time: the line is not watched meanwhile.
    EXPECT_FALSE(watcher.Reading());
    EXPECT_GT(*watcher.Wake() - start, 3 * kByte);
    EXPECT_LT(*watcher.Wake() - start, 5 * kByte);
    ASSERT_TRUE(pty.Send({2, 3, 4, 5}));  // all of it comes while the line is not watched
    ASSERT_TRUE(Announced(1));
    EXPECT_EQ(watcher.CallBacks(), 2) << "the bytes are read when the quiet part ends, in one go";
    EXPECT_EQ(target.Count(PortEvent::Bytes), 1u);
    EXPECT_TRUE(watcher.Reading());
    EXPECT_FALSE(watcher.Wake().has_value());
    EXPECT_EQ(ReadAll(dev, 100), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

    // A lone byte of an expected message is announced all the same once its time is up.
    dev.ExpectBytes(5);
    ASSERT_TRUE(pty.Send({9}));
    ASSERT_TRUE(Announced(2));
    EXPECT_EQ(target.Count(PortEvent::Bytes), 2u);
    EXPECT_EQ(ReadAll(dev, 100), (std::vector<uint8_t>{9}));
}

TEST_F(SerialPortTest, PeerHangUpEndsTheWatchAfterTheBytesThatCameBefore) {
    ASSERT_TRUE(OpenPty());
    ASSERT_TRUE(pty.Send({1, 2, 3}));
    ASSERT_TRUE(RingHolds(3));
    pty.CloseMaster();
    ASSERT_TRUE(watcher.RunUntil([&] { return target.Count(PortEvent::Lost) == 1; }));
    EXPECT_FALSE(watcher.Watching()) << "a hung-up tty stays readable: watching it would spin";
    EXPECT_THAT(debug.Text(), HasSubstr("Serial device lost"));
    const auto all = target.All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, PortEvent::Bytes);
    EXPECT_EQ(all[1].kind, PortEvent::Lost);
    EXPECT_EQ(ReadAll(dev, 10), (std::vector<uint8_t>{1, 2, 3}));
    dev.Close();
}

}  // namespace
}  // namespace quillon
