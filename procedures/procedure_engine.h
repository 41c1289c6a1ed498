#pragma once
// The procedure engine: turns the user's actions and the receiver's replies into the commands
// that reprogram a receiver. Event-driven: every action sends at most a few commands and
// returns; every reply advances the procedure by one step; a once-per-second tick catches a
// receiver that stopped answering. Window-free: it talks to its view through ProcedureView.
// UI thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/firmware_image.h"
#include "firmware/program_type.h"
#include "firmware/receiver_match.h"
#include "platform/clock.h"
#include "platform/user_prompt.h"
#include "procedures/procedure_outcome.h"
#include "protocol/loader_commands.h"
#include "protocol/loader_link.h"
#include "protocol/reply.h"

namespace quillon {

enum class ProcedureState : int {
    Idle = 0,                      // no procedure runs
    Transfer = 1,                  // program, verify or DSP data: one block per reply
    Erase = 2,                     // an erase waits for its reply
    DspStart = 3,                  // "Initialize DSP Mode" waits for its reply
    Reboot = 4,                    // "Reboot Application" waits for the loader
    VerifyAfterReboot = 5,         // a verify started by the reboot chain
    EraseThenProgram = 6,          // an erase whose success starts programming
    ProgramInApp = 7,              // handing the receiver to its in-application programmer
    RebootThenEraseProgram = 8,    // a reboot whose boot version starts erase and program
    DspStartThenEraseProgram = 9,  // a DSP start whose success starts erase and program
    RebootThenVerify = 10,         // a reboot whose boot version starts verify
};

enum class YesNoCancel { Yes, No, Cancel };

// What the engine needs of the programming view (the form, or the command-line front-end).
class ProcedureView : public UserPrompt {
  public:
    virtual void SetStatusText(std::string_view text) = 0;
    virtual void SetVersionLabel(std::string_view text) = 0;
    virtual void SetProgress(int percent) = 0;
    virtual YesNoCancel AskYesNoCancel(std::string_view text, std::string_view caption) = 0;
    virtual void UpdateControls() = 0;
    virtual void ShowStatistics() = 0;
    // A procedure started by a user action has ended; exactly once per procedure.
    virtual void ProcedureEnded(const ProcedureResult& result) = 0;
    // The running procedure's phase, bytes or retries changed.
    virtual void ProgressChanged(const ProgressInfo& progress) = 0;
};

// What the engine asks of its surroundings; the session host wires it.
class ProcedureRouting {
  public:
    virtual ~ProcedureRouting() = default;
    // Calls HandleTimeout after what is already queued for the UI thread (replies on their way
    // are taken first).
    virtual void PostTimeout() = 0;
    // Switches the open link to `rate` now, and says so in the event log.
    virtual void SendBaudChangedToMainFrame(uint32_t rate) = 0;
};

// The link operations around the commands, done by the application object.
class PortControl {
  public:
    virtual ~PortControl() = default;
    // Throws away what the serial receive side holds; nothing on USB.
    virtual void FlushReceive() = 0;
    // Whether the PC's serial port accepts `rate`; false on USB.
    virtual bool TestBaudRate(uint32_t rate) = 0;
    // Whether the selected link is USB, which has no line rate to follow.
    virtual bool UsbSelected() const = 0;
    // The configured rate (the one the receiver's application and loader start at).
    virtual uint32_t ConfiguredBaud() const = 0;
    // Whether the loader's rate may be raised.
    virtual bool AutoBaudAllowed() const = 0;
};

// The form's settings that the engine reads (and, for "Activate Loader", clears).
struct ProcedureSettings {
    ProgramType programType = ProgramType::None;
    bool activateLoader = true;          // "Activate Loader"
    bool startAfterProgramming = false;  // "Start Application After Programming"
};

namespace status {
inline constexpr std::string_view kErasing = "Erasing...Please Wait";
inline constexpr std::string_view kEraseSuccessful = "Erase Successful";
inline constexpr std::string_view kProcedureFailed = "Procedure Failed";
inline constexpr std::string_view kProcedureAborted = "Procedure Aborted";
inline constexpr std::string_view kProgrammingDone = "Programming Done";
inline constexpr std::string_view kProgrammingError = "Programming Error !!!";
inline constexpr std::string_view kRepliesOutOfStep =
    "Receiver Replies Out of Step -- Program Again";
inline constexpr std::string_view kRepliesOutOfStepVerify =
    "Receiver Replies Out of Step -- Verify Again";
inline constexpr std::string_view kCheckingAfterOutOfStep =
    "Receiver Replies Out of Step -- Verifying the Flash...";
inline constexpr std::string_view kNothingToProgram = "Loaded File Holds No Bytes To Program";
inline constexpr std::string_view kProgrammingSystemServices = "Programming System Services...";
inline constexpr std::string_view kProgrammingDsp = "Programming DSP...";
inline constexpr std::string_view kVerificationPassed = "Verification Passed -- Files Match !";
inline constexpr std::string_view kVerificationFailed =
    "Verification Failed !!! - Files Are Different";
inline constexpr std::string_view kRebooting = "Rebooting Receiver...Please Wait";
inline constexpr std::string_view kLoaderIgnoredInDsp = "Activate Loader Ignored in DSP Mode";
inline constexpr std::string_view kLoaderMode =
    "Activate Loader Received -- Receiver is in Loader Mode";
inline constexpr std::string_view kApplicationStarted = "Application Started";
inline constexpr std::string_view kVersionNotAvailable = "Application Version Not Available";
inline constexpr std::string_view kUserStopped = "User Stopped Procedure";
inline constexpr std::string_view kTimeOut = "Time Out : No Response From Receiver";
inline constexpr std::string_view kLinkLost = "Connection Lost -- Procedure Ended";
inline constexpr std::string_view kErrorsEncountered = "Errors Were Encountered";
inline constexpr std::string_view kWaitingForDsp = "Waiting For DSP Response...Please Wait";
inline constexpr std::string_view kDspModeNotStarted = "DSP Programming Mode Not Started";
inline constexpr std::string_view kDspModeStarted = "DSP Programming Mode Started";
inline constexpr std::string_view kDspEraseFailed = "DSP Erase Failed";
inline constexpr std::string_view kDspEraseSuccessful = "DSP Erase Successful";
inline constexpr std::string_view kDspWaitingForFinal =
    "Programming Done... Waiting for Final Message";
inline constexpr std::string_view kDspComplete = "DSP Programming Complete";
inline constexpr std::string_view kNoVersion = "N/A";
}  // namespace status

namespace prompt_text {
inline constexpr std::string_view kErrorsWarning =
    "WARNING: Errors Were Encountered During This Operation, Please Re-Try";
inline constexpr std::string_view kNotSystemServices =
    "Loaded File does not appear to be System Services ... Aborting LOAD Procedure";
inline constexpr std::string_view kNotSystemServices3 =
    "Loaded File does not appear to be System Services (3) ... Aborting LOAD Procedure";
inline constexpr std::string_view kEraseAllQuestion = "Are You Sure you want to ERASE ALL ?";
// Yes goes on with the form-B addresses, which a form-A receiver keeps its System Services at.
inline constexpr std::string_view kLoaderFormQuestion =
    "The receiver's loader form is not known: no loader has announced itself on this port and "
    "Activate Loader is off. Go on with the default addresses (form B, Application at 8000)?";
}  // namespace prompt_text

class ProcedureEngine {
  public:
    static constexpr int32_t MaxRetries = 3;
    static constexpr int32_t ReplyTimeoutSeconds = 120;
    static constexpr int32_t EraseTimeoutSeconds = 120;
    static constexpr std::chrono::milliseconds kBaudSettleWait{110};
    static constexpr std::chrono::milliseconds kProgramInAppWait{2000};
    static constexpr uint32_t kFastBaud = 230400;
    static constexpr uint32_t kFallbackBaud = 115200;
    static constexpr uint32_t kAutoBaudMinBootVersion = 45;
    // How long the DSP's final reply may take once every line is acknowledged.
    static constexpr std::chrono::seconds kDspFinalReplyWait{10};
    // How long a finished transfer listens for a reply too many (a few round trips, within these).
    static constexpr std::chrono::milliseconds kStragglerWaitMin{100};
    static constexpr std::chrono::milliseconds kStragglerWaitMax{3000};
    // A loader chain that runs while no procedure does (a receiver switched on by hand) stops
    // waiting for its next packet after this many ticks, so a later announcement is taken.
    static constexpr int32_t kIdleChainTicks = 5;
    // A reboot chain that hears nothing from the loader for this long sends "$JBOOT\r" again:
    // the first one may have reached a receiver that was still booting, or a loader whose
    // window closed before its capture arrived.
    static constexpr std::chrono::milliseconds kLoaderRetryWait{2000};
    // How long a reboot waits for "$JBOOT\r" to leave before the port returns to its rate.
    static constexpr std::chrono::milliseconds kRebootDrainLimit{100};

