/*
 * Turns the programming view's state into what its controls show and into its status lines.
 * ComputeControls maps one ControlsInput to a ControlState for each governed control, working from
 * three derived flags: busy, loaded and ready. DescribeOutcome and DescribeRepairEnd word how a
 * procedure or the repair script ended, WaitingHint words a silence from the receiver, and
 * ProgramViewTitle builds the title that ComputeControls sets. Every function here works only from
 * its arguments and keeps no state.
 */
#include "app/program_controls.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quillon {

namespace {

// Sets enabled alone, so the control's visibility, check and text are left as the control has
// them.
ControlState Enabled(bool on) {
    ControlState s;
    s.enabled = on;
    return s;
}

}  // namespace

ControlsState ComputeControls(const ControlsInput& in) {
    // A running procedure or fixed wait locks the form even without a file (an erase-all needs
    // none): "Stop" must reach it, and a type change or start must not cut into it.
    const bool busy = in.state != ProcedureState::Idle || in.waiting;
    const bool loaded = in.imageLoaded;
    const bool dsp = in.programType == ProgramType::Dsp;
    // Without a link a procedure would send into nothing and wait for its time-out.
    const bool ready = loaded && !busy && in.linkOpen;

    ControlsState out;
    auto& c = out.controls;

    // The loader's check boxes mean nothing to the DSP.
    c[ControlId::ActivateLoader] = {.visible = !dsp, .checked = in.activateLoader};
    // As with the box above, no enabled field is set: both are only shown or hidden and checked,
    // and their enabled state is left alone.
    c[ControlId::StartAfterProgramming] = {.visible = !dsp, .checked = in.startAfterProgramming};

    // Without a file the button selects one, which needs a type to filter by.
    c[ControlId::SelectFile] = {
        .enabled = !busy && (loaded || in.programType != ProgramType::None),
        .text = std::string(loaded ? view_text::kUnloadFile : view_text::kSelectFile)};

    // These five need a file, no run in progress and an open link, for every program type alike.
    for (ControlId id : {ControlId::EraseAndProgram, ControlId::Program, ControlId::Erase,
                         ControlId::UsbProgramInApp, ControlId::GetVersionNumber}) {
        c[id] = Enabled(ready);
    }
    // Verify and Reboot are offered for every type but the DSP, and InitializeDspMode for the DSP
    // alone.
    c[ControlId::Verify] = Enabled(ready && !dsp);
    c[ControlId::RebootApplication] = Enabled(ready && !dsp);
    c[ControlId::InitializeDspMode] = Enabled(ready && dsp);
    // Stop is live exactly while busy; starting the application and closing need no file.
    c[ControlId::Stop] = Enabled(busy);
    c[ControlId::StartApplication] = Enabled(!busy && in.linkOpen);
    c[ControlId::Close] = Enabled(!busy);
    // The script's characters would land between a procedure's packets.
    c[ControlId::FlashRepair] = Enabled(!busy && in.linkOpen);

    // The type is fixed while a file is loaded: the image was read as that type.
    const std::pair<ControlId, ProgramType> radios[] = {
        {ControlId::Application, ProgramType::Application},
        {ControlId::Application2, ProgramType::Application2},
        {ControlId::SystemServices, ProgramType::SystemServices},
        {ControlId::Dsp, ProgramType::Dsp},
    };
    // Enabled only with no file and no run; with type None, no radio button is checked.
    for (const auto& [id, type] : radios) {
        c[id] = {.enabled = !loaded && !busy, .checked = in.programType == type};
    }

    // Only visibility is set: the bar shows while busy with a file, or while busy sending the
    // repair script, and hides when idle.
    c[ControlId::Progress] = {.visible = busy && (loaded || in.repairRunning)};

    // Taking the references creates both entries even with a file loaded; their fields then stay
    // empty, so the status, the version and the title (documentTitle stays unset) are left as they
    // are.
    ControlState& status = c[ControlId::StatusText];
    ControlState& version = c[ControlId::VersionLabel];
    if (!loaded) {
        status.text =
            std::string(in.programType == ProgramType::None ? view_text::kSelectProgramType
                                                            : view_text::kNoFileLoaded);
        version.text = std::string(status::kNoVersion);
        out.documentTitle = ProgramViewTitle(in.portLabel, view_text::kNoFileSelected);
    }
    return out;
}

namespace {

// Names the procedure for the sentences below; None, and any value outside the listed ones, reads
// "The procedure".
std::string WhatRan(Procedure procedure, ProgramType type) {
    switch (procedure) {
        case Procedure::Program:
            return type == ProgramType::Dsp ? "DSP programming" : "Programming";
        case Procedure::Verify:
            return "Verify";
        case Procedure::Erase:
            return "Erase";
        case Procedure::EraseAll:
            return "Erase all";
        case Procedure::Reboot:
            return "Reboot";
        case Procedure::DspStart:
            return "DSP mode start";
        case Procedure::None:
            break;
    }
    return "The procedure";
}

// Whether stopping it leaves the receiver's flash other than it was or should be.
bool Writes(Procedure procedure) {
    return procedure == Procedure::Program || procedure == Procedure::Erase ||
           procedure == Procedure::EraseAll;
}

// An empty name means the person stopped it, giving "Stopped: "; "SIGTERM" gives "Stopped by
// SIGTERM: ".
std::string StoppedBy(std::string_view by) {
    return by.empty() ? std::string("Stopped: ") : "Stopped by " + std::string(by) + ": ";
}

}  // namespace

