/*
 * Tests MainFrameCore by recording every pane text, title change and message box it produces in
 * one RecordingLog. The fixture builds a QuillonApp on an in-memory settings store, a manual
 * clock, a manual call queue and a poll-based fd watcher. It registers the frame with the app and
 * unregisters it on teardown. Tests call OnReply, LinkOpened, LinkClosed, LinkLost, SwitchRate and
 * OnTimer on the frame directly. Some open a real pseudo-terminal so that its device path shows up
 * in titles and messages. Work the app defers runs only when a test calls RunAll on the call
 * queue.
 */
#include "app/main_frame_core.h"

#include <gtest/gtest.h>

#include "platform/testing/manual_call_queue.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/poll_fd_watcher.h"
#include "tests/app/pty_pair.h"
#include "tests/protocol/fake_transport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Implements both interfaces in one object, so that after each call a test can read pane 0
// (events), pane 1 (error reports), the title and the list of message boxes; AskYesNo always
// answers no.
class RecordingLog final : public EventLogSink, public UserPrompt {
  public:
    // The pane index must be 0, 1 or 2, the size of panes, since it is used without a bounds
    // check.
    void SetEventText(int pane, std::string_view text) override { panes[pane] = text; }
    void SetTitle(std::string_view t) override { title = t; }
    std::string Title() const override { return title; }
    void ShowMessage(std::string_view text, std::string_view, PromptIcon) override {
        boxes.emplace_back(text);
    }
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override { return false; }
    std::string panes[3];
    // Starts as the bare application name, so title tests can see both the decorated form and its
    // restoration.
    std::string title = "Quillon";
    std::vector<std::string> boxes;
};

class MainFrameTest : public ::testing::Test {
  protected:
    // The app and frame are declared after the store, clock, queue, watcher and log, so everything
    // they are built from exists first; the same ManualClock fills two of the app's clock
    // parameters.
    MainFrameTest()
        : app(store, clock, clock, log, {}, &calls, &serialWatcher), frame(app, log, log, clock) {
        app.SetMainFrame(&frame);
    }
    // The body runs before any member is destroyed, so the app never keeps a pointer to the frame,
    // which is declared last and destroyed first.
    ~MainFrameTest() override { app.SetMainFrame(nullptr); }

    // Sets only the kind, error word and value; an error word of 0 produces no error report, as
    // the third reply in ErrorReportsCountAcrossReplies shows by leaving the count at 2.
    static Reply Of(ReplyKind kind, uint16_t word = 0, int32_t value = 0) {
        Reply r;
        r.kind = kind;
        r.errorWord = word;
        r.value = value;
        return r;
    }

    testing::MemorySettingsStore store;
    // A nonzero start keeps a real receive time distinct from the 0 that LastReceiveTick reports
    // when the watchdog is disarmed.
    testing::ManualClock clock{10000};
    testing::ManualCallQueue calls;
    testing::PollFdWatcher serialWatcher;
    RecordingLog log;
    QuillonApp app;
    MainFrameCore frame;
};

// Pane 0 already holds its first text straight after construction; each reply kind then overwrites
// it with its own fixed text, and BootVersion puts the reply's value into it.
TEST_F(MainFrameTest, EventLogTexts) {
    EXPECT_EQ(log.panes[0], "No Messages Received");
    using K = ReplyKind;
    struct Case {
        Reply reply;
        const char* text;
    };
    const Case cases[] = {
        {Of(K::Programmed), "Program Flash Cmd Received"},
        {Of(K::LoaderAnnounced), "Activate Loader Cmd Received"},
        {Of(K::Erased), "Erase Flash Cmd Received"},
        {Of(K::Verified), "Verify Flash Cmd Received"},
        {Of(K::DspStarted), "DSP Program Start"},
        {Of(K::DspHeader), "DSP Command Header"},
        {Of(K::DspErased), "DSP Erase"},
        {Of(K::DspData), "DSP Program Data"},
        {Of(K::DspDone), "DSP Program Done"},
        {Of(K::BootVersion, 0, 45), "Boot Version 45 received"},
    };
    for (const Case& c : cases) {
        frame.OnReply(c.reply);
        EXPECT_EQ(log.panes[0], c.text);
    }
    // Link events are written to pane 0 too, so they replace the last reply text.
    frame.LinkOpened(LinkKind::Usb, "USB", 0);
    EXPECT_EQ(log.panes[0], "USB Port Opened");
    frame.LinkClosed(LinkKind::Usb);
    EXPECT_EQ(log.panes[0], "USB Port Closed");
    // A rate confirmed while no port is open changes nothing, so nothing is written.
    Reply baud = Of(K::BaudChanged);
    baud.rate = 230400;
    frame.OnReply(baud);
    EXPECT_EQ(log.panes[0], "USB Port Closed");
}