    ProcedureEngine(LoaderLink& link, LoaderCommands& commands, PortControl& port,
                    TimerService& timers, ProcedureView& view, ProcedureRouting& routing,
                    FirmwareImage& image, MatchState& match);
    ~ProcedureEngine();
    ProcedureEngine(const ProcedureEngine&) = delete;
    ProcedureEngine& operator=(const ProcedureEngine&) = delete;

    // Shorter limits than the named ones, for tests and scripted runs.
    void SetTimeLimits(int32_t replySeconds, int32_t eraseSeconds) {
        replyLimit_ = replySeconds;
        eraseLimit_ = eraseSeconds;
    }

    // The seconds without a reply after which a wait times out (an erase's, any other's).
    int32_t ReplyLimitSeconds() const { return replyLimit_; }
    int32_t EraseLimitSeconds() const { return eraseLimit_; }
    ProcedureSettings& Settings() { return settings_; }
    ProcedureState State() const { return state_; }
    int32_t SecondsWaiting() const { return secondsWaiting_; }
    // True while one of the fixed waits runs; the view keeps its buttons disabled meanwhile.
    bool Waiting() const { return waitTimer_ != kNoTimer; }
    // The procedure a user action started and that has not ended yet.
    Procedure Running() const { return procedure_; }
    // True while the DSP's final reply is awaited (no procedure state is left then).
    bool AwaitingFinalReply() const { return awaiting_ == Await::DspFinal; }
    ProgressInfo Progress() const;
    // Receiver packets that arrived when no step waited for them, and were ignored.
    uint32_t IgnoredReplies() const { return ignoredReplies_; }
    // Whether a program or verify of the selected type would have to assume the loader form:
    // an Application image that names no processor, while no loader has announced itself and
    // no form was given (System Services and processor-naming images need no form).
    bool WouldGuessLoaderForm() const;

