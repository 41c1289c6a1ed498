/*
 * Drives ProcedureEngine through EngineHarness, which pairs it with a simulated receiver, flash,
 * link and view. The tests then check the packets sent, status texts, boxes, questions and flash
 * contents. Each test builds a harness from a config and may change engine settings. It loads an
 * image, calls one On... action, and advances simulated time with RunUntilIdle, RunFor, RunUntil
 * or Pump before inspecting the results. Packet names recur throughout: "T28" carries a baud rate,
 * "T21" erases, "T23#n" and "T25..." are block packets, and "T22" starts the application.
 * Collapsed lets whole packet sequences be compared whatever the image size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "engine_harness.h"
#include "firmware/sample_firmware.h"
#include "tests/protocol/test_bytes.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using sim::FlashArea;
using testing::EngineHarness;

// Builds a sample application image of the given size tagged "0348" and "KT2". The tests below see
// that tag as "Version 3.48" and "App: 3.48".
std::vector<uint8_t> SampleApp(size_t size = 1000) {
    return MakeSampleApplication(size, "0348", "KT2");
}

// Block packets collapsed: the first of a run of "T23#n" keeps its place as "T23...".
std::vector<std::string> Collapsed(const std::vector<std::string>& sent) {
    // For example, {"T21", "T23#0", "T23#1", "T23#2", "T22"} becomes {"T21", "T23...", "T22"}.
    std::vector<std::string> out;
    for (const auto& s : sent) {
        // A packet counts as a block packet only if it contains '#'. Its head is the part before
        // the first '#' plus "...".
        const bool block = s.find('#') != std::string::npos;
        const std::string head = block ? s.substr(0, s.find('#')) + "..." : s;
        // Only consecutive block packets merge. Repeated non-block packets, like the two "$JBOOT"
        // in the chain below, are all kept. A block run interrupted by another packet yields a
        // second "T23...".
        if (block && !out.empty() && out.back() == head) continue;
        out.push_back(head);
    }
    return out;
}

TEST(Engine, EraseAndProgramWithActivateLoaderRunsTheWholeChain) {
    EngineHarness h;
    const auto file = SampleApp(100 * 1024);
    h.Load(ProgramType::Application, file);
    h.Engine().Settings().startAfterProgramming = true;

    // With activateLoader on, the engine first enters the reboot-then-erase-program state, before
    // any simulated time has run.
    h.Engine().OnEraseAndProgram();
    EXPECT_EQ(h.Engine().State(), ProcedureState::RebootThenEraseProgram);
    ASSERT_TRUE(h.RunUntilIdle());

    // The whole chain: reboot, loader reply, baud raise, erase, blocks, start application, and a
    // final "$JBOOT" after the start.
    EXPECT_EQ(Collapsed(h.Sent()),
              (std::vector<std::string>{"$JBOOT", "T7", "T28", "T21", "T23...", "T22", "$JBOOT"}));
    // activateLoader is turned off by the engine once the loader has answered.
    EXPECT_FALSE(h.Engine().Settings().activateLoader) << "the box clears once captured";
    EXPECT_EQ(h.Match().ReceiverBootVersion, 50u);
    // The host port ends at the raised rate, as in the "fast" case of the baud test.
    EXPECT_EQ(h.HostBaud(), 230400u);
    EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(FlashArea::Application), file);
    EXPECT_TRUE(h.View().boxes.empty());
    // Status texts in their order of appearance.
    const auto& s = h.View().statuses;
    // Gives the index of the first occurrence. A text never shown maps to s.size(), which sorts
    // after every text that was shown.
    auto at = [&](const std::string& text) {
        return std::find(s.begin(), s.end(), text) - s.begin();
    };
    EXPECT_LT(at("Rebooting Receiver...Please Wait"),
              at("Activate Loader Received -- Receiver is in Loader Mode"));
    EXPECT_LT(at("Activate Loader Received -- Receiver is in Loader Mode"),
              at("Erasing...Please Wait"));
    EXPECT_LT(at("Erase Successful"), at("Programming Application Version 3.48 at 20000..."));
    EXPECT_LT(at("Programming 0 Percent Complete..."), at("Programming Done"));
    EXPECT_EQ(h.View().Status(), "Application Started");
    EXPECT_EQ(h.View().versionLabel, "App: 3.48");
}

// The six cases isolate each condition: accepted rates, boot version, the autoBaud flag and a USB
// link.
TEST(Engine, BaudRaiseDependsOnPortLinkAndBootVersion) {
    struct Case {
        const char* name;
        bool usb;
        uint8_t bootVersion;
        std::set<uint32_t> accepted;
        bool autoBaud;
        uint32_t expectedRate;  // 0: no request
    };
    // Boot version 45 still gets the fallback rate while 44 gets no request. The threshold lies
    // between these two values for the rates shown.
    const Case cases[] = {
        {"fast", false, 50, {230400, 115200}, true, 230400},
        {"fallback", false, 45, {115200}, true, 115200},
        {"neither", false, 50, {}, true, 0},
        {"old loader", false, 44, {230400, 115200}, true, 0},
        {"auto baud off", false, 50, {230400, 115200}, false, 0},
        {"usb", true, 50, {230400, 115200}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = EngineHarness::DefaultConfig();
        config.bootVersion = c.bootVersion;
        // The second constructor argument selects a USB link.
        EngineHarness h(config, c.usb);
        h.acceptedRates = c.accepted;
        h.autoBaud = c.autoBaud;
        const auto file = SampleApp(600);
        h.Load(ProgramType::Application, file);
        h.Engine().OnEraseAndProgram();
        ASSERT_TRUE(h.RunUntilIdle());
        const auto& sent = h.Sent();
        const auto baud = std::find(sent.begin(), sent.end(), "T28");
        // A "T28" must appear exactly when a rate is expected.
        EXPECT_EQ(baud != sent.end(), c.expectedRate != 0);
        if (c.expectedRate != 0) {
            // The value byte is the rate divided by 9600. For example, 230400 / 9600 = 24 and
            // 115200 / 9600 = 12.
            EXPECT_EQ(h.SentBytes()[baud - sent.begin()][packet::kValue], c.expectedRate / 9600);
            EXPECT_EQ(h.HostBaud(), c.expectedRate);
        }
        // Programming finishes in every case, so skipping the raise only leaves the link at its
        // current rate.
        EXPECT_EQ(h.View().Status(), "Programming Done");
        EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(FlashArea::Application), file);
    }
}

TEST(Engine, WithoutActivateLoaderErasesAtOnce) {
    auto config = EngineHarness::LoaderConfig();
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    const auto file = MakeSampleSystemServices(SampleSystemServicesKind::Plain, 5000);
    h.Load(ProgramType::SystemServices, file);
    h.Engine().OnEraseAndProgram();
    // Without activateLoader the erase packet goes out synchronously inside OnEraseAndProgram,
    // before any time is run.
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"T21"}));
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(Collapsed(h.Sent()), (std::vector<std::string>{"T21", "T23..."}));
    EXPECT_EQ(h.View().Status(), "Programming Done");
    // A System Services load shows "N/A" as the version label.
    EXPECT_EQ(h.View().versionLabel, "N/A");
    EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(FlashArea::SystemServices), file);
}

// A 1000-byte application becomes a 1016-byte transfer, sent as exactly four blocks, #0 through
// #3.
TEST(Engine, ProgressIs25AfterTheFirstBlockOf1016) {
    auto config = EngineHarness::LoaderConfig();
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    h.Load(ProgramType::Application, SampleApp(1000));
    h.Engine().OnEraseAndProgram();
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(h.Commands().TransferLength(), 1016u);
    const auto& p = h.View().progress;
    ASSERT_GE(p.size(), 4u);
    // One progress value per block, taken before it is sent: 0, 25, 50 and 75 for blocks 0 to 3.
    // So 75 is the last value reported.
    EXPECT_EQ(std::vector<int>(p.end() - 4, p.end()), (std::vector<int>{0, 25, 50, 75}));
    EXPECT_EQ(std::count(h.Sent().begin(), h.Sent().end(), "T23#3"), 1);
    EXPECT_EQ(std::count(h.Sent().begin(), h.Sent().end(), "T23#4"), 0);
}

TEST(Engine, ThreeErrorRepliesThenSuccessEndWithTheWarning) {
    auto config = EngineHarness::LoaderConfig();
    // Block 1 is answered with an error three times, then accepted.
    config.faults.errorOnBlock[1] = 3;
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    h.Engine().Settings().startAfterProgramming = true;
    const auto file = SampleApp(2000);
    h.Load(ProgramType::Application, file);
    h.Engine().OnEraseAndProgram();
    ASSERT_TRUE(h.RunUntilIdle());

    // The first send plus three resends gives four copies of block 1.
    EXPECT_EQ(std::count(h.Sent().begin(), h.Sent().end(), "T23#1"), 4);
    EXPECT_EQ(h.View().boxes,
              (std::vector<std::string>{
                  "WARNING: Errors Were Encountered During This Operation, Please Re-Try"}));
    const auto& s = h.View().statuses;
    EXPECT_EQ(std::vector<std::string>(s.end() - 2, s.end()),
              (std::vector<std::string>{"Programming Done", "Errors Were Encountered"}));
    // startAfterProgramming is set, yet no start packet follows a run that had errors.
    EXPECT_EQ(std::count(h.Sent().begin(), h.Sent().end(), "T22"), 0) << "not started after errors";
    // Showing the warning resets the error count. messagesResent keeps its count of 3.
    EXPECT_EQ(h.Stats().errors, 0u) << "cleared by the warning";
    EXPECT_EQ(h.Stats().messagesResent, 3u);
    // The image still arrives complete in flash despite the resends.
    EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(FlashArea::Application), file);
}

TEST(Engine, FourthErrorReplyFailsTheTransferWithoutSendingAnotherCopy) {
    auto config = EngineHarness::LoaderConfig();
    // Five error replies are configured, but the engine stops after the fourth, so the fifth is
    // never used.
    config.faults.errorOnBlock[2] = 5;
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    h.Load(ProgramType::Application, SampleApp(2000));
    h.Engine().OnEraseAndProgram();
    ASSERT_TRUE(h.RunUntilIdle());

    // A fifth copy could still complete the image while the run reports a failure.
    EXPECT_EQ(std::count(h.Sent().begin(), h.Sent().end(), "T23#2"), 4)
        << "first send and three resends";
    const auto& s = h.View().statuses;
    EXPECT_EQ(std::vector<std::string>(s.end() - 2, s.end()),
              (std::vector<std::string>{"Programming Error !!!", "Errors Were Encountered"}));
    EXPECT_EQ(h.View().boxes.size(), 1u);
    // The failed transfer returns the engine to Idle with exactly one warning box.
    EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);

    // A late reply arrives and changes nothing.
    const size_t sentBefore = h.Sent().size();
    const size_t statusesBefore = s.size();
    h.RunFor(2s);
    // A reply delivered after the failure, two seconds later, must neither send packets nor add
    // status texts.
    h.Engine().OnProgramReply(0, false);
    EXPECT_EQ(h.Sent().size(), sentBefore);
    EXPECT_EQ(h.View().statuses.size(), statusesBefore);
}

TEST(Engine, VerifyPassesOnTheSameImageAndFailsWithoutWarningOnAnother) {
    auto config = EngineHarness::LoaderConfig();
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    h.Load(ProgramType::Application, SampleApp(3000));
    h.Engine().OnEraseAndProgram();
    ASSERT_TRUE(h.RunUntilIdle());

    h.Engine().OnVerify();
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(h.View().Status(), "Verification Passed -- Files Match !");

    auto other = SampleApp(3000);
    // Flipping one bit at offset 2500 of an otherwise identical image must make verification fail.
    other[2500] ^= 0x01;
    h.Load(ProgramType::Application, other);
    h.Engine().OnVerify();
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(h.View().Status(), "Verification Failed !!! - Files Are Different");
    // Unlike a program run, a failed verify leaves no warning box.
    EXPECT_TRUE(h.View().boxes.empty()) << "a verify never shows the warning box";
}

TEST(Engine, VerifyWithActivateLoaderRebootsFirst) {
    EngineHarness h;
    const auto file = SampleApp(1500);
    // The application area is erased first, so verification against the file has to fail.
    h.Receiver().Flash().Erase(FlashArea::Application);
    h.Load(ProgramType::Application, file);
    h.Engine().OnVerify();
    EXPECT_EQ(h.Engine().State(), ProcedureState::RebootThenVerify);
    ASSERT_TRUE(h.RunUntilIdle());
    // Verify also reboots and raises the baud rate, then sends "T25" blocks instead of erase and
    // program packets.
    EXPECT_EQ(Collapsed(h.Sent()), (std::vector<std::string>{"$JBOOT", "T7", "T28", "T25..."}));
    EXPECT_EQ(h.View().Status(), "Verification Failed !!! - Files Are Different");
}

TEST(Engine, EraseWaitNoticeAndTimeOutOnThe121stTick) {
    auto config = EngineHarness::LoaderConfig();
    // An erase that lasts an hour never replies inside the test, so only the engine's timeout ends
    // it.
    config.eraseDuration = std::chrono::hours(1);
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    h.Load(ProgramType::Application, SampleApp());
    h.Engine().OnErase();
    h.RunFor(120s);
    EXPECT_EQ(h.Engine().State(), ProcedureState::Erase);
    // After 120 one-second ticks the engine still waits, and the status has not changed yet.
    EXPECT_EQ(h.Engine().SecondsWaiting(), 120);
    EXPECT_EQ(h.View().Status(), "Erasing...Please Wait");
    h.RunFor(1s);
    EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);
    const auto& s = h.View().statuses;
    // On the 121st tick the waiting notice and the timeout arrive together, notice first.
    EXPECT_EQ(std::vector<std::string>(s.end() - 2, s.end()),
              (std::vector<std::string>{"... Still Waiting For Response After 121 Seconds",
                                        "Time Out : No Response From Receiver"}));
}

TEST(Engine, TransferTimeOutWithoutNotice) {
    auto config = EngineHarness::LoaderConfig();
    // The reply to block 1 is dropped, so the transfer waits on it until timeout.
    config.faults.dropReplyOnBlock.insert(1);
    EngineHarness h(config);
    h.Engine().Settings().activateLoader = false;
    h.Load(ProgramType::SystemServices,
           MakeSampleSystemServices(SampleSystemServicesKind::Plain, 2000));
    h.Engine().OnProgram();
    h.RunFor(120s);
    EXPECT_EQ(h.Engine().State(), ProcedureState::Transfer);
    h.RunFor(1s);
    EXPECT_EQ(h.View().Status(), "Time Out : No Response From Receiver");
    // rfind(x, 0) == 0 is a prefix test. A transfer timeout never shows a "..." waiting notice,
    // unlike the erase above.
    EXPECT_EQ(std::count_if(h.View().statuses.begin(), h.View().statuses.end(),
                            [](const std::string& t) { return t.rfind("...", 0) == 0; }),
              0);
}

TEST(Engine, StopThenALateEraseReplyStillShowsItsResult) {
    // Pass 0 lets the receiver's own erase reply arrive; pass 1 injects an erase refusal with code
    // 7.
    for (uint16_t refuse : {0, 1}) {
        auto config = EngineHarness::LoaderConfig();
        config.eraseDuration = 3s;
        EngineHarness h(config);
        h.Engine().Settings().activateLoader = false;
        h.Load(ProgramType::Application, SampleApp());
        h.Engine().OnEraseAndProgram();
        // Stop lands one second into a three-second erase.
        h.RunFor(1s);
        h.Engine().OnStop();
        EXPECT_EQ(h.View().Status(), "User Stopped Procedure");
        if (refuse) {
            // Powering off keeps the simulated receiver from sending its own reply, so only the
            // injected packet reaches the engine.
            h.Receiver().PowerOff();
            h.Inject(testing::ReceiverPacket(21, 0, 7));
            h.Pump();
            const auto& s = h.View().statuses;
            EXPECT_EQ(
                std::vector<std::string>(s.end() - 2, s.end()),
                (std::vector<std::string>{"Erase Failed --> Code: 7", "Errors Were Encountered"}));
            EXPECT_EQ(h.View().boxes.size(), 1u);
        } else {
            // Five seconds covers the remaining two seconds of the erase, so its success reply
            // arrives after Stop.
            h.RunFor(5s);
            EXPECT_EQ(h.View().Status(), "Erase Successful");
        }
        EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);
        // Stop prevents the programming step that would have followed the erase.
        EXPECT_EQ(std::count(h.Sent().begin(), h.Sent().end(), "T23#0"), 0) << "no programming";
    }
}

// A plain erase empties the area of the type: no file is needed, and the selector is the
// type's whatever loader form the receiver has.
TEST(Engine, PlainEraseNeedsNoFileOnlyTheType) {
    const std::pair<ProgramType, EraseSelector> cases[] = {
        {ProgramType::Application, EraseSelector::Application},
        {ProgramType::Application2, EraseSelector::Application2},
    };
    for (const auto& [type, selector] : cases) {
        SCOPED_TRACE(static_cast<int>(type));
        EngineHarness h(EngineHarness::LoaderConfig());
        h.Engine().Settings().activateLoader = false;
        h.Engine().Settings().programType = type;
        h.Engine().OnErase();
        // Exactly one packet, the erase, must go out with no file loaded. On failure the message
        // shows the status text.
        ASSERT_EQ(h.SentBytes().size(), 1u) << h.View().Status();
        // The selector is read as a little-endian 32-bit value at the erase-selector offset of the
        // packet.
        EXPECT_EQ(ReadLe32(&h.SentBytes()[0][packet::kEraseSelector]),
                  static_cast<uint32_t>(selector));
        ASSERT_TRUE(h.RunUntilIdle());
        EXPECT_EQ(h.View().Status(), "Erase Successful");
        ASSERT_EQ(h.View().results.size(), 1u);
        // A plain erase records exactly one result, and it is Done.
        EXPECT_EQ(h.View().results[0].outcome, Outcome::Done);
    }
}

TEST(Engine, EraseAllAsksAndSendsOnlyOnYes) {
    for (YesNoCancel answer : {YesNoCancel::No, YesNoCancel::Cancel, YesNoCancel::Yes}) {
        auto config = EngineHarness::LoaderConfig();
        EngineHarness h(config);
        h.View().yesNoCancel = answer;
        h.Engine().OnEraseAll();
        // The same question is asked whatever the answer.
        EXPECT_EQ(h.View().questions,
                  (std::vector<std::string>{"Are You Sure you want to ERASE ALL ?"}));
        // No and Cancel both send nothing and leave the engine Idle.
        if (answer != YesNoCancel::Yes) {
            EXPECT_TRUE(h.Sent().empty());
            EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);
            continue;
        }
        ASSERT_EQ(h.SentBytes().size(), 1u);
        // Yes sends a single erase with the All selector.
        EXPECT_EQ(ReadLe32(&h.SentBytes()[0][packet::kEraseSelector]),
                  static_cast<uint32_t>(EraseSelector::All));
        ASSERT_TRUE(h.RunUntilIdle());
        EXPECT_EQ(h.View().Status(), "Erase Successful");
    }
}

TEST(Engine, UsbProgramInAppThenPlainProgramUse2048ByteBlocks) {
    auto config = EngineHarness::DefaultConfig();
    config.form = sim::LoaderForm::B;  // never announced: the host assumes form B
    EngineHarness h(config);
    // Answers the loader-form question with yes, so the host goes on with form B.
    h.View().guessLoaderForm = true;
    const auto file = SampleApp(10000);
    h.Load(ProgramType::Application, file);
    h.Engine().OnUsbProgramInApp();
    EXPECT_EQ(h.Engine().State(), ProcedureState::ProgramInApp);
    EXPECT_TRUE(h.Engine().Waiting());
    // Even at 1999 ms only the in-application command has been sent.
    h.RunFor(1999ms);
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"$JPRGRMINAPP"})) << "nothing during the wait";
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(Collapsed(h.Sent()), (std::vector<std::string>{"$JPRGRMINAPP", "T21", "T23..."}));
    // The block packets here are 2073 bytes long.
    EXPECT_EQ(h.SentBytes().back().size(), 2073u);
    EXPECT_EQ(h.View().Status(), "Programming Done");
    EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(FlashArea::Application), file);

    // Later, a plain "Program" keeps the large blocks.
    const size_t before = h.SentBytes().size();
    h.Engine().Settings().activateLoader = false;
    h.Engine().OnProgram();
    ASSERT_TRUE(h.RunUntilIdle());
    ASSERT_GT(h.SentBytes().size(), before);
    // The later plain Program sends only 2073-byte packets, so the block size chosen in the USB
    // run carries over.
    for (size_t i = before; i < h.SentBytes().size(); ++i)
        EXPECT_EQ(h.SentBytes()[i].size(), 2073u);
    EXPECT_EQ(h.View().Status(), "Programming Done");
}

// The loader form places only an Application image that names no processor: for the others
// nothing is asked, and they go where they belong.
TEST(Engine, LoaderFormQuestionOnlyWhereTheFormDecidesTheAddress) {
    using SS = SampleSystemServicesKind;
    struct Case {
        const char* name;
        ProgramType type;
        std::vector<uint8_t> file;
        bool asked;
        std::optional<FlashArea> area;  // where it ends up when run to the end
    };
    const Case cases[] = {
        {"Application, no processor", ProgramType::Application, SampleApp(3000), true, {}},
        {"Application 2, no processor",
         ProgramType::Application2,
         MakeSampleApplication2(3000, "0348", "KT2"),
         true,
         {}},
        {"Application, unknown processor",
         ProgramType::Application,
         MakeSampleApplication(3000, "0348", "KT2", "ZZZZ"),
         true,
         {}},
        {"Application, KST2", ProgramType::Application,
         MakeSampleApplication(3000, "0348", "KT2", "KST2"), false, FlashArea::Application},
        {"Application 2, OMAP",
         ProgramType::Application2,
         MakeSampleApplication2(3000, "0348", "KT2", "OMAP"),
         false,
         {}},
        {"System Services", ProgramType::SystemServices, MakeSampleSystemServices(SS::Plain, 3000),
         false, FlashArea::SystemServices},
        {"System Services, OMAP",
         ProgramType::SystemServices,
         MakeSampleSystemServices(SS::Omap, 3000),
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h(EngineHarness::LoaderConfig());
        h.Commands().ForgetLoaderForm();  // no loader has announced itself on this port
        h.autoBaud = false;
        h.Engine().Settings().activateLoader = false;
        h.Load(c.type, c.file);
        h.View().guessLoaderForm = false;  // were it asked: No, abort
        h.Engine().OnProgram();
        // Counts the loader-form question among everything the view was asked.
        const bool asked = std::count(h.View().questions.begin(), h.View().questions.end(),
                                      std::string(prompt_text::kLoaderFormQuestion)) > 0;
        EXPECT_EQ(asked, c.asked);
        // A question answered with No sends nothing and aborts the procedure.
        if (c.asked) {
            EXPECT_TRUE(h.Sent().empty());
            EXPECT_EQ(h.View().Status(), "Procedure Aborted");
            continue;
        }
        EXPECT_FALSE(h.Sent().empty()) << "the transfer began";
        // Cases without an area only check that the transfer began; they are not run to the end.
        if (!c.area) continue;
        ASSERT_TRUE(h.RunUntilIdle());
        EXPECT_EQ(h.View().Status(), "Programming Done");
        // Each image that runs to the end lands unchanged in its own area.
        EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(*c.area), c.file);
    }
}

TEST(Engine, MismatchQuestionAbortsOrGoesOnOncePerLoaderAnnouncement) {
    auto config = EngineHarness::DefaultConfig();
    // Boot version 35 is set both in the receiver config and in the host's recorded match data.
    config.bootVersion = 35;  // expects hardware code 4
    EngineHarness h(config);
    h.autoBaud = false;
    // The file's "VMX" tag does not match what boot version 35 expects, so the mismatch question
    // comes up.
    h.Load(ProgramType::Application, MakeSampleApplication(1000, "0348", "VMX"));
    h.Match().ReceiverBootVersion = 35;

    // Answering yes to the mismatch question aborts before anything is sent.
    h.View().answerYes = true;  // abort
    h.Engine().OnEraseAndProgram();
    EXPECT_EQ(h.View().Status(), "Procedure Aborted");
    EXPECT_TRUE(h.Sent().empty());
    EXPECT_EQ(h.View().questions.size(), 1u);

    // Asked once per file: a second run goes on without a question.
    h.Engine().OnEraseAndProgram();
    EXPECT_EQ(h.View().questions.size(), 1u);
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"$JBOOT"}));
    // The loader's announcement makes the question due again, at the erase.
    h.View().answerYes = false;
    // The loader's announcement makes the question due again. This time the answer is no, so the
    // run goes on to completion.
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(h.View().questions.size(), 2u);
    EXPECT_EQ(h.View().Status(), "Programming Done");
}

TEST(Engine, ActivateLoaderClearSendsBootQueryAndEndsAPlainReboot) {
    EngineHarness h;
    h.Engine().Settings().activateLoader = false;
    h.autoBaud = false;
    // With activateLoader off, a reboot sends "$JBOOT" and then "T27", and the engine records boot
    // version 50 from the answer.
    h.Engine().OnRebootApplication();
    EXPECT_EQ(h.Engine().State(), ProcedureState::Reboot);
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"$JBOOT", "T27"}));
    EXPECT_EQ(h.Match().ReceiverBootVersion, 50u);
}

TEST(Engine, StartApplicationNeedsNoFileAndKeepsTheState) {
    auto config = EngineHarness::LoaderConfig();
    EngineHarness h(config);
    h.Engine().OnStartApplication();
    // Starting the application needs no loaded file. It sends the start packet and then "$JBOOT".
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"T22", "$JBOOT"}));
    EXPECT_EQ(h.View().Status(), "Application Started");
    EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);
    // The engine stays Idle and the link is marked to resync.
    EXPECT_TRUE(h.Link().Resync());
}

TEST(Engine, ActivateLoaderCheckedAgainAsksForTheConfiguredRate) {
    EngineHarness h;
    h.Engine().OnActivateLoaderChanged(true);
    // Checking the box asks the view for 19200; unchecking it makes no request.
    EXPECT_EQ(h.View().baudRequests, (std::vector<uint32_t>{19200}));
    h.Engine().OnActivateLoaderChanged(false);
    EXPECT_EQ(h.View().baudRequests.size(), 1u);
}

TEST(Engine, SystemServicesCheckFailureStopsBeforeAnythingIsSent) {
    EngineHarness h;
    // One hundred bytes of 0x42 fail the System Services check, so the run stops with a box and
    // "Procedure Failed" before sending anything.
    h.Load(ProgramType::SystemServices, std::vector<uint8_t>(100, 0x42));
    h.Engine().OnEraseAndProgram();
    EXPECT_EQ(
        h.View().boxes,
        (std::vector<std::string>{
            "Loaded File does not appear to be System Services (3) ... Aborting LOAD Procedure"}));
    EXPECT_EQ(h.View().Status(), "Procedure Failed");
    EXPECT_TRUE(h.Sent().empty());
}

TEST(Engine, EveryImageTypeRoundTripsIntoTheSimulatedFlash) {
    struct Case {
        ProgramType type;
        std::vector<uint8_t> file;
        FlashArea area;
        std::vector<uint8_t> expected;  // empty: the file itself
    };
    // An OMAP System Services file is stored with an 8-byte prefix ahead of it.
    auto omap = MakeSampleSystemServices(SampleSystemServicesKind::Omap, 3000);
    std::vector<uint8_t> omapPrepared(8);
    // The prefix is the file length, 3000, and then the constant 0x40200800, both written
    // little-endian.
    WriteLe32(&omapPrepared[0], 3000);
    WriteLe32(&omapPrepared[4], 0x40200800);
    omapPrepared.insert(omapPrepared.end(), omap.begin(), omap.end());
    const Case cases[] = {
        {ProgramType::Application, SampleApp(70000), FlashArea::Application, {}},
        {ProgramType::Application2,
         MakeSampleApplication2(5000, "0412", "KT2"),
         FlashArea::Application2,
         {}},
        {ProgramType::SystemServices,
         MakeSampleSystemServices(SampleSystemServicesKind::Imx, 4096),
         FlashArea::SystemServices,
         {}},
        {ProgramType::SystemServices, omap, FlashArea::SystemServices, omapPrepared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EngineHarness h;
        h.Load(c.type, c.file);
        h.Engine().OnEraseAndProgram();
        ASSERT_TRUE(h.RunUntilIdle());
        EXPECT_EQ(h.View().Status(), "Programming Done");
        EXPECT_EQ(h.Receiver().Flash().ProgrammedImage(c.area),
                  c.expected.empty() ? c.file : c.expected);
        h.Engine().Settings().activateLoader = false;
        // Verifying the same load right after programming must pass for every case, the OMAP one
        // included.
        h.Engine().OnVerify();
        ASSERT_TRUE(h.RunUntilIdle());
        EXPECT_EQ(h.View().Status(), "Verification Passed -- Files Match !");
    }
}

// Status texts that the form overwrites within the same step (so no test of the form can see
// them), in the order the engine gives them, against the simulated receiver.
TEST(Engine, StatusTextsOnTheWayThroughTheProcedures) {
    struct Case {
        const char* what;
        ProgramType type;
        std::vector<uint8_t> file;
        // One of the engine's On... actions, called through this member pointer on each case's
        // engine.
        void (ProcedureEngine::*action)();
        std::vector<std::string> inOrder;
    };
    // The DSP image is 600 bytes of the characters "0123456789ABCDEF", repeated.
    std::vector<uint8_t> dsp(600);
    for (size_t i = 0; i < dsp.size(); ++i)
        dsp[i] = static_cast<uint8_t>("0123456789ABCDEF"[i % 16]);
    const Case cases[] = {
        {"verify",
         ProgramType::Application,
         SampleApp(3000),
         &ProcedureEngine::OnVerify,
         {"Verifying at 8000...", "Verifying 0 Percent Complete...",
          "Verification Failed !!! - Files Are Different"}},
        {"System Services",
         ProgramType::SystemServices,
         MakeSampleSystemServices(SampleSystemServicesKind::Imx, 4096),
         &ProcedureEngine::OnEraseAndProgram,
         {"Erasing...Please Wait", "Erase Successful", "Programming System Services...",
          "Programming Done"}},
        {"DSP",
         ProgramType::Dsp,
         dsp,
         &ProcedureEngine::OnEraseAndProgram,
         {"Waiting For DSP Response...Please Wait", "DSP Programming Mode Started",
          "DSP Erase Successful", "Programming DSP...", "DSP Programming Complete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the DSP case uses the default config; the others use the loader config.
        EngineHarness h(c.type == ProgramType::Dsp ? EngineHarness::DefaultConfig()
                                                   : EngineHarness::LoaderConfig());
        h.Engine().Settings().activateLoader = false;
        h.Load(c.type, c.file);
        (h.Engine().*c.action)();
        // Runs until the engine records a result, rather than until idle.
        ASSERT_TRUE(h.RunUntil([&] { return !h.View().results.empty(); }));
        const std::vector<std::string>& s = h.View().statuses;
        auto from = s.begin();
        for (const std::string& text : c.inOrder) {
            // Each search starts just past the previous match, so the texts must appear in order.
            // A missing text is reported and leaves the start where it was, so later texts are
            // still checked.
            const auto at = std::find(from, s.end(), text);
            EXPECT_NE(at, s.end()) << '"' << text << "\" not shown after the texts before it";
            if (at != s.end()) from = at + 1;
        }
    }
}

}  // namespace
}  // namespace quillon
