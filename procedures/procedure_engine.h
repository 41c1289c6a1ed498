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
#include <string>
#include <string_view>

#include "firmware/firmware_image.h"
#include "firmware/program_type.h"
#include "firmware/receiver_match.h"
#include "firmware/user_prompt.h"
#include "platform/clock.h"
#include "platform/message.h"
#include "protocol/loader_commands.h"
#include "protocol/loader_link.h"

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
    // Posts WM_LDR_TIMEOUT to the view itself.
    virtual void PostTimeout() = 0;
    // Sends WM_LDR_BAUD_CHANGED synchronously to the main frame with `rate`.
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
};

// The form's settings that the engine reads (and, for "Activate Loader", clears).
struct ProcedureSettings {
    ProgramType programType = ProgramType::None;
    bool activateLoader = true;          // "Activate Loader"
    bool startAfterProgramming = false;  // "Start Application After Programming"
    bool allowAutoBaud = true;           // raise the baud rate in the loader
    uint32_t selectedBaud = 19200;       // the configured rate
};

namespace status {
inline constexpr std::string_view kErasing = "Erasing...Please Wait";
inline constexpr std::string_view kEraseSuccessful = "Erase Successful";
inline constexpr std::string_view kProcedureFailed = "Procedure Failed";
inline constexpr std::string_view kProcedureAborted = "Procedure Aborted";
inline constexpr std::string_view kProgrammingDone = "Programming Done";
inline constexpr std::string_view kProgrammingError = "Programming Error !!!";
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
}  // namespace prompt_text

class CProcedureEngine {
  public:
    static constexpr int32_t MaxRetries = 3;
    static constexpr int32_t ReplyTimeoutSeconds = 120;
    static constexpr int32_t EraseTimeoutSeconds = 120;
    static constexpr std::chrono::milliseconds kBaudSettleWait{110};
    static constexpr std::chrono::milliseconds kProgramInAppWait{2000};
    static constexpr uint32_t kFastBaud = 230400;
    static constexpr uint32_t kFallbackBaud = 115200;
    static constexpr uint32_t kAutoBaudMinBootVersion = 45;

    CProcedureEngine(CLoaderLink& link, CLoaderCommands& commands, PortControl& port,
                     TimerService& timers, ProcedureView& view, FirmwareImage& image,
                     MatchState& match);
    ~CProcedureEngine();
    CProcedureEngine(const CProcedureEngine&) = delete;
    CProcedureEngine& operator=(const CProcedureEngine&) = delete;

    // Shorter limits than the named ones, for tests and scripted runs.
    void SetTimeLimits(int32_t replySeconds, int32_t eraseSeconds) {
        replyLimit_ = replySeconds;
        eraseLimit_ = eraseSeconds;
    }

    ProcedureSettings& Settings() { return settings_; }
    ProcedureState State() const { return state_; }
    int32_t SecondsWaiting() const { return secondsWaiting_; }
    // True while one of the fixed waits runs; the view keeps its buttons disabled meanwhile.
    bool Waiting() const { return waitTimer_ != kNoTimer; }

    // Routes one of the loader events (and WM_LDR_TIMEOUT) to its handler. False for other ids.
    bool HandleMessage(const Message& message);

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
    void OnActivateLoaderEvent(intptr_t form);
    void OnProgramReply(uint16_t errorWord, bool restart);
    void OnEraseReply(uint16_t errorWord);
    void OnVerifyReply(uint16_t errorWord, bool restart);
    void OnBootVersion(uint16_t errorWord, uint32_t bootVersion);
    void OnBaudChanged(uint32_t rate);
    void OnTimeout();
    void OnTick();
    void OnDspStartReply(uint16_t errorWord);
    void OnDspEraseReply(uint16_t errorWord);
    void OnDspDataReply(uint16_t errorWord, bool restart);
    void OnDspDoneReply();
    void OnDspHeaderReply();

    void ResetProgress();
    // True when errors were counted; then the procedure ends (with the warning unless quiet).
    bool ReportErrors(bool quiet);
    void ContinueAfterReboot();

  private:
    void SetStatus(std::string_view text) { view_.SetStatusText(text); }
    bool IsApplicationType() const;
    bool CheckMatchOrAbort();  // false after "Procedure Aborted"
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
                         int (CLoaderCommands::*sendBlock)(uint16_t, int),
                         const char* progressFormat, void (CProcedureEngine::*done)(),
                         void (CProcedureEngine::*failed)());
    void EndProgramming();
    void FailProgramming();
    void EndVerify();
    void FailVerify();
    void EndDspData();
    void FailDspData();
    // Runs `then` after `delay`; messages that arrive meanwhile are handled afterwards.
    void Wait(std::chrono::milliseconds delay, std::function<void()> then);
    void CancelWait();

    CLoaderLink& link_;
    CLoaderCommands& commands_;
    PortControl& port_;
    TimerService& timers_;
    ProcedureView& view_;
    FirmwareImage& image_;
    MatchState& match_;
    ProcedureSettings settings_;
    ProcedureState state_ = ProcedureState::Idle;
    int32_t secondsWaiting_ = 0;
    int32_t replyLimit_ = ReplyTimeoutSeconds;
    int32_t eraseLimit_ = EraseTimeoutSeconds;
    bool reportingErrors_ = false;
    TimerId waitTimer_ = kNoTimer;
    std::deque<Message> heldMessages_;
};

}  // namespace quillon
