/*
 * Exercises the USB port against a FIFO-backed receiver in a temporary folder: opening and its
 * failures, the bounded transmit and receive queues, per-chunk byte notices to the target, losing
 * the receiver, and how write errors spend the port. FailingPipes stands in for the pipe layer
 * when a test needs a chosen errno and no real receiver. Take and Slice compare what Read hands
 * out with slices of the sent pattern. Most waits poll the target's recorded events; the two short
 * sleeps only confirm that nothing more arrives.
 */
#include "ports/usb_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "port_test_support.h"
#include "ports/byte_fifo.h"
#include "ports/usb_libusb.h"
#include "ports/usb_link.h"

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

// Pipes whose reads wait for Cancel and whose writes fail with a chosen errno (0: they go).
class FailingPipes final : public UsbPipes {
  public:
    explicit FailingPipes(int writeError) : writeError_(writeError) {}
    // Blocks the reading thread until CancelRead sets cancelled_, then returns without bytes; the
    // predicate form of wait also catches a cancel that came before the wait began.
    PipeResult Read(uint8_t*, size_t) override {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return cancelled_; });
        return {0, 0, true};
    }
    // Every write takes no bytes and reports writeError_ as its errno; with 0 the port treats the
    // write as having gone, which the second Open in the errno test relies on.
    PipeResult Write(const uint8_t*, size_t) override { return {0, writeError_, false}; }
    void PurgeReceive() override {}
    void PurgeTransmit() override {}
    // The flag is set under the mutex before notifying, so a reader cannot test the predicate,
    // miss the change and then sleep forever.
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

// One send can be told in several Bytes events, so tests compare this total, not a single event,
// with what was sent.
size_t SumOfCounts(const std::vector<PortEvent>& messages) {
    size_t sum = 0;
    for (const auto& m : messages) sum += m.count;
    return sum;
}

// Up to `most` received bytes, in one Read.
std::vector<uint8_t> Take(UsbPort& port, size_t most) {
    // The buffer is sized to `most` and then cut to what Read returned; a negative return counts
    // as nothing received, so an empty vector means no bytes.
    std::vector<uint8_t> bytes(most);
    const int n = port.Read(bytes.data(), static_cast<int>(most));
    bytes.resize(static_cast<size_t>(std::max(n, 0)));
    return bytes;
}

// Half-open range [from, to): Slice(b, 1, 255) holds 254 bytes starting at index 1; `to` must not
// exceed the size.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// With capacity 4, pushing six bytes keeps only 1 to 4. Popping three leaves 4 in the last slot,
// so pushing 5 and 6 wraps to the front, yet they still come out 4, 5, 6, and -1 marks the empty
// queue.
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

// Members are built in declaration order, so dir exists before receiver makes its pipes inside it,
// and port is destroyed first, before the receiver and folder go.
class UsbPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.Ok());
        ASSERT_TRUE(port.Open(&target, receiver.Path())) << port.LastErrorText();
        ASSERT_TRUE(port.Connected());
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
    // Both pipes exist but nothing opens them, so the folder is found yet no reader is at pipe 1.
    mkfifo((dir.Path() / "silent" / "0").c_str(), 0600);
    mkfifo((dir.Path() / "silent" / "1").c_str(), 0600);
    const std::tuple<std::string, const char*, LinkErrorCause> cases[] = {
        {(dir.Path() / "missing").string(), "Not found: the USB receiver at",
         LinkErrorCause::NotFound},
        // Nobody serves it.
        {(dir.Path() / "silent").string(), "nothing reads its pipe 1", LinkErrorCause::NotFound},
    };
    for (const auto& [path, mentions, cause] : cases) {
        // Counted before each Open so the test can show that a failed Open leaves no reader or
        // writer thread running.
        const int threads = ThreadCount();
        WaitingTarget target;
        UsbPort port;
        EXPECT_FALSE(port.Open(&target, path)) << path;
        EXPECT_FALSE(port.Connected()) << path;
        EXPECT_THAT(port.LastErrorText(), HasSubstr(mentions));
        EXPECT_THAT(port.LastErrorText(), HasSubstr(path));
        EXPECT_EQ(port.LastError().cause, cause);
        EXPECT_EQ(ThreadCount(), threads);
        port.Close();
    }
}