    // A reply from the receiver, in the order read.
    void HandleReply(const Reply& reply);
    // The time-out that PostTimeout queued.
    void HandleTimeout();

    // User actions.
    void OnEraseAndProgram();
    void OnProgram();
    void OnErase();
    void OnVerify();
    void OnRebootApplication();
    void OnStartApplication();
    void OnGetVersionNumber();
    void OnUsbProgramInApp();
    void OnStop();
    void OnEraseAll();
    void OnActivateLoaderChanged(bool checked);
    void OnInitializeDspMode();

    // Replies.
    void OnActivateLoaderEvent(bool formB);
    void OnProgramReply(uint16_t errorWord, bool restart);
    void OnEraseReply(uint16_t errorWord);
    void OnVerifyReply(uint16_t errorWord, bool restart);
    void OnBootVersion(uint16_t errorWord, uint32_t bootVersion);
    void OnBaudChanged(uint32_t rate);
    void OnTimeout();
    void OnTick();
    // The link closed under the procedure (device gone, or it took no more bytes).
    void OnLinkLost();
    void OnDspStartReply(uint16_t errorWord);
    void OnDspEraseReply(uint16_t errorWord);
    void OnDspDataReply(uint16_t errorWord, bool restart);
    void OnDspDoneReply();
    void OnDspHeaderReply();

