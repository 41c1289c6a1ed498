#include "procedures/procedure_engine.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "firmware/system_services.h"
#include "platform/debug.h"
#include "platform/format.h"
#include "protocol/events.h"

namespace quillon {

CProcedureEngine::CProcedureEngine(CLoaderLink& link, CLoaderCommands& commands, PortControl& port,
                                   TimerService& timers, ProcedureView& view,
                                   ProcedureRouting& routing, FirmwareImage& image,
                                   MatchState& match)
    : link_(link),
      commands_(commands),
      port_(port),
      timers_(timers),
      view_(view),
      routing_(routing),
      image_(image),
      match_(match) {}

CProcedureEngine::~CProcedureEngine() {
    CancelWait();
    CancelDspFinalWait();
    CancelStragglerWait();
}

CProcedureEngine::Step::~Step() {
    if (engine_.depth_ == 1) {
        // Every way out of a procedure reports how it ended; one that left without (an
        // unexpected turn) must not pass for a success.
        if (engine_.state_ == ProcedureState::Idle && !engine_.Waiting() &&
            engine_.procedure_ != Procedure::None && engine_.awaiting_ != Await::DspFinal) {
            engine_.End(Outcome::EndedEarly);
        }
        const ProgressInfo now = engine_.Progress();
        if (!(now == engine_.reportedProgress_)) {
            engine_.reportedProgress_ = now;
            engine_.view_.ProgressChanged(now);
        }
    }
    --engine_.depth_;
}

ProgressInfo CProcedureEngine::Progress() const {
    ProgressInfo p;
    switch (state_) {
        case ProcedureState::Idle:
            p.phase = awaiting_ == Await::DspFinal ? Phase::DspFinal : Phase::Idle;
            return p;
        case ProcedureState::Reboot:
        case ProcedureState::RebootThenEraseProgram:
        case ProcedureState::RebootThenVerify:
            p.phase = Phase::Reboot;
            return p;
        case ProcedureState::ProgramInApp:
            p.phase = Phase::InApp;
            return p;
        case ProcedureState::Erase:
        case ProcedureState::EraseThenProgram:
            p.phase = Phase::Erase;
            return p;
        case ProcedureState::DspStart:
        case ProcedureState::DspStartThenEraseProgram:
            p.phase = Phase::DspStart;
            return p;
        case ProcedureState::VerifyAfterReboot:
            p.phase = Phase::Verify;
            return p;
        case ProcedureState::Transfer:
            break;
    }
    p.phase = awaiting_ == Await::VerifyBlock ? Phase::Verify : Phase::Program;
    p.bytesTotal = commands_.TransferLength();
    const auto remaining = static_cast<uint32_t>(std::max<int32_t>(commands_.Remaining(), 0));
    p.bytesDone = p.bytesTotal > remaining ? p.bytesTotal - remaining : 0;
    p.retries = commands_.RetryCount();
    return p;
}

bool CProcedureEngine::Expected(uint32_t id) const {
    if (id == WM_LDR_TIMEOUT) return true;
    if (state_ == ProcedureState::Idle) {
        // No procedure runs: a loader that announces itself is still taken through its chain,
        // and a stopped erase may still show its result.
        switch (id) {
            case WM_LDR_ACTIVATE_LOADER:
                return awaiting_ == Await::Nothing || awaiting_ == Await::Loader;
            case WM_LDR_BOOT_VERSION:
                return awaiting_ == Await::Nothing || awaiting_ == Await::BootVersion;
            case WM_LDR_BAUD_CHANGED:
                return awaiting_ == Await::Nothing || awaiting_ == Await::BaudConfirm;
            case WM_LDR_ERASE_FLASH:
            case WM_LDR_DSP_ERASE:
                return lateErase_;
            case WM_LDR_DSP_DONE:
                return awaiting_ == Await::DspFinal;
            default:
                return false;
        }
    }
    switch (id) {
        case WM_LDR_ACTIVATE_LOADER:
            return awaiting_ == Await::Loader;
        case WM_LDR_BOOT_VERSION:
            return awaiting_ == Await::BootVersion;
        case WM_LDR_BAUD_CHANGED:
            return awaiting_ == Await::BaudConfirm;
        case WM_LDR_ERASE_FLASH:
            return awaiting_ == Await::Erase;
        case WM_LDR_DSP_ERASE:
            return awaiting_ == Await::DspErase;
        case WM_LDR_DSP_START:
            return awaiting_ == Await::DspStart;
        case WM_LDR_PROGRAM_FLASH:
            return awaiting_ == Await::ProgramBlock;
        case WM_LDR_VERIFY_FLASH:
            return awaiting_ == Await::VerifyBlock;
        case WM_LDR_DSP_DATA:
            return awaiting_ == Await::DspData;
        case WM_LDR_DSP_HEADER:
            return DspProcedureRuns();
        default:
            return false;
    }
}

bool CProcedureEngine::DspProcedureRuns() const {
    return awaiting_ == Await::DspStart || awaiting_ == Await::DspErase ||
           awaiting_ == Await::DspData;
}

void CProcedureEngine::Begin(Procedure procedure) {
    // A procedure that has not ended (a DSP awaiting its final reply) ends here, not silently.
    End(Outcome::EndedEarly);
    CancelDspFinalWait();
    CancelStragglerWait();
    if (awaiting_ == Await::DspFinal) awaiting_ = Await::Nothing;
    procedure_ = procedure;
    lateErase_ = false;
    dspWarnings_ = false;
    lastErrorWord_ = 0;
}

void CProcedureEngine::End(Outcome outcome, uint16_t errorWord) {
    if (procedure_ == Procedure::None) return;
    const ProcedureResult result{procedure_, outcome, errorWord};
    procedure_ = Procedure::None;
    view_.ProcedureEnded(result);
}

bool CProcedureEngine::WouldGuessLoaderForm() const {
    const ProgramType type = settings_.programType;
    if (type == ProgramType::None || type == ProgramType::Dsp) return false;
    return !commands_.LoaderFormKnown();
}

bool CProcedureEngine::ConfirmLoaderForm() {
    if (!WouldGuessLoaderForm()) return true;
    if (view_.AskYesNo(prompt_text::kLoaderFormQuestion, {}, PromptIcon::Warning)) return true;
    SetStatus(status::kProcedureAborted);
    End(Outcome::AbortedByCheck);
    view_.UpdateControls();
    return false;
}

void CProcedureEngine::ArmDspFinalWait() {
    CancelDspFinalWait();
    dspFinalTimer_ = timers_.StartTimer(kDspFinalReplyWait, false, [this] {
        dspFinalTimer_ = kNoTimer;
        if (awaiting_ != Await::DspFinal) return;
        Step step(*this);
        awaiting_ = Await::Nothing;
        SetStatus(status::kTimeOut);
        End(Outcome::TimedOut);
        view_.UpdateControls();
    });
}

void CProcedureEngine::CancelStragglerWait() {
    if (stragglerTimer_ != kNoTimer) timers_.StopTimer(stragglerTimer_);
    stragglerTimer_ = kNoTimer;
    settling_ = false;
}

void CProcedureEngine::AwaitStragglers(void (CProcedureEngine::*done)(),
                                       void (CProcedureEngine::*failed)()) {
    // The receiver's replies carry no block number: one reply too many (sent twice, or left
    // over) pairs every later reply with the block after its own, and the "last" reply is then
    // the one before it. A reply that still comes after the last one shows that. Wait a few
    // round trips for one before calling the transfer complete.
    CancelStragglerWait();
    settling_ = true;
    straggler_ = false;
    stragglerRefused_ = false;
    const auto roundTrip = std::chrono::milliseconds(link_.Stats().responseTime);
    const auto wait = std::clamp(3 * roundTrip + kStragglerWaitMin, kStragglerWaitMin,
                                 kStragglerWaitMax);
    stragglerTimer_ = timers_.StartTimer(wait, false, [this, done, failed] {
        stragglerTimer_ = kNoTimer;
        if (!settling_ || state_ != ProcedureState::Transfer) return;
        Step step(*this);
        settling_ = false;
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        if (!straggler_) {
            (this->*done)();
        } else if (!stragglerRefused_ && !transferRefusals_) {
            // Out of step, but the receiver took every block it was sent: nothing is missing.
            (this->*done)();
        } else {
            // A refusal was charged to the wrong block: which one the receiver lacks is unknown.
            (void)failed;
            SetStatus(status::kRepliesOutOfStep);
            End(Outcome::EndedEarly);
        }
        view_.ShowStatistics();
        view_.UpdateControls();
    });
}

void CProcedureEngine::CancelDspFinalWait() {
    if (dspFinalTimer_ != kNoTimer) timers_.StopTimer(dspFinalTimer_);
    dspFinalTimer_ = kNoTimer;
}

bool CProcedureEngine::HandleMessage(const Message& m) {
    switch (m.id) {
        case WM_LDR_ACTIVATE_LOADER:
        case WM_LDR_PROGRAM_FLASH:
        case WM_LDR_ERASE_FLASH:
        case WM_LDR_VERIFY_FLASH:
        case WM_LDR_BOOT_VERSION:
        case WM_LDR_BAUD_CHANGED:
        case WM_LDR_TIMEOUT:
        case WM_LDR_DSP_START:
        case WM_LDR_DSP_HEADER:
        case WM_LDR_DSP_ERASE:
        case WM_LDR_DSP_DATA:
        case WM_LDR_DSP_DONE:
            break;
        default:
            return false;
    }
    if (Waiting()) {
        // A fixed wait keeps the order of commands: what arrives meanwhile comes after it.
        heldMessages_.push_back(m);
        return true;
    }
    if (!Expected(m.id)) {
        // A duplicate, a late reply or a packet from nowhere: acting on it would end or
        // redirect the procedure that runs.
        ++ignoredReplies_;
        DefaultDebugChannel().Write(Format("Ignored unexpected receiver event 0x%X (state %d)\n",
                                           static_cast<unsigned>(m.id), static_cast<int>(state_)));
        return true;
    }
    Step step(*this);
    const auto word = static_cast<uint16_t>(m.wParam);
    switch (m.id) {
        case WM_LDR_ACTIVATE_LOADER:
            OnActivateLoaderEvent(m.lParam);
            break;
        case WM_LDR_PROGRAM_FLASH:
            OnProgramReply(word, false);
            break;
        case WM_LDR_ERASE_FLASH:
            OnEraseReply(word);
            break;
        case WM_LDR_VERIFY_FLASH:
            OnVerifyReply(word, false);
            break;
        case WM_LDR_BOOT_VERSION:
            OnBootVersion(word, static_cast<uint32_t>(m.lParam));
            break;
        case WM_LDR_BAUD_CHANGED:
            OnBaudChanged(static_cast<uint32_t>(m.lParam));
            break;
        case WM_LDR_TIMEOUT:
            OnTimeout();
            break;
        case WM_LDR_DSP_START:
            OnDspStartReply(word);
            break;
        case WM_LDR_DSP_HEADER:
            OnDspHeaderReply();
            break;
        case WM_LDR_DSP_ERASE:
            OnDspEraseReply(word);
            break;
        case WM_LDR_DSP_DATA:
            OnDspDataReply(word, false);
            break;
        case WM_LDR_DSP_DONE:
            OnDspDoneReply();
            break;
    }
    return true;
}

// ---- common steps ----

void CProcedureEngine::ResetProgress() {
    secondsWaiting_ = 0;
    view_.SetProgress(0);
    link_.Stats().Reset();
}

bool CProcedureEngine::ReportErrors(bool quiet) {
    CommStats& stats = link_.Stats();
    if (stats.errors == 0) return false;
    state_ = ProcedureState::Idle;
    if (!quiet && !reportingErrors_) {
        stats.errors = 0;
        reportingErrors_ = true;
        view_.ShowMessage(prompt_text::kErrorsWarning, {}, PromptIcon::Warning);
        SetStatus(status::kErrorsEncountered);
        reportingErrors_ = false;
    }
    view_.UpdateControls();
    return true;
}

void CProcedureEngine::ContinueAfterReboot() {
    const ProgramType type = settings_.programType;
    const bool binary = type == ProgramType::Application || type == ProgramType::Application2 ||
                        type == ProgramType::SystemServices;
    if (state_ == ProcedureState::RebootThenEraseProgram && binary) {
        state_ = ProcedureState::EraseThenProgram;
        OnErase();
    } else if (state_ == ProcedureState::RebootThenVerify) {
        state_ = ProcedureState::VerifyAfterReboot;
        OnVerify();
    } else {
        const bool plainReboot = state_ == ProcedureState::Reboot;
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        if (plainReboot) End(Outcome::Done);
    }
}

bool CProcedureEngine::IsApplicationType() const {
    return settings_.programType == ProgramType::Application ||
           settings_.programType == ProgramType::Application2;
}

bool CProcedureEngine::CheckMatchOrAbort() {
    if (CheckReceiverMatch(image_, settings_.programType, match_, view_)) return true;
    SetStatus(status::kProcedureAborted);
    awaiting_ = Await::Nothing;
    End(Outcome::AbortedByCheck);
    return false;
}

bool CProcedureEngine::ImageSuitsBeforeStart() {
    if (settings_.programType != ProgramType::SystemServices) return CheckMatchOrAbort();
    if (CheckSystemServicesImage(image_)) return true;
    view_.ShowMessage(prompt_text::kNotSystemServices3, {}, PromptIcon::Error);
    SetStatus(status::kProcedureFailed);
    End(Outcome::BadImage);
    return false;
}

bool CProcedureEngine::StartsBinaryProcedure() {
    if (settings_.programType == ProgramType::Dsp) {
        state_ = ProcedureState::DspStartThenEraseProgram;
        OnInitializeDspMode();
        return false;
    }
    if (ImageSuitsBeforeStart()) return true;
    view_.UpdateControls();
    return false;
}

bool CProcedureEngine::ImageSuits(bool checkMatch) {
    bool ok = true;
    if (settings_.programType == ProgramType::SystemServices) {
        ok = CheckSystemServicesImage(image_);
        if (!ok) {
            state_ = ProcedureState::Idle;
            awaiting_ = Await::Nothing;
            view_.ShowMessage(prompt_text::kNotSystemServices, {}, PromptIcon::Error);
            SetStatus(status::kProcedureFailed);
            End(Outcome::BadImage);
        }
    } else if (checkMatch) {
        ok = CheckMatchOrAbort();
        if (!ok) state_ = ProcedureState::Idle;
    }
    if (!ok) view_.UpdateControls();
    return ok;
}

void CProcedureEngine::BeginImageTransfer() {
    commands_.BeginTransfer(image_.Buffer(), image_.Length(), settings_.programType,
                            static_cast<uint32_t>(VersionNumber(image_.VersionText())));
}

int CProcedureEngine::TransferProgress() const {
    const uint32_t total = commands_.TransferLength();
    if (total == 0) return 0;
    const double done = static_cast<double>(total) - static_cast<double>(commands_.Remaining());
    return static_cast<int>(done / static_cast<double>(total) * 100.0);
}

void CProcedureEngine::Wait(std::chrono::milliseconds delay, std::function<void()> then) {
    CancelWait();
    waitTimer_ = timers_.StartTimer(delay, false, [this, then = std::move(then)] {
        Step step(*this);
        waitTimer_ = kNoTimer;
        then();
        while (!heldMessages_.empty() && !Waiting()) {
            const Message m = heldMessages_.front();
            heldMessages_.pop_front();
            HandleMessage(m);
        }
    });
    view_.UpdateControls();
}

void CProcedureEngine::CancelWait() {
    if (waitTimer_ != kNoTimer) timers_.StopTimer(waitTimer_);
    waitTimer_ = kNoTimer;
    heldMessages_.clear();
}

// ---- user actions ----

void CProcedureEngine::OnEraseAndProgram() {
    Step step(*this);
    Begin(Procedure::Program);
    if (!settings_.activateLoader && !ConfirmLoaderForm()) return;
    if (!StartsBinaryProcedure()) return;
    if (settings_.activateLoader) {
        state_ = ProcedureState::RebootThenEraseProgram;
        OnRebootApplication();
    } else {
        state_ = ProcedureState::EraseThenProgram;
        OnErase();
    }
}

void CProcedureEngine::OnErase() {
    Step step(*this);
    if (step.Outermost()) Begin(Procedure::Erase);
    if (state_ != ProcedureState::EraseThenProgram) {
        link_.ResetFramer(false);
        state_ = ProcedureState::Erase;
    }
    SetStatus(status::kErasing);
    if (!ImageSuits(/*checkMatch=*/true)) return;
    commands_.SendEraseFlash(static_cast<int>(settings_.programType));
    awaiting_ = settings_.programType == ProgramType::Dsp ? Await::DspErase : Await::Erase;
    ResetProgress();
    view_.UpdateControls();
}

void CProcedureEngine::OnProgram() {
    Step step(*this);
    if (step.Outermost()) {
        Begin(Procedure::Program);
        if (!ConfirmLoaderForm()) return;
    }
    if (state_ != ProcedureState::EraseThenProgram) link_.ResetFramer(false);
    state_ = ProcedureState::Transfer;
    const ProgramType type = settings_.programType;
    if (!ImageSuits(/*checkMatch=*/IsApplicationType())) return;
    ResetProgress();
    BeginImageTransfer();

    const std::string& version = image_.VersionText();
    const auto address = static_cast<unsigned long>(commands_.FlashAddress());
    switch (type) {
        case ProgramType::Application:
        case ProgramType::Application2:
            if (!version.empty()) {
                SetStatus(Format("Programming Application Version %s at %lX...", version.c_str(),
                                 address));
                view_.SetVersionLabel(Format("App: %s", version.c_str()));
            } else {
                SetStatus(Format("Programming Application at %lX...", address));
                view_.SetVersionLabel(status::kNoVersion);
            }
            break;
        case ProgramType::SystemServices:
            SetStatus(status::kProgrammingSystemServices);
            view_.SetVersionLabel(status::kNoVersion);
            break;
        case ProgramType::Dsp:
            SetStatus(status::kProgrammingDsp);
            view_.SetVersionLabel(status::kNoVersion);
            break;
        case ProgramType::None:
            break;
    }
    if (type == ProgramType::Dsp) {
        awaiting_ = Await::DspData;
        OnDspDataReply(0, true);
    } else {
        awaiting_ = Await::ProgramBlock;
        OnProgramReply(0, true);
    }
}

void CProcedureEngine::OnVerify() {
    Step step(*this);
    if (step.Outermost()) {
        Begin(Procedure::Verify);
        if (!settings_.activateLoader && !ConfirmLoaderForm()) return;
    }
    if (settings_.activateLoader && settings_.programType != ProgramType::Dsp &&
        state_ != ProcedureState::VerifyAfterReboot) {
        state_ = ProcedureState::RebootThenVerify;
        OnRebootApplication();
        return;
    }
    link_.ResetFramer(false);
    state_ = ProcedureState::Transfer;
    ResetProgress();
    // Prepared as for programming; the result does not stop a verify.
    if (settings_.programType == ProgramType::SystemServices) CheckSystemServicesImage(image_);
    BeginImageTransfer();
    SetStatus(Format("Verifying at %lX...", static_cast<unsigned long>(commands_.FlashAddress())));
    awaiting_ = Await::VerifyBlock;
    OnVerifyReply(0, true);
}

void CProcedureEngine::OnRebootApplication() {
    Step step(*this);
    if (step.Outermost()) Begin(Procedure::Reboot);
    if (state_ != ProcedureState::RebootThenEraseProgram) {
        state_ = state_ == ProcedureState::RebootThenVerify ? ProcedureState::RebootThenVerify
                                                            : ProcedureState::Reboot;
    }
    link_.ResetFramer(false);
    port_.FlushReceive();
    SetStatus(status::kRebooting);
    commands_.SendReboot();
    awaiting_ = Await::Loader;
    view_.UpdateControls();
}

void CProcedureEngine::OnStartApplication() {
    Step step(*this);
    commands_.SendStartApplication();
    view_.SetProgress(0);
    SetStatus(status::kApplicationStarted);
    view_.UpdateControls();
}

void CProcedureEngine::OnGetVersionNumber() {
    Step step(*this);
    HardwareCode code = HardwareCode::Unknown;
    std::string version = FindImageMarkers(image_.ImageBytes(), &code);
    image_.SetHardwareCode(code);
    image_.SetVersionText(version);
    if (!version.empty()) {
        SetStatus(Format("Application Version: %s", version.c_str()));
    } else {
        SetStatus(status::kVersionNotAvailable);
    }
    view_.UpdateControls();
}

void CProcedureEngine::OnUsbProgramInApp() {
    Step step(*this);
    Begin(Procedure::Program);
    if (!ConfirmLoaderForm()) return;
    if (!StartsBinaryProcedure()) return;
    commands_.SetBlockSize(CLoaderCommands::kInAppBlockSize);
    state_ = ProcedureState::ProgramInApp;
    awaiting_ = Await::Nothing;
    commands_.SendProgramInApp();
    Wait(kProgramInAppWait, [this] {
        state_ = ProcedureState::EraseThenProgram;
        OnErase();
    });
}

void CProcedureEngine::OnStop() {
    Step step(*this);
    CancelWait();
    CancelDspFinalWait();
    CancelStragglerWait();
    // The reply to an erase that was on its way is still worth showing.
    lateErase_ = awaiting_ == Await::Erase || awaiting_ == Await::DspErase;
    awaiting_ = Await::Nothing;
    state_ = ProcedureState::Idle;
    End(Outcome::Stopped);
    SetStatus(status::kUserStopped);
    view_.UpdateControls();
}

void CProcedureEngine::OnEraseAll() {
    Step step(*this);
    if (view_.AskYesNoCancel(prompt_text::kEraseAllQuestion, {}) != YesNoCancel::Yes) return;
    Begin(Procedure::EraseAll);
    link_.ResetFramer(false);
    state_ = ProcedureState::Erase;
    commands_.SendEraseFlash(kEraseAllSelectorValue);
    awaiting_ = Await::Erase;
    ResetProgress();
    view_.UpdateControls();
}

void CProcedureEngine::OnActivateLoaderChanged(bool checked) {
    Step step(*this);
    link_.ResetFramer(false);
    settings_.activateLoader = checked;
    // A port left at a raised rate goes back to the rate at which the loader announces itself.
    if (checked && !port_.UsbSelected())
        routing_.SendBaudChangedToMainFrame(port_.ConfiguredBaud());
}

void CProcedureEngine::OnInitializeDspMode() {
    Step step(*this);
    if (step.Outermost()) Begin(Procedure::DspStart);
    link_.ResetFramer(false);
    SetStatus(status::kWaitingForDsp);
    if (state_ != ProcedureState::DspStartThenEraseProgram) state_ = ProcedureState::DspStart;
    commands_.SendDspStart();
    awaiting_ = Await::DspStart;
    ResetProgress();
    view_.UpdateControls();
}

// ---- replies ----

void CProcedureEngine::OnActivateLoaderEvent(intptr_t form) {
    secondsWaiting_ = 0;
    link_.SetResync(false);
    if (settings_.programType == ProgramType::Dsp) {
        SetStatus(status::kLoaderIgnoredInDsp);
        return;
    }
    match_.MatchQuestionPending = true;
    // The loader answers either packet with its boot version; nothing else of it counts now.
    awaiting_ = Await::BootVersion;
    idleChainTicks_ = 0;
    if (settings_.activateLoader) {
        commands_.SendActivateLoader(form == kActivateFormB);
        settings_.activateLoader = false;
        SetStatus(status::kLoaderMode);
        if (state_ == ProcedureState::Reboot) {
            state_ = ProcedureState::Idle;
            End(Outcome::Done);
        }
    } else {
        commands_.SendBootVersionQuery();
    }
    view_.UpdateControls();
}

void CProcedureEngine::OnProgramReply(uint16_t errorWord, bool restart) {
    OnTransferReply(errorWord, restart, &CLoaderCommands::SendProgramBlock,
                    "Programming %i Percent Complete...", &CProcedureEngine::EndProgramming,
                    &CProcedureEngine::FailProgramming);
}

void CProcedureEngine::OnTransferReply(uint16_t errorWord, bool restart,
                                       int (CLoaderCommands::*sendBlock)(uint16_t, int),
                                       const char* progressFormat, void (CProcedureEngine::*done)(),
                                       void (CProcedureEngine::*failed)()) {
    secondsWaiting_ = 0;
    if (state_ != ProcedureState::Transfer) {
        view_.UpdateControls();
        return;
    }
    if (settling_) {
        // A reply after the last one: see AwaitStragglers.
        straggler_ = true;
        stragglerRefused_ = stragglerRefused_ || errorWord != 0;
        return;
    }
    if (restart) transferRefusals_ = false;
    lastErrorWord_ = errorWord;
    if (errorWord != 0) transferRefusals_ = true;
    // Past the limit the block is not sent again: a copy that nobody waits for could still
    // complete the image on the receiver while the run reports a failure.
    if (errorWord != 0 && !restart && commands_.RetryCount() >= MaxRetries) {
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        (this->*failed)();
        view_.ShowStatistics();
        view_.UpdateControls();
        return;
    }
    const int more = (commands_.*sendBlock)(errorWord, restart ? 1 : 0);
    if (more == 0 && done != &CProcedureEngine::EndDspData) {
        AwaitStragglers(done, failed);
        return;
    }
    if (more == 0) {
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        (this->*done)();
        view_.ShowStatistics();
    } else if (errorWord != 0) {
        // Within the limit the block has gone out again; nothing more to do.
    } else {
        const int percent = TransferProgress();
        view_.SetProgress(percent);
        SetTransferStatus(progressFormat, percent);
    }
    if (state_ != ProcedureState::Transfer) view_.UpdateControls();
}

void CProcedureEngine::SetTransferStatus(const char* format, int percent) {
    if (percent == statusPercent_) return;
    SetStatus(Format(format, percent));
    statusPercent_ = percent;
}

void CProcedureEngine::EndProgramming() {
    SetStatus(status::kProgrammingDone);
    const bool warnings = ReportErrors(false);
    if (!warnings && settings_.startAfterProgramming) OnStartApplication();
    End(warnings ? Outcome::DoneWithWarnings : Outcome::Done);
}

void CProcedureEngine::FailProgramming() {
    SetStatus(status::kProgrammingError);
    ReportErrors(false);
    End(Outcome::RefusedByReceiver, lastErrorWord_);
}

void CProcedureEngine::EndVerify() {
    ReportErrors(true);
    SetStatus(status::kVerificationPassed);
    End(Outcome::Done);
}

void CProcedureEngine::FailVerify() {
    SetStatus(status::kVerificationFailed);
    ReportErrors(true);
    End(Outcome::RefusedByReceiver, lastErrorWord_);
}

void CProcedureEngine::EndDspData() {
    SetStatus(status::kDspWaitingForFinal);
    dspWarnings_ = ReportErrors(false);
    commands_.SendDspDone();
    // Only the application's final reply says that the DSP took the image.
    awaiting_ = Await::DspFinal;
    ArmDspFinalWait();
}

void CProcedureEngine::FailDspData() {
    SetStatus(status::kProgrammingError);
    End(Outcome::RefusedByReceiver, lastErrorWord_);
}

void CProcedureEngine::OnEraseReply(uint16_t errorWord) {
    secondsWaiting_ = 0;
    if (errorWord != 0 || state_ != ProcedureState::EraseThenProgram) {
        if (errorWord != 0) {
            SetStatus(Format("Erase Failed --> Code: %i", static_cast<int>(errorWord)));
        } else {
            SetStatus(status::kEraseSuccessful);
        }
        const bool warnings = ReportErrors(false);
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        lateErase_ = false;
        if (errorWord != 0) {
            End(Outcome::RefusedByReceiver, errorWord);
        } else {
            End(warnings ? Outcome::DoneWithWarnings : Outcome::Done);
        }
        view_.UpdateControls();
        return;
    }
    SetStatus(status::kEraseSuccessful);
    OnProgram();
}

void CProcedureEngine::OnVerifyReply(uint16_t errorWord, bool restart) {
    OnTransferReply(errorWord, restart, &CLoaderCommands::SendVerifyBlock,
                    "Verifying %i Percent Complete...", &CProcedureEngine::EndVerify,
                    &CProcedureEngine::FailVerify);
}

void CProcedureEngine::OnBootVersion(uint16_t errorWord, uint32_t bootVersion) {
    match_.ReceiverBootVersion = errorWord == 0 ? bootVersion : 1;
    if (port_.AutoBaudAllowed() && match_.ReceiverBootVersion >= kAutoBaudMinBootVersion &&
        !port_.UsbSelected()) {
        for (uint32_t rate : {kFastBaud, kFallbackBaud}) {
            if (port_.TestBaudRate(rate)) {
                commands_.SendChangeBaud(rate);
                awaiting_ = Await::BaudConfirm;
                view_.UpdateControls();
                return;
            }
        }
    }
    ContinueAfterReboot();
    view_.UpdateControls();
}

void CProcedureEngine::OnBaudChanged(uint32_t /*rate*/) {
    // The main frame has switched the port already; give the receiver time to follow.
    awaiting_ = Await::BaudSettle;
    Wait(kBaudSettleWait, [this] {
        ContinueAfterReboot();
        view_.UpdateControls();
    });
}

void CProcedureEngine::OnTimeout() {
    CancelWait();
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    End(Outcome::TimedOut);
    secondsWaiting_ = 0;
    SetStatus(status::kTimeOut);
    view_.UpdateControls();
    link_.ResetFramer(false);
}

void CProcedureEngine::OnLinkLost() {
    Step step(*this);
    if (state_ == ProcedureState::Idle && awaiting_ != Await::DspFinal) return;
    CancelWait();
    CancelDspFinalWait();
    CancelStragglerWait();
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    secondsWaiting_ = 0;
    SetStatus(status::kLinkLost);
    End(Outcome::LinkLost);
    view_.UpdateControls();
}

void CProcedureEngine::OnTick() {
    if (state_ == ProcedureState::Idle) {
        const bool chain = awaiting_ == Await::Loader || awaiting_ == Await::BootVersion ||
                           awaiting_ == Await::BaudConfirm;
        if (chain && ++idleChainTicks_ > kIdleChainTicks) awaiting_ = Await::Nothing;
        return;
    }
    ++secondsWaiting_;
    const bool erasing = state_ == ProcedureState::Erase ||
                         state_ == ProcedureState::EraseThenProgram ||
                         state_ == ProcedureState::DspStartThenEraseProgram;
    if (erasing) {
        if (secondsWaiting_ > eraseLimit_) routing_.PostTimeout();
        if (secondsWaiting_ > replyLimit_) {
            SetStatus(Format("... Still Waiting For Response After %i Seconds", secondsWaiting_));
        }
    } else if (secondsWaiting_ > replyLimit_) {
        routing_.PostTimeout();
    }
}

void CProcedureEngine::OnDspStartReply(uint16_t errorWord) {
    secondsWaiting_ = 0;
    if (errorWord != 0) {
        SetStatus(status::kDspModeNotStarted);
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        End(Outcome::RefusedByReceiver, errorWord);
    } else {
        SetStatus(status::kDspModeStarted);
        if (state_ == ProcedureState::DspStartThenEraseProgram) {
            state_ = ProcedureState::EraseThenProgram;
            OnErase();
        } else {
            state_ = ProcedureState::Idle;
            awaiting_ = Await::Nothing;
            End(Outcome::Done);
        }
    }
    view_.UpdateControls();
}

void CProcedureEngine::OnDspEraseReply(uint16_t errorWord) {
    secondsWaiting_ = 0;
    lateErase_ = false;
    if (errorWord != 0) {
        SetStatus(status::kDspEraseFailed);
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        End(Outcome::RefusedByReceiver, errorWord);
    } else {
        SetStatus(status::kDspEraseSuccessful);
        if (state_ == ProcedureState::EraseThenProgram) {
            OnProgram();
        } else {
            state_ = ProcedureState::Idle;
            awaiting_ = Await::Nothing;
            End(Outcome::Done);
        }
    }
    view_.UpdateControls();
}

void CProcedureEngine::OnDspDataReply(uint16_t errorWord, bool restart) {
    OnTransferReply(errorWord, restart, &CLoaderCommands::SendDspDataBlock,
                    "Programming %i Percent Complete...", &CProcedureEngine::EndDspData,
                    &CProcedureEngine::FailDspData);
}

void CProcedureEngine::OnDspDoneReply() {
    CancelDspFinalWait();
    SetStatus(status::kDspComplete);
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    End(dspWarnings_ ? Outcome::DoneWithWarnings : Outcome::Done);
    view_.ShowStatistics();
    view_.UpdateControls();
}

void CProcedureEngine::OnDspHeaderReply() {
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    End(Outcome::EndedEarly);
    view_.UpdateControls();
}

}  // namespace quillon