// Pane 1 shows the error word and a running count that starts at 0: the first report of word 5
// reads "Rcvd: 0" and the second "Rcvd: 1". The third reply has word 0 and is not counted, so
// ErrorReports ends at 2.
TEST_F(MainFrameTest, ErrorReportsCountAcrossReplies) {
    frame.OnReply(Of(ReplyKind::Programmed, 5));
    EXPECT_EQ(log.panes[1], "Error Type 5 Rcvd: 0");
    EXPECT_EQ(log.panes[0], "Program Flash Cmd Received") << "the reply itself is logged too";
    frame.OnReply(Of(ReplyKind::Erased, 5));
    EXPECT_EQ(log.panes[1], "Error Type 5 Rcvd: 1");
    frame.OnReply(Of(ReplyKind::Erased));
    EXPECT_EQ(frame.ErrorReports(), 2u);
}

// Opening and then disconnecting a pseudo-terminal leaves the app able to name the device. The
// serial-gone and send-failure messages still name it after the link has closed; the USB message
// names no device.
TEST_F(MainFrameTest, ALostLinkIsToldWithItsCauseAndTheDevice) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    app.Disconnect();  // the device is named after the link closed
    frame.LinkLost(LinkLoss::UsbUnplugged);
    frame.LinkLost(LinkLoss::SerialGone);
    frame.LinkLost(LinkLoss::SendFailed);
    ASSERT_EQ(log.boxes.size(), 3u);
    EXPECT_EQ(log.boxes[0], "USB Disconnected From PC");
    // rfind(prefix, 0) == 0 checks that the message starts with this text and allows any further
    // detail after it.
    EXPECT_EQ(log.boxes[1].rfind("The serial device " + pty.SlavePath() + " went away", 0), 0u)
        << log.boxes[1];
    EXPECT_EQ(log.boxes[2].rfind("Could not send to the receiver on " + pty.SlavePath(), 0), 0u)
        << log.boxes[2];
}

// The title adds the port label in brackets, followed by the rate for a serial link; the USB link
// shows only its label, and closing restores the plain name.
TEST_F(MainFrameTest, TitleFollowsTheConnection) {
    frame.LinkOpened(LinkKind::Serial, "COM 3", 115200);
    EXPECT_EQ(log.title, "Quillon - [COM 3, 115200]");
    frame.LinkClosed(LinkKind::Serial);
    EXPECT_EQ(log.title, "Quillon");
    frame.LinkOpened(LinkKind::Usb, "USB", 0);
    EXPECT_EQ(log.title, "Quillon - [USB]");
}

// The selected baud of 19200 applies when the port opens. SwitchRate updates the title and writes
// the new rate to pane 0 with a trailing space. Repeating the rate in force, a refused BaudChanged
// at rate 0 or 115200, and SwitchRate(0) then leave pane 0 empty and the title at 230400.
TEST_F(MainFrameTest, TheTitleShowsTheRateTheLineRunsAt) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    app.SetSelectedBaud(19200);
    ASSERT_TRUE(app.OpenSelectedPort());
    EXPECT_EQ(log.title, "Quillon - [" + pty.SlavePath() + ", 19200]");
    frame.SwitchRate(230400);
    EXPECT_EQ(log.title, "Quillon - [" + pty.SlavePath() + ", 230400]");
    EXPECT_EQ(log.panes[0], "Baud Changed to 230400 ");
    frame.SwitchRate(230400);  // the rate in force: nothing changes, nothing is said
    EXPECT_EQ(log.title, "Quillon - [" + pty.SlavePath() + ", 230400]");
    // A refused change (its value the receiver's rate in units that cannot say 4800) and a
    // rate of 0 change nothing and say nothing.
    log.panes[0].clear();
    Reply refused = Of(ReplyKind::BaudChanged, 10);
    refused.rate = 0;
    frame.OnReply(refused);
    refused.rate = 115200;
    frame.OnReply(refused);
    frame.SwitchRate(0);
    EXPECT_EQ(log.panes[0], "");
    EXPECT_EQ(log.title, "Quillon - [" + pty.SlavePath() + ", 230400]");
    // Disconnecting through the app reaches the frame as a link close, which restores the plain
    // title.
    app.Disconnect();
    EXPECT_EQ(log.title, "Quillon");
}