// 10000 bytes meet a transmit queue of kTransmitCapacity. The message names 1808 dropped, so 10000
// - 1808 = 8192 bytes were taken, and error stays 0 because no system call failed.
TEST_F(UsbPortTest, AFullQueueTakesWhatFitsAndSaysTheRestWasDropped) {
    const auto bytes = Pattern(10000);
    EXPECT_FALSE(port.Write(reinterpret_cast<const char*>(bytes.data()), 10000));
    const LinkError full = port.WriteFailure();
    EXPECT_EQ(full.cause, LinkErrorCause::Busy);
    EXPECT_EQ(full.error, 0);
    EXPECT_THAT(full.text, HasSubstr(receiver.Path()));
    EXPECT_THAT(full.text, HasSubstr("1808 of 10000 bytes were dropped"));
    // Exactly the first kTransmitCapacity bytes reach the receiver, in their order.
    const auto sent = receiver.Receive(UsbPort::kTransmitCapacity);
    EXPECT_EQ(sent, Slice(bytes, 0, UsbPort::kTransmitCapacity));
    // The bytes that did not fit are gone, the port is not spent: the next write arrives right
    // behind and clears the failure.
    EXPECT_TRUE(port.Write("xyz", 3));
    EXPECT_FALSE(port.WriteFailure());
    EXPECT_EQ(receiver.Receive(3), (std::vector<uint8_t>{'x', 'y', 'z'}));
}

// Each send is announced in events of at most 256 bytes, so 300 arrive as 256 and then 44.
// `queued` counts the bytes announced by earlier cases, because the target keeps every event.
TEST_F(UsbPortTest, EachChunkIsToldOnceWithItsSize) {
    EXPECT_EQ(Take(port, 8), std::vector<uint8_t>{});  // empty: at once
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
        // `skip` counts the leading events that belong to earlier cases, found by summing their
        // counts up to `queued`. This works only because each case waits for all its bytes before
        // the next send, so no event spans two cases.
        counts.erase(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(skip));
        EXPECT_EQ(counts, c.counts) << c.sent;
        queued += c.sent;
    }
    // Nothing has been read yet, so the five cases come out back to back in sending order.
    for (const auto& c : cases)
        EXPECT_EQ(Take(port, c.sent), Pattern(c.sent, static_cast<unsigned>(c.sent))) << c.sent;
    EXPECT_EQ(Take(port, 8), std::vector<uint8_t>{});
}

// The reader takes from the pipe only when a whole kReadChunk fits in the receive queue. Freeing
// room therefore lets in one chunk at a time, and the remainder stays in the pipe.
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
    // Only the first fill has been announced, and all 300 new bytes are still in the pipe.
    EXPECT_EQ(SumOfCounts(target.WithId(PortEvent::Bytes)), kFill);
    EXPECT_EQ(receiver.Unread(), 300);
    // Taking one byte makes room for exactly one chunk: 256 come, 44 wait in the pipe ...
    ASSERT_EQ(Take(port, 1), Slice(first, 0, 1));
    ASSERT_TRUE(target.WaitUntil(PortEvent::Bytes,
                                 [&](const auto& m) { return SumOfCounts(m) == kFill + 256; }));
    // ... and the reader pauses again after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receiver.Unread(), 44);
    EXPECT_EQ(SumOfCounts(target.WithId(PortEvent::Bytes)), kFill + 256);

    EXPECT_EQ(Take(port, kFill - 1), Slice(first, 1, kFill));
    // With the queue empty again, the last 44 come in; they are read only after the wait below
    // confirms them.
    EXPECT_EQ(Take(port, 256), Slice(more, 0, 256));
    ASSERT_TRUE(target.WaitUntil(PortEvent::Bytes,
                                 [&](const auto& m) { return SumOfCounts(m) == kFill + 300; }));
    EXPECT_EQ(Take(port, 300), Slice(more, 256, 300));
}

// Removing the receiver is expected to give one Lost event with count 0. Bytes already queued stay
// readable, and the first write is still accepted; the writer's later EPIPE then spends the port.
TEST_F(UsbPortTest, RemovingTheReceiverDisconnectsOnceAndTheNextSendFailsWithItsCause) {
    ASSERT_TRUE(receiver.Send({5, 6, 7}));
    ASSERT_TRUE(target.WaitForCount(PortEvent::Bytes, 1));
    receiver.Remove();
    ASSERT_TRUE(target.WaitForCount(PortEvent::Lost, 1));
    EXPECT_FALSE(port.Connected());
    EXPECT_EQ(target.WithId(PortEvent::Lost)[0], (PortEvent{PortEvent::Lost, 0}));

    // Bytes received before stay readable. The next write is queued before the writer finds
    // the receiver gone; from then on the port is spent, with the cause.
    EXPECT_EQ(Take(port, 2), (std::vector<uint8_t>{5, 6}));
    // Accepted because writes are only queued here; the writer thread meets the missing receiver
    // later, and WaitFor polls until that failure is recorded.
    EXPECT_TRUE(port.Write("x", 1));
    ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(port.WriteFailure()); }));
    const LinkError failure = port.WriteFailure();
    EXPECT_EQ(failure.cause, LinkErrorCause::Lost);
    EXPECT_EQ(failure.error, EPIPE);
    EXPECT_THAT(failure.text, HasSubstr(receiver.Path()));
    EXPECT_THAT(failure.text, HasSubstr("went away"));
    EXPECT_FALSE(port.Write("x", 1));
    EXPECT_EQ(Take(port, 8), std::vector<uint8_t>{}) << "the 7 still queued is not handed out";
    EXPECT_EQ(port.WriteFailure().error, EPIPE) << "a refused write keeps the cause";

    // Close must not raise a second Lost. After it, a write fails with "not open" instead of the
    // earlier cause.
    port.Close();
    EXPECT_EQ(target.Count(PortEvent::Lost), 1u);
    EXPECT_FALSE(port.Write("x", 1));
    EXPECT_THAT(port.WriteFailure().text, HasSubstr("not open"));
}

