#include "procedures/procedure_engine.h"

#include <cstdio>
#include <string>

#include "firmware/system_services.h"
#include "platform/format.h"
#include "protocol/events.h"

namespace quillon {

CProcedureEngine::CProcedureEngine(CLoaderLink& link, CLoaderCommands& commands, PortControl& port,
                                   TimerService& timers, ProcedureView& view, FirmwareImage& image,
                                   MatchState& match)
    : link_(link),
      commands_(commands),
      port_(port),
      timers_(timers),
      view_(view),
      image_(image),
      match_(match) {}

CProcedureEngine::~CProcedureEngine() {
    CancelWait();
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
        state_ = ProcedureState::Idle;
    }
}

bool CProcedureEngine::IsApplicationType() const {
    return settings_.programType == ProgramType::Application ||
           settings_.programType == ProgramType::Application2;
}

bool CProcedureEngine::CheckMatchOrAbort() {
    if (CheckReceiverMatch(image_, settings_.programType, match_, view_)) return true;
    SetStatus(status::kProcedureAborted);
    return false;
}

bool CProcedureEngine::ImageSuitsBeforeStart() {
    if (settings_.programType != ProgramType::SystemServices) return CheckMatchOrAbort();
    if (CheckSystemServicesImage(image_)) return true;
    view_.ShowMessage(prompt_text::kNotSystemServices3, {}, PromptIcon::Error);
    SetStatus(status::kProcedureFailed);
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
            view_.ShowMessage(prompt_text::kNotSystemServices, {}, PromptIcon::Error);
            SetStatus(status::kProcedureFailed);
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
    if (state_ != ProcedureState::EraseThenProgram) {
        link_.ResetFramer(false);
        state_ = ProcedureState::Erase;
    }
    SetStatus(status::kErasing);
    if (!ImageSuits(/*checkMatch=*/true)) return;
    commands_.SendEraseFlash(static_cast<int>(settings_.programType));
    ResetProgress();
    view_.UpdateControls();
}

void CProcedureEngine::OnProgram() {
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
        OnDspDataReply(0, true);
    } else {
        OnProgramReply(0, true);
    }
}

void CProcedureEngine::OnVerify() {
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
    OnVerifyReply(0, true);
}

void CProcedureEngine::OnRebootApplication() {
    if (state_ != ProcedureState::RebootThenEraseProgram) {
        state_ = state_ == ProcedureState::RebootThenVerify ? ProcedureState::RebootThenVerify
                                                            : ProcedureState::Reboot;
    }
    link_.ResetFramer(false);
    if (!link_.UsbSelected()) port_.FlushReceive();
    SetStatus(status::kRebooting);
    commands_.SendReboot();
    view_.UpdateControls();
}

void CProcedureEngine::OnStartApplication() {
    commands_.SendStartApplication();
    view_.SetProgress(0);
    SetStatus(status::kApplicationStarted);
    view_.UpdateControls();
}

void CProcedureEngine::OnGetVersionNumber() {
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
    if (!StartsBinaryProcedure()) return;
    commands_.SetBlockSize(CLoaderCommands::kInAppBlockSize);
    state_ = ProcedureState::ProgramInApp;
    commands_.SendProgramInApp();
    Wait(kProgramInAppWait, [this] {
        state_ = ProcedureState::EraseThenProgram;
        OnErase();
    });
}

void CProcedureEngine::OnStop() {
    CancelWait();
    state_ = ProcedureState::Idle;
    SetStatus(status::kUserStopped);
    view_.UpdateControls();
}

void CProcedureEngine::OnEraseAll() {
    if (view_.AskYesNoCancel(prompt_text::kEraseAllQuestion, {}) != YesNoCancel::Yes) return;
    link_.ResetFramer(false);
    state_ = ProcedureState::Erase;
    commands_.SendEraseFlash(kEraseAllSelectorValue);
    ResetProgress();
    view_.UpdateControls();
}

void CProcedureEngine::OnActivateLoaderChanged(bool checked) {
    link_.ResetFramer(false);
    settings_.activateLoader = checked;
    // A port left at a raised rate goes back to the rate at which the loader announces itself.
    if (checked && !link_.UsbSelected()) view_.SendBaudChangedToMainFrame(settings_.selectedBaud);
}

