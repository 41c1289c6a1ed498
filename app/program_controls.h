#pragma once
// The programming view's controls as data. ComputeControls decides, from the view's state, what
// every control that the view refreshes after an action or event shows: enabled, visible,
// checked, text. A front-end only applies the result to its widgets (the desktop form names each
// widget by its ControlId value); no decision about the controls is left to it.
// Window-free and toolkit-free.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/program_type.h"
#include "procedures/procedure_engine.h"
#include "procedures/procedure_outcome.h"

namespace quillon {

// The controls of the programming form, by id. The "Version Info" group box has no id.
enum class ControlId : int {
    Program = 1000,
    Erase = 1001,
    Verify = 1002,
    Progress = 1003,
    StatusText = 1004,
    Stop = 1005,
    SelectFile = 1006,
    ActivateLoader = 1011,
    Application = 1012,
    Application2 = 1013,
    SystemServices = 1014,
    Dsp = 1015,
    ProgramTypeGroup = 1016,
    Close = 1018,
    StartApplication = 1019,
    StartAfterProgramming = 1020,
    MsgsResentValue = 1023,
    UnknownBytesLabel = 1024,
    UnknownBytesValue = 1028,
    ResponseTimeValue = 1029,
    MaxValue = 1030,
    MinValue = 1031,
    MsgsSentValue = 1032,
    MsgsRecvdValue = 1033,
    ErrorsValue = 1034,
    GetVersionNumber = 1035,
    EraseAndProgram = 1038,
    Advanced = 1040,
    AdvancedGroup = 1042,
    StatisticsGroup = 1043,
    MsgsSentLabel = 1044,
    MsgsRecvdLabel = 1045,
    MsgsResentLabel = 1046,
    ResponseTimeLabel = 1047,
    MaxLabel = 1048,
    MinLabel = 1049,
    ErrorsLabel = 1050,
    StatusGroup = 1051,
    InitializeDspMode = 1052,
    RebootApplication = 1054,
    VersionLabel = 1056,
    DspEraseSector = 1059,
    DspEraseSectorLabel = 1060,
    FlashRepair = 1063,
    UsbProgramInApp = 1068,
};

namespace view_text {
inline constexpr std::string_view kSelectFile = "Select File...";
inline constexpr std::string_view kUnloadFile = "Unload File";
inline constexpr std::string_view kNoFileSelected = "No File Selected";
inline constexpr std::string_view kSelectProgramType = "Select Program Type";
inline constexpr std::string_view kNoFileLoaded = "No File Loaded";
inline constexpr std::string_view kNotConnected =
    "Not connected: Receiver > Connect... opens the link to the receiver";
inline constexpr std::string_view kRepairProgress =
    "VM2 Flash Repair: Sending Script... %i Percent";
inline constexpr std::string_view kRepairSent = "VM2 Flash Repair Script Sent";
inline constexpr std::string_view kRepairStopped = "VM2 Flash Repair Stopped";
inline constexpr std::string_view kRepairFailed = "VM2 Flash Repair Failed";
inline constexpr std::string_view kStopRunningQuestion =
    "A transfer to the receiver is running.\n\n"
    "Stopping it now leaves the receiver's flash incomplete; an interrupted System Services or "
    "DSP transfer cannot be recovered.\n\nStop it?";
}  // namespace view_text

// What the view refreshes its controls from.
struct ControlsInput {
    bool imageLoaded = false;
    ProgramType programType = ProgramType::None;
    ProcedureState state = ProcedureState::Idle;
    bool waiting = false;                // ProcedureEngine::Waiting(): a fixed wait runs
    bool linkOpen = true;                // QuillonApp::IsConnected()
    bool repairRunning = false;          // the flash-repair script is being sent
    bool activateLoader = true;          // ProcedureSettings::activateLoader
    bool startAfterProgramming = false;  // ProcedureSettings::startAfterProgramming
    std::string portLabel = "COM 1";     // QuillonApp::PortLabel, for the title
};

// What to set on one control. An empty field is left as the control has it.
struct ControlState {
    std::optional<bool> enabled{};
    std::optional<bool> visible{};
    std::optional<bool> checked{};
    std::optional<std::string> text{};

    bool operator==(const ControlState&) const = default;
};

struct ControlsState {
    // One entry for every control the refresh governs, and for no other (the statistics, the
    // DSP erase sector and the advanced area are the view's own).
    std::map<ControlId, ControlState> controls;
    // The view's document title; empty: left as it is.
    std::optional<std::string> documentTitle;

    const ControlState& At(ControlId id) const { return controls.at(id); }
    bool operator==(const ControlsState&) const = default;
};

// The refresh after every action and event. A procedure runs while the state is not Idle or a
// fixed wait runs; then only "Stop" acts, with or without a file loaded. Without an open link
// nothing that would send is offered.
ControlsState ComputeControls(const ControlsInput& in);

// How the last procedure ended, for the line under the status that stays until the next one.
struct OutcomeLine {
    enum class Tone { Done, Warning, Stopped, Failed };
    Tone tone = Tone::Failed;
    std::string text;
};
// `result` in words: what ran, how it ended and, for a failure, the cause and the way out.
// `stoppedBy` names what stopped a Stopped procedure when it was not the person ("SIGTERM").
// `flashReached`: whether the run got as far as an erase or a transfer; a run stopped before
// that left the receiver's flash as it was.
OutcomeLine DescribeOutcome(const ProcedureResult& result, ProgramType type,
                            std::string_view stoppedBy = {}, bool flashReached = true);
// The flash-repair script's end in the same words.
OutcomeLine DescribeRepairEnd(bool sent, bool stopped, size_t charactersSent, size_t characters,
                              std::string_view stoppedBy = {});

// While a procedure waits for the receiver: after a few seconds without a reply the status says
// so, names the likely cause and how long until the time-out. Empty while nothing is due.
struct WaitInput {
    ProcedureState state = ProcedureState::Idle;
    Phase phase = Phase::Idle;
    ProgramType programType = ProgramType::None;
    int32_t secondsWaiting = 0;
    int32_t replyLimitSeconds = 0;  // ProcedureEngine::ReplyLimitSeconds()
    int32_t eraseLimitSeconds = 0;  // ProcedureEngine::EraseLimitSeconds()
};
inline constexpr int32_t kNoReplyHintSeconds = 5;
// An erase is allowed longer before it is called silent: a large area takes its time.
inline constexpr int32_t kEraseNoReplyHintSeconds = 30;
std::string WaitingHint(const WaitInput& in);

// "Programming View[COM n] -- what" or "Programming View[USB] -- what"; `what` is the file's
// path, or view_text::kNoFileSelected.
std::string ProgramViewTitle(std::string_view portLabel, std::string_view what);

}  // namespace quillon