// The errno of the failed write is kept as it was in error and mapped to a cause by the table. The
// text names the path given to Open and says to open it again.
TEST(UsbPortSend, AFailedSendSpendsThePortWithTheCauseOfItsErrno) {
    struct Case {
        int error;
        LinkErrorCause cause;
    };
    const Case cases[] = {
        {ENOENT, LinkErrorCause::NotFound}, {EACCES, LinkErrorCause::Permission},
        {EBADF, LinkErrorCause::Other},     {EPIPE, LinkErrorCause::Lost},
        {EIO, LinkErrorCause::Lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        WaitingTarget target;
        UsbPort port;
        // This Open overload takes the pipes directly, so nothing needs to exist at /test/rx; the
        // path appears only in what the tests read from the failure text.
        ASSERT_TRUE(port.Open(&target, std::make_unique<FailingPipes>(c.error), "/test/rx"));
        EXPECT_FALSE(port.WriteFailure());
        EXPECT_TRUE(port.Write("ab", 2));
        ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(port.WriteFailure()); }));
        const LinkError failure = port.WriteFailure();
        EXPECT_EQ(failure.cause, c.cause);
        EXPECT_EQ(failure.error, c.error);
        EXPECT_THAT(failure.text, HasSubstr("the USB receiver at /test/rx"));
        EXPECT_THAT(failure.text, HasSubstr("open it again"));
        EXPECT_FALSE(port.Write("ab", 2));
        // The next Open starts afresh.
        ASSERT_TRUE(port.Open(&target, std::make_unique<FailingPipes>(0), "/test/rx"));
        EXPECT_FALSE(port.WriteFailure());
        EXPECT_TRUE(port.Write("ab", 2));
    }
}

// The link over the port: what the protocol layer sees of a write that did not all go.
TEST(UsbLinkOverPort, AWriteThatDoesNotAllFitFailsAndReadsCountWhatCame) {
    TempDir dir;
    FifoReceiver receiver{dir.Path() / "receiver"};
    ASSERT_TRUE(receiver.Ok());
    WaitingTarget target;
    auto port = std::make_unique<UsbPort>();
    ASSERT_TRUE(port->Open(&target, receiver.Path()));
    UsbLink link(std::move(port), receiver.Path());

    uint8_t buffer[16];
    // Reading through the link does not wait: with nothing received it returns 0.
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 0u);
    ASSERT_TRUE(receiver.Send({1, 2, 3}));
    ASSERT_TRUE(target.WaitForCount(PortEvent::Bytes, 1));
    EXPECT_EQ(link.Read(buffer, sizeof buffer), 3u);

    const auto small = Pattern(100);
    EXPECT_TRUE(link.Write(small.data(), small.size()));
    EXPECT_EQ(receiver.Receive(100), small);
    // One byte over the transmit capacity makes the link's write return false, and the port below
    // it holds the Busy failure.
    const auto large = Pattern(UsbPort::kTransmitCapacity + 1);
    EXPECT_FALSE(link.Write(large.data(), large.size()));
    EXPECT_EQ(link.Port().WriteFailure().cause, LinkErrorCause::Busy);
}

// Only vid:pid pairs of four hex digits, split by commas or spaces, are kept. "x:1", the
// five-digit "12345:1", and the broken "0403 :6001" (read as two pieces) are all dropped.
TEST(UsbLibusb, IdListsParseAndAnAbsentDeviceIsAMessage) {
    EXPECT_EQ(ParseUsbIdList("0403:6001, 1234:ABCD x:1 12345:1 0403 :6001"),
              (std::vector<UsbId>{{0x0403, 0x6001}, {0x1234, 0xABCD}}));

    // Whether libusb starts here or not, an id nobody uses finds nothing.
    EXPECT_TRUE(EnumerateLibusbReceivers({{0xFFFF, 0xFFFE}}).empty());
    WaitingTarget target;
    UsbPort port;
    // A usb: address that no attached device has fails to open, and the message names the address.
    EXPECT_FALSE(port.Open(&target, "usb:250-9.9"));
    EXPECT_FALSE(port.Connected());
    EXPECT_THAT(port.LastErrorText(), HasSubstr("usb:250-9.9"));
}

}  // namespace
}  // namespace quillon
