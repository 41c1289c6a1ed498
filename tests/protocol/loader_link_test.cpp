#include "protocol/loader_link.h"

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/recording_target.h"
#include "protocol/events.h"
#include "test_bytes.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Concat;
using testing::FakeTransport;
using testing::ManualClock;
using testing::ReceiverPacket;
using testing::RecordedMessage;
using testing::RecordingMessageTarget;

class LoaderLinkTest : public ::testing::Test {
  protected:
    LoaderLinkTest() : link(stats, clock, mainFrame) {
        link.SetLink(&serial);
        link.RegisterView(&view);
    }

    CommStats stats;
    ManualClock clock{5000};
    RecordingMessageTarget mainFrame;
    RecordingMessageTarget view;
    FakeTransport serial{LinkKind::Serial};
    FakeTransport usb{LinkKind::Usb};
    CLoaderLink link;
};

TEST_F(LoaderLinkTest, ErrorWordReportedBeforeOwnEventAndCounted) {
    stats.lastSendTick = 5000;
    clock.Advance(40ms);
    serial.Receive(ReceiverPacket(23, 0, 5));
    link.DispatchReceived(0);

    EXPECT_EQ(view.Messages(),
              (std::vector<RecordedMessage>{{{WM_LDR_STATS, 0, 0}, false},
                                            {{WM_LDR_PROGRAM_FLASH, 5, 0, 0}, false}}));
    EXPECT_EQ(mainFrame.Messages(),
              (std::vector<RecordedMessage>{{{WM_LDR_ERROR, 5, 0}, false},
                                            {{WM_LDR_PROGRAM_FLASH, 0, 0}, false}}));
    EXPECT_EQ(stats.errors, 1u);
    EXPECT_EQ(stats.messagesReceived, 1u);
    EXPECT_EQ(stats.responseTime, 40u);
    EXPECT_EQ(stats.maxResponseTime, 40u);
    EXPECT_EQ(stats.minResponseTime, 40u);
    EXPECT_EQ(link.LastReceiveTick(), 5040u);
}

// A reply read before a command went out cannot be the reply to it: every event carries how
// many sends had gone out when its bytes were read.
TEST_F(LoaderLinkTest, EventsCarryTheSendsThatWentOutBeforeTheyWereRead) {
    const uint8_t command[] = {'$', 'J', 'O', 'F', 'F', '\r'};
    serial.Receive(ReceiverPacket(23));
    ASSERT_TRUE(link.SendToReceiver(command, sizeof command));
    link.DispatchReceived(0);
    ASSERT_TRUE(link.SendToReceiver(command, sizeof command));
    ASSERT_TRUE(link.SendToReceiver(command, sizeof command));
    serial.Receive(Concat({ReceiverPacket(23), ReceiverPacket(25)}));
    link.DispatchReceived(0);
    const auto program = view.WithId(WM_LDR_PROGRAM_FLASH);
    ASSERT_EQ(program.size(), 2u);
    EXPECT_EQ(program[0].message.sendsBeforeRead, 1u);
    EXPECT_EQ(program[1].message.sendsBeforeRead, 3u);
    EXPECT_EQ(view.WithId(WM_LDR_VERIFY_FLASH).at(0).message.sendsBeforeRead, 3u);
    EXPECT_EQ(link.SendCount(), 3u);
}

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

TEST_F(LoaderLinkTest, BaudConfirmationSentToMainFrameFirstThenPostedToView) {
    std::vector<std::string> order;
    struct Spy : MessageTarget {
        std::vector<std::string>* order;
        RecordingMessageTarget* inner;
        const char* name;
        void Post(const Message& m) override {
            order->push_back(std::string(name) + " post " + std::to_string(m.id));
            inner->Post(m);
        }
        void Send(const Message& m) override {
            order->push_back(std::string(name) + " send " + std::to_string(m.id));
            inner->Send(m);
        }
    };
    Spy mainSpy;
    mainSpy.order = &order;
    mainSpy.inner = &mainFrame;
    mainSpy.name = "main";
    Spy viewSpy;
    viewSpy.order = &order;
    viewSpy.inner = &view;
    viewSpy.name = "view";
    CLoaderLink spied(stats, clock, mainSpy);
    spied.SetLink(&serial);
    spied.RegisterView(&viewSpy);

    serial.Receive(ReceiverPacket(28, 24));
    spied.DispatchReceived(0);

    const std::string baud = std::to_string(WM_LDR_BAUD_CHANGED);
    EXPECT_EQ(order, (std::vector<std::string>{"view post " + std::to_string(WM_LDR_STATS),
                                               "main send " + baud, "view post " + baud}));
    EXPECT_EQ(mainFrame.WithId(WM_LDR_BAUD_CHANGED),
              (std::vector<RecordedMessage>{{{WM_LDR_BAUD_CHANGED, 230400, 0}, true}}));
    EXPECT_EQ(view.WithId(WM_LDR_BAUD_CHANGED),
              (std::vector<RecordedMessage>{{{WM_LDR_BAUD_CHANGED, 0, 230400, 0}, false}}));
}

TEST_F(LoaderLinkTest, BootVersionParametersDifferForViewAndMainFrame) {
    serial.Receive(ReceiverPacket(27, 0, 0));
    link.DispatchReceived(0);
    EXPECT_EQ(view.WithId(WM_LDR_BOOT_VERSION),
              (std::vector<RecordedMessage>{{{WM_LDR_BOOT_VERSION, 0, 10, 0}, false}}));
    EXPECT_EQ(mainFrame.WithId(WM_LDR_BOOT_VERSION),
              (std::vector<RecordedMessage>{{{WM_LDR_BOOT_VERSION, 10, 0}, false}}));
    EXPECT_EQ(stats.errors, 0u);
}

