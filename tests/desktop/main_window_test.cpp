// The main window and the program's start-up, driven through the real widgets, offscreen,
// against a real simulated receiver where the link matters.

#include "desktop/main_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QMenuBar>
#include <QTest>
#include <chrono>

#include "app/qt_platform.h"
#include "app/session_host.h"
#include "app/sim_process.h"
#include "desktop/desktop_program.h"
#include "firmware/sample_firmware.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "tests/app/pty_pair.h"
#include "tests/gui_support/fake_prompt.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A programming view stand-in for the shell: it counts the ticks it gets.
class CountingView final : public QWidget {
  public:
    // Called through the tick hook the fixture's view factory installs, so `ticks` counts how many
    // timer ticks the main window handed to this one view.
    void OnTimerTick() { ++ticks; }
    int ticks = 0;
};

// What a session needs of a view, for tests that only watch the main window.
class QuietView final : public ProcedureView {
  public:
    // Every member has a fixed answer: AskYesNo returns false, AskYesNoCancel returns No, and the
    // rest do nothing, so a session can run with no person to answer it.
    void ShowMessage(std::string_view, std::string_view, PromptIcon) override {}
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override { return false; }
    void SetStatusText(std::string_view) override {}
    void SetVersionLabel(std::string_view) override {}
    void SetProgress(int) override {}
    YesNoCancel AskYesNoCancel(std::string_view, std::string_view) override {
        return YesNoCancel::No;
    }
    void UpdateControls() override {}
    void ShowStatistics() override {}
    void ProcedureEnded(const ProcedureResult&) override {}
    void ProgressChanged(const ProgressInfo&) override {}
};

// Runs the event loop until `done` holds; false after `limit`.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once. The predicate is checked before each pass, so a condition that
    // already holds returns true without touching the event loop.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents called outside a running event loop leaves deleteLater requests pending,
        // so they are flushed here by hand. Without this, windows closed with deleteLater would
        // stay alive and a wait on Views().All() becoming empty would time out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Points every enumeration root at a folder that does not exist, so the program cannot list the
// real serial or USB ports of the machine running the tests. Tests only reach ports they select
// themselves.
PortEnumerationConfig NoPorts() {
    PortEnumerationConfig config;
    config.sysRoot = "/nonexistent-sys";
    config.serialByIdRoot = "/nonexistent-by-id";
    config.usbClassFolder = "/nonexistent-usb-class";
    return config;
}

class MainWindowTest : public ::testing::Test {
  protected:
    // The store and the manual clock fill both clock slots, so clock.Advance drives the program's
    // ticks and its timers alike. The view factory makes a CountingView and wires the window's
    // tick to it. Its close guard counts each call and answers mayClose. Every view it builds is
    // recorded in `views`. `program` is the last member, so it is built after everything the
    // lambdas capture and destroyed before them.
    MainWindowTest()
        : program(
              store, clock, clock, prompt,
              [this](ViewWindow& window, MainWindow&) {
                  auto* view = new CountingView;
                  window.SetTick([view] { view->OnTimerTick(); });
                  window.SetCloseGuard([this] {
                      ++closeAsked;
                      return mayClose;
                  });
                  views.push_back(view);
                  return view;
              },
              NoPorts()) {}

    MainWindow& Window() { return program.Window(); }
    // Finds an action by its object name. The result is null when no action carries that name.
    QAction* Action(const char* id) { return Window().findChild<QAction*>(id); }
    QStringList MenuTitles() {
        QStringList titles;
        // Reads the texts of the top-level menu-bar entries, & mnemonics included, which is why
        // the expected titles carry them.
        for (QAction* a : Window().menuBar()->actions()) titles << a->text();
        return titles;
    }

    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    testing::FakePrompt prompt;
    std::vector<CountingView*> views;
    bool mayClose = true;  // what every view's close guard answers
    // Total calls to the close guard across all views, accumulated over the whole test.
    int closeAsked = 0;
    DesktopProgram program;
};

