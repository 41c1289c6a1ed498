#include "app/quillon_app.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/flash_repair_script.h"
#include "app/main_frame_core.h"
#include "platform/testing/manual_call_queue.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/poll_fd_watcher.h"
#include "pty_pair.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Keeps each message as "caption: text" so a test can match the box exactly; AskYesNo always
// answers no.
class RecordingPrompt final : public UserPrompt {
  public:
    void ShowMessage(std::string_view text, std::string_view caption, PromptIcon) override {
        messages.push_back(std::string(caption) + ": " + std::string(text));
    }
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override { return false; }
    std::vector<std::string> messages;
};

// Writes down what the application tells its main frame.
class RecordingFrame final : public FrameEvents {
  public:
    void OnReply(const Reply& reply) override {
        events.push_back("reply " + std::string(ReplyKindName(reply.kind)));
    }
    // Records the kind, the port label the application chose and the rate, e.g. "opened serial COM
    // 3 115200".
    void LinkOpened(LinkKind kind, const std::string& port, uint32_t baud) override {
        events.push_back(std::string("opened ") + Name(kind) + " " + port + " " +
                         std::to_string(baud));
    }
    void LinkClosed(LinkKind kind) override {
        events.push_back(std::string("closed ") + Name(kind));
    }
    void LinkLost(LinkLoss loss) override {
        // The loss is recorded as its integer value, not by name.
        events.push_back("lost " + std::to_string(static_cast<int>(loss)));
    }
    // Any kind other than Usb is written as "serial".
    static const char* Name(LinkKind kind) { return kind == LinkKind::Usb ? "usb" : "serial"; }
    std::vector<std::string> events;
};

class AppTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so the store, clock, prompt, frame and watcher exist
    // before app takes them; the sixth argument, filled with a ManualCallQueue in PortsTest, is
    // null here.
    AppTest() : app(store, clock, clock, prompt, Config(), nullptr, &serialWatcher) {
        app.SetMainFrame(&frame);
    }
    // All three roots are missing, so enumeration finds no sysfs tty, no by-id link and no USB
    // receiver folder.
    static PortEnumerationConfig Config() {
        PortEnumerationConfig config;
        config.sysRoot = "/nonexistent-sys";
        config.serialByIdRoot = "/nonexistent-by-id";
        config.usbClassFolder = "/nonexistent-usb-class";
        return config;
    }

    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    RecordingPrompt prompt;
    RecordingFrame frame;
    testing::PollFdWatcher serialWatcher;
    QuillonApp app;
    testing::PtyPair pty;
};

TEST_F(AppTest, ConnectOpensSetsTheRateSendsOffAndFlushes) {
    ASSERT_TRUE(pty.Ok());
    // A device with a COM number is titled by it.
    const int com = app.Ports().AssignComNumber(pty.SlavePath());
    ASSERT_GT(com, 0);
    app.SetSelectedBaud(115200);
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    std::vector<std::string> order;
    // Connect takes a call-back run once the pause after $JOFF ends; it records the clock time at
    // which it ran.
    ASSERT_TRUE(app.Connect([&] { order.push_back("ready at " + std::to_string(clock.Now())); }));
    EXPECT_TRUE(app.IsConnected());
    EXPECT_TRUE(app.LinkBusy());
    EXPECT_EQ(frame.events,
              (std::vector<std::string>{"opened serial COM " + std::to_string(com) + " 115200"}));
    EXPECT_EQ(app.Serial().LineSettings().baudRate, 115200u);
    // Exactly six bytes are read: "$JOFF" and a carriage return, the one message counted below.
    const auto sent = pty.Read(6);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "$JOFF\r");
    EXPECT_EQ(app.Stats().messagesSent, 1u);
    // The pause runs on a timer: the UI thread stays free for other work meanwhile.
    const uint64_t start = clock.Now();
    clock.StartTimer(50ms, false, [&] { order.push_back("other work"); });
    // At 99 ms the 50 ms timer has fired but the ready call-back has not; one more millisecond
    // releases it, so the pause is 100 ms from the moment Connect returned.
    clock.Advance(99ms);
    EXPECT_EQ(order, (std::vector<std::string>{"other work"}));
    clock.Advance(1ms);
    EXPECT_EQ(order,
              (std::vector<std::string>{"other work", "ready at " + std::to_string(start + 100)}));
    EXPECT_FALSE(app.LinkBusy());

    // A request for the rate already in force returns false and leaves the line as it is.
    EXPECT_FALSE(app.ChangeBaudRate(115200)) << "the rate in force";
    EXPECT_TRUE(app.ChangeBaudRate(9600));
    EXPECT_EQ(app.Serial().LineSettings().baudRate, 9600u);

    frame.events.clear();
    app.Disconnect();
    EXPECT_FALSE(app.IsConnected());
    EXPECT_EQ(frame.events, (std::vector<std::string>{"closed serial"}));
    frame.events.clear();
    app.Disconnect();  // nothing open: nothing happens
    EXPECT_TRUE(frame.events.empty());
}