void CProcedureEngine::OnInitializeDspMode() {
    link_.ResetFramer(false);
    SetStatus(status::kWaitingForDsp);
    if (state_ != ProcedureState::DspStartThenEraseProgram) state_ = ProcedureState::DspStart;
    commands_.SendDspStart();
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
    if (settings_.activateLoader) {
        commands_.SendActivateLoader(form == kActivateFormB);
        settings_.activateLoader = false;
        SetStatus(status::kLoaderMode);
        if (state_ == ProcedureState::Reboot) state_ = ProcedureState::Idle;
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
    const int more = (commands_.*sendBlock)(errorWord, restart ? 1 : 0);
    if (more == 0) {
        state_ = ProcedureState::Idle;
        (this->*done)();
        view_.ShowStatistics();
    } else if (errorWord != 0) {
        // Within the limit the block has gone out again; nothing more to do.
        if (commands_.RetryCount() > MaxRetries) {
            state_ = ProcedureState::Idle;
            (this->*failed)();
            view_.ShowStatistics();
        }
    } else {
        const int percent = TransferProgress();
        view_.SetProgress(percent);
        SetStatus(Format(progressFormat, percent));
    }
    if (state_ != ProcedureState::Transfer) view_.UpdateControls();
}

void CProcedureEngine::EndProgramming() {
    SetStatus(status::kProgrammingDone);
    if (!ReportErrors(false) && settings_.startAfterProgramming) OnStartApplication();
}

void CProcedureEngine::FailProgramming() {
    SetStatus(status::kProgrammingError);
    ReportErrors(false);
}

void CProcedureEngine::EndVerify() {
    ReportErrors(true);
    SetStatus(status::kVerificationPassed);
}

void CProcedureEngine::FailVerify() {
    SetStatus(status::kVerificationFailed);
    ReportErrors(true);
}

void CProcedureEngine::EndDspData() {
    SetStatus(status::kDspWaitingForFinal);
    ReportErrors(false);
    commands_.SendDspDone();
}

void CProcedureEngine::FailDspData() {
    SetStatus(status::kProgrammingError);
}

void CProcedureEngine::OnEraseReply(uint16_t errorWord) {
    secondsWaiting_ = 0;
    if (errorWord != 0 || state_ != ProcedureState::EraseThenProgram) {
        if (errorWord != 0) {
            SetStatus(Format("Erase Failed --> Code: %i", static_cast<int>(errorWord)));
        } else {
            SetStatus(status::kEraseSuccessful);
        }
        ReportErrors(false);
        state_ = ProcedureState::Idle;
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
    if (settings_.allowAutoBaud && match_.ReceiverBootVersion >= kAutoBaudMinBootVersion &&
        !link_.UsbSelected()) {
        for (uint32_t rate : {kFastBaud, kFallbackBaud}) {
            if (port_.TestBaudRate(rate)) {
                commands_.SendChangeBaud(rate);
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
    Wait(kBaudSettleWait, [this] {
        ContinueAfterReboot();
        view_.UpdateControls();
    });
}

void CProcedureEngine::OnTimeout() {
    CancelWait();
    state_ = ProcedureState::Idle;
    secondsWaiting_ = 0;
    SetStatus(status::kTimeOut);
    view_.UpdateControls();
    link_.ResetFramer(false);
}

void CProcedureEngine::OnTick() {
    if (state_ == ProcedureState::Idle) return;
    ++secondsWaiting_;
    const bool erasing = state_ == ProcedureState::Erase ||
                         state_ == ProcedureState::EraseThenProgram ||
                         state_ == ProcedureState::DspStartThenEraseProgram;
    if (erasing) {
        if (secondsWaiting_ > eraseLimit_) view_.PostTimeout();
        if (secondsWaiting_ > replyLimit_) {
            SetStatus(Format("... Still Waiting For Response After %i Seconds", secondsWaiting_));
        }
    } else if (secondsWaiting_ > replyLimit_) {
        view_.PostTimeout();
    }
}

void CProcedureEngine::OnDspStartReply(uint16_t errorWord) {
    secondsWaiting_ = 0;
    if (errorWord != 0) {
        SetStatus(status::kDspModeNotStarted);
        state_ = ProcedureState::Idle;
    } else {
        SetStatus(status::kDspModeStarted);
        if (state_ == ProcedureState::DspStartThenEraseProgram) {
            state_ = ProcedureState::EraseThenProgram;
            OnErase();
        } else {
            state_ = ProcedureState::Idle;
        }
    }
    view_.UpdateControls();
}

void CProcedureEngine::OnDspEraseReply(uint16_t errorWord) {
    secondsWaiting_ = 0;
    if (errorWord != 0) {
        SetStatus(status::kDspEraseFailed);
        state_ = ProcedureState::Idle;
    } else {
        SetStatus(status::kDspEraseSuccessful);
        if (state_ == ProcedureState::EraseThenProgram) {
            OnProgram();
        } else {
            state_ = ProcedureState::Idle;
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
    SetStatus(status::kDspComplete);
    state_ = ProcedureState::Idle;
    view_.ShowStatistics();
    view_.UpdateControls();
}

void CProcedureEngine::OnDspHeaderReply() {
    state_ = ProcedureState::Idle;
}

}  // namespace quillon