// Picks one sentence per outcome. For example, Program, Stopped, stoppedBy "SIGTERM" and
// flashReached true give "Stopped by SIGTERM: Programming did not finish -- the receiver's flash
// is incomplete, run it again".
OutcomeLine DescribeOutcome(const ProcedureResult& result, ProgramType type,
                            std::string_view stoppedBy, bool flashReached) {
    const std::string what = WhatRan(result.procedure, type);
    const bool dsp = type == ProgramType::Dsp;
    using Tone = OutcomeLine::Tone;
    switch (result.outcome) {
        case Outcome::Done:
            return {Tone::Done, "Done: " + what + " finished and the receiver confirmed it"};
        case Outcome::DoneWithWarnings:
            return {Tone::Warning, "Done with warnings: " + what +
                                       " finished, but the receiver refused packets that got "
                                       "through only when sent again"};
        case Outcome::Stopped: {
            std::string text = StoppedBy(stoppedBy) + what + " did not finish";
            // Only Program, Erase and EraseAll add a note about the flash; a stopped Verify ends
            // at "did not finish".
            if (Writes(result.procedure)) {
                text += flashReached ? " -- the receiver's flash is incomplete, run it again"
                                     : " -- stopped before the receiver's flash was erased or "
                                       "written, it is as it was";
            }
            return {Tone::Stopped, text};
        }
        case Outcome::TimedOut:
            return {Tone::Failed,
                    "Failed: no reply from the receiver -- " +
                        std::string(dsp ? "its application must be running; check its power and "
                                          "the cable"
                                        : "check its power and the cable")};
        case Outcome::RefusedByReceiver: {
            // A refused Verify means the contents differ, so it carries no error word; for the
            // others, an errorWord of 5 adds " (error 5)" and zero adds nothing.
            if (result.procedure == Procedure::Verify)
                return {Tone::Failed, "Failed: the receiver's flash differs from the file"};
            std::string text = "Failed: the receiver refused " + what;
            if (result.errorWord != 0) text += " (error " + std::to_string(result.errorWord) + ")";
            return {Tone::Failed, text + " -- run it again"};
        }
        case Outcome::AbortedByCheck:
            return {Tone::Failed, "Failed: aborted, the file does not suit this receiver"};
        case Outcome::BadImage:
            return {Tone::Failed,
                    "Failed: the file is not one " + what + " can use -- load the right file"};
        case Outcome::EndedEarly:
            return {Tone::Failed,
                    "Failed: " + what + " ended before the receiver confirmed it -- run it again"};
        case Outcome::LinkLost:
            return {Tone::Failed,
                    "Failed: the connection to the receiver was lost -- connect and run it again"};
    }
    return {Tone::Failed, "Failed: " + what};
}

OutcomeLine DescribeRepairEnd(bool sent, bool stopped, size_t charactersSent, size_t characters,
                              std::string_view stoppedBy) {
    // A whole send wins over the stopped flag. For example, stopping after 120 of 400 characters
    // gives "...cut off after 120 of 400 characters".
    if (sent) return {OutcomeLine::Tone::Done, "Done: the flash-repair script was sent whole"};
    const std::string part =
        std::to_string(charactersSent) + " of " + std::to_string(characters) + " characters";
    if (stopped) {
        return {OutcomeLine::Tone::Stopped,
                StoppedBy(stoppedBy) + "the flash-repair script was cut off after " + part};
    }
    // Neither sent nor stopped: the link stopped taking the script's characters.
    return {OutcomeLine::Tone::Failed,
            "Failed: the link took no more of the flash-repair script "
            "after " +
                part + " -- connect and send it again"};
}

std::string WaitingHint(const WaitInput& in) {
    // There is nothing to say while no procedure runs.
    if (in.state == ProcedureState::Idle) return {};
    // Whether the state erases decides which limit the countdown uses, in every phase of that
    // state; the phase alone decides when the hint appears.
    const bool erasing = in.state == ProcedureState::Erase ||
                         in.state == ProcedureState::EraseThenProgram ||
                         in.state == ProcedureState::DspStartThenEraseProgram;
    // Only the erase itself is slow; the steps around it answer at once.
    const bool slowStep = in.phase == Phase::Erase;
    // The hint appears after 30 s in the erase phase and after 5 s in any other.
    if (in.secondsWaiting < (slowStep ? kEraseNoReplyHintSeconds : kNoReplyHintSeconds)) return {};
    // The DSP cause wins over the reboot one, whatever the phase.
    const char* cause = in.programType == ProgramType::Dsp
                            ? "The Receiver's Application Must Be Running; Check Power and Cable"
                        : in.phase == Phase::Reboot ? "Is the Receiver Powered On and its Cable In?"
                                                    : "Check the Receiver's Power and Cable";
    // The time-out comes on the tick after the limit (the erase's for the states that erase).
    const int32_t left = std::max<int32_t>(
        0, (erasing ? in.eraseLimitSeconds : in.replyLimitSeconds) - in.secondsWaiting + 1);
    // With a reply limit of 10 s and 7 s waited, left is 10 - 7 + 1 = 4, and the max keeps it at 0
    // once the limit is passed; snprintf cuts the line to the 160-byte buffer rather than overrun
    // it.
    char text[160];
    std::snprintf(text, sizeof text, "No Reply For %i s: %s -- Time Out in %i s",
                  static_cast<int>(in.secondsWaiting), cause, static_cast<int>(left));
    return text;
}

// For example, "COM 1" and kNoFileSelected give "Programming View[COM 1] -- No File Selected".
std::string ProgramViewTitle(std::string_view portLabel, std::string_view what) {
    std::string title = "Programming View[";
    title += portLabel;
    title += "] -- ";
    title += what;
    return title;
}

}  // namespace quillon
