#include "app/main_frame_core.h"

#include <gtest/gtest.h>

#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "protocol/events.h"
#include "tests/app/pty_pair.h"
#include "tests/protocol/fake_transport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

class RecordingLog final : public EventLogSink, public UserPrompt {
  public:
    void SetEventText(int pane, std::string_view text) override { panes[pane] = text; }
    void SetTitle(std::string_view t) override { title = t; }
    std::string Title() const override { return title; }
    void ShowMessage(std::string_view text, std::string_view, PromptIcon) override {
        boxes.emplace_back(text);
    }
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override { return false; }
    std::string panes[3];
    std::string title = "Quillon";
    std::vector<std::string> boxes;
};

class MainFrameTest : public ::testing::Test {
  protected:
    MainFrameTest() : app(store, clock, clock, log), frame(app, log, log, clock) {}
    testing::MemorySettingsStore store;
    testing::ManualClock clock{10000};
    RecordingLog log;
    CQuillonApp app;
    CMainFrameCore frame;
};

TEST_F(MainFrameTest, EventLogTexts) {
    EXPECT_EQ(log.panes[0], "No Messages Received");
    struct Case {
        Message m;
        const char* text;
    };
    const Case cases[] = {
        {{WM_LDR_PROGRAM_FLASH, 0, 0}, "Program Flash Cmd Received"},
        {{WM_LDR_ACTIVATE_LOADER, 0, 0}, "Activate Loader Cmd Received"},
        {{WM_LDR_ERASE_FLASH, 0, 0}, "Erase Flash Cmd Received"},
        {{WM_LDR_VERIFY_FLASH, 0, 0}, "Verify Flash Cmd Received"},
        {{WM_LDR_DSP_START, 0, 0}, "DSP Program Start"},
        {{WM_LDR_DSP_HEADER, 0, 0}, "DSP Command Header"},
        {{WM_LDR_DSP_ERASE, 0, 0}, "DSP Erase"},
        {{WM_LDR_DSP_DATA, 0, 0}, "DSP Program Data"},
        {{WM_LDR_DSP_DONE, 0, 0}, "DSP Program Done"},
        {{WM_LDR_BOOT_VERSION, 45, 0}, "Boot Version 45 received"},
        {{WM_LDR_USB_OPENED, 999, 0}, "USB Port Opened"},
        {{WM_LDR_USB_CLOSED, 0, 0}, "USB Port Closed"},
    };
    for (const Case& c : cases) {
        frame.Handle(c.m);
        EXPECT_EQ(log.panes[0], c.text);
    }
    // A baud event while no port is open changes nothing, so nothing is written.
    frame.Handle({WM_LDR_BAUD_CHANGED, 230400, 0});
    EXPECT_EQ(log.panes[0], "USB Port Closed");
}

TEST_F(MainFrameTest, ErrorReportsCountAcrossEvents) {
    frame.Handle({WM_LDR_ERROR, 5, 0});
    EXPECT_EQ(log.panes[1], "Error Type 5 Rcvd: 0");
    frame.Handle({WM_LDR_ERROR, 5, 0});
    EXPECT_EQ(log.panes[1], "Error Type 5 Rcvd: 1");
    EXPECT_EQ(frame.ErrorReports(), 2u);
}

TEST_F(MainFrameTest, TitleFollowsTheConnection) {
    frame.Handle({WM_LDR_COMM_OPENED, 3, 115200});
    EXPECT_EQ(log.title, "Quillon - [COM 3, 115200]");
    frame.Handle({WM_LDR_COMM_CLOSED, 0, 0});
    EXPECT_EQ(log.title, "Quillon");
    frame.Handle({WM_LDR_USB_OPENED, 999, 0});
    EXPECT_EQ(log.title, "Quillon - [USB]");
}

TEST_F(MainFrameTest, WatchdogResetsThePartialPacketOnceAfterSilence) {
    // A half packet arrives while a view exists and no procedure runs.
    testing::FakeTransport source;
    struct NullTarget final : MessageTarget {
        void Post(const Message&) override {}
        void Send(const Message&) override {}
    } view;
    CLoaderLink& link = app.Link();
    link.SetLink(&source);
    link.RegisterView(&view);
    source.Receive({0x02, 0x00, 0x00});
    link.DispatchReceived(0);
    ASSERT_TRUE(link.Framer().Collecting());
    int ticks = 0;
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

TEST_F(MainFrameTest, ALinkThatTakesNoBytesIsToldAndClosedOnce) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    app.SelectDevice(pty.SlavePath());
    ASSERT_TRUE(app.OpenSelectedPort());
    frame.Handle({WM_LDR_SEND_FAILED, 0, 0});
    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_NE(log.boxes[0].find(pty.SlavePath()), std::string::npos) << log.boxes[0];
    EXPECT_FALSE(app.IsConnected());
    frame.Handle({WM_LDR_SEND_FAILED, 0, 0});  // queued before the close: nothing more
    EXPECT_EQ(log.boxes.size(), 1u);
}

}  // namespace
}  // namespace quillon
