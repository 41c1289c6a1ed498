/*
 * Tests the pure functions that turn the programming view's inputs into control states, the
 * document title, outcome lines and the no-reply hint. ComputeControls takes a ControlsInput and
 * returns a state for each governed control plus an optional title. The input covers file loaded,
 * program type, procedure state, fixed wait, link and repair flags, and port label. Every
 * ControlState field is optional, and an unset field leaves that property of the control as it is.
 * The table test checks only the controls each row lists, while the sweeps check rules that must
 * hold for every input.
 */
#include "app/program_controls.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <utility>
#include <vector>

namespace quillon {

// Declared in quillon rather than the unnamed namespace, so argument-dependent lookup finds it for
// ControlState. It prints '-' for unset fields so they differ visibly from false or empty text.
void PrintTo(const ControlState& s, std::ostream* os) {
    auto flag = [os](const char* name, const std::optional<bool>& v) {
        *os << name << '=' << (v ? (*v ? "1" : "0") : "-") << ' ';
    };
    flag("enabled", s.enabled);
    flag("visible", s.visible);
    flag("checked", s.checked);
    *os << "text=" << (s.text ? '"' + *s.text + '"' : std::string("-"));
}

namespace {

using Id = ControlId;
using State = ProcedureState;

// Each builder sets only the fields it names, so Off() expects enabled false and every other field
// unset.
ControlState On() {
    return {.enabled = true};
}
ControlState Off() {
    return {.enabled = false};
}
ControlState Button(bool enabled, std::string_view text) {
    return {.enabled = enabled, .text = std::string(text)};
}
ControlState Radio(bool enabled, bool checked) {
    return {.enabled = enabled, .checked = checked};
}
ControlState Box(bool visible, bool checked) {
    return {.visible = visible, .checked = checked};
}
ControlState Shown(bool visible) {
    return {.visible = visible};
}
ControlState Text(std::string_view text) {
    return {.text = std::string(text)};
}
// No field set: the control must be present and every property left as it is.
ControlState Unchanged() {
    return {};
}

using Expect = std::vector<std::pair<Id, ControlState>>;

// The buttons that start a procedure, by the file type they serve.
Expect Actions(bool any, bool binary, bool dsp) {
    return {{Id::EraseAndProgram, {.enabled = any}},
            {Id::Program, {.enabled = any}},
            {Id::Erase, {.enabled = any}},
            {Id::UsbProgramInApp, {.enabled = any}},
            {Id::GetVersionNumber, {.enabled = any}},
            {Id::Verify, {.enabled = binary}},
            {Id::RebootApplication, {.enabled = binary}},
            {Id::InitializeDspMode, {.enabled = dsp}}};
}

// Gives the four type radios one enabled flag and checks only the one matching checked, so
// ProgramType::None checks none of them.
Expect Radios(bool enabled, ProgramType checked) {
    return {{Id::Application, Radio(enabled, checked == ProgramType::Application)},
            {Id::Application2, Radio(enabled, checked == ProgramType::Application2)},
            {Id::SystemServices, Radio(enabled, checked == ProgramType::SystemServices)},
            {Id::Dsp, Radio(enabled, checked == ProgramType::Dsp)}};
}

// Appends the parts in order, so one row can mix the shared groups with its own controls.
Expect Join(std::initializer_list<Expect> parts) {
    Expect all;
    for (const Expect& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// title is the expected documentTitle: "No File Selected" with the port label when no file is
// loaded, and nullopt in every loaded row.
struct Row {
    const char* rule;
    ControlsInput in;
    Expect expect;
    std::optional<std::string> title;
};

// Without a file, StatusText asks for a type while the type is None, then for a file, and the port
// label defaults to "COM 1". With a file, both texts and the title are left unset. Any running
// state or fixed wait leaves only Stop acting and locks the radios; the bar shows only with a
// file. DSP hides both loader boxes but still sets their checked values.
TEST(ProgramControls, FollowsTheRefreshRules) {
    const Row rows[] = {
        {"no file, no type: asks for a type; only Start Application acts",
         {.programType = ProgramType::None, .portLabel = "COM 1"},
         Join({Actions(false, false, false),
               Radios(true, ProgramType::None),
               {{Id::SelectFile, Button(false, "Select File...")},
                {Id::Stop, Off()},
                {Id::StartApplication, On()},
                {Id::Close, On()},
                {Id::FlashRepair, On()},
                {Id::Progress, Shown(false)},
                {Id::StatusText, Text("Select Program Type")},
                {Id::VersionLabel, Text("N/A")},
                {Id::ActivateLoader, Box(true, true)},
                {Id::StartAfterProgramming, Box(true, false)}}}),
         "Programming View[COM 1] -- No File Selected"},
        {"no file, type chosen: Select File acts, asks for a file; USB title",
         {.programType = ProgramType::Application, .portLabel = "USB"},
         Join({Actions(false, false, false),
               Radios(true, ProgramType::Application),
               {{Id::SelectFile, Button(true, "Select File...")},
                {Id::StatusText, Text("No File Loaded")},
                {Id::VersionLabel, Text("N/A")}}}),
         "Programming View[USB] -- No File Selected"},
        {"no file, DSP: loader boxes hidden, their values still written",
         {.programType = ProgramType::Dsp,
          .activateLoader = false,
          .startAfterProgramming = true,
          .portLabel = "COM 7"},
         Join({Radios(true, ProgramType::Dsp),
               {{Id::ActivateLoader, Box(false, false)},
                {Id::StartAfterProgramming, Box(false, true)},
                {Id::StatusText, Text("No File Loaded")}}}),
         "Programming View[COM 7] -- No File Selected"},
        {"file loaded, idle: every binary action; type fixed; texts left",
         {.imageLoaded = true, .programType = ProgramType::Application2},
         Join({Actions(true, true, false),
               Radios(false, ProgramType::Application2),
               {{Id::SelectFile, Button(true, "Unload File")},
                {Id::Stop, Off()},
                {Id::StartApplication, On()},
                {Id::Close, On()},
                {Id::Progress, Shown(false)},
                {Id::StatusText, Unchanged()},
                {Id::VersionLabel, Unchanged()},
                {Id::ActivateLoader, Box(true, true)}}}),
         std::nullopt},
        {"DSP file loaded, idle: no verify or reboot, DSP mode instead",
         {.imageLoaded = true, .programType = ProgramType::Dsp},
         Join({Actions(true, false, true),
               Radios(false, ProgramType::Dsp),
               {{Id::SelectFile, Button(true, "Unload File")},
                {Id::ActivateLoader, Box(false, true)},
                {Id::StartAfterProgramming, Box(false, false)}}}),
         std::nullopt},
        {"file loaded, transfer: only Stop acts, progress shown",
         {.imageLoaded = true,
          .programType = ProgramType::SystemServices,
          .state = State::Transfer},
         Join({Actions(false, false, false),
               Radios(false, ProgramType::SystemServices),
               {{Id::SelectFile, Button(false, "Unload File")},
                {Id::Stop, On()},
                {Id::StartApplication, Off()},
                {Id::Close, Off()},
                {Id::FlashRepair, Off()},
                {Id::Progress, Shown(true)},
                {Id::StatusText, Unchanged()},
                {Id::VersionLabel, Unchanged()},
                {Id::ActivateLoader, Box(true, true)}}}),
         std::nullopt},
        {"DSP file loaded, DSP start runs: DSP mode off too, boxes hidden",
         {.imageLoaded = true, .programType = ProgramType::Dsp, .state = State::DspStart},
         Join({Actions(false, false, false),
               {{Id::Stop, On()},
                {Id::Progress, Shown(true)},
                {Id::ActivateLoader, Box(false, true)}}}),
         std::nullopt},
        {"file loaded, idle in a fixed wait: as while a procedure runs",
         {.imageLoaded = true, .programType = ProgramType::Application, .waiting = true},
         Join({Actions(false, false, false),
               Radios(false, ProgramType::Application),
               {{Id::SelectFile, Button(false, "Unload File")},
                {Id::Stop, On()},
                {Id::StartApplication, Off()},
                {Id::Close, Off()},
                {Id::Progress, Shown(true)}}}),
         std::nullopt},
        {"no file, erase-all runs: Stop reaches it, nothing else acts; prompts stay",
         {.programType = ProgramType::None, .state = State::Erase, .portLabel = "COM 2"},
         Join({Actions(false, false, false),
               Radios(false, ProgramType::None),
               {{Id::SelectFile, Button(false, "Select File...")},
                {Id::Stop, On()},
                {Id::StartApplication, Off()},
                {Id::Close, Off()},
                {Id::Progress, Shown(false)},
                {Id::StatusText, Text("Select Program Type")},
                {Id::VersionLabel, Text("N/A")}}}),
         "Programming View[COM 2] -- No File Selected"},
        {"no file, type chosen, fixed wait: Select File and types locked",
         {.programType = ProgramType::Application, .waiting = true},
         Join({Radios(false, ProgramType::Application),
               {{Id::SelectFile, Button(false, "Select File...")},
                {Id::Stop, On()},
                {Id::StartApplication, Off()},
                {Id::StatusText, Text("No File Loaded")}}}),
         "Programming View[COM 1] -- No File Selected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rule);
        // Each listed id must be present and equal in every field, unset ones included, so
        // Unchanged() really requires that nothing is set.
        const ControlsState got = ComputeControls(row.in);
        for (const auto& [id, want] : row.expect) {
            SCOPED_TRACE(static_cast<int>(id));
            ASSERT_TRUE(got.controls.contains(id));
            EXPECT_EQ(got.At(id), want);
        }
        EXPECT_EQ(got.documentTitle, row.title);
    }
}

// States 1 to 10, cast from int, must each give the same full ControlsState as Transfer, with or
// without a file; ASSERT_NE first makes sure the idle form differs, so the comparison means
// something.
TEST(ProgramControls, EveryRunningStateLocksTheFormAlike) {
    for (bool loaded : {false, true}) {
        const ControlsState running = ComputeControls({.imageLoaded = loaded,
                                                       .programType = ProgramType::Application,
                                                       .state = State::Transfer});
        const ControlsState idle =
            ComputeControls({.imageLoaded = loaded, .programType = ProgramType::Application});
        ASSERT_NE(running, idle);
        for (int s = 1; s <= 10; ++s) {
            SCOPED_TRACE(testing::Message() << "loaded " << loaded << " state " << s);
            EXPECT_EQ(ComputeControls({.imageLoaded = loaded,
                                       .programType = ProgramType::Application,
                                       .state = static_cast<State>(s)}),
                      running);
        }
    }
}

// Sweeps 2 × 5 × 11 × 2 × 2 = 440 inputs and requires exactly these 22 controls every time, each
// with at least one field set, apart from the two texts when a file is loaded.
TEST(ProgramControls, EveryGovernedControlPresentForAnyInput) {
    const std::set<Id> governed = {
        Id::SelectFile,
        Id::Stop,
        Id::Close,
        Id::Application,
        Id::Application2,
        Id::SystemServices,
        Id::Dsp,
        Id::ActivateLoader,
        Id::StartAfterProgramming,
        Id::EraseAndProgram,
        Id::Verify,
        Id::StartApplication,
        Id::GetVersionNumber,
        Id::VersionLabel,
        Id::StatusText,
        Id::Progress,
        Id::Program,
        Id::Erase,
        Id::InitializeDspMode,
        Id::RebootApplication,
        Id::UsbProgramInApp,
        Id::FlashRepair,
    };
    const ProgramType types[] = {ProgramType::None, ProgramType::Application,
                                 ProgramType::Application2, ProgramType::SystemServices,
                                 ProgramType::Dsp};
    for (bool loaded : {false, true}) {
        for (ProgramType type : types) {
            for (int s = 0; s <= 10; ++s) {
                for (bool waiting : {false, true}) {
                    for (const char* port : {"COM 1", "USB"}) {
                        const ControlsInput in{.imageLoaded = loaded,
                                               .programType = type,
                                               .state = static_cast<State>(s),
                                               .waiting = waiting,
                                               .portLabel = port};
                        const ControlsState got = ComputeControls(in);
                        std::set<Id> keys;
                        for (const auto& [id, state] : got.controls) {
                            keys.insert(id);
                            // Only the two texts may be left alone, and only with a file loaded.
                            const bool setsSomething =
                                state.enabled || state.visible || state.checked || state.text;
                            EXPECT_TRUE(setsSomething || (loaded && (id == Id::StatusText ||
                                                                     id == Id::VersionLabel)))
                                << static_cast<int>(id);
                        }
                        EXPECT_EQ(keys, governed) << "loaded " << loaded << " type "
                                                  << static_cast<int>(type) << " state " << s;
                    }
                }
            }
        }
    }
}

// The port label goes in brackets and the file path after " -- ", the same way for a COM label and
// for USB.
TEST(ProgramControls, TitleNamesThePortOrUsbAndTheFile) {
    EXPECT_EQ(ProgramViewTitle("COM 12", "/tmp/app.bin"),
              "Programming View[COM 12] -- /tmp/app.bin");
    EXPECT_EQ(ProgramViewTitle("USB", "/tmp/app.bin"), "Programming View[USB] -- /tmp/app.bin");
}

// With linkOpen false, every control that would send to the receiver is disabled while SelectFile
// stays enabled; the same input with linkOpen left at its default enables EraseAndProgram.
TEST(ProgramControls, WithoutALinkNothingThatSendsIsOffered) {
    for (ProgramType type : {ProgramType::Application, ProgramType::Dsp}) {
        const ControlsState off =
            ComputeControls({.imageLoaded = true, .programType = type, .linkOpen = false});
        for (Id id : {Id::EraseAndProgram, Id::Program, Id::Erase, Id::UsbProgramInApp,
                      Id::GetVersionNumber, Id::Verify, Id::RebootApplication,
                      Id::InitializeDspMode, Id::StartApplication, Id::FlashRepair})
            EXPECT_EQ(off.At(id).enabled, false) << static_cast<int>(id);
        // The file and the type stay the person's to change.
        EXPECT_EQ(off.At(Id::SelectFile).enabled, true);
        const ControlsState on = ComputeControls({.imageLoaded = true, .programType = type});
        EXPECT_EQ(on.At(Id::EraseAndProgram).enabled, true);
    }
    // The flash-repair script shows its progress on the bar, file or no file.
    const ControlsState repair =
        ComputeControls({.programType = ProgramType::None, .waiting = true, .repairRunning = true});
    EXPECT_EQ(repair.At(Id::Progress).visible, true);
    EXPECT_EQ(repair.At(Id::Stop).enabled, true);
}

// The nine outcomes map to their tones and must all read differently. A refusal names its error
// word. A stop names its cause when one is given and warns that an erase left the flash
// incomplete. A DSP program stopped with the last argument false says the flash is unchanged, and
// a stopped verify adds no warning.
TEST(ProgramControls, EveryOutcomeHasItsToneAndNamesACauseWhenItFailed) {
    using Tone = OutcomeLine::Tone;
    const std::pair<Outcome, Tone> cases[] = {
        {Outcome::Done, Tone::Done},
        {Outcome::DoneWithWarnings, Tone::Warning},
        {Outcome::Stopped, Tone::Stopped},
        {Outcome::TimedOut, Tone::Failed},
        {Outcome::RefusedByReceiver, Tone::Failed},
        {Outcome::AbortedByCheck, Tone::Failed},
        {Outcome::BadImage, Tone::Failed},
        {Outcome::EndedEarly, Tone::Failed},
        {Outcome::LinkLost, Tone::Failed},
    };
    std::set<std::string> texts;
    for (const auto& [outcome, tone] : cases) {
        const OutcomeLine line = DescribeOutcome(
            {.procedure = Procedure::Program, .outcome = outcome}, ProgramType::Application);
        EXPECT_EQ(line.tone, tone) << OutcomeName(outcome);
        texts.insert(line.text);
    }
    EXPECT_EQ(texts.size(), std::size(cases)) << "no two outcomes read alike";
    EXPECT_EQ(DescribeOutcome({.procedure = Procedure::Program,
                               .outcome = Outcome::RefusedByReceiver,
                               .errorWord = 11},
                              ProgramType::Application)
                  .text,
              "Failed: the receiver refused Programming (error 11) -- run it again");
    EXPECT_EQ(DescribeOutcome({.procedure = Procedure::Erase, .outcome = Outcome::Stopped},
                              ProgramType::Application, "SIGHUP")
                  .text,
              "Stopped by SIGHUP: Erase did not finish -- the receiver's flash is incomplete, run "
              "it again");
    EXPECT_EQ(DescribeOutcome({.procedure = Procedure::Program, .outcome = Outcome::Stopped},
                              ProgramType::Dsp, {}, false)
                  .text,
              "Stopped: DSP programming did not finish -- stopped before the receiver's flash "
              "was erased or written, it is as it was")
        << "stopped while the receiver was still being readied";
    EXPECT_EQ(DescribeOutcome({.procedure = Procedure::Verify, .outcome = Outcome::Stopped},
                              ProgramType::Application)
                  .text,
              "Stopped: Verify did not finish")
        << "a verify changes nothing on the receiver";
    EXPECT_EQ(DescribeRepairEnd(false, false, 42, 16795).tone, Tone::Failed)
        << "cut off by the link, not by a person";
}

// The hint counts down to one second past the limit. At 5 s of a 120 s reply limit it reads 116 s,
// and at 121 s it reads 0. An erase phase stays silent at 29 s and at 30 s shows 60 + 1 − 30 = 31.
// The DSP start phase reads 56 at 5 s, counting against 60 s, and Idle gives nothing.
TEST(ProgramControls, TheNoReplyHintComesAfterFiveSecondsAndAnEraseIsGivenLonger) {
    struct Case {
        State state;
        Phase phase;
        ProgramType type;
        int32_t seconds;
        std::string hint;
    };
    const Case cases[] = {
        {State::Transfer, Phase::Program, ProgramType::Application, 4, ""},
        {State::Transfer, Phase::Program, ProgramType::Application, 5,
         "No Reply For 5 s: Check the Receiver's Power and Cable -- Time Out in 116 s"},
        {State::RebootThenEraseProgram, Phase::Reboot, ProgramType::Application, 9,
         "No Reply For 9 s: Is the Receiver Powered On and its Cable In? -- Time Out in 112 s"},
        {State::DspStartThenEraseProgram, Phase::DspStart, ProgramType::Dsp, 5,
         "No Reply For 5 s: The Receiver's Application Must Be Running; Check Power and Cable -- "
         "Time Out in 56 s"},
        {State::EraseThenProgram, Phase::Erase, ProgramType::Application, 29, ""},
        {State::EraseThenProgram, Phase::Erase, ProgramType::Application, 30,
         "No Reply For 30 s: Check the Receiver's Power and Cable -- Time Out in 31 s"},
        {State::Transfer, Phase::Program, ProgramType::Application, 121,
         "No Reply For 121 s: Check the Receiver's Power and Cable -- Time Out in 0 s"},
        {State::Idle, Phase::Idle, ProgramType::Application, 50, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        // Only state, phase, type, seconds waited and the two limits are set; every row uses 120 s
        // for replies and 60 s for erases.
        EXPECT_EQ(WaitingHint({.state = c.state,
                               .phase = c.phase,
                               .programType = c.type,
                               .secondsWaiting = c.seconds,
                               .replyLimitSeconds = 120,
                               .eraseLimitSeconds = 60}),
                  c.hint);
    }
}

}  // namespace
}  // namespace quillon
