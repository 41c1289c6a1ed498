/*
 * Checks how LoaderLink reads receiver bytes from a fake transport, frames them into replies and
 * hands each reply first to the main frame and then to the registered view, while keeping the
 * shared CommStats. Two RecordingListeners append to one log, so the order of replies, statistics
 * notices and send failures across both listeners can be compared. Each test queues bytes with
 * Receive and then calls DispatchReceived. A serial fake allows its whole budget per call, while a
 * USB fake allows only the count passed in. The manual clock starts at 5000, so response times
 * follow exactly from lastSendTick.
 */
#include "protocol/loader_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "platform/testing/manual_clock.h"
#include "test_bytes.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Concat;
using testing::FakeTransport;
using testing::ManualClock;
using testing::ReceiverPacket;

// Writes what it hears into a log shared with another listener, so the order between them shows.
class RecordingListener final : public LinkListener {
  public:
    // The log is held by reference, so it must outlive the listener; the fixture declares it
    // before both listeners.
    RecordingListener(std::string name, std::vector<std::string>& log)
        : name_(std::move(name)), log_(log) {}
    // The hook runs after the reply is recorded and logged, so a test can act from inside a
    // dispatch and still see the reply counted.
    void OnReply(const Reply& reply) override {
        replies.push_back(reply);
        log_.push_back(name_ + " " + std::string(ReplyKindName(reply.kind)));
        if (onReply) onReply(reply);
    }
    void OnStatisticsChanged() override { log_.push_back(name_ + " stats"); }
    void OnSendFailed() override { log_.push_back(name_ + " send-failed"); }

    std::vector<Reply> Of(ReplyKind kind) const {
        std::vector<Reply> out;
        for (const Reply& r : replies)
            if (r.kind == kind) out.push_back(r);
        return out;
    }

    std::vector<Reply> replies;
    std::function<void(const Reply&)> onReply;

  private:
    std::string name_;
    std::vector<std::string>& log_;
};

class LoaderLinkTest : public ::testing::Test {
  protected:
    LoaderLinkTest() : link(stats, clock) {
        link.SetMainFrame(&mainFrame);
        link.SetLink(&serial);
        link.RegisterView(&view);
    }

    CommStats stats;
    ManualClock clock{5000};
    std::vector<std::string> log;
    RecordingListener mainFrame{"main", log};
    RecordingListener view{"view", log};
    FakeTransport serial{LinkKind::Serial};
    FakeTransport usb{LinkKind::Usb};
    LoaderLink link;
};

// The last send was at 5000 and the reply is read at 5040, which makes the response time 40 ms.
// The nonzero error word counts one error.
TEST_F(LoaderLinkTest, AReplyGoesToTheMainFrameThenTheViewWithItsErrorCounted) {
    stats.lastSendTick = 5000;
    clock.Advance(40ms);
    serial.Receive(ReceiverPacket(23, 0, 5));
    link.DispatchReceived(0);

    // The view's statistics notice comes before its reply, and the main frame gets no statistics
    // notice.
    EXPECT_EQ(log, (std::vector<std::string>{"main program", "view stats", "view program"}));
    ASSERT_EQ(view.replies.size(), 1u);
    EXPECT_EQ(view.replies[0].errorWord, 5u);
    EXPECT_EQ(mainFrame.replies, view.replies);
    EXPECT_EQ(stats.errors, 1u);
    EXPECT_EQ(stats.messagesReceived, 1u);
    EXPECT_EQ(stats.responseTime, 40u);
    EXPECT_EQ(stats.maxResponseTime, 40u);
    EXPECT_EQ(stats.minResponseTime, 40u);
    EXPECT_EQ(link.LastReceiveTick(), 5040u);
}

