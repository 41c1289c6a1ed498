// A USB receiver reached through libusb, emulated at the kernel interface: the unmodified
// quillon-cli finds it, programs and verifies it, sees it unplugged, and is told when it may not
// open or claim it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/quillon_app.h"
#include "emulated_testbed.h"
#include "firmware/sample_firmware.h"
#include "platform/testing/manual_call_queue.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/user_prompt.h"
#include "usb_receiver_emulation.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EmulatedUsbOptions;
using testing::EmulatedUsbReceiver;
using testing::ProgramOptions;
using testing::ProgramResult;

// Shows nothing and answers No to every question, so an application built in this process never
// waits on a dialog.
struct SilentPrompt final : UserPrompt {
    void ShowMessage(std::string_view, std::string_view, PromptIcon) override {}
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override { return false; }
};

// Frame events sink that keeps only link losses, in the order they arrive. The last test polls
// `losses` until it is non-empty and then expects exactly one `UsbUnplugged`.
struct LossRecorder final : FrameEvents {
    void OnReply(const Reply&) override {}
    void LinkOpened(LinkKind, const std::string&, uint32_t) override {}
    void LinkClosed(LinkKind) override {}
    void LinkLost(LinkLoss loss) override { losses.push_back(loss); }
    std::vector<LinkLoss> losses;
};

// Each test gets its own mkdtemp folder holding the settings, an empty USB class folder and
// `app.bin`. Every CLI run is pointed at them through the environment that `Options` adds.
class EmulatedUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call `pattern` names the folder it
        // created.
        char pattern[] = "/tmp/quillon-emulated-usb-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Settings go under `config/quillon`, the place the CLI looks once `Options` sets
        // XDG_CONFIG_HOME to `dir_/config`.
        const fs::path settings = dir_ / "config" / "quillon";
        fs::create_directories(settings);
        // The receivers reached through libusb are known by the pairs the settings list.
        std::ofstream(settings / "quillon.conf") << "[UsbReceivers]\nIds=1209:0001\n";
        // No pipe-folder receiver of this user's may stand in for it.
        fs::create_directories(dir_ / "usb");
        // Owner-only permissions on an empty folder. The CLI (through QUILLON_USB_ROOT) and the
        // in-process enumerations (through `usbClassFolder`) are both pointed here.
        fs::permissions(dir_ / "usb", fs::perms::owner_all);
        file_ = dir_ / "app.bin";
        // Kept as a vector so that tests can compare it byte for byte with what the emulated
        // receiver ends up holding in its Application area.
        image_ = MakeSampleApplication(6000, "0348", "KT2");
        std::ofstream(file_, std::ios::binary)
            .write(reinterpret_cast<const char*>(image_.data()),
                   static_cast<std::streamsize>(image_.size()));
    }
    // The three-argument-free `remove_all` throws on failure, so a folder that cannot be removed
    // fails the test instead of passing silently.
    void TearDown() override { fs::remove_all(dir_); }

    // Appends the two variables to whatever environment the caller already put in `options`, so
    // per-call fields such as `withoutFileAccessOverride` are kept.
    ProgramOptions Options(ProgramOptions options = {}) const {
        options.env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
        options.env.push_back("QUILLON_USB_ROOT=" + (dir_ / "usb").string());
        return options;
    }
    // Puts the CLI binary in front as the first argument, so callers pass only the subcommand and
    // its flags.
    std::vector<std::string> Cli(std::vector<std::string> args) const {
        args.insert(args.begin(), QUILLON_CLI_PATH);
        return args;
    }
    ProgramResult RunCli(const std::vector<std::string>& args, ProgramOptions options = {}) {
        return testing::RunProgram(Cli(args), dir_, Options(options));
    }
    // The full verified programming run on the USB port. Tests that expect success call this so
    // they all use the same flags.
    ProgramResult Program(const std::string& file) {
        return RunCli({"program", "--port", "usb", "--verify", "--reply-timeout=10", file});
    }

    fs::path dir_;
    fs::path file_;
    std::vector<uint8_t> image_;
    // Shared by every `EmulatedUsbReceiver` a test creates. Receivers are locals in the test
    // bodies, so they are destroyed before the fixture and this member.
    testing::Testbed bed_;
};