TEST_F(AppTest, StoredRateEqualToTheOpenRateIsNotChangedButReported) {
    ASSERT_TRUE(pty.Ok());
    app.SetSelectedBaud(9600);
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    // Opened at the selected 9600, the rate is still reported in the opened event.
    ASSERT_TRUE(app.OpenSelectedPort());
    // A device without a COM number is titled by its path.
    EXPECT_EQ(frame.events, (std::vector<std::string>{"opened serial " + pty.SlavePath() + " 9600"}));
}

TEST_F(AppTest, FailedSerialOpenTellsTheUserAndTheMainFrame) {
    app.Select(PortSelection::DevicePath("/dev/quillon-no-such-tty"));
    EXPECT_FALSE(app.Connect());
    ASSERT_EQ(prompt.messages.size(), 1u);
    // rfind from position 0 can only match at the start, so this checks that the box begins with
    // the failure heading.
    EXPECT_EQ(prompt.messages[0].rfind(
                  "Failure: Couldn't Open Selected COM Port\nPlease Try Again\n\n", 0),
              0u)
        << prompt.messages[0];
    EXPECT_NE(prompt.messages[0].find("/dev/quillon-no-such-tty"), std::string::npos)
        << "the box names the device and the cause";
    // The frame is told the link closed even though it never opened.
    EXPECT_EQ(frame.events, (std::vector<std::string>{"closed serial"}));
    EXPECT_NE(app.LastOpenError().find("/dev/quillon-no-such-tty"), std::string::npos)
        << app.LastOpenError();
    EXPECT_FALSE(app.LinkBusy()) << "no $JOFF after a failed open";
    EXPECT_EQ(app.Stats().messagesSent, 0u);
}

TEST_F(AppTest, UsbWithoutReceiverFailsAndNeverTestsARate) {
    app.Select(PortSelection::UsbReceiver());
    EXPECT_TRUE(app.IsUsbSelected());
    // With no receiver folder, testing a rate fails before any rate is tried.
    EXPECT_FALSE(app.TestBaudRate(230400));
    EXPECT_FALSE(app.OpenSelectedPort());
    EXPECT_EQ(prompt.messages,
              (std::vector<std::string>{"Failure: Couldn't Open Selected USB Port\nPlease Try "
                                        "Again\n\nNo USB receiver was found. Check the cable, or "
                                        "start quillon-sim --usb."}));
    EXPECT_EQ(app.LastOpenFailure().cause, LinkErrorCause::NotFound);
    EXPECT_EQ(frame.events, (std::vector<std::string>{"closed usb"}));
    EXPECT_FALSE(app.LastOpenError().empty());
}

TEST_F(AppTest, ReopeningClosesFirst) {
    ASSERT_TRUE(pty.Ok());
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    frame.events.clear();
    ASSERT_TRUE(app.OpenSelectedPort());
    // A second open of an open port reports a close and then an open, in that order.
    ASSERT_EQ(frame.events.size(), 2u);
    EXPECT_EQ(frame.events[0], "closed serial");
    EXPECT_EQ(frame.events[1].substr(0, 13), "opened serial");
}

TEST_F(AppTest, TheSerialPortIsReadThroughTheWatcherGiven) {
    ASSERT_TRUE(pty.Ok());
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    EXPECT_TRUE(serialWatcher.Watching());
    // The start of a packet reaches the link's framer when, and only when, the watcher runs.
    pty.Write({0x02, 0x00, 0x00});
    EXPECT_FALSE(app.Link().Framer().Collecting());
    // RunUntil drives the watcher until the framer has taken the first byte; false would mean it
    // never got there.
    EXPECT_TRUE(serialWatcher.RunUntil([&] { return app.Link().Framer().Collecting(); }));
    app.Disconnect();
    EXPECT_FALSE(serialWatcher.Watching());
}

