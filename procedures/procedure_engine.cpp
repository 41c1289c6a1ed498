#include "procedures/procedure_engine.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "firmware/system_services.h"
#include "platform/debug.h"
#include "platform/format.h"

namespace quillon {

ProcedureEngine::ProcedureEngine(LoaderLink& link, LoaderCommands& commands, PortControl& port,
                                 TimerService& timers, ProcedureView& view,
                                 ProcedureRouting& routing, FirmwareImage& image, MatchState& match)
    : link_(link),
      commands_(commands),
      port_(port),
      timers_(timers),
      view_(view),
      routing_(routing),
      image_(image),
      match_(match) {}

ProcedureEngine::~ProcedureEngine() {
    CancelProcedureTimers();
}

[[gnu::hot]] ProcedureEngine::Step::~Step() {
    if (engine_.depth_ == 1) {
        // Every way out of a procedure reports how it ended; one that left without (an
        // unexpected turn) must not pass for a success.
        if (engine_.state_ == ProcedureState::Idle && !engine_.Waiting() &&
            engine_.procedure_ != Procedure::None && engine_.awaiting_ != Await::DspFinal &&
            engine_.deferred_ == nullptr) {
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

[[gnu::hot]] ProgressInfo ProcedureEngine::Progress() const {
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

[[gnu::hot]] bool ProcedureEngine::Expected(ReplyKind kind) const {
    if (state_ == ProcedureState::Idle) {
        // No procedure runs: a loader that announces itself is still taken through its chain,
        // and a stopped erase may still show its result.
        switch (kind) {
            case ReplyKind::LoaderAnnounced:
                return awaiting_ == Await::Nothing || awaiting_ == Await::Loader;
            case ReplyKind::BootVersion:
                return awaiting_ == Await::Nothing || awaiting_ == Await::BootVersion;
            case ReplyKind::BaudChanged:
                return awaiting_ == Await::Nothing || awaiting_ == Await::BaudConfirm;
            case ReplyKind::Erased:
            case ReplyKind::DspErased:
                return lateErase_;
            case ReplyKind::DspDone:
                return awaiting_ == Await::DspFinal;
            default:
                return false;
        }
    }
    switch (kind) {
        case ReplyKind::LoaderAnnounced:
            return awaiting_ == Await::Loader;
        case ReplyKind::BootVersion:
            // After a retry a captured loader may still answer the capture sent before it.
            return awaiting_ == Await::BootVersion ||
                   (awaiting_ == Await::Loader && loaderAnswer_ == LoaderAnswer::Capture);
        case ReplyKind::BaudChanged:
            return awaiting_ == Await::BaudConfirm;
        case ReplyKind::Erased:
            return awaiting_ == Await::Erase;
        case ReplyKind::DspErased:
            return awaiting_ == Await::DspErase;
        case ReplyKind::DspStarted:
            return awaiting_ == Await::DspStart;
        case ReplyKind::Programmed:
            return awaiting_ == Await::ProgramBlock;
        case ReplyKind::Verified:
            return awaiting_ == Await::VerifyBlock;
        case ReplyKind::DspData:
            return awaiting_ == Await::DspData;
        case ReplyKind::DspHeader:
            return DspProcedureRuns();
        default:
            return false;
    }
}

[[gnu::hot]] bool ProcedureEngine::Stale(const Reply& m) const {
    switch (awaiting_) {
        case Await::Nothing:
        case Await::Loader:  // announcements come unasked
        case Await::BaudSettle:
            return false;
        default:
            return m.sendsBeforeRead < awaitSentAt_;
    }
}

void ProcedureEngine::AwaitReply(Await what) {
    awaiting_ = what;
    awaitSentAt_ = link_.SendCount();
}

bool ProcedureEngine::RebootChainState() const {
    return state_ == ProcedureState::Reboot || state_ == ProcedureState::RebootThenEraseProgram ||
           state_ == ProcedureState::RebootThenVerify;
}

bool ProcedureEngine::LoaderChainRunsIdle() const {
    return state_ == ProcedureState::Idle &&
           (awaiting_ == Await::BootVersion || awaiting_ == Await::BaudConfirm ||
            awaiting_ == Await::BaudSettle);
}

ProcedureEngine::Entry ProcedureEngine::Enter(const Step& step, Procedure procedure,
                                              void (ProcedureEngine::*action)()) {
    if (resuming_) {
        resuming_ = false;
        return Entry::Start;
    }
    if (!step.Outermost()) return Entry::Internal;
    Begin(procedure);
    if (!LoaderChainRunsIdle()) return Entry::Start;
    // The chain has the line (a capture, a baud change on its way): the procedure's first
    // command would cross it.
    deferred_ = action;
    view_.UpdateControls();
    return Entry::Deferred;
}

void ProcedureEngine::ResumeDeferred() {
    if (deferred_ == nullptr) return;
    const auto action = deferred_;
    deferred_ = nullptr;
    resuming_ = true;
    (this->*action)();
    resuming_ = false;
}

void ProcedureEngine::CancelProcedureTimers() {
    CancelWait();
    CancelDspFinalWait();
    CancelStragglerWait();
    CancelLoaderRetry();
}

void ProcedureEngine::CancelLoaderRetry() {
    if (loaderRetryTimer_ != kNoTimer) timers_.StopTimer(loaderRetryTimer_);
    loaderRetryTimer_ = kNoTimer;
}

void ProcedureEngine::ArmLoaderRetry() {
    CancelLoaderRetry();
    loaderRetryTimer_ = timers_.StartTimer(kLoaderRetryWait, false, [this] {
        loaderRetryTimer_ = kNoTimer;
        if (!RebootChainState() || Waiting()) return;
        if (awaiting_ != Await::Loader && awaiting_ != Await::BootVersion) return;
        Step step(*this);
        // A capture that brought no boot version did not hold: capture the next announcement.
        if (loaderAnswer_ == LoaderAnswer::Capture) settings_.activateLoader = true;
        if (announcedSinceCapture_) {
            // The loader still announces itself (the capture reached it while it restarted):
            // answering its next announcement is enough, and a reboot would only restart it.
            DefaultDebugChannel().Write("Capture did not hold: answering the next announcement\n");
            AwaitReply(Await::Loader);
        } else {
            DefaultDebugChannel().Write("No loader reply: sending the reboot again\n");
            link_.ResetFramer(false);
            port_.FlushReceive();
            commands_.SendReboot();
            AwaitReply(Await::Loader);
        }
        announcedSinceCapture_ = false;
        ArmLoaderRetry();
        view_.UpdateControls();
    });
}

bool ProcedureEngine::DspProcedureRuns() const {
    return awaiting_ == Await::DspStart || awaiting_ == Await::DspErase ||
           awaiting_ == Await::DspData;
}

void ProcedureEngine::Begin(Procedure procedure) {
    // A procedure that has not ended (a DSP awaiting its final reply) ends here, not silently.
    End(Outcome::EndedEarly);
    if (awaiting_ == Await::DspFinal) awaiting_ = Await::Nothing;
    procedure_ = procedure;
    deferred_ = nullptr;
    lateErase_ = false;
    dspWarnings_ = false;
    lastErrorWord_ = 0;
    outOfStep_ = false;
    checkingFlash_ = false;
}

void ProcedureEngine::End(Outcome outcome, uint16_t errorWord) {
    if (procedure_ == Procedure::None) return;
    // What the procedure left pending dies with it: a timer of an ended chain must not act on
    // the next procedure.
    CancelProcedureTimers();
    deferred_ = nullptr;
    checkingFlash_ = false;
    const ProcedureResult result{procedure_, outcome, errorWord};
    procedure_ = Procedure::None;
    view_.ProcedureEnded(result);
}

bool ProcedureEngine::WouldGuessLoaderForm() const {
    // The form places only an Application, and only one whose image does not name its
    // processor; System Services go to one address on every loader.
    const ProgramType type = settings_.programType;
    if (type != ProgramType::Application && type != ProgramType::Application2) return false;
    if (LoaderCommands::NamesProcessor(image_.Buffer())) return false;
    return !commands_.LoaderFormKnown();
}

bool ProcedureEngine::ConfirmLoaderForm() {
    if (!WouldGuessLoaderForm()) return true;
    if (view_.AskYesNo(prompt_text::kLoaderFormQuestion, {}, PromptIcon::Warning)) return true;
    SetStatus(status::kProcedureAborted);
    End(Outcome::AbortedByCheck);
    view_.UpdateControls();
    return false;
}

void ProcedureEngine::ArmDspFinalWait() {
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

void ProcedureEngine::CancelStragglerWait() {
    if (stragglerTimer_ != kNoTimer) timers_.StopTimer(stragglerTimer_);
    stragglerTimer_ = kNoTimer;
    settling_ = false;
}

void ProcedureEngine::AwaitStragglers(void (ProcedureEngine::*done)()) {
    // The receiver's replies carry no block number: one reply too many (sent twice, or left
    // over) pairs every later reply with the block after its own, and the "last" reply is then
    // the one before it; the receiver still works on blocks the host counts as taken. A reply
    // that comes after the last one shows that. Listen until the line has been quiet for a few
    // round trips; every reply too many starts the quiet time again, so a receiver that still
    // works through blocks sent ahead is heard out.
    CancelStragglerWait();
    settling_ = true;
    settleDone_ = done;
    ArmStragglerWindow();
}

void ProcedureEngine::ArmStragglerWindow() {
    if (stragglerTimer_ != kNoTimer) timers_.StopTimer(stragglerTimer_);
    // The round trips seen so far, but never less than a block and its reply take on the line
    // at the rate the link started at: a quick reply that was not the real one must not
    // shorten the wait for the real one.
    const auto roundTrip = std::chrono::milliseconds(link_.Stats().maxResponseTime);
    std::chrono::milliseconds line{0};
    if (!port_.UsbSelected() && port_.ConfiguredBaud() > 0) {
        const uint64_t bytes = static_cast<uint64_t>(commands_.BlockSize()) +
                               packet::kBlockOverhead + packet::kShortLength;
        line = std::chrono::milliseconds(bytes * 10 * 1000 / port_.ConfiguredBaud() + 1);
    }
    const auto wait =
        std::min(std::max(3 * roundTrip, 2 * line), kStragglerWaitMax) + kStragglerWaitMin;
    stragglerTimer_ = timers_.StartTimer(wait, false, [this] {
        stragglerTimer_ = kNoTimer;
        if (!settling_ || state_ != ProcedureState::Transfer) return;
        Step step(*this);
        EndStragglerWindow();
    });
}

void ProcedureEngine::EndStragglerWindow() {
    settling_ = false;
    // A packet refused during the transfer (garbled on the line) may have been a reply that
    // another one stood in for.
    if (link_.Framer().RefusedPackets() != transferRefusedPackets_) outOfStep_ = true;
    const auto done = settleDone_;
    settleDone_ = nullptr;
    if (!outOfStep_) {
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        (this->*done)();
    } else if (done == &ProcedureEngine::EndProgramming && !checkingFlash_) {
        // Which block a refusal or a missing reply belonged to is unknown: only the flash
        // itself can show that the image arrived whole.
        CheckFlashAfterOutOfStep();
        return;
    } else {
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        const bool verify = done == &ProcedureEngine::EndVerify && !checkingFlash_;
        SetStatus(verify ? status::kRepliesOutOfStepVerify : status::kRepliesOutOfStep);
        End(Outcome::EndedEarly);
    }
    view_.ShowStatistics();
    view_.UpdateControls();
}

void ProcedureEngine::CheckFlashAfterOutOfStep() {
    checkingFlash_ = true;
    outOfStep_ = false;
    // The blocks sent ahead are still ahead of this verify on the line: its replies come once
    // the receiver has worked through them, and a program reply is not taken for a verify one.
    state_ = ProcedureState::Transfer;
    secondsWaiting_ = 0;
    BeginImageTransfer();
    SetStatus(status::kCheckingAfterOutOfStep);
    awaiting_ = Await::VerifyBlock;
    OnVerifyReply(0, true);
}

void ProcedureEngine::CancelDspFinalWait() {
    if (dspFinalTimer_ != kNoTimer) timers_.StopTimer(dspFinalTimer_);
    dspFinalTimer_ = kNoTimer;
}

[[gnu::hot]] void ProcedureEngine::HandleReply(const Reply& m) {
    if (Waiting()) {
        // A fixed wait keeps the order of commands: what arrives meanwhile comes after it.
        held_.push_back(m);
        return;
    }
    const bool transferReply = m.kind == ReplyKind::Programmed || m.kind == ReplyKind::Verified ||
                               m.kind == ReplyKind::DspData;
    // A DSP line refused after the last one was taken: the refusal was charged to another line.
    if (m.kind == ReplyKind::DspData && awaiting_ == Await::DspFinal && m.errorWord != 0)
        outOfStep_ = true;
    // Read after the loader was answered: the answer did not reach it (it was restarting).
    if (m.kind == ReplyKind::LoaderAnnounced && awaiting_ == Await::BootVersion && !Stale(m))
        announcedSinceCapture_ = true;
    // A loader announces itself only after a restart: a transfer it interrupted may have lost
    // blocks that replies still to come would seem to acknowledge.
    if (m.kind == ReplyKind::LoaderAnnounced && state_ == ProcedureState::Transfer &&
        m.sendsBeforeRead >= awaitSentAt_)
        outOfStep_ = true;
    const bool expected = Expected(m.kind);
    if (expected && Stale(m)) {
        // Read before the command it would answer went out: a reply sent twice, or one that
        // was on its way already. A refusal among them may belong to a block taken as
        // accepted, which only the end of the transfer can settle.
        if (transferReply && m.errorWord != 0) outOfStep_ = true;
        ++ignoredReplies_;
        DefaultDebugChannel().Write(Format("Ignored %s reply read before its command\n",
                                           std::string(ReplyKindName(m.kind)).c_str()));
        return;
    }
    if (!expected) {
        // A duplicate, a late reply or a packet from nowhere: acting on it would end or
        // redirect the procedure that runs.
        ++ignoredReplies_;
        DefaultDebugChannel().Write(Format("Ignored unexpected %s reply (state %d)\n",
                                           std::string(ReplyKindName(m.kind)).c_str(),
                                           static_cast<int>(state_)));
        return;
    }
    Step step(*this);
    const uint16_t word = m.errorWord;
    switch (m.kind) {
        case ReplyKind::LoaderAnnounced:
            OnActivateLoaderEvent(m.formB);
            break;
        case ReplyKind::Programmed:
            OnProgramReply(word, false);
            break;
        case ReplyKind::Erased:
            OnEraseReply(word);
            break;
        case ReplyKind::Verified:
            OnVerifyReply(word, false);
            break;
        case ReplyKind::BootVersion:
            OnBootVersion(word, static_cast<uint32_t>(m.value));
            break;
        case ReplyKind::BaudChanged:
            OnBaudChanged(m.rate);
            break;
        case ReplyKind::DspStarted:
            OnDspStartReply(word);
            break;
        case ReplyKind::DspHeader:
            OnDspHeaderReply();
            break;
        case ReplyKind::DspErased:
            OnDspEraseReply(word);
            break;
        case ReplyKind::DspData:
            OnDspDataReply(word, false);
            break;
        case ReplyKind::DspDone:
            OnDspDoneReply();
            break;
    }
}

void ProcedureEngine::HandleTimeout() {
    if (Waiting()) {
        held_.push_back(std::nullopt);
        return;
    }
    Step step(*this);
    OnTimeout();
}

// ---- common steps ----

void ProcedureEngine::ResetProgress() {
    secondsWaiting_ = 0;
    view_.SetProgress(0);
    link_.Stats().Reset();
}

bool ProcedureEngine::ReportErrors(bool quiet) {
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

void ProcedureEngine::ContinueAfterReboot() {
    const ProgramType type = settings_.programType;
    const bool binary = type == ProgramType::Application || type == ProgramType::Application2 ||
                        type == ProgramType::SystemServices;
    if (state_ == ProcedureState::RebootThenEraseProgram && binary) {
        state_ = ProcedureState::EraseThenProgram;
        OnErase();
    } else if (state_ == ProcedureState::RebootThenVerify) {
        state_ = ProcedureState::VerifyAfterReboot;
        OnVerify();
    } else if (state_ == ProcedureState::Idle || RebootChainState()) {
        const bool plainReboot = state_ == ProcedureState::Reboot;
        state_ = ProcedureState::Idle;
        awaiting_ = Await::Nothing;
        if (plainReboot) End(Outcome::Done);
        // A procedure asked for while the chain ran starts now, with the loader held.
        ResumeDeferred();
    } else {
        // Another procedure has the line by now; this chain's end is not its business.
        DefaultDebugChannel().Write(
            Format("Loader chain end ignored (state %d)\n", static_cast<int>(state_)));
    }
}

bool ProcedureEngine::IsApplicationType() const {
    return settings_.programType == ProgramType::Application ||
           settings_.programType == ProgramType::Application2;
}

bool ProcedureEngine::CheckMatchOrAbort() {
    const auto userAborts = [this] {
        return view_.AskYesNo(kMismatchQuestion, kMismatchCaption, PromptIcon::Warning);
    };
    if (CheckReceiverMatch(image_, settings_.programType, match_, userAborts)) return true;
    SetStatus(status::kProcedureAborted);
    awaiting_ = Await::Nothing;
    End(Outcome::AbortedByCheck);
    return false;
}

bool ProcedureEngine::RefuseEmptyImage() {
    if (image_.Length() != 0) return false;
    // Erasing for nothing would leave the receiver without firmware.
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    SetStatus(status::kNothingToProgram);
    End(Outcome::BadImage);
    view_.UpdateControls();
    return true;
}

bool ProcedureEngine::ImageSuitsBeforeStart() {
    if (settings_.programType != ProgramType::SystemServices) return CheckMatchOrAbort();
    if (CheckSystemServicesImage(image_)) return true;
    view_.ShowMessage(prompt_text::kNotSystemServices3, {}, PromptIcon::Error);
    SetStatus(status::kProcedureFailed);
    End(Outcome::BadImage);
    return false;
}

bool ProcedureEngine::StartsBinaryProcedure() {
    if (RefuseEmptyImage()) return false;
    if (settings_.programType == ProgramType::Dsp) {
        state_ = ProcedureState::DspStartThenEraseProgram;
        OnInitializeDspMode();
        return false;
    }
    if (ImageSuitsBeforeStart()) return true;
    view_.UpdateControls();
    return false;
}

bool ProcedureEngine::ImageSuits(bool checkMatch) {
    // A plain erase empties the area of the type, which is what was asked: it needs no bytes
    // (an erase that programming follows does).
    if (state_ != ProcedureState::Erase && RefuseEmptyImage()) return false;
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

void ProcedureEngine::BeginImageTransfer() {
    transferRefusedPackets_ = link_.Framer().RefusedPackets();
    commands_.BeginTransfer(image_.Buffer(), image_.Length(), settings_.programType,
                            static_cast<uint32_t>(VersionNumber(image_.VersionText())));
}

[[gnu::hot]] int ProcedureEngine::TransferProgress() const {
    const uint32_t total = commands_.TransferLength();
    if (total == 0) return 0;
    const double done = static_cast<double>(total) - static_cast<double>(commands_.Remaining());
    return static_cast<int>(done / static_cast<double>(total) * 100.0);
}

void ProcedureEngine::Wait(std::chrono::milliseconds delay, std::function<void()> then) {
    CancelWait();
    waitTimer_ = timers_.StartTimer(delay, false, [this, then = std::move(then)] {
        Step step(*this);
        waitTimer_ = kNoTimer;
        then();
        while (!held_.empty() && !Waiting()) {
            const std::optional<Reply> m = held_.front();
            held_.pop_front();
            if (m) {
                HandleReply(*m);
            } else {
                HandleTimeout();
            }
        }
    });
    view_.UpdateControls();
}

void ProcedureEngine::CancelWait() {
    // From within the wait's own continuation nothing is cancelled: what arrived meanwhile is
    // still handled after it.
    if (waitTimer_ == kNoTimer) return;
    timers_.StopTimer(waitTimer_);
    waitTimer_ = kNoTimer;
    held_.clear();
}

// ---- user actions ----

void ProcedureEngine::OnEraseAndProgram() {
    Step step(*this);
    if (Enter(step, Procedure::Program, &ProcedureEngine::OnEraseAndProgram) == Entry::Deferred)
        return;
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

void ProcedureEngine::OnErase() {
    Step step(*this);
    if (Enter(step, Procedure::Erase, &ProcedureEngine::OnErase) == Entry::Deferred) return;
    if (state_ != ProcedureState::EraseThenProgram) {
        link_.ResetFramer(false);
        state_ = ProcedureState::Erase;
    }
    SetStatus(status::kErasing);
    if (!ImageSuits(/*checkMatch=*/true)) return;
    commands_.SendEraseFlash(static_cast<int>(settings_.programType));
    AwaitReply(settings_.programType == ProgramType::Dsp ? Await::DspErase : Await::Erase);
    ResetProgress();
    view_.UpdateControls();
}

void ProcedureEngine::OnProgram() {
    Step step(*this);
    const Entry entry = Enter(step, Procedure::Program, &ProcedureEngine::OnProgram);
    if (entry == Entry::Deferred) return;
    if (entry == Entry::Start && !ConfirmLoaderForm()) return;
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

void ProcedureEngine::OnVerify() {
    Step step(*this);
    const Entry entry = Enter(step, Procedure::Verify, &ProcedureEngine::OnVerify);
    if (entry == Entry::Deferred) return;
    if (entry == Entry::Start && !settings_.activateLoader && !ConfirmLoaderForm()) return;
    if (RefuseEmptyImage()) return;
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

void ProcedureEngine::OnRebootApplication() {
    Step step(*this);
    if (Enter(step, Procedure::Reboot, &ProcedureEngine::OnRebootApplication) == Entry::Deferred)
        return;
    if (state_ != ProcedureState::RebootThenEraseProgram) {
        state_ = state_ == ProcedureState::RebootThenVerify ? ProcedureState::RebootThenVerify
                                                            : ProcedureState::Reboot;
    }
    link_.ResetFramer(false);
    port_.FlushReceive();
    SetStatus(status::kRebooting);
    commands_.SendReboot();
    // A restart puts the receiver back at the configured rate: a port left at a raised rate
    // would hear its loader as noise. The reboot leaves at the old rate first.
    if (!port_.UsbSelected()) {
        if (Link* open = link_.OpenLink()) open->DrainTransmit(kRebootDrainLimit);
        routing_.SendBaudChangedToMainFrame(port_.ConfiguredBaud());
    }
    AwaitReply(Await::Loader);
    loaderAnswer_ = LoaderAnswer::None;
    announcedSinceCapture_ = false;
    loaderAnswered_ = false;
    ArmLoaderRetry();
    view_.UpdateControls();
}

void ProcedureEngine::OnStartApplication() {
    Step step(*this);
    commands_.SendStartApplication();
    view_.SetProgress(0);
    SetStatus(status::kApplicationStarted);
    view_.UpdateControls();
}

void ProcedureEngine::OnGetVersionNumber() {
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

void ProcedureEngine::OnUsbProgramInApp() {
    Step step(*this);
    if (Enter(step, Procedure::Program, &ProcedureEngine::OnUsbProgramInApp) == Entry::Deferred)
        return;
    if (!ConfirmLoaderForm()) return;
    if (!StartsBinaryProcedure()) return;
    commands_.SetBlockSize(LoaderCommands::kInAppBlockSize);
    state_ = ProcedureState::ProgramInApp;
    awaiting_ = Await::Nothing;
    commands_.SendProgramInApp();
    Wait(kProgramInAppWait, [this] {
        state_ = ProcedureState::EraseThenProgram;
        OnErase();
    });
}

void ProcedureEngine::OnStop() {
    Step step(*this);
    const bool deferred = deferred_ != nullptr;
    deferred_ = nullptr;
    // A loader chain that runs with no procedure goes on: it is the receiver's, not the user's.
    if (!deferred || !LoaderChainRunsIdle()) {
        CancelProcedureTimers();
        // The reply to an erase that was on its way is still worth showing.
        lateErase_ = awaiting_ == Await::Erase || awaiting_ == Await::DspErase;
        awaiting_ = Await::Nothing;
        state_ = ProcedureState::Idle;
    }
    End(Outcome::Stopped);
    SetStatus(status::kUserStopped);
    view_.UpdateControls();
}

void ProcedureEngine::OnEraseAll() {
    Step step(*this);
    if (!resuming_ && view_.AskYesNoCancel(prompt_text::kEraseAllQuestion, {}) != YesNoCancel::Yes)
        return;
    if (Enter(step, Procedure::EraseAll, &ProcedureEngine::OnEraseAll) == Entry::Deferred) return;
    link_.ResetFramer(false);
    state_ = ProcedureState::Erase;
    commands_.SendEraseFlash(kEraseAllSelectorValue);
    AwaitReply(Await::Erase);
    ResetProgress();
    view_.UpdateControls();
}

void ProcedureEngine::OnActivateLoaderChanged(bool checked) {
    Step step(*this);
    link_.ResetFramer(false);
    settings_.activateLoader = checked;
    // A port left at a raised rate goes back to the rate at which the loader announces itself.
    if (checked && !port_.UsbSelected())
        routing_.SendBaudChangedToMainFrame(port_.ConfiguredBaud());
}

void ProcedureEngine::OnInitializeDspMode() {
    Step step(*this);
    if (Enter(step, Procedure::DspStart, &ProcedureEngine::OnInitializeDspMode) == Entry::Deferred)
        return;
    link_.ResetFramer(false);
    SetStatus(status::kWaitingForDsp);
    if (state_ != ProcedureState::DspStartThenEraseProgram) state_ = ProcedureState::DspStart;
    commands_.SendDspStart();
    AwaitReply(Await::DspStart);
    ResetProgress();
    view_.UpdateControls();
}

// ---- replies ----

void ProcedureEngine::OnActivateLoaderEvent(bool formB) {
    // Only the first announcement of a chain counts as progress: a loader that announces itself
    // again and again but never gives its boot version must still run into the time-out.
    if (!loaderAnswered_) secondsWaiting_ = 0;
    loaderAnswered_ = RebootChainState();
    link_.SetResync(false);
    if (settings_.programType == ProgramType::Dsp) {
        SetStatus(status::kLoaderIgnoredInDsp);
        return;
    }
    match_.MatchQuestionPending = true;
    idleChainTicks_ = 0;
    if (settings_.activateLoader) {
        commands_.SendActivateLoader(formB);
        settings_.activateLoader = false;
        loaderAnswer_ = LoaderAnswer::Capture;
        announcedSinceCapture_ = false;
        SetStatus(status::kLoaderMode);
        if (state_ == ProcedureState::Reboot) {
            state_ = ProcedureState::Idle;
            End(Outcome::Done);
        }
    } else {
        commands_.SendBootVersionQuery();
        loaderAnswer_ = LoaderAnswer::Query;
    }
    // The loader answers either packet with its boot version; nothing else of it counts now.
    AwaitReply(Await::BootVersion);
    if (RebootChainState()) ArmLoaderRetry();
    view_.UpdateControls();
}

[[gnu::hot]] void ProcedureEngine::OnProgramReply(uint16_t errorWord, bool restart) {
    OnTransferReply(errorWord, restart, &LoaderCommands::SendProgramBlock,
                    "Programming %i Percent Complete...", &ProcedureEngine::EndProgramming,
                    &ProcedureEngine::FailProgramming);
}

[[gnu::hot]] void ProcedureEngine::OnTransferReply(uint16_t errorWord, bool restart,
                                                   int (LoaderCommands::*sendBlock)(uint16_t, int),
                                                   const char* progressFormat,
                                                   void (ProcedureEngine::*done)(),
                                                   void (ProcedureEngine::*failed)()) {
    secondsWaiting_ = 0;
    if (state_ != ProcedureState::Transfer) {
        view_.UpdateControls();
        return;
    }
    if (settling_) {
        // A reply after the last one: see AwaitStragglers.
        outOfStep_ = true;
        ArmStragglerWindow();
        return;
    }
    lastErrorWord_ = errorWord;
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
    if (more != 0) awaitSentAt_ = link_.SendCount();
    if (more == 0 && done != &ProcedureEngine::EndDspData) {
        AwaitStragglers(done);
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

[[gnu::hot]] void ProcedureEngine::SetTransferStatus(const char* format, int percent) {
    if (percent == statusPercent_) return;
    SetStatus(Format(format, percent));
    statusPercent_ = percent;
}

void ProcedureEngine::EndProgramming() {
    SetStatus(status::kProgrammingDone);
    const bool warnings = ReportErrors(false);
    if (!warnings && settings_.startAfterProgramming) OnStartApplication();
    End(warnings ? Outcome::DoneWithWarnings : Outcome::Done);
}

void ProcedureEngine::FailProgramming() {
    SetStatus(status::kProgrammingError);
    ReportErrors(false);
    End(Outcome::RefusedByReceiver, lastErrorWord_);
}

void ProcedureEngine::EndVerify() {
    if (checkingFlash_) {
        // The flash holds the image: the program is done after all.
        checkingFlash_ = false;
        EndProgramming();
        return;
    }
    ReportErrors(true);
    SetStatus(status::kVerificationPassed);
    End(Outcome::Done);
}

void ProcedureEngine::FailVerify() {
    if (checkingFlash_) {
        SetStatus(status::kRepliesOutOfStep);
        End(Outcome::EndedEarly);
        return;
    }
    SetStatus(status::kVerificationFailed);
    ReportErrors(true);
    End(Outcome::RefusedByReceiver, lastErrorWord_);
}

void ProcedureEngine::EndDspData() {
    SetStatus(status::kDspWaitingForFinal);
    dspWarnings_ = ReportErrors(false);
    commands_.SendDspDone();
    // Only the application's final reply says that the DSP took the image.
    AwaitReply(Await::DspFinal);
    ArmDspFinalWait();
}

void ProcedureEngine::FailDspData() {
    SetStatus(status::kProgrammingError);
    End(Outcome::RefusedByReceiver, lastErrorWord_);
}

void ProcedureEngine::OnEraseReply(uint16_t errorWord) {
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

[[gnu::hot]] void ProcedureEngine::OnVerifyReply(uint16_t errorWord, bool restart) {
    OnTransferReply(errorWord, restart, &LoaderCommands::SendVerifyBlock,
                    "Verifying %i Percent Complete...", &ProcedureEngine::EndVerify,
                    &ProcedureEngine::FailVerify);
}

void ProcedureEngine::OnBootVersion(uint16_t errorWord, uint32_t bootVersion) {
    CancelLoaderRetry();
    // The loader is held: a capture restored for a retry is no longer needed.
    if (loaderAnswer_ == LoaderAnswer::Capture) settings_.activateLoader = false;
    match_.ReceiverBootVersion = errorWord == 0 ? bootVersion : 1;
    // A loader that was only asked, not captured, goes on to its application: it confirms no
    // rate, and the chain would wait for that until the time-out.
    const bool held = loaderAnswer_ != LoaderAnswer::Query;
    loaderAnswer_ = LoaderAnswer::None;
    if (held && port_.AutoBaudAllowed() && match_.ReceiverBootVersion >= kAutoBaudMinBootVersion &&
        !port_.UsbSelected()) {
        for (uint32_t rate : {kFastBaud, kFallbackBaud}) {
            if (port_.TestBaudRate(rate)) {
                commands_.SendChangeBaud(rate);
                AwaitReply(Await::BaudConfirm);
                view_.UpdateControls();
                return;
            }
        }
    }
    ContinueAfterReboot();
    view_.UpdateControls();
}

void ProcedureEngine::OnBaudChanged(uint32_t /*rate*/) {
    // The main frame has switched the port already; give the receiver time to follow.
    awaiting_ = Await::BaudSettle;
    Wait(kBaudSettleWait, [this] {
        ContinueAfterReboot();
        view_.UpdateControls();
    });
}

void ProcedureEngine::OnTimeout() {
    CancelProcedureTimers();
    deferred_ = nullptr;
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    End(Outcome::TimedOut);
    secondsWaiting_ = 0;
    SetStatus(status::kTimeOut);
    view_.UpdateControls();
    link_.ResetFramer(false);
}

void ProcedureEngine::OnLinkLost() {
    Step step(*this);
    if (state_ == ProcedureState::Idle && awaiting_ != Await::DspFinal && deferred_ == nullptr)
        return;
    CancelProcedureTimers();
    deferred_ = nullptr;
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    secondsWaiting_ = 0;
    SetStatus(status::kLinkLost);
    End(Outcome::LinkLost);
    view_.UpdateControls();
}

void ProcedureEngine::OnTick() {
    if (state_ == ProcedureState::Idle) {
        const bool chain = awaiting_ == Await::Loader || awaiting_ == Await::BootVersion ||
                           awaiting_ == Await::BaudConfirm;
        if (chain && ++idleChainTicks_ > kIdleChainTicks) {
            Step step(*this);
            awaiting_ = Await::Nothing;
            // The capture never held (no boot version): the next loader must be captured.
            if (loaderAnswer_ == LoaderAnswer::Capture) settings_.activateLoader = true;
            loaderAnswer_ = LoaderAnswer::None;
            ResumeDeferred();
        }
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

void ProcedureEngine::OnDspStartReply(uint16_t errorWord) {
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

void ProcedureEngine::OnDspEraseReply(uint16_t errorWord) {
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

void ProcedureEngine::OnDspDataReply(uint16_t errorWord, bool restart) {
    OnTransferReply(errorWord, restart, &LoaderCommands::SendDspDataBlock,
                    "Programming %i Percent Complete...", &ProcedureEngine::EndDspData,
                    &ProcedureEngine::FailDspData);
}

void ProcedureEngine::OnDspDoneReply() {
    CancelDspFinalWait();
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    if (outOfStep_) {
        // A refusal was charged to the wrong line: which line the DSP lacks is unknown.
        SetStatus(status::kRepliesOutOfStep);
        End(Outcome::EndedEarly);
        view_.ShowStatistics();
        view_.UpdateControls();
        return;
    }
    SetStatus(status::kDspComplete);
    End(dspWarnings_ ? Outcome::DoneWithWarnings : Outcome::Done);
    view_.ShowStatistics();
    view_.UpdateControls();
}

void ProcedureEngine::OnDspHeaderReply() {
    state_ = ProcedureState::Idle;
    awaiting_ = Await::Nothing;
    End(Outcome::EndedEarly);
    view_.UpdateControls();
}

}  // namespace quillon
