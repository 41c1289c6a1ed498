#include "app/quillon_app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/flash_repair_script.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/recording_target.h"
#include "protocol/events.h"
#include "pty_pair.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::RecordedMessage;

class RecordingPrompt final : public UserPrompt {
  public:
    void ShowMessage(std::string_view text, std::string_view caption, PromptIcon) override {
        messages.push_back(std::string(caption) + ": " + std::string(text));
    }
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override { return false; }
    std::vector<std::string> messages;
};

class AppTest : public ::testing::Test {
  protected:
    AppTest()
        : app(store, clock, prompt, Config(),
              [this](std::chrono::milliseconds s) { sleeps.push_back(s); }) {
        app.SetMainFrame(&frame);
    }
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
    testing::RecordingMessageTarget frame;
    std::vector<std::chrono::milliseconds> sleeps;
    CQuillonApp app;
    testing::PtyPair pty;
};

TEST_F(AppTest, ConnectOpensSetsTheRateSendsOffAndFlushes) {
    ASSERT_TRUE(pty.Ok());
    app.SelectedPort = 5;
    app.SelectedBaud = 115200;
    app.SelectedDevicePath = pty.SlavePath();
    ASSERT_TRUE(app.Connect());
    EXPECT_TRUE(app.IsConnected());
    EXPECT_EQ(frame.Messages(),
              (std::vector<RecordedMessage>{{{WM_LDR_COMM_OPENED, 5, 115200}, true}}));
    EXPECT_EQ(app.Serial().LineSettings().BaudRate, 115200u);
    const auto sent = pty.Read(6);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "$JOFF\r");
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{100ms}));
    EXPECT_EQ(app.Stats().messagesSent, 1u);

    EXPECT_FALSE(app.ChangeBaudRate(115200)) << "the rate in force";
    EXPECT_TRUE(app.ChangeBaudRate(9600));
    EXPECT_EQ(app.Serial().LineSettings().BaudRate, 9600u);

    frame.Clear();
    app.Disconnect();
    EXPECT_FALSE(app.IsConnected());
    EXPECT_EQ(frame.Messages(), (std::vector<RecordedMessage>{{{WM_LDR_COMM_CLOSED, 0, 0}, true}}));
    frame.Clear();
    app.Disconnect();  // nothing open: nothing happens
    EXPECT_TRUE(frame.Messages().empty());
}

TEST_F(AppTest, StoredRateEqualToTheOpenRateIsNotChangedButReported) {
    ASSERT_TRUE(pty.Ok());
    app.SelectedPort = 2;
    app.SelectedBaud = 9600;
    app.SelectedDevicePath = pty.SlavePath();
    ASSERT_TRUE(app.OpenSelectedPort());
    EXPECT_EQ(frame.Messages(),
              (std::vector<RecordedMessage>{{{WM_LDR_COMM_OPENED, 2, 9600}, true}}));
}

TEST_F(AppTest, FailedSerialOpenTellsTheUserAndTheMainFrame) {
    app.SelectedPort = 2;
    app.SelectedDevicePath = "/dev/quillon-no-such-tty";
    EXPECT_FALSE(app.Connect());
    EXPECT_EQ(
        prompt.messages,
        (std::vector<std::string>{"Failure: Couldn't Open Selected COM Port\nPlease Try Again"}));
    EXPECT_EQ(frame.Messages(), (std::vector<RecordedMessage>{{{WM_LDR_COMM_CLOSED, 0, 0}, true}}));
    EXPECT_NE(app.LastOpenError().find("/dev/quillon-no-such-tty"), std::string::npos)
        << app.LastOpenError();
    EXPECT_TRUE(sleeps.empty()) << "no $JOFF after a failed open";
    EXPECT_EQ(app.Stats().messagesSent, 0u);
}

TEST_F(AppTest, UsbWithoutReceiverFailsAndNeverTestsARate) {
    app.SelectedPort = 999;
    EXPECT_TRUE(app.IsUsbSelected());
    EXPECT_FALSE(app.TestBaudRate(230400));
    EXPECT_FALSE(app.OpenSelectedPort());
    EXPECT_EQ(
        prompt.messages,
        (std::vector<std::string>{"Failure: Couldn't Open Selected USB Port\nPlease Try Again"}));
    EXPECT_EQ(frame.Messages(), (std::vector<RecordedMessage>{{{WM_LDR_USB_CLOSED, 0, 0}, true}}));
    EXPECT_FALSE(app.LastOpenError().empty());
}

TEST_F(AppTest, ReopeningClosesFirst) {
    ASSERT_TRUE(pty.Ok());
    app.SelectedPort = 3;
    app.SelectedDevicePath = pty.SlavePath();
    ASSERT_TRUE(app.OpenSelectedPort());
    frame.Clear();
    ASSERT_TRUE(app.OpenSelectedPort());
    const auto m = frame.Messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].message.id, WM_LDR_COMM_CLOSED);
    EXPECT_EQ(m[1].message.id, WM_LDR_COMM_OPENED);
}

TEST_F(AppTest, SettingsLoadAndSaveThroughTheStore) {
    app.LoadSettings();
    EXPECT_EQ(app.SelectedPort, 1);
    EXPECT_EQ(app.SelectedBaud, 19200);
    app.ParseCommandLine({"-COM2"});
    EXPECT_TRUE(app.commandLine.connectAtStart);
    app.SaveSettings();  // a port from the command line is stored even when opening failed
    EXPECT_EQ(store.Get("CommSettings", "Port"), "2");
    EXPECT_EQ(store.Get("CommSettings", "Baud"), "19200");
}

TEST(FlashRepairScript, EmbeddedScriptHasTheExpectedForm) {
    EXPECT_EQ(CheckFlashRepairScriptForm(FlashRepairScript()), "");
    std::string bad(FlashRepairScript());
    bad[600] = 'g';
    EXPECT_NE(CheckFlashRepairScriptForm(bad), "");
    EXPECT_NE(CheckFlashRepairScriptForm(bad.substr(1)), "");
}

TEST_F(AppTest, FlashRepairSendsEveryCharacterWithItsPauses) {
    ASSERT_TRUE(pty.Ok());
    app.SelectedDevicePath = pty.SlavePath();
    ASSERT_TRUE(app.OpenSelectedPort());
    app.TransmitRepairScript();
    const auto sent = pty.Read(kFlashRepairScriptLength);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), FlashRepairScript());
    EXPECT_EQ(app.Stats().messagesSent, kFlashRepairScriptLength);
    EXPECT_FALSE(app.Link().FlashRepair());

    std::vector<std::chrono::milliseconds> expected(3, 1ms);
    expected.push_back(1000ms);
    expected.insert(expected.end(), 997, 1ms);
    expected.push_back(100ms);
    EXPECT_EQ(sleeps, expected);
}

TEST_F(AppTest, FlashRepairWithoutLinkStillPausesAndClearsTheFlag) {
    app.TransmitRepairScript();
    EXPECT_EQ(app.Stats().messagesSent, 0u);
    EXPECT_EQ(sleeps.size(), 3u + 1 + 997 + 1);
    EXPECT_FALSE(app.Link().FlashRepair());
}

}  // namespace
}  // namespace quillon