TEST_F(AppTest, SettingsLoadAndSaveThroughTheStore) {
    app.LoadSettings();
    // With an empty store the defaults are COM1 at 19200.
    EXPECT_EQ(app.Selected(), PortSelection::ComPort(1));
    EXPECT_EQ(app.SelectedBaud(), 19200);
    app.ParseCommandLine({"-COM2"});
    EXPECT_TRUE(app.CommandLine().connectAtStart);
    app.SaveSettings();  // a port from the command line is stored even when opening failed
    // "-COM2" from the command line ends up as port "2" in the CommSettings group.
    EXPECT_EQ(store.Get("CommSettings", "Port"), "2");
    EXPECT_EQ(store.Get("CommSettings", "Baud"), "19200");
}

// A USB receiver as a pipe folder that is present: its two pipes held open, so that the host's
// open does not wait for a peer.
class PresentReceiver {
  public:
    // Makes the folder owner-only and two FIFOs named 0 and 1; each is opened for reading and
    // writing, which on Linux does not block waiting for a peer.
    explicit PresentReceiver(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        for (int i = 0; i < 2; ++i) {
            const std::string pipe = (folder_ / std::to_string(i)).string();
            // The mkfifo result is not checked; Ok reports only whether both opens succeeded.
            mkfifo(pipe.c_str(), 0600);
            fds_[i] = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
        }
    }
    ~PresentReceiver() {
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder_, ec);
    }
    bool Ok() const { return fds_[0] >= 0 && fds_[1] >= 0; }
    std::string Path() const { return folder_.string(); }

  private:
    std::filesystem::path folder_;
    int fds_[2] = {-1, -1};
};