    // A procedure asked for while a loader chain runs with no procedure (a receiver that
    // announced itself by powering up) waits for the chain to end, then starts.
    bool StartDeferred() const { return deferred_ != nullptr; }

    void ResetProgress();
    // True when errors were counted; then the procedure ends (with the warning unless quiet).
    bool ReportErrors(bool quiet);
    void ContinueAfterReboot();

  private:
    // The receiver packet the procedure waits for now; any other is ignored.
    enum class Await {
        Nothing,
        Loader,        // an activate-loader announcement
        BootVersion,   // the loader's boot version
        BaudConfirm,   // the confirmation of a baud change
        BaudSettle,    // nothing: the settle wait after a baud change runs
        Erase,         // an erase reply
        DspStart,      // the DSP start reply
        DspErase,      // the DSP erase reply
        ProgramBlock,  // a program reply
        VerifyBlock,   // a verify reply
        DspData,       // a DSP data reply
        DspFinal,      // the DSP's final reply (no procedure state left)
    };
    // Marks one call into the engine from outside; the outermost one, when it returns, ends a
    // procedure that lost its way and reports progress.
    class Step {
      public:
        explicit Step(ProcedureEngine& engine) : engine_(engine) { ++engine_.depth_; }
        ~Step();
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;
        bool Outermost() const { return engine_.depth_ == 1; }

      private:
        ProcedureEngine& engine_;
    };

    // How a user action is entered.
    enum class Entry {
        Internal,  // called by the engine itself, within a running procedure
        Start,     // the action starts its procedure now
        Deferred,  // a loader chain runs: the action starts when it ends
    };
    Entry Enter(const Step& step, Procedure procedure, void (ProcedureEngine::*action)());
    bool LoaderChainRunsIdle() const;
    void ResumeDeferred();
    bool RebootChainState() const;
    // Awaits the reply to the command just sent (a packet read before it went out is not it).
    void AwaitReply(Await what);
    // A reply that was read before the command it would answer went out.
    bool Stale(const Reply& m) const;
    void ArmLoaderRetry();
    void CancelLoaderRetry();
    // Every timer of the running procedure; none outlives it.
    void CancelProcedureTimers();
    bool Expected(ReplyKind kind) const;
    void Begin(Procedure procedure);
    // Reports the end of the running procedure (nothing when none runs).
    void End(Outcome outcome, uint16_t errorWord = 0);
    bool DspProcedureRuns() const;
    // False after the user declined to guess the loader form (the procedure ended).
    bool ConfirmLoaderForm();
    void ArmDspFinalWait();
    void CancelDspFinalWait();
    void AwaitStragglers(void (ProcedureEngine::*done)());
    void ArmStragglerWindow();
    void EndStragglerWindow();
    void CancelStragglerWait();
    // Proves the flash with a verify pass after a program went out of step.
    void CheckFlashAfterOutOfStep();
    void SetStatus(std::string_view text) {
        statusPercent_ = -1;
        view_.SetStatusText(text);
    }
    // A transfer's "... N%" status, written only when N changes (blocks come by the thousand).
    void SetTransferStatus(const char* format, int percent);
    bool IsApplicationType() const;
    bool CheckMatchOrAbort();  // false after "Procedure Aborted"
    // True after "nothing to program" for an image without bytes (the procedure ended).
    bool RefuseEmptyImage();
    // Checks before a procedure starts; no state changes. False after its message.
    bool ImageSuitsBeforeStart();
    // The common start of "Erase and Program" and "USB Program In App": a DSP image takes the
    // DSP chain, any other is checked. True when the caller goes on.
    bool StartsBinaryProcedure();
    // Checks inside a procedure: the System Services test for that type, else the match test
    // when `checkMatch`. False after its message, with the procedure ended.
    bool ImageSuits(bool checkMatch);
    void BeginImageTransfer();
    int TransferProgress() const;
    // One reply of a program, verify or DSP transfer: the next block (or the same one again),
    // then the end, the failure after too many resends, or the progress.
    void OnTransferReply(uint16_t errorWord, bool restart,
                         int (LoaderCommands::*sendBlock)(uint16_t, int),
                         const char* progressFormat, void (ProcedureEngine::*done)(),
                         void (ProcedureEngine::*failed)());
    void EndProgramming();
    void FailProgramming();
    void EndVerify();
    void FailVerify();
    void EndDspData();
    void FailDspData();
    // Runs `then` after `delay`; messages that arrive meanwhile are handled afterwards.
    void Wait(std::chrono::milliseconds delay, std::function<void()> then);
    void CancelWait();