// Checks the CLI `ports` listing and the in-process listing the Open Receiver dialog shows. Both
// come from the same enumeration.
TEST_F(EmulatedUsb, PortsAndTheOpenReceiverListShowTheReceiverOfTheListedId) {
    EmulatedUsbReceiver receiver(bed_);
    ASSERT_EQ(receiver.Plug(), "");

    const ProgramResult ports = RunCli({"ports"});
    EXPECT_EQ(ports.exitCode, 0) << ports.err;
    EXPECT_EQ(ports.err, "");
    EXPECT_TRUE(ports.Has("USB_0")) << ports.out;
    EXPECT_TRUE(ports.Has(EmulatedUsbReceiver::kPortPath)) << ports.out;
    // The node is readable here, so the access note that the permission test below expects must be
    // absent.
    EXPECT_FALSE(ports.Has("no access")) << ports.out;

    // The list the Open Receiver dialog shows, from the same enumeration, in this process.
    SilentPrompt prompt;
    // One id matches the emulated receiver and one does not. For "1209:0002", `listed` is false,
    // so the test expects an empty list and skips the field checks.
    for (const char* ids : {"1209:0001", "1209:0002"}) {
        SCOPED_TRACE(ids);
        quillon::testing::MemorySettingsStore store;
        store.Set(kUsbIdsGroup, kUsbIdsKey, ids);
        quillon::testing::ManualClock clock;
        PortEnumerationConfig config;
        config.usbClassFolder = dir_ / "usb";
        QuillonApp app(store, clock, clock, prompt, config);
        const PortListing& list = app.RefreshPortList();
        const bool listed = std::string(ids) == "1209:0001";
        // On failure the listing's own error text is printed, which says why the enumeration found
        // nothing.
        ASSERT_EQ(list.ports.size(), listed ? 1u : 0u) << list.error;
        if (!listed) continue;
        EXPECT_EQ(list.ports[0].name, "USB_0");
        EXPECT_EQ(list.ports[0].device, EmulatedUsbReceiver::kPortPath);
        EXPECT_EQ(list.ports[0].description, "USB");
        EXPECT_TRUE(list.ports[0].onUsb);
    }
}

TEST_F(EmulatedUsb, ProgramsAndVerifiesThroughLibusbDetachingAKernelDriverWhileItRuns) {
    // Runs once with no kernel driver bound and once with one bound. A fresh receiver is plugged
    // each round and unplugged when it goes out of scope.
    for (const char* driver : {"", "usbserial_generic"}) {
        SCOPED_TRACE(driver);
        EmulatedUsbOptions options;
        options.kernelDriver = driver;
        EmulatedUsbReceiver receiver(bed_, options);
        ASSERT_EQ(receiver.Plug(), "");
        const ProgramResult r = Program(file_.string());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(r.Has("Verification Passed -- Files Match !")) << r.out;
        // The count must be strictly larger than the image: every image byte crossed the link,
        // along with the run's other host traffic.
        EXPECT_GT(receiver.BytesFromHost(), image_.size());
        // The kernel driver was detached for the run and given the interface back after it.
        const int expected = *driver != '\0' ? 1 : 0;
        EXPECT_EQ(receiver.DriverDetaches(), expected);
        EXPECT_EQ(receiver.DriverAttaches(), expected);
        EXPECT_FALSE(receiver.InterfaceClaimed());
        EXPECT_EQ(receiver.ProgrammedImage(sim::FlashArea::Application), image_);
    }
}

TEST_F(EmulatedUsb, UnpluggedMidTransferEndsWithExit4WithinASecondAndRunsAgainOncePluggedBack) {
    // At 120000 bytes the transfer lasts long enough to pull the plug partway through.
    const std::vector<uint8_t> large = MakeSampleApplication(120000, "0348", "KT2");
    const fs::path largeFile = dir_ / "large.bin";
    std::ofstream(largeFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(large.data()),
               static_cast<std::streamsize>(large.size()));
    EmulatedUsbReceiver receiver(bed_);
    ASSERT_EQ(receiver.Plug(), "");

    testing::Program run(
        Cli({"program", "--port", "usb", "--verify", "--reply-timeout=10", largeFile.string()}),
        dir_, Options());
    // Polls every millisecond for up to 30 s until a third of the image (40000 bytes) has reached
    // the receiver.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (receiver.BytesFromHost() < large.size() / 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(receiver.BytesFromHost(), large.size() / 3) << run.Out();
    // The timestamp is taken just before the unplug, so `took` measures only how long the CLI
    // needs to notice the loss and exit.
    const auto pulled = std::chrono::steady_clock::now();
    receiver.Unplug();
    const ProgramResult r = run.Wait();
    const auto took = std::chrono::steady_clock::now() - pulled;
    // Exit code 4 is also what the permission and busy refusals in the next test produce.
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_TRUE(r.Has("the USB receiver went away")) << r.out << r.err;
    EXPECT_LT(took, 1s) << std::chrono::duration<double>(took).count() << " s";

    // Plugged back in while the next run waits for it.
    testing::Program next(Cli({"program", "--port", "usb", "--wait=20", "--verify",
                               "--reply-timeout=10", largeFile.string()}),
                          dir_, Options());
    // Gives the second run time to start waiting (`--wait=20`) before the same receiver object is
    // plugged back in.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(receiver.Plug(), "");
    const ProgramResult again = next.Wait();
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(again.Has("Verification Passed -- Files Match !")) << again.out;
    // The whole large image must arrive on the retry; nothing is left over from the interrupted
    // run.
    EXPECT_EQ(receiver.ProgrammedImage(sim::FlashArea::Application), large);
}