// A reply read before a command went out cannot be the reply to it: every reply carries how
// many sends had gone out when its bytes were read, even when handling the one before it sent.
TEST_F(LoaderLinkTest, RepliesCarryTheSendsThatWentOutBeforeTheyWereRead) {
    // The first reply is queued before the first send and read after it, so it carries 1. The
    // burst is read after three sends, and both of its replies carry 3, even though the view sends
    // again on the first. Two sends from the burst replies bring the total to 5.
    const uint8_t command[] = {'$', 'J', 'O', 'F', 'F', '\r'};
    serial.Receive(ReceiverPacket(23));
    ASSERT_TRUE(link.SendToReceiver(command, sizeof command));
    link.DispatchReceived(0);
    ASSERT_TRUE(link.SendToReceiver(command, sizeof command));
    ASSERT_TRUE(link.SendToReceiver(command, sizeof command));
    serial.Receive(Concat({ReceiverPacket(23), ReceiverPacket(25)}));
    // The view answers the first reply of the burst at once; the second was read before that.
    view.onReply = [&](const Reply&) { link.SendToReceiver(command, sizeof command); };
    link.DispatchReceived(0);
    const auto program = view.Of(ReplyKind::Programmed);
    ASSERT_EQ(program.size(), 2u);
    EXPECT_EQ(program[0].sendsBeforeRead, 1u);
    EXPECT_EQ(program[1].sendsBeforeRead, 3u);
    EXPECT_EQ(view.Of(ReplyKind::Verified).at(0).sendsBeforeRead, 3u);
    EXPECT_EQ(link.SendCount(), 5u);
}

// Closing the link after the first of three queued replies stops the other two from being handed
// over.
TEST_F(LoaderLinkTest, AListenerThatClosesTheLinkEndsTheReading) {
    serial.Receive(Concat({ReceiverPacket(21), ReceiverPacket(23), ReceiverPacket(25)}));
    view.onReply = [&](const Reply&) { link.SetLink(nullptr); };
    link.DispatchReceived(0);
    EXPECT_EQ(view.replies.size(), 1u) << "nothing is handed over from a closed link";
}

// A listener's own event loop (a message box) may run the transport's notification again: the
// call that runs takes the bytes up in order, one reply at a time.
TEST_F(LoaderLinkTest, ANotificationInsideAListenerIsTakenUpByTheRunningCall) {
    serial.Receive(ReceiverPacket(21));
    bool nested = false;
    view.onReply = [&](const Reply& reply) {
        if (reply.kind != ReplyKind::Erased) return;
        serial.Receive(ReceiverPacket(23));
        nested = true;
        link.DispatchReceived(0);
        nested = false;
        EXPECT_EQ(view.replies.size(), 1u) << "not handed over from inside the first";
    };
    link.DispatchReceived(0);
    ASSERT_EQ(view.replies.size(), 2u);
    EXPECT_EQ(view.replies[1].kind, ReplyKind::Programmed);
    EXPECT_FALSE(nested);
}

// Replies are 17 bytes. After the 5-byte head, 12 are still needed; after a whole packet or noise,
// 17; after a lone start byte, 16. A wrong second byte drops the count back to 17. Each dispatch
// records one ExpectReceive.
TEST_F(LoaderLinkTest, TellsTheLinkHowManyBytesThePacketBegunStillNeeds) {
    const Bytes reply = ReceiverPacket(23, 0, 0);
    struct Step {
        const char* what;
        Bytes bytes;
        size_t needed;
    };
    const Step steps[] = {
        {"the head of a reply", Bytes(reply.begin(), reply.begin() + 5), 12},
        {"its rest", Bytes(reply.begin() + 5, reply.end()), 17},
        {"noise", Bytes{0x55, 0x66, 0x77}, 17},
        {"a start byte", Bytes(reply.begin(), reply.begin() + 1), 16},
        {"a start byte and a wrong second byte", Bytes{0x41}, 17},
    };
    for (const Step& step : steps) {
        serial.Receive(step.bytes);
        link.DispatchReceived(0);
        ASSERT_FALSE(serial.expected.empty()) << step.what;
        EXPECT_EQ(serial.expected.back(), step.needed) << step.what;
    }
    EXPECT_EQ(serial.expected.size(), std::size(steps));
}

// The host's rate request: the packet has the layout of the receiver's confirmation.
void RequestRate(LoaderLink& link) {
    const std::vector<uint8_t> request = ReceiverPacket(28, 24);
    ASSERT_TRUE(link.SendToReceiver(request.data(), request.size()));
}

// The value byte 24 becomes a rate of 230400, and types 8 and 10 differ only in the loader form
// they report.
TEST_F(LoaderLinkTest, RepliesCarryTheirTypedValues) {
    RequestRate(link);
    serial.Receive(Concat(
        {ReceiverPacket(28, 24), ReceiverPacket(27, 0, 0), ReceiverPacket(8), ReceiverPacket(10)}));
    link.DispatchReceived(0);
    ASSERT_EQ(view.replies.size(), 4u);
    EXPECT_EQ(view.replies[0].kind, ReplyKind::BaudChanged);
    EXPECT_EQ(view.replies[0].rate, 230400u);
    EXPECT_EQ(view.replies[1].kind, ReplyKind::BootVersion);
    EXPECT_EQ(view.replies[1].value, 10);
    EXPECT_FALSE(view.replies[2].formB);
    EXPECT_TRUE(view.replies[3].formB);
    EXPECT_EQ(stats.errors, 0u);
}

