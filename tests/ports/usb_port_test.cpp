#include "ports/usb_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "port_test_support.h"
#include "ports/byte_fifo.h"
#include "ports/usb_libusb.h"

namespace quillon {
namespace {

using testing::FifoReceiver;
using ::testing::HasSubstr;
using testing::Pattern;
using testing::PortEvent;
using testing::TempDir;
using testing::ThreadCount;
using testing::WaitFor;
using testing::WaitingTarget;

// Pipes whose reads wait for Cancel and whose writes fail with a chosen errno.
class FailingPipes final : public UsbPipes {
  public:
    explicit FailingPipes(int writeError) : writeError_(writeError) {}
    PipeResult Read(uint8_t*, size_t) override {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return cancelled_; });
        return {0, 0, true};
    }
    PipeResult Write(const uint8_t*, size_t) override { return {0, writeError_, false}; }
    void PurgeReceive() override {}
    void PurgeTransmit() override {}
    void CancelRead() override {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        wake_.notify_all();
    }
    void CancelWrite() override {}

  private:
    int writeError_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
};

size_t SumOfCounts(const std::vector<PortEvent>& messages) {
    size_t sum = 0;
    for (const auto& m : messages) sum += m.count;
    return sum;
}

TEST(ByteFifo, KeepsOrderAcrossTheWrapAndClipsAtCapacity) {
    ByteFifo fifo(4);
    const uint8_t six[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(fifo.Push(six, 6), 4);
    EXPECT_EQ(fifo.Room(), 0);
    uint8_t out[8] = {};
    EXPECT_EQ(fifo.PopInto(out, 3), 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(fifo.Push(six + 4, 2), 2);  // wraps
    EXPECT_EQ(fifo.Count(), 3);
    EXPECT_EQ(fifo.PopByte(), 4);
    EXPECT_EQ(fifo.PopByte(), 5);
    EXPECT_EQ(fifo.PopByte(), 6);
    EXPECT_EQ(fifo.PopByte(), -1);
    EXPECT_EQ(fifo.Room(), 4);
}

class UsbPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.Ok());
        port.Open(&target, receiver.Path());
        ASSERT_EQ(port.Connected(), 1) << port.LastErrorText();
    }

    TempDir dir;
    FifoReceiver receiver{dir.Path() / "receiver"};
    WaitingTarget target;
    UsbPort port;
};

TEST(UsbPortOpen, NoReceiverLeavesItUnconnectedWithoutThreads) {
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "silent");
    std::filesystem::permissions(dir.Path() / "silent", std::filesystem::perms::owner_all);
    mkfifo((dir.Path() / "silent" / "0").c_str(), 0600);
    mkfifo((dir.Path() / "silent" / "1").c_str(), 0600);
    const std::tuple<std::string, const char*, LinkErrorCause> cases[] = {
        {(dir.Path() / "missing").string(), "Not found: the USB receiver at",
         LinkErrorCause::NotFound},
        // Nobody serves it.
        {(dir.Path() / "silent").string(), "nothing reads its pipe 1", LinkErrorCause::NotFound},
    };
    for (const auto& [path, mentions, cause] : cases) {
        const int threads = ThreadCount();
        WaitingTarget target;
        UsbPort port;
        port.Open(&target, path);
        EXPECT_EQ(port.Connected(), 0) << path;
        EXPECT_THAT(port.LastErrorText(), HasSubstr(mentions));
        EXPECT_THAT(port.LastErrorText(), HasSubstr(path));
        EXPECT_EQ(port.LastError().cause, cause);
        EXPECT_EQ(ThreadCount(), threads);
        port.Close();
    }
}

