/*
 * Drives DSP programming through EngineHarness against the simulated receiver: the order of $JDSP
 * commands, the padding and sum of data lines, refusal of images without bytes, and the ways a
 * transfer ends early. Commands cuts data lines down to their line number so whole sequences can
 * be compared without payloads. Each test builds its own harness, so simulated time and receiver
 * state never carry over between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine_harness.h"
#include "tests/protocol/test_bytes.h"

namespace quillon {
namespace {

using testing::EngineHarness;

// Cycles through 17 characters, so index 16 is ':' and index 17 starts over at '0'.
std::vector<uint8_t> DspText(size_t n) {
    std::vector<uint8_t> text(n);
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>("0123456789ABCDEF:"[i % 17]);
    return text;
}

std::string Text(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Only the command part of a data line: "$JDSP,6,<line>".
std::vector<std::string> Commands(const std::vector<std::string>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) {
        // Finds the second and third commas, so "$JDSP,6,2,<sum>,<data>" becomes "$JDSP,6,2". Any
        // other send passes through whole; when no third comma exists, substr with npos keeps the
        // whole string.
        const auto second = s.find(',', s.find(',') + 1);
        const auto third = second == std::string::npos ? second : s.find(',', second + 1);
        out.push_back(s.rfind("$JDSP,6,", 0) == 0 ? s.substr(0, third) : s);
    }
    return out;
}

// 300 bytes make two data lines of 256. The sequence is expected to be start, erase, the two
// lines, then $JDSP,7, and the flash must then hold the image.
TEST(DspProcedure, EraseAndProgramWithSectorF1) {
    EngineHarness h;
    const auto image = DspText(300);
    h.Load(ProgramType::Dsp, image);
    h.Commands().SetDspEraseSector(DspSector::F1);
    h.Engine().OnEraseAndProgram();
    EXPECT_EQ(h.Engine().State(), ProcedureState::DspStartThenEraseProgram);
    ASSERT_TRUE(h.RunUntil([&] { return h.View().Status() == "DSP Programming Complete"; }));

    EXPECT_EQ(Commands(h.Sent()), (std::vector<std::string>{"$JDSP,1", "$JDSP,4", "$JDSP,6,1",
                                                            "$JDSP,6,2", "$JDSP,7"}));
    // The second line: the last 44 characters, then 212 'F', and a sum that counts them.
    const std::string line2 =
        Text(std::vector<uint8_t>(image.begin() + 256, image.end())) + std::string(212, 'F');
    // The expected sum is a plain unsigned total of character codes over the padded line.
    // SentBytes()[3] is the second data line, framed with that sum and CR LF.
    unsigned long sum = 0;
    for (unsigned char c : line2) sum += c;
    EXPECT_EQ(Text(h.SentBytes()[3]), "$JDSP,6,2," + std::to_string(sum) + "," + line2 + "\r\n");
    EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);
    const auto dsp = h.Receiver().Flash().ProgrammedImage(sim::FlashArea::Dsp);
    // Flash can hold more than the image, padding included, so only its prefix is compared.
    ASSERT_GE(dsp.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), dsp.begin()));
    const auto& s = h.View().statuses;
    EXPECT_NE(std::find(s.begin(), s.end(), "Programming Done... Waiting for Final Message"),
              s.end());
}

// Erasing for an image without bytes would leave the receiver without firmware: every
// procedure that writes or compares refuses before anything goes out (a plain erase writes
// nothing, and needs no bytes).
TEST(DspProcedure, NothingToProgramIsRefusedBeforeAnythingIsSent) {
    using Action = void (ProcedureEngine::*)();
    // Each entry pairs a program type with an engine action that writes or compares. The image is
    // all 0xFF and only kReservedBytes + 16 long, which the engine must report as holding no bytes
    // to program.
    const std::vector<std::pair<ProgramType, Action>> cases = {
        {ProgramType::Dsp, &ProcedureEngine::OnEraseAndProgram},
        {ProgramType::Dsp, &ProcedureEngine::OnUsbProgramInApp},
        {ProgramType::Application, &ProcedureEngine::OnEraseAndProgram},
        {ProgramType::Application, &ProcedureEngine::OnProgram},
        {ProgramType::Application, &ProcedureEngine::OnVerify},
        {ProgramType::SystemServices, &ProcedureEngine::OnEraseAndProgram},
    };
    for (const auto& [type, action] : cases) {
        SCOPED_TRACE(static_cast<int>(type));
        EngineHarness h(EngineHarness::LoaderConfig());
        h.Image().Adopt(type, std::vector<uint8_t>(FirmwareImage::kReservedBytes + 16, 0xFF), 0);
        h.Engine().Settings().programType = type;
        (h.Engine().*action)();
        // Five simulated seconds give any send time to appear before the test checks that nothing
        // went out.
        h.RunFor(std::chrono::seconds(5));
        EXPECT_TRUE(h.Sent().empty());
        EXPECT_EQ(h.View().Status(), "Loaded File Holds No Bytes To Program");
        ASSERT_EQ(h.View().results.size(), 1u);
        EXPECT_EQ(h.View().results[0].outcome, Outcome::BadImage);
    }
}

// With the receiver powered off, the injected packet is the only answer to the start command, so
// only $JDSP,1 goes out and no erase follows.
TEST(DspProcedure, StartRefusedSendsNoErase) {
    EngineHarness h;
    h.Receiver().PowerOff();
    h.Load(ProgramType::Dsp, DspText(10));
    h.Engine().OnEraseAndProgram();
    h.Inject(testing::ReceiverPacket(129, 0, 3));
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(h.View().Status(), "DSP Programming Mode Not Started");
    EXPECT_EQ(h.Sent(), (std::vector<std::string>{"$JDSP,1"}));
}

// Waits until at least three blocks are counted while $JDSP,7 has not gone out, then injects a
// header reply. The engine must go Idle at once, leave the status unchanged, and send nothing
// more.
TEST(DspProcedure, HeaderReplyMidTransferEndsItSilently) {
    EngineHarness h;
    h.Load(ProgramType::Dsp, DspText(256 * 20));
    h.Engine().OnEraseAndProgram();
    ASSERT_TRUE(h.RunUntil([&] {
        return std::count(h.Sent().begin(), h.Sent().end(), "$JDSP,7") == 0 &&
               h.Commands().BlockNumber() >= 3;
    }));
    const std::string statusBefore = h.View().Status();
    h.Inject(testing::ReceiverPacket(130));
    h.Pump();
    EXPECT_EQ(h.Engine().State(), ProcedureState::Idle);
    EXPECT_EQ(h.View().Status(), statusBefore) << "no status text";
    const size_t sentBefore = h.Sent().size();
    h.RunFor(std::chrono::seconds(2));  // the reply to the line in flight is ignored
    EXPECT_EQ(h.Sent().size(), sentBefore);
}

TEST(DspProcedure, LineRefusedFourTimesFailsWithoutWarningBox) {
    auto config = EngineHarness::DefaultConfig();
    config.faults.errorOnBlock[1] = 4;  // data line 2
    EngineHarness h(config);
    h.Load(ProgramType::Dsp, DspText(1000));
    h.Engine().OnEraseAndProgram();
    ASSERT_TRUE(h.RunUntilIdle());
    EXPECT_EQ(h.View().Status(), "Programming Error !!!");
    EXPECT_TRUE(h.View().boxes.empty());
    EXPECT_EQ(std::count(h.Sent().begin(), h.Sent().end(), "$JDSP,7"), 0);
}

// In DSP mode the activate-loader event only sets a status and sends nothing.
TEST(DspProcedure, ActivateLoaderIgnoredInDspMode) {
    EngineHarness h;
    h.Load(ProgramType::Dsp, DspText(10));
    h.Engine().OnActivateLoaderEvent(false);  // form A
    EXPECT_EQ(h.View().Status(), "Activate Loader Ignored in DSP Mode");
    EXPECT_TRUE(h.Sent().empty());
}

}  // namespace
}  // namespace quillon