// A confirmation nobody asked for, or a second copy of one, would switch the port away from the
// rate the receiver talks at: only the one that answers a request is handed over.
TEST_F(LoaderLinkTest, ARateConfirmationIsHandedOverOnlyInAnswerToARequest) {
    serial.Receive(ReceiverPacket(28, 24));
    link.DispatchReceived(0);
    EXPECT_TRUE(mainFrame.Of(ReplyKind::BaudChanged).empty()) << "unasked";
    RequestRate(link);
    serial.Receive(Concat({ReceiverPacket(28, 24), ReceiverPacket(28, 12)}));
    link.DispatchReceived(0);
    ASSERT_EQ(mainFrame.Of(ReplyKind::BaudChanged).size(), 1u);
    EXPECT_EQ(mainFrame.Of(ReplyKind::BaudChanged)[0].rate, 230400u);
    EXPECT_EQ(view.Of(ReplyKind::BaudChanged).size(), 1u) << "the copy after it is dropped";
}

// Without a view nothing is logged or counted, even by the main frame, yet the bytes are still
// read and framed away.
TEST_F(LoaderLinkTest, NoViewMeansNoStatisticsAndNoEvents) {
    link.RegisterView(nullptr);
    serial.Receive(ReceiverPacket(23, 0, 5));
    link.DispatchReceived(0);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(stats.messagesReceived, 0u);
    EXPECT_EQ(stats.errors, 0u);
    EXPECT_TRUE(serial.incoming.empty()) << "the packet is consumed all the same";
}

// Without a transport the 17 queued bytes stay unread, the send fails and no counter or tick
// moves.
TEST_F(LoaderLinkTest, NothingHappensWithNoTransportOpen) {
    link.SetLink(nullptr);
    serial.Receive(ReceiverPacket(23));
    link.DispatchReceived(0);
    EXPECT_FALSE(link.SendToReceiver(Bytes{1, 2}.data(), 2));
    EXPECT_EQ(serial.incoming.size(), 17u);
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_EQ(stats.messagesSent, 0u);
    EXPECT_EQ(link.LastReceiveTick(), 0u);
    EXPECT_TRUE(log.empty());
}

// One serial notification reads the 64000-byte budget and counts all of it as unknown bytes; the
// next call takes the last 100.
TEST_F(LoaderLinkTest, SerialNotificationDrainsAtMost64000Bytes) {
    serial.Receive(Bytes(serial.budget + 100, 0x55));
    link.DispatchReceived(0);
    EXPECT_EQ(serial.incoming.size(), 100u);
    EXPECT_EQ(stats.unknownBytes, serial.budget);
    link.DispatchReceived(0);
    EXPECT_TRUE(serial.incoming.empty());
}

// The announced 17 bytes are exactly one reply, so the second packet waits. A count of 0 reads
// nothing, and 100 reads only what is queued.
TEST_F(LoaderLinkTest, UsbTakesTheAnnouncedCountOnly) {
    link.SetLink(&usb);
    usb.Receive(Concat({ReceiverPacket(21), ReceiverPacket(23)}));
    link.DispatchReceived(17);
    EXPECT_EQ(view.Of(ReplyKind::Erased).size(), 1u);
    EXPECT_EQ(usb.incoming.size(), 17u);
    link.DispatchReceived(0);  // a zero count reads nothing
    EXPECT_EQ(usb.incoming.size(), 17u);
    link.DispatchReceived(100);  // more announced than waiting: stops when the queue is empty
    EXPECT_EQ(view.Of(ReplyKind::Programmed).size(), 1u);
    EXPECT_TRUE(serial.reads == 0);
}

// In flash-repair mode the serial bytes are thrown away without being framed, reported or counted
// as unknown.
TEST_F(LoaderLinkTest, FlashRepairDiscardsSerialBytesUnread) {
    link.SetFlashRepair(true);
    serial.Receive(ReceiverPacket(21));
    link.DispatchReceived(0);
    EXPECT_TRUE(serial.incoming.empty());
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(stats.unknownBytes, 0u);
}