TEST_F(UsbPortTest, WriteQueuesAtMostTheTransmitCapacity) {
    const auto bytes = Pattern(10000);
    EXPECT_EQ(port.Write(reinterpret_cast<const char*>(bytes.data()), 10000), UsbPort::kShort);
    const auto sent = receiver.Receive(UsbPort::kTransmitCapacity);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), bytes.begin()));
    EXPECT_EQ(sent.size(), static_cast<size_t>(UsbPort::kTransmitCapacity));
    // The bytes that did not fit are gone: the next write arrives right behind.
    EXPECT_FALSE(port.Write("xyz", 3));
    EXPECT_EQ(receiver.Receive(3), (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST_F(UsbPortTest, EachChunkIsToldOnceWithItsSize) {
    EXPECT_EQ(port.ReadByte(), UsbPort::kShort);  // empty: at once
    struct Case {
        size_t sent;
        std::vector<uint32_t> counts;
    };
    const Case cases[] = {{1, {1}}, {17, {17}}, {255, {255}}, {256, {256}}, {300, {256, 44}}};
    size_t queued = 0;
    for (const auto& c : cases) {
        const auto bytes = Pattern(c.sent, static_cast<unsigned>(c.sent));
        ASSERT_TRUE(receiver.Send(bytes));
        ASSERT_TRUE(target.WaitUntil(
            PortEvent::Bytes, [&](const auto& m) { return SumOfCounts(m) >= queued + c.sent; }));
        auto messages = target.WithId(PortEvent::Bytes);
        std::vector<uint32_t> counts;
        for (const auto& m : messages) counts.push_back(m.count);
        // Only this case's messages.
        size_t before = 0, skip = 0;
        while (before < queued) before += counts[skip++];
        counts.erase(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(skip));
        EXPECT_EQ(counts, c.counts) << c.sent;
        queued += c.sent;
    }
    for (const auto& c : cases) {
        const auto bytes = Pattern(c.sent, static_cast<unsigned>(c.sent));
        for (uint8_t expected : bytes) ASSERT_EQ(port.ReadByte(), expected);
    }
    EXPECT_EQ(port.ReadByte(), UsbPort::kShort);
}

TEST_F(UsbPortTest, ReaderPausesUntilAWholeChunkFits) {
    const size_t kFill = UsbPort::kReceiveCapacity - (UsbPort::kReadChunk - 1);  // 255 free
    const auto first = Pattern(kFill);
    ASSERT_TRUE(receiver.Send(first));
    ASSERT_TRUE(
        target.WaitUntil(PortEvent::Bytes, [&](const auto& m) { return SumOfCounts(m) == kFill; }));

    const auto more = Pattern(300, 99);
    ASSERT_TRUE(receiver.Send(more));
    // A whole chunk does not fit: nothing more is taken from the pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(SumOfCounts(target.WithId(PortEvent::Bytes)), kFill);
    EXPECT_EQ(receiver.Unread(), 300);
    // Taking one byte makes room for exactly one chunk: 256 come, 44 wait in the pipe ...
    ASSERT_EQ(port.ReadByte(), first[0]);
    ASSERT_TRUE(target.WaitUntil(PortEvent::Bytes,
                                 [&](const auto& m) { return SumOfCounts(m) == kFill + 256; }));
    // ... and the reader pauses again after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receiver.Unread(), 44);
    EXPECT_EQ(SumOfCounts(target.WithId(PortEvent::Bytes)), kFill + 256);

    for (size_t i = 1; i < kFill; ++i) ASSERT_EQ(port.ReadByte(), first[i]);
    for (size_t i = 0; i < 300; ++i) {
        if (i == 256) {
            ASSERT_TRUE(target.WaitUntil(
                PortEvent::Bytes, [&](const auto& m) { return SumOfCounts(m) == kFill + 300; }));
        }
        ASSERT_EQ(port.ReadByte(), more[i]) << i;
    }
}

TEST_F(UsbPortTest, RemovingTheReceiverDisconnectsOnce) {
    ASSERT_TRUE(receiver.Send({5, 6}));
    ASSERT_TRUE(target.WaitForCount(PortEvent::Bytes, 1));
    receiver.Remove();
    ASSERT_TRUE(target.WaitForCount(PortEvent::Lost, 1));
    EXPECT_EQ(port.Connected(), 0);
    EXPECT_EQ(target.WithId(PortEvent::Lost)[0], (PortEvent{PortEvent::Lost, 0}));

    // Bytes received before stay readable; the next write fails and the status sticks.
    EXPECT_EQ(port.ReadByte(), 5);
    EXPECT_EQ(port.ReadByte(), 6);
    EXPECT_FALSE(port.Write("x", 1));
    ASSERT_TRUE(WaitFor([&] { return port.Status() == UsbPort::kStatusOtherFailure; }));
    EXPECT_EQ(port.Write("x", 1), UsbPort::kStatusOtherFailure);
    EXPECT_EQ(port.ReadByte(), UsbPort::kStatusOtherFailure);
    port.Close();
    EXPECT_EQ(target.Count(PortEvent::Lost), 1u);
}

TEST(UsbPortStatus, FailedWriteSetsTheStatusByCause) {
    struct Case {
        int error;
        int status;
    };
    const Case cases[] = {
        {ENOENT, UsbPort::kStatusNotFound},
        {EACCES, UsbPort::kStatusAccessDenied},
        {EBADF, UsbPort::kStatusInvalidHandle},
        {EPIPE, UsbPort::kStatusOtherFailure},
    };
    for (const auto& c : cases) {
        WaitingTarget target;
        UsbPort port;
        port.Open(&target, std::make_unique<FailingPipes>(c.error));
        ASSERT_EQ(port.Connected(), 1);
        EXPECT_FALSE(port.Write("ab", 2));
        ASSERT_TRUE(WaitFor([&] { return port.Status() == c.status; })) << c.error;
        // A negative status refuses everything; the positive one leaves the port usable.
        const int refused = c.status < 0 ? c.status : 0;
        EXPECT_EQ(port.Write("ab", 2), refused) << c.error;
        EXPECT_EQ(port.ReadByte(), c.status < 0 ? c.status : UsbPort::kShort) << c.error;
    }
}

TEST(UsbLibusb, IdListsParseAndAnAbsentDeviceIsAMessage) {
    EXPECT_EQ(ParseUsbIdList("0403:6001, 1234:ABCD x:1 12345:1 0403 :6001"),
              (std::vector<UsbId>{{0x0403, 0x6001}, {0x1234, 0xABCD}}));

    // Whether libusb starts here or not, an id nobody uses finds nothing.
    EXPECT_TRUE(EnumerateLibusbReceivers({{0xFFFF, 0xFFFE}}).empty());
    WaitingTarget target;
    UsbPort port;
    port.Open(&target, "usb:250-9.9");
    EXPECT_EQ(port.Connected(), 0);
    EXPECT_THAT(port.LastErrorText(), HasSubstr("usb:250-9.9"));
}

}  // namespace
}  // namespace quillon