TEST_F(LoaderLinkTest, ActivateLoaderFormsReachTheView) {
    serial.Receive(Concat({ReceiverPacket(8), ReceiverPacket(10)}));
    link.DispatchReceived(0);
    EXPECT_EQ(view.WithId(WM_LDR_ACTIVATE_LOADER),
              (std::vector<RecordedMessage>{{{WM_LDR_ACTIVATE_LOADER, 0, kActivateFormA, 0}, false},
                                            {{WM_LDR_ACTIVATE_LOADER, 0, kActivateFormB, 0}, false}}));
    EXPECT_EQ(mainFrame.WithId(WM_LDR_ACTIVATE_LOADER).size(), 2u);
}

TEST_F(LoaderLinkTest, NoViewMeansNoStatisticsAndNoEvents) {
    link.RegisterView(nullptr);
    serial.Receive(ReceiverPacket(23, 0, 5));
    link.DispatchReceived(0);
    EXPECT_TRUE(mainFrame.Messages().empty());
    EXPECT_EQ(stats.messagesReceived, 0u);
    EXPECT_EQ(stats.errors, 0u);
    EXPECT_TRUE(serial.incoming.empty()) << "the packet is consumed all the same";
}

TEST_F(LoaderLinkTest, NothingHappensWithNoTransportOpen) {
    link.SetLink(nullptr);
    serial.Receive(ReceiverPacket(23));
    link.DispatchReceived(0);
    EXPECT_FALSE(link.SendToReceiver(Bytes{1, 2}.data(), 2));
    EXPECT_EQ(serial.incoming.size(), 17u);
    EXPECT_TRUE(serial.writes.empty());
    EXPECT_EQ(stats.messagesSent, 0u);
    EXPECT_EQ(link.LastReceiveTick(), 0u);
    EXPECT_TRUE(view.Messages().empty());
}

TEST_F(LoaderLinkTest, SerialNotificationDrainsAtMost64000Bytes) {
    serial.Receive(Bytes(serial.budget + 100, 0x55));
    link.DispatchReceived(0);
    EXPECT_EQ(serial.incoming.size(), 100u);
    EXPECT_EQ(stats.unknownBytes, serial.budget);
    link.DispatchReceived(0);
    EXPECT_TRUE(serial.incoming.empty());
}

TEST_F(LoaderLinkTest, UsbTakesTheAnnouncedCountOnly) {
    link.SetLink(&usb);
    usb.Receive(Concat({ReceiverPacket(21), ReceiverPacket(23)}));
    link.DispatchReceived(17);
    EXPECT_EQ(view.WithId(WM_LDR_ERASE_FLASH).size(), 1u);
    EXPECT_EQ(usb.incoming.size(), 17u);
    link.DispatchReceived(0);  // a zero count reads nothing
    EXPECT_EQ(usb.incoming.size(), 17u);
    link.DispatchReceived(100);  // more announced than waiting: stops when the queue is empty
    EXPECT_EQ(view.WithId(WM_LDR_PROGRAM_FLASH).size(), 1u);
    EXPECT_TRUE(serial.reads == 0);
}

TEST_F(LoaderLinkTest, FlashRepairDiscardsSerialBytesUnread) {
    link.SetFlashRepair(true);
    serial.Receive(ReceiverPacket(21));
    link.DispatchReceived(0);
    EXPECT_TRUE(serial.incoming.empty());
    EXPECT_TRUE(view.Messages().empty());
    EXPECT_EQ(stats.unknownBytes, 0u);
}

TEST_F(LoaderLinkTest, ResyncFlagReachesTheFramer) {
    const Bytes stream = Concat({Bytes{0x02}, ReceiverPacket(7)});
    serial.Receive(stream);
    link.DispatchReceived(0);
    EXPECT_TRUE(view.Messages().empty());
    link.SetResync(true);
    serial.Receive(stream);
    link.DispatchReceived(0);
    EXPECT_EQ(view.WithId(WM_LDR_ACTIVATE_LOADER).size(), 1u);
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
    for (const Case& c : {Case{false, true, true, false}, Case{true, true, true, true},
                          Case{true, false, true, false}, Case{false, true, false, true}}) {
        idle = c.idle;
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
    EXPECT_EQ(stats.lastSendTick, 5250u);
    EXPECT_EQ(view.WithId(WM_LDR_STATS).size(), 1u);

    // Whichever link is open gets the bytes; one that refuses them is reported.
    link.SetLink(&usb);
    usb.acceptWrites = false;
    EXPECT_FALSE(link.SendToReceiver(text.data(), 1));
    EXPECT_EQ(usb.writes, (std::vector<Bytes>{Bytes{'$'}}));
    EXPECT_EQ(mainFrame.WithId(WM_LDR_SEND_FAILED).size(), 1u) << "never dropped quietly";
    EXPECT_EQ(serial.writes.size(), 1u);
    EXPECT_EQ(stats.messagesSent, 2u);
}

TEST_F(LoaderLinkTest, LongFirstResponseKeepsMinimumAt9999) {
    stats.Reset();
    stats.lastSendTick = clock.GetTickCount();
    clock.Advance(12000ms);
    serial.Receive(ReceiverPacket(21));
    link.DispatchReceived(0);
    EXPECT_EQ(stats.minResponseTime, 9999u);
    EXPECT_EQ(stats.maxResponseTime, 12000u);
    EXPECT_EQ(stats.responseTime, 12000u);
}

TEST_F(LoaderLinkTest, ResponseTimeAcrossTickWrap) {
    ManualClock wrapping(0xFFFFFF00u);
    CLoaderLink wrapped(stats, wrapping, mainFrame);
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