TEST_F(LoaderLinkTest, ResyncFlagReachesTheFramer) {
    // A stray start byte in front of a packet hides the packet until resynchronisation is turned
    // on.
    const Bytes stream = Concat({Bytes{0x02}, ReceiverPacket(7)});
    serial.Receive(stream);
    link.DispatchReceived(0);
    EXPECT_TRUE(view.replies.empty());
    link.SetResync(true);
    serial.Receive(stream);
    link.DispatchReceived(0);
    EXPECT_EQ(view.Of(ReplyKind::LoaderAnnounced).size(), 1u);
}

TEST_F(LoaderLinkTest, ResetFramerOnlyWhenIdleRespectsViewAndProcedure) {
    const Bytes packet = ReceiverPacket(21);
    const Bytes head(packet.begin(), packet.begin() + 8);
    const Bytes tail(packet.begin() + 8, packet.end());
    bool idle = false;
    link.SetProcedureIdleQuery([&] { return idle; });

    struct Case {
        bool idle;
        bool viewRegistered;
        bool onlyWhenIdle;
        bool expectReset;
    };
    // The framer is reset when the call is not restricted to idle, or when the procedure is idle
    // and a view is registered; the other two combinations leave it collecting.
    for (const Case& c : {Case{false, true, true, false}, Case{true, true, true, true},
                          Case{true, false, true, false}, Case{false, true, false, true}}) {
        idle = c.idle;
        // Each round first registers the view and resets the framer unconditionally, then feeds
        // half a packet so that the framer is collecting before the checked reset.
        link.RegisterView(&view);
        link.ResetFramer(false);
        serial.Receive(head);
        link.DispatchReceived(0);
        link.RegisterView(c.viewRegistered ? &view : nullptr);
        link.ResetFramer(c.onlyWhenIdle);
        EXPECT_EQ(!link.Framer().Collecting(), c.expectReset)
            << c.idle << c.viewRegistered << c.onlyWhenIdle;
    }
    (void)tail;
}

TEST_F(LoaderLinkTest, SendCountsStampsWritesAndNotifiesView) {
    clock.Advance(250ms);
    const Bytes text{'$', 'J', 'O', 'F', 'F', '\r'};
    link.SendToReceiver(text.data(), text.size());
    EXPECT_EQ(serial.writes, (std::vector<Bytes>{text}));
    EXPECT_EQ(stats.messagesSent, 1u);
    // The send is stamped with the clock value of 5000 + 250 = 5250, and the view gets one
    // statistics notice.
    EXPECT_EQ(stats.lastSendTick, 5250u);
    EXPECT_EQ(log, (std::vector<std::string>{"view stats"}));

    // Whichever link is open gets the bytes; one that refuses them is reported.
    link.SetLink(&usb);
    usb.acceptWrites = false;
    // The refused write is still attempted on the open USB link and counted in messagesSent; the
    // failure goes to the main frame.
    EXPECT_FALSE(link.SendToReceiver(text.data(), 1));
    EXPECT_EQ(usb.writes, (std::vector<Bytes>{Bytes{'$'}}));
    EXPECT_EQ(log.back(), "main send-failed") << "never dropped quietly";
    EXPECT_EQ(serial.writes.size(), 1u);
    EXPECT_EQ(stats.messagesSent, 2u);
}

TEST_F(LoaderLinkTest, LongFirstResponseKeepsMinimumAt9999) {
    stats.Reset();
    stats.lastSendTick = clock.GetTickCount();
    clock.Advance(12000ms);
    serial.Receive(ReceiverPacket(21));
    link.DispatchReceived(0);
    // After Reset a first response of 12000 ms leaves the minimum at 9999, while the latest and
    // the maximum take 12000.
    EXPECT_EQ(stats.minResponseTime, 9999u);
    EXPECT_EQ(stats.maxResponseTime, 12000u);
    EXPECT_EQ(stats.responseTime, 12000u);
}

TEST_F(LoaderLinkTest, ResponseTimeAcrossTickWrap) {
    // Starting at 0xFFFFFF00 and advancing 0x180 wraps the tick to 0x80. Unsigned subtraction
    // still yields 0x80 - 0xFFFFFF00 = 0x180, which is 384 ms.
    ManualClock wrapping(0xFFFFFF00u);
    LoaderLink wrapped(stats, wrapping);
    wrapped.SetLink(&serial);
    wrapped.RegisterView(&view);
    stats.lastSendTick = wrapping.GetTickCount();
    wrapping.Advance(0x180ms);
    serial.Receive(ReceiverPacket(21));
    wrapped.DispatchReceived(0);
    EXPECT_EQ(stats.responseTime, 0x180u);
}

}  // namespace
}  // namespace quillon