// The three received bytes leave the framer collecting, as the assert checks. At 1500 ms of
// silence the watchdog leaves them alone. At 2500 ms, past 2000 ms, it resets the framer once and
// sets the receive tick to 0, so later ticks do nothing until bytes arrive again.
TEST_F(MainFrameTest, WatchdogResetsThePartialPacketOnceAfterSilence) {
    // A half packet arrives while a view exists and no procedure runs.
    testing::FakeTransport source;
    struct NullView final : LinkListener {
        void OnReply(const Reply&) override {}
    } view;
    // A fake transport and a do-nothing view are plugged into the link; both are unplugged at the
    // end so the link keeps no pointer to these locals.
    LoaderLink& link = app.Link();
    link.SetLink(&source);
    link.RegisterView(&view);
    source.Receive({0x02, 0x00, 0x00});
    link.DispatchReceived(0);
    ASSERT_TRUE(link.Framer().Collecting());
    int ticks = 0;
    // Counts calls to the view tick, which OnTimer makes on each call whether or not it resets the
    // framer.
    frame.SetViewTick([&] { ++ticks; });

    clock.Advance(1500ms);
    frame.OnTimer();
    EXPECT_TRUE(link.Framer().Collecting()) << "not yet 2000 ms of silence";
    clock.Advance(1000ms);
    frame.OnTimer();
    EXPECT_FALSE(link.Framer().Collecting());
    EXPECT_EQ(link.LastReceiveTick(), 0u) << "disarmed until bytes arrive again";
    EXPECT_EQ(ticks, 2) << "the view ticks every time";

    // While a procedure runs the reset is skipped, but the watchdog still disarms.
    link.SetProcedureIdleQuery([] { return false; });
    source.Receive({0x02, 0x00});
    link.DispatchReceived(0);
    clock.Advance(2500ms);
    frame.OnTimer();
    EXPECT_TRUE(link.Framer().Collecting());
    EXPECT_EQ(link.LastReceiveTick(), 0u);
    link.SetLink(nullptr);
    link.RegisterView(nullptr);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// Each failing send returns false at once, leaves the link open and shows nothing. The close and
// its message wait on the call queue; running the queue shows a single message naming the device
// for both failures, closes the link and writes the port-closed text to pane 0.
TEST_F(MainFrameTest, ALinkThatTakesNoBytesIsToldAndClosedOnceAfterTheSend) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    // The port stops taking bytes: two sends fail before anything else runs.
    testing::FakeTransport refusing;
    refusing.acceptWrites = false;
    // A transport that refuses writes replaces the open pseudo-terminal's transport, so the next
    // sends fail.
    app.Link().SetLink(&refusing);
    const uint8_t byte = 0x55;
    EXPECT_FALSE(app.SendToReceiver(&byte, 1));
    EXPECT_FALSE(app.SendToReceiver(&byte, 1));
    EXPECT_TRUE(app.IsConnected()) << "not closed inside the send";
    EXPECT_TRUE(log.boxes.empty());
    // Runs the work the failed sends deferred, in the order it was queued.
    calls.RunAll();
    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_NE(log.boxes[0].find(pty.SlavePath()), std::string::npos) << log.boxes[0];
    EXPECT_FALSE(app.IsConnected());
    EXPECT_EQ(log.panes[0], "Comm Port Closed");
}

}  // namespace
}  // namespace quillon