TEST_F(EmulatedUsb, APermissionRefusalAndABusyInterfaceAreToldWithTheWayOut) {
    EmulatedUsbReceiver receiver(bed_);
    ASSERT_EQ(receiver.Plug(), "");

    // No udev rule gave this user the node: root too is refused once it may not override.
    ASSERT_EQ(::chmod(receiver.DevNodeFile().c_str(), 0), 0);
    // `withoutFileAccessOverride` makes the run unable to bypass the mode 0 node even when it runs
    // as root. `ports` still lists the receiver but marks it.
    ProgramOptions unprivileged;
    unprivileged.withoutFileAccessOverride = true;
    const ProgramResult ports = RunCli({"ports"}, unprivileged);
    EXPECT_TRUE(ports.Has("USB_0")) << ports.out;
    EXPECT_TRUE(ports.Has("(no access)")) << ports.out;
    const ProgramResult denied =
        RunCli({"program", "--port", "usb", "--reply-timeout=10", file_.string()}, unprivileged);
    EXPECT_EQ(denied.exitCode, 4) << denied.out << denied.err;
    // Both the location "usb:1-1" and the hint about a udev rule must appear, so the user learns
    // the cause and the way out.
    EXPECT_TRUE(denied.Has("Permission denied on the USB receiver at usb:1-1")) << denied.err;
    EXPECT_TRUE(denied.Has("udev rule")) << denied.err;
    // Restores access first. Otherwise the busy case below would fail on permission before it ever
    // reached the claim.
    ASSERT_EQ(::chmod(receiver.DevNodeFile().c_str(), 0664), 0);

    // Another program holds the interface.
    receiver.SetInterfaceTaken(true);
    const ProgramResult busy =
        RunCli({"program", "--port", "usb", "--reply-timeout=10", file_.string()});
    EXPECT_EQ(busy.exitCode, 4) << busy.out << busy.err;
    EXPECT_TRUE(busy.Has("the USB receiver at usb:1-1 is busy: another program holds it"))
        << busy.err;
    // A count of zero shows the busy refusal came before any data was sent.
    EXPECT_EQ(receiver.BytesFromHost(), 0u) << "nothing was sent";

    // Once it lets go, the same run goes through.
    receiver.SetInterfaceTaken(false);
    const ProgramResult freed = Program(file_.string());
    EXPECT_EQ(freed.exitCode, 0) << freed.out << freed.err;
}

// The desktop's way, in this process: the application object opens the receiver through libusb,
// closes it (the interface is released), opens it again, and hears of the unplug.
TEST_F(EmulatedUsb, TheApplicationOpensItAgainAfterADisconnectAndHearsOfTheUnplug) {
    EmulatedUsbReceiver receiver(bed_);
    ASSERT_EQ(receiver.Plug(), "");
    quillon::testing::MemorySettingsStore store;
    store.Set(kUsbIdsGroup, kUsbIdsKey, "1209:0001");
    quillon::testing::ManualClock clock;
    // Passed to the application so that the unplug notice arrives as queued calls. These run only
    // when `calls.RunAll()` is called below.
    quillon::testing::ManualCallQueue calls;
    SilentPrompt prompt;
    LossRecorder frame;
    PortEnumerationConfig config;
    config.usbClassFolder = dir_ / "usb";
    QuillonApp app(store, clock, clock, prompt, config, &calls);
    app.SetMainFrame(&frame);
    app.Select(PortSelection::UsbReceiver());

    // Two open and disconnect rounds. The second open succeeds only if `Disconnect` released the
    // interface claimed by the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(app.OpenSelectedPort()) << app.LastOpenError();
        EXPECT_EQ(app.OpenDevicePath(), EmulatedUsbReceiver::kPortPath);
        EXPECT_TRUE(receiver.InterfaceClaimed());
        app.Disconnect();
        EXPECT_FALSE(receiver.InterfaceClaimed());
    }

    ASSERT_TRUE(app.OpenSelectedPort()) << app.LastOpenError();
    receiver.Unplug();
    // Up to 5 s, running the queued calls each millisecond, until the frame has recorded a loss.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (frame.losses.empty() && std::chrono::steady_clock::now() < deadline) {
        calls.RunAll();
        std::this_thread::sleep_for(1ms);
    }
    // Exactly one loss of kind `UsbUnplugged`, after which the application reports itself
    // disconnected.
    EXPECT_EQ(frame.losses, std::vector<LinkLoss>{LinkLoss::UsbUnplugged});
    EXPECT_FALSE(app.IsConnected());
}

}  // namespace
}  // namespace quillon