    LoaderLink& link_;
    LoaderCommands& commands_;
    PortControl& port_;
    TimerService& timers_;
    ProcedureView& view_;
    ProcedureRouting& routing_;
    FirmwareImage& image_;
    MatchState& match_;
    ProcedureSettings settings_;
    ProcedureState state_ = ProcedureState::Idle;
    int32_t secondsWaiting_ = 0;
    int32_t replyLimit_ = ReplyTimeoutSeconds;
    int32_t eraseLimit_ = EraseTimeoutSeconds;
    bool reportingErrors_ = false;
    TimerId waitTimer_ = kNoTimer;
    std::deque<std::optional<Reply>> held_;  // during a fixed wait; nullopt: the time-out
    Procedure procedure_ = Procedure::None;
    Await awaiting_ = Await::Nothing;
    int32_t idleChainTicks_ = 0;
    bool lateErase_ = false;    // an erase was stopped and nothing has started since
    bool dspWarnings_ = false;  // the DSP lines needed retries
    uint16_t lastErrorWord_ = 0;
    int statusPercent_ = -1;  // the percent the status shows, -1: other text
    uint32_t ignoredReplies_ = 0;
    TimerId dspFinalTimer_ = kNoTimer;
    TimerId stragglerTimer_ = kNoTimer;
    bool settling_ = false;  // a finished transfer listens for a reply too many
    void (ProcedureEngine::*settleDone_)() = nullptr;
    // Replies and blocks were seen out of step in this procedure: a reply after the last one,
    // or a refusal that was read before the block it would refuse went out.
    bool outOfStep_ = false;
    bool checkingFlash_ = false;           // the verify pass after a program out of step runs
    uint32_t transferRefusedPackets_ = 0;  // the framer's refused packets when it began
    uint64_t awaitSentAt_ = 0;  // the link's send count after the awaited reply's command
    void (ProcedureEngine::*deferred_)() = nullptr;
    bool resuming_ = false;  // a deferred action is being started
    // How the chain answered the loader's announcement; its boot version has not come yet.
    enum class LoaderAnswer {
        None,
        Capture,  // the activate-loader answer that holds it
        Query,    // a boot-version query: the loader is not held and goes on to its application
    };
    LoaderAnswer loaderAnswer_ = LoaderAnswer::None;
    bool announcedSinceCapture_ = false;  // the loader announced itself after its answer
    bool loaderAnswered_ = false;         // this reboot chain has answered an announcement
    TimerId loaderRetryTimer_ = kNoTimer;
    int depth_ = 0;
    ProgressInfo reportedProgress_;
};

}  // namespace quillon