TEST_F(MainWindowTest, NothingClosesOverAViewThatSaysNo) {
    program.Start({});
    // Opens the one programming view, which makes the guard consulted from here on.
    Window().OnProgramReceiver();
    ASSERT_EQ(views.size(), 1u);
    QMdiSubWindow* child = Window().Area().subWindowList().at(0);

    mayClose = false;  // a transfer runs and the person answers No
    EXPECT_FALSE(Window().close()) << "the main window's close box, Alt+F4";
    EXPECT_TRUE(Window().isVisible());
    QApplication::setActiveWindow(&Window());
    Action("57665")->trigger();  // Receiver > Exit
    EXPECT_TRUE(Window().isVisible());
    EXPECT_FALSE(child->close()) << "the view's own close box";
    // Disconnect consults the guard as well, and its refusal must leave the view open.
    Window().OnDisconnect();
    // One ask each for the window's close, Exit, the child's own close box and Disconnect: 4.
    EXPECT_EQ(closeAsked, 4);
    // Flushes pending deletions, so a view wrongly scheduled for deletion is really gone before
    // the count of views is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(Window().Views().All().size(), 1u) << "the view is still there";

    mayClose = true;
    EXPECT_TRUE(Window().close());
    EXPECT_FALSE(Window().isVisible());
    // The final close asks the guard once more, so the count goes from 4 to 5.
    EXPECT_EQ(closeAsked, 5);
}

TEST_F(MainWindowTest, StartsIdleWithTheFramesMenuAndNoMessages) {
    program.Start({});
    EXPECT_TRUE(Window().isVisible());
    EXPECT_EQ(Window().windowTitle(), "Quillon");
    EXPECT_EQ(Window().EventText(0), "No Messages Received");
    EXPECT_EQ(MenuTitles(), (QStringList{"&Receiver", "&View", "&Help"}));
    EXPECT_TRUE(Action("32773")->isEnabled()) << "Connect";
    EXPECT_FALSE(Action("32772")->isEnabled()) << "Disconnect";
    EXPECT_FALSE(Action("32771")->isEnabled()) << "Program";
    // The fixture's factory records every view it builds, so an empty list means none was created
    // by Start.
    EXPECT_TRUE(views.empty()) << "no window opens at start without a connection";
    // The toolbar: Connect, Program, Cut, Copy, Paste, Getting Started, with separators.
    QStringList toolbar;
    // Separators are recorded as "|" and every other action by its object name, so the expected
    // list reads in toolbar order.
    for (QAction* a : Window().findChild<QToolBar*>()->actions())
        toolbar << (a->isSeparator() ? "|" : a->objectName());
    EXPECT_EQ(toolbar,
              (QStringList{"32773", "32771", "|", "57635", "57634", "57637", "|", "32777"}));
}

TEST_F(MainWindowTest, ProgramActivatesOneWindowCtrlNAddsOthersAndEveryFirstViewTicks) {
    program.Start({});
    Window().OnProgramReceiver();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(MenuTitles(), (QStringList{"&Receiver", "&Window", "&Help"}))
        << "the programming view's menu while it is active";
    QApplication::setActiveWindow(&Window());
    // Ctrl+N is only delivered while the main window is active, hence the setActiveWindow call
    // before it.
    QTest::keyClick(&Window(), Qt::Key_N, Qt::ControlModifier);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(Window().Area().activeSubWindow()->windowTitle(), "PgmVw2")
        << "the named window took number 1";
    // With two views open, Program activates the existing "Programming View" rather than building
    // a third, so the factory count stays at 2.
    Window().OnProgramReceiver();
    EXPECT_EQ(views.size(), 2u) << "Program finds the named window again";
    EXPECT_EQ(Window().Area().activeSubWindow()->windowTitle(), "Programming View");

    // Each second of manual time gives every open view one tick. The ticks arrive through the
    // event loop, so the checks wait for them.
    clock.Advance(1s);
    ASSERT_TRUE(WaitFor([&] { return views[0]->ticks == 1 && views[1]->ticks == 1; }));
    clock.Advance(1s);
    // Waits on the first view only, then checks the second one had its second tick by then too.
    ASSERT_TRUE(WaitFor([&] { return views[0]->ticks == 2; }));
    EXPECT_EQ(views[1]->ticks, 2);

    Window().Area().closeAllSubWindows();
    // The subwindows are deleted late, so this waits until the view registry is empty.
    ASSERT_TRUE(WaitFor([&] { return Window().Views().All().empty(); }));
    EXPECT_EQ(MenuTitles(), (QStringList{"&Receiver", "&View", "&Help"}));
    // Once the only named window is gone, Program must build a fresh view, which makes the
    // factory's count 3.
    Window().OnProgramReceiver();
    EXPECT_EQ(views.size(), 3u) << "a new window once the old one is closed";
}

