/*
 * Checks when CheckReceiverMatch asks the user about a mismatch between the receiver's boot
 * version and the image's hardware tag. ExpectedHardwareCode maps a boot version to the code the
 * receiver expects. An Application or Application2 image whose tag code differs triggers one
 * question, and a Yes answer stops the load. MatchState.MatchQuestionPending holds the question
 * back until it is set again, and other program types leave it alone.
 */
#include "firmware/receiver_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware_test_support.h"

namespace quillon {
namespace {

using testing::ScriptedPrompt;
using testing::ToBytes;

// Builds an image with version digits "0348" followed, when tag is non-empty, by a hardware tag.
// The result of FromFileBytes is dereferenced, so these bytes must load.
FirmwareImage TaggedApplication(std::string_view tag, ProgramType type = ProgramType::Application) {
    std::string file = "app-bytes-" + std::string(marker::kVersion) + std::string("0348\0", 5);
    if (!tag.empty()) file += std::string(marker::kHardware) + std::string(tag);
    return *FirmwareImage::FromFileBytes(type, ToBytes(file + "-end"));
}

TEST(ExpectedHardwareCode, BootVersionRanges) {
    // Each pair sits on a range boundary. Boot version 0 gives 0 and 1–9 give 1. Each further ten
    // up to 49 gives one more. Then 50–69 give 6, 70–89 give 7, 90–99 give 8, and 100 or more give
    // 9.
    const std::pair<uint32_t, int> table[] = {{0, 0},  {1, 1},  {9, 1},   {10, 2},         {19, 2},
                                              {20, 3}, {29, 3}, {30, 4},  {39, 4},         {40, 5},
                                              {49, 5}, {50, 6}, {69, 6},  {70, 7},         {89, 7},
                                              {90, 8}, {99, 8}, {100, 9}, {4000000000u, 9}};
    for (const auto& [boot, code] : table) {
        EXPECT_EQ(static_cast<int>(ExpectedHardwareCode(boot)), code) << "boot " << boot;
    }
}

struct MatchCase {
    const char* name;
    uint32_t bootVersion;
    std::string_view tag;
    bool asks;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

// The user's answers to the mismatch question, in order (No once they run out).
struct ScriptedAnswers {
    std::vector<bool> answers;
    size_t asked = 0;
    // The closure holds this, so the ScriptedAnswers must outlive every call of the returned
    // function. asked counts every call, including calls past the end of the script.
    std::function<bool()> Ask() {
        return [this] {
            const bool yes = asked < answers.size() && answers[asked];
            ++asked;
            return yes;
        };
    }
};

class MatchRule : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchRule, AsksOnlyOnAMismatchAndYesAborts) {
    const auto& c = GetParam();
    for (const ProgramType type : {ProgramType::Application, ProgramType::Application2}) {
        for (const bool yes : {true, false}) {
            FirmwareImage image = TaggedApplication(c.tag, type);
            // The question starts pending. After the call it is cleared whether or not the
            // question was asked, and goOn is false only when the question was asked and answered
            // Yes.
            MatchState state{c.bootVersion, true};
            ScriptedAnswers prompt;
            prompt.answers = {yes};
            const bool goOn = CheckReceiverMatch(image, type, state, prompt.Ask());
            EXPECT_FALSE(state.MatchQuestionPending);
            ASSERT_EQ(prompt.asked, c.asks ? 1u : 0u);
            EXPECT_EQ(goOn, !(c.asks && yes));
        }
    }
}

// Boot 35 expects code 4, which neither VMX (3) nor VM2 (5) has. Boot 99 expects 8 while KT5 is 9,
// but boot 100 expects 9. Boot 0 and an untagged image never ask.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchRule,
    ::testing::Values(
        MatchCase{"Boot35Vmx", 35, "VMX", true}, MatchCase{"Boot35Vm2", 35, "VM2", true},
        // Code 4 belongs to no tag: every tagged image mismatches 30-39.
        MatchCase{"Boot30Kt5", 30, "KT5", true}, MatchCase{"Boot25Vmx", 25, "VMX", false},
        MatchCase{"Boot45Vm2", 45, "VM2", false}, MatchCase{"Boot100Kt5", 100, "KT5", false},
        MatchCase{"Boot99Kt5", 99, "KT5", true}, MatchCase{"NoBootVersion", 0, "QRN", false},
        MatchCase{"NoTag", 35, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckReceiverMatch, AsksOncePerFileAndLoaderAnnouncement) {
    FirmwareImage image = TaggedApplication("VMX");
    MatchState state{35, true};
    ScriptedAnswers prompt;
    prompt.answers = {false, false};
    EXPECT_TRUE(CheckReceiverMatch(image, ProgramType::Application, state, prompt.Ask()));
    // Not asked again, because the first call cleared the pending flag. Both answers are No, so
    // the load goes on.
    EXPECT_TRUE(CheckReceiverMatch(image, ProgramType::Application, state, prompt.Ask()));
    EXPECT_EQ(prompt.asked, 1u);
    // The loader announced itself again (or the file was reloaded).
    state.MatchQuestionPending = true;
    EXPECT_TRUE(CheckReceiverMatch(image, ProgramType::Application, state, prompt.Ask()));
    EXPECT_EQ(prompt.asked, 2u);
}

TEST(CheckReceiverMatch, OtherTypesPassWithoutTouchingTheQuestion) {
    FirmwareImage image = TaggedApplication("VMX");
    for (const ProgramType type :
         {ProgramType::SystemServices, ProgramType::Dsp, ProgramType::None}) {
        MatchState state{35, true};
        ScriptedAnswers prompt;
        // Returns true and leaves the flag set, so a later application load still asks.
        EXPECT_TRUE(CheckReceiverMatch(image, type, state, prompt.Ask()));
        EXPECT_TRUE(state.MatchQuestionPending);
        EXPECT_EQ(prompt.asked, 0u);
    }
}

TEST(CheckReceiverMatch, FillsInAMissingHardwareCodeFromTheFileBytes) {
    FirmwareImage image = TaggedApplication("VMX");
    // Clearing the code and replacing the version text shows that the search fills in only the
    // code from the bytes. Boot 25 expects 3, which is Vmx, so the filled-in code matches and
    // nothing is asked.
    image.SetHardwareCode(HardwareCode::Unknown);
    image.SetVersionText("kept");
    MatchState state{25, true};
    ScriptedAnswers prompt;
    EXPECT_TRUE(CheckReceiverMatch(image, ProgramType::Application, state, prompt.Ask()));
    EXPECT_EQ(image.GetHardwareCode(), HardwareCode::Vmx);
    EXPECT_EQ(image.VersionText(), "kept");
    EXPECT_EQ(prompt.asked, 0u);

    // Without a loaded image there is nothing to search, and nothing to mismatch.
    FirmwareImage none;
    // Reset, because the previous call cleared the pending flag.
    state = MatchState{35, true};
    EXPECT_TRUE(CheckReceiverMatch(none, ProgramType::Application, state, prompt.Ask()));
    EXPECT_EQ(none.GetHardwareCode(), HardwareCode::Unknown);
}

}  // namespace
}  // namespace quillon