// Two USB receivers and a serial device known to the COM table as COM3.
class PortsTest : public ::testing::Test {
  protected:
    PortsTest() {
        char pattern[] = "/tmp/quillon-app-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern then holds the created folder's
        // name.
        if (mkdtemp(pattern) != nullptr) dir = pattern;
        std::filesystem::create_directories(dir / "sys" / "class" / "tty");
        std::filesystem::create_directories(Class());
        std::filesystem::permissions(Class(), std::filesystem::perms::owner_all);
        // An empty file stands for the serial device; the COM table maps "3" to its path.
        std::ofstream(Tty()) << "";
        store.Set(ComPortTable::kGroup, "3", Tty());
        // Folders r0 and r1 are listed by the application as USB_0 and USB_1.
        for (const char* name : {"r0", "r1"})
            receivers.push_back(std::make_unique<PresentReceiver>(Class() / name));
    }
    ~PortsTest() override {
        // The receivers close their FIFOs before the tree holding them is removed.
        receivers.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path Class() const { return dir / "class"; }
    std::string Tty() const { return (dir / "tty-a").string(); }
    PortEnumerationConfig Config() const {
        // The sys tree, the temporary folder itself, a by-id root that does not exist, the
        // receiver class folder and an empty last field.
        return {dir / "sys", dir, dir / "no-by-id", Class(), {}};
    }

    std::filesystem::path dir;
    std::vector<std::unique_ptr<PresentReceiver>> receivers;
    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    testing::ManualCallQueue calls;
    RecordingPrompt prompt;
};

TEST_F(PortsTest, TheListMarksTheSelectedPort) {
    QuillonApp app(store, clock, clock, prompt, Config(), &calls);
    ASSERT_TRUE(receivers[0]->Ok() && receivers[1]->Ok());
    // Each selection with the index the listing should mark: the COM number and the device path
    // behind it both mark entry 0, a bare USB selection marks the last receiver, and anything not
    // present falls back to entry 0.
    const std::pair<PortSelection, int> cases[] = {
        {PortSelection::ComPort(3), 0},
        {PortSelection::DevicePath(Tty()), 0},
        {PortSelection::UsbReceiver(), 2},  // the last one listed
        {PortSelection::UsbReceiver("USB_0"), 1},
        {PortSelection::ComPort(7), 0},             // not present: the first entry
        {PortSelection::UsbReceiver("USB_5"), 0},
    };
    for (const auto& [port, entry] : cases) {
        SCOPED_TRACE(port.Name());
        app.Select(port);
        const PortListing& list = app.RefreshPortList();
        // Every case lists the same three entries: COM3 first, then the two receivers in name
        // order.
        ASSERT_EQ(list.ports.size(), 3u);
        EXPECT_EQ(list.ports[0].port, PortSelection::ComPort(3));
        EXPECT_EQ(list.ports[0].name, "tty-a (COM3)");
        EXPECT_EQ(list.ports[1].port, PortSelection::UsbReceiver("USB_0"));
        EXPECT_EQ(list.ports[2].ShortName(), "USB_1");
        EXPECT_EQ(list.selected, entry);
    }
    // The title shows a device by the COM number it has, and one without by its path.
    app.Select(PortSelection::DevicePath(Tty()));
    EXPECT_EQ(app.PortLabel(), "COM 3");
    app.Select(PortSelection::DevicePath(dir / "tty-b"));
    EXPECT_EQ(app.PortLabel(), (dir / "tty-b").string());

    receivers.clear();
    app.Select(PortSelection::ComPort(3));
    store.Set(ComPortTable::kGroup, "3", "");
    // With the receivers gone and the COM3 entry emptied, nothing is listed and selected is -1.
    EXPECT_EQ(app.RefreshPortList().selected, -1) << "nothing listed, nothing marked";
}

// Discards every event line and title, and reports an empty title.
class SilentLog final : public EventLogSink {
  public:
    void SetEventText(int, std::string_view) override {}
    void SetTitle(std::string_view) override {}
    std::string Title() const override { return {}; }
};

// A send that fails ends the link, and the box says what the link said of it: the device, the
// cause and the way out, under "Send Failed".
TEST_F(PortsTest, AFailedSendIsToldWithTheLinksOwnCause) {
    QuillonApp app(store, clock, clock, prompt, Config(), &calls);
    SilentLog log;
    // A real main frame is used so that the send failure reaches the prompt through the frame's
    // own handling.
    MainFrameCore frame(app, log, prompt, clock);
    app.SetMainFrame(&frame);
    app.Select(PortSelection::UsbReceiver("USB_0"));
    ASSERT_TRUE(app.OpenSelectedPort());
    // The message is 1000 bytes longer than the transmit capacity, so 1000 bytes cannot be taken
    // and the box must report that count.
    const std::vector<uint8_t> message(UsbPort::kTransmitCapacity + 1000, 0x55);
    EXPECT_FALSE(app.SendToReceiver(message.data(), message.size()));
    // The disconnection and the box are checked only after the posted calls have run.
    calls.RunAll();
    EXPECT_FALSE(app.IsConnected());
    ASSERT_EQ(prompt.messages.size(), 1u);
    const std::string& box = prompt.messages[0];
    EXPECT_EQ(box.rfind("Send Failed: Could not send to ", 0), 0u) << box;
    EXPECT_NE(box.find(receivers[0]->Path()), std::string::npos) << box;
    EXPECT_NE(box.find("1000 of " + std::to_string(message.size()) + " bytes were dropped"),
              std::string::npos)
        << box;
    EXPECT_EQ(app.LastSendFailure().cause, LinkErrorCause::Busy);
    // A new connection starts with no failure of the last one.
    ASSERT_TRUE(app.OpenSelectedPort());
    EXPECT_FALSE(app.LastSendFailure());
    app.Disconnect();
    // Calls still queued run with no frame set, before frame goes out of scope ahead of app.
    app.SetMainFrame(nullptr);
    calls.RunAll();
}

TEST_F(PortsTest, UsbOpensTheReceiverNamedOrTheLastOneAndSaysWhichIsMissing) {
    QuillonApp app(store, clock, clock, prompt, Config(), &calls);
    RecordingFrame frame;
    app.SetMainFrame(&frame);
    app.Select(PortSelection::UsbReceiver());
    EXPECT_EQ(app.SelectedPortName(), "usb");
    ASSERT_TRUE(app.OpenSelectedPort());
    // A bare USB selection opens the last receiver, r1.
    EXPECT_EQ(app.OpenDevicePath(), receivers[1]->Path());
    // Settings per port go under the receiver that was opened, never under another entry.
    EXPECT_EQ(app.SelectedPortName(), "usb:USB_1");
    app.Disconnect();

    app.Select(PortSelection::UsbReceiver("USB_0"));
    ASSERT_TRUE(app.OpenSelectedPort());
    EXPECT_EQ(app.OpenDevicePath(), receivers[0]->Path());
    app.Disconnect();

    app.Select(PortSelection::UsbReceiver("USB_4"));
    EXPECT_FALSE(app.OpenSelectedPort());
    EXPECT_EQ(app.LastOpenFailure().cause, LinkErrorCause::NotFound);
    // The error names the missing receiver, and the selection keeps that name.
    EXPECT_NE(app.LastOpenError().find("no USB receiver USB_4"), std::string::npos)
        << app.LastOpenError();
    EXPECT_EQ(app.SelectedPortName(), "usb:USB_4");
    calls.RunAll();
}

TEST(FlashRepairScript, EmbeddedScriptHasTheExpectedForm) {
    // An empty string means the form is right; one changed character, or the script less its first
    // character, yields a non-empty complaint.
    EXPECT_EQ(CheckFlashRepairScriptForm(FlashRepairScript()), "");
    std::string bad(FlashRepairScript());
    bad[600] = 'g';
    EXPECT_NE(CheckFlashRepairScriptForm(bad), "");
    EXPECT_NE(CheckFlashRepairScriptForm(bad.substr(1)), "");
}

TEST_F(AppTest, FlashRepairSendsEveryCharacterWithItsPausesWhileTheUiThreadIsFree) {
    ASSERT_TRUE(pty.Ok());
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    const uint64_t start = clock.Now();
    uint64_t doneAt = 0;
    app.TransmitRepairScript([&](bool sent) {
        EXPECT_TRUE(sent);
        doneAt = clock.Now();
    });
    // The link's repair flag is set while the script goes out.
    EXPECT_TRUE(app.Link().FlashRepair());
    EXPECT_TRUE(app.LinkBusy());
    // Characters sent by then: 1 ms apart, then 1000 ms after the third, 100 ms before the rest.
    const std::pair<uint64_t, uint32_t> sentBy[] = {
        {0, 1}, {2, 3}, {1002, 3}, {1003, 4}, {1999, 1000}, {2099, 1000}, {2100, 16795}};
    uint64_t workDoneAt = 0;
    // A 500 ms timer checks that other timers still fire between script characters.
    clock.StartTimer(500ms, false, [&] { workDoneAt = clock.Now(); });
    for (const auto& [at, count] : sentBy) {
        // Advances the clock just far enough to reach start plus the step's time; at 0 ms the
        // count is 1, the first character alone, so OpenSelectedPort added no message of its own.
        clock.Advance(std::chrono::milliseconds(start + at - clock.Now()));
        EXPECT_EQ(app.Stats().messagesSent, count) << "at " << at << " ms";
    }
    EXPECT_EQ(workDoneAt, start + 500) << "a timer ran while the script went out";
    // The completion call-back runs at 2100 ms, together with the last characters.
    EXPECT_EQ(doneAt, start + 2100);
    const auto sent = pty.Read(kFlashRepairScriptLength);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), FlashRepairScript());
    EXPECT_FALSE(app.Link().FlashRepair());
    EXPECT_FALSE(app.LinkBusy());
}

TEST_F(AppTest, FlashRepairThatCannotGoOutIsAbandonedAndSaysSo) {
    // No link: the first character is not taken, and the script ends there.
    std::vector<bool> results;
    // With no link the call-back runs at once with false.
    app.TransmitRepairScript([&](bool sent) { results.push_back(sent); });
    EXPECT_EQ(results, (std::vector<bool>{false}));
    EXPECT_FALSE(app.Link().FlashRepair());
    EXPECT_FALSE(app.LinkBusy());

    // A disconnect abandons a script under way, the flag with it, and tells the caller once.
    ASSERT_TRUE(pty.Ok());
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    results.clear();
    app.TransmitRepairScript([&](bool sent) { results.push_back(sent); });
    // Half a second in, the script is still going out.
    clock.Advance(500ms);
    EXPECT_TRUE(app.LinkBusy());
    app.Disconnect();
    EXPECT_FALSE(app.Link().FlashRepair());
    EXPECT_FALSE(app.LinkBusy());
    // Advancing well past the 2100 ms the script takes shows no second result arrives after the
    // abandonment.
    clock.Advance(3000ms);
    EXPECT_EQ(results, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace quillon