// Real time here: the receiver needs the real pause after "$JOFF".
TEST(MainWindowOnSim, EventLogAndTitleFollowARealReceiver) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start({"--start=loader", "--app-output-ms=0", "--error-on-block=0x2"}, error))
        << error;
    testing::MemorySettingsStore store;
    // A real tick source and Qt timers stand in for the manual clock, because the simulated
    // receiver runs on wall time.
    SteadyTickSource ticks;
    QtTimerService timers;
    testing::FakePrompt prompt;
    DesktopProgram program(
        store, ticks, timers, prompt, [](ViewWindow&, MainWindow&) { return new QWidget; },
        NoPorts());
    QuillonApp& app = program.App();
    MainWindow& window = program.Window();
    // Gives the simulator's device path a COM number so that the title can show it as "COM n".
    const int com = app.Ports().AssignComNumber(sim.DevicePath());
    ASSERT_GT(com, 0);
    app.Select(PortSelection::ComPort(com));
    program.Start({});
    QuietView view;
    // SessionHost binds the app, its timers, the frame and the quiet view; Commands() is how this
    // test sends to the receiver.
    SessionHost host(app, timers, window.Frame(), view);
    auto action = [&](const char* id) { return window.findChild<QAction*>(id); };

    bool ready = false;
    // Connect returns at once and calls back later. The title, the log line and the action states
    // checked next are already set before the callback, and only then does the test wait for
    // `ready`.
    ASSERT_TRUE(app.Connect([&] { ready = true; }));
    EXPECT_EQ(window.windowTitle(), QString("Quillon - [COM %1, 19200]").arg(com));
    EXPECT_EQ(window.EventText(0), "Comm Port Opened");
    EXPECT_FALSE(action("32773")->isEnabled());
    EXPECT_TRUE(action("32771")->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return ready; }));

    host.Commands().SendBootVersionQuery();
    ASSERT_TRUE(WaitFor([&] { return window.EventText(0) == "Boot Version 50 received"; }))
        << window.EventText(0).toStdString();
    host.Commands().SendChangeBaud(115200);
    // The trailing space is part of the logged text and must match exactly.
    ASSERT_TRUE(WaitFor([&] { return window.EventText(0) == "Baud Changed to 115200 "; }))
        << window.EventText(0).toStdString();
    // Confirms the local serial line followed the receiver to the new rate, not just the log.
    EXPECT_EQ(app.Serial().LineSettings().baudRate, 115200u);

    // The receiver refuses the first block twice: two error reports, counted.
    auto image = MakeSampleSystemServices(SampleSystemServicesKind::Plain, 600);
    host.Commands().BeginTransfer(image.data(), static_cast<uint32_t>(image.size()),
                                  ProgramType::SystemServices, 0);
    host.Commands().SendProgramBlock(0, 1);
    // The error report is checked at index 1, one line below the newest entry.
    ASSERT_TRUE(WaitFor([&] { return window.EventText(1) == "Error Type 11 Rcvd: 0"; }))
        << window.EventText(1).toStdString();
    host.Commands().SendProgramBlock(11, 0);
    // The resend raises the count in the report from 0 to 1. The third send then gets the flash
    // command report at the top of the log.
    ASSERT_TRUE(WaitFor([&] { return window.EventText(1) == "Error Type 11 Rcvd: 1"; }))
        << window.EventText(1).toStdString();
    host.Commands().SendProgramBlock(11, 0);
    ASSERT_TRUE(WaitFor([&] { return window.EventText(0) == "Program Flash Cmd Received"; }));

    // Disconnect is synchronous: the log, the title and Connect's state are already back when
    // trigger returns.
    action("32772")->trigger();
    EXPECT_EQ(window.EventText(0), "Comm Port Closed");
    EXPECT_EQ(window.windowTitle(), "Quillon");
    EXPECT_TRUE(action("32773")->isEnabled());
}

TEST_F(MainWindowTest, WatchdogForgetsAHalfPacketOnceAfterTwoSecondsOfSilence) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    QuillonApp& app = program.App();
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    program.Start({});
    QuietView view;
    // The manual clock serves as the timer service here, so the watchdog only runs when the test
    // advances it.
    SessionHost host(app, clock, Window().Frame(), view);
    ASSERT_TRUE(app.Connect());
    // Lets the pause after connecting pass before any bytes arrive.
    clock.Advance(100ms);
    // Three bytes that leave the framer part-way through a packet, which Collecting() then
    // reports.
    pty.Write({0x02, 0x00, 0x00});
    ASSERT_TRUE(WaitFor([&] { return app.Link().Framer().Collecting(); }));
    // After 1 s of silence the partial packet is still kept.
    clock.Advance(1s);
    EXPECT_TRUE(app.Link().Framer().Collecting());
    // At 3 s of silence in total, past the 2 s limit, the partial packet is dropped and the
    // last-receive tick is reset to 0.
    clock.Advance(2s);
    EXPECT_FALSE(app.Link().Framer().Collecting());
    EXPECT_EQ(app.Link().LastReceiveTick(), 0u);
}

TEST_F(MainWindowTest, ALostSerialDeviceIsToldAndTheLinkClosed) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // "-COM:" followed by a path makes Start connect to that device at once.
    program.Start({"-COM:" + pty.SlavePath()});
    ASSERT_TRUE(program.App().IsConnected());
    // The port's read finds the device gone and tells the window through the UI queue.
    pty.HangUp();
    // The hang-up is reported through the UI queue, so the message only appears once the event
    // loop runs.
    ASSERT_TRUE(WaitFor([&] { return !prompt.messages.empty(); }));
    // rfind with position 0 returning 0 is a starts-with test; anything may follow the quoted
    // text.
    EXPECT_EQ(
        prompt.messages[0].rfind(
            "Serial Port Disconnected: The serial device " + pty.SlavePath() + " went away", 0),
        0u)
        << prompt.messages[0];
    EXPECT_FALSE(program.App().IsConnected());
    EXPECT_FALSE(Action("32772")->isEnabled()) << "Disconnect follows the link";
}

TEST_F(MainWindowTest, ConnectionAtStartOpensTheProgrammingViewAndSettingsAreWrittenAtTheEnd) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    program.Start({"-COM:" + pty.SlavePath()});
    EXPECT_TRUE(program.App().IsConnected());
    clock.Advance(100ms);
    // The programming view appears only after 100 ms of manual time, not during Start.
    ASSERT_EQ(views.size(), 1u) << "the view opens once the pause after $JOFF is over";
    EXPECT_EQ(Window().Area().activeSubWindow()->windowTitle(), "Programming View");
    EXPECT_EQ(program.App().Selected(), PortSelection::DevicePath(pty.SlavePath()));
    // The device path was given a COM number, so the label starts with "COM ".
    EXPECT_EQ(program.App().PortLabel().rfind("COM ", 0), 0u) << "numbered for the title";
    // Finish closes the link and writes the settings; the stored port is the device path itself.
    program.Finish();
    EXPECT_FALSE(program.App().IsConnected());
    EXPECT_EQ(store.Get("CommSettings", "Port"), pty.SlavePath());
}

TEST_F(MainWindowTest, AFailedConnectionAtStartIsToldBeforeTheWindowAppears) {
    bool visibleAtMessage = true;
    // Records whether the main window was visible at the moment the failure message was shown.
    prompt.onMessage = [&](const std::string&) { visibleAtMessage = Window().isVisible(); };
    program.Start({"-COM:/dev/quillon-no-such-tty"});
    ASSERT_FALSE(prompt.messages.empty());
    EXPECT_EQ(prompt.messages[0].rfind("Failure: Couldn't Open Selected COM Port", 0), 0u);
    EXPECT_FALSE(visibleAtMessage);
    EXPECT_TRUE(Window().isVisible());
    EXPECT_TRUE(views.empty());
}

TEST(DesktopBusy, ASecondProgramDoesNotTakeAPortInUse) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    testing::FakePrompt first, second;
    // Two applications share one store and clock but have separate prompts, so each one's messages
    // can be checked on their own.
    QuillonApp a(store, clock, clock, first, NoPorts());
    QuillonApp b(store, clock, clock, second, NoPorts());
    a.Select(PortSelection::DevicePath(pty.SlavePath()));
    b.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(a.Connect());
    // The second Connect fails with the Busy cause, its own prompt names it, and the first link
    // stays open.
    EXPECT_FALSE(b.Connect());
    EXPECT_EQ(b.LastOpenFailure().cause, LinkErrorCause::Busy);
    ASSERT_FALSE(second.messages.empty());
    EXPECT_NE(second.messages[0].find("busy"), std::string::npos) << second.messages[0];
    EXPECT_TRUE(a.IsConnected());
}

}  // namespace
}  // namespace quillon
