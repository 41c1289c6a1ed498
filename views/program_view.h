#pragma once
// The programming view: the form in which a person programs a receiver. It presents one
// programming session (app/session_host.h) and decides nothing itself: the procedures are the
// engine's, the controls' states come from ComputeControls, file loading is the session's.
//
// Hosting (the document shell):
// - Construct it inside the child frame (a QMdiSubWindow) or as a window of its own. It owns a
//   SessionHost that does not tick itself: call OnTimerTick() once a second from the event loop.
// - Title: the view sets its own windowTitle ("Programming View[COM n] -- file"); a shell whose
//   frame title does not follow the widget's may take it through SetTitleSink as well.
// - Size: the view's sizeHint() is the form's size; "Advanced" and the initial update resize the
//   enclosing QMdiSubWindow (or the view's own window) to fit the form exactly.
// - "Close" closes the enclosing QMdiSubWindow (or the view's own window).
// - The Ctrl+A command (erase all, id 32775) is an action of the view, active while the focus is
//   inside it; a frame that routes the command itself calls OnEraseAll().
// - The initial update (the command-line file, the first layout) runs when the view is first
//   shown, or earlier when the shell calls OnInitialUpdate().
// Every action reads the form first (type, check boxes, DSP erase sector, which is one setting
// for the whole run). While the flash-repair script goes out the form is locked as during a
// fixed wait, so that nothing is sent between its characters.
// UI thread only.

#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/program_controls.h"
#include "app/session_host.h"
#include "firmware/image_loader.h"
#include "procedures/procedure_engine.h"
#include "views/qt_prompt.h"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace quillon {

class DialogUnits;

class ProgrammingView : public QWidget, public ProcedureView, public ImageLoadSink {
  public:
    // The largest status text shown; longer texts are cut.
    static constexpr int kMaxStatusChars = 120;
    // The form's size in dialog units: the template's, with the status group one line taller
    // for the loaded file's description.
    static constexpr int kFileLineUnits = 12;
    static constexpr int kFormWidthUnits = 341;
    static constexpr int kFormHeightUnits = 310 + kFileLineUnits;
    // The outcome line and the file's description (no ids of their own in the template).
    static constexpr const char* kOutcomeLineName = "outcome";
    static constexpr const char* kFileLineName = "fileFacts";

    ProgrammingView(QuillonApp& app, TimerService& timers, FrameHost& frame, DesktopPrompt& prompt,
                    QWidget* parent = nullptr);
    ~ProgrammingView() override;
    ProgrammingView(const ProgrammingView&) = delete;
    ProgrammingView& operator=(const ProgrammingView&) = delete;

    // The document's one-second tick: the engine's wait counters and time-outs.
    void OnTimerTick();
    // Opens the command-line file (when one was given) and lays the form out. Runs once.
    void OnInitialUpdate();
    // The Ctrl+A command: erase the receiver's whole flash after a question.
    void OnEraseAll();
    // Opens a firmware file given from outside (dropped on the window), of the type its content
    // shows (the form's Application 2, or the form's type when the content shows none),
    // replacing a loaded file. Refused with a message while a procedure runs. True: loaded.
    bool OpenFile(const QString& path);
    // Whether a procedure or the flash-repair script is under way.
    bool Busy();
    // Before the view or the program closes, or the link goes: true when nothing runs, or when
    // the person agreed to stop what runs (it is stopped then); false: it runs on.
    bool MayStop();
    // The session ends without a person (a signal): what runs is stopped without asking and its
    // end says who stopped it. The outcome line's text of what was stopped; empty when nothing
    // ran.
    std::string StopForSessionEnd(std::string_view stoppedBy);

    // Also told every title the view sets (the view's windowTitle is set in any case).
    void SetTitleSink(std::function<void(const QString&)> sink) { titleSink_ = std::move(sink); }
    // Told when a procedure started on the form has ended, with its typed outcome (from inside
    // the engine's step: do not start another procedure from here).
    void SetProcedureEndedHandler(std::function<void(const ProcedureResult&)> handler) {
        endedHandler_ = std::move(handler);
    }

    // The form's size: the union of "Select File...", "Erase and Program" and the "Advanced"
    // (advanced) or "Status" (otherwise) group, plus 5 %, but with at least as much room to the
    // right and below as to the left and above; 520 x 300 or 520 x 460 without those controls.
    QSize FormLayoutSize(bool advanced) const;
    // Shows or hides the advanced area as AdvancedShown() says and fits the frame to the form.
    void ApplyAdvancedLayout();
    bool AdvancedShown() const { return advancedShown_; }

    SessionHost& Host() { return host_; }
    const QString& StatusText() const { return status_; }
    // The last result of a procedure started on the form, and the progress last reported.
    const std::optional<ProcedureResult>& LastResult() const { return lastResult_; }
    const ProgressInfo& LastProgress() const { return lastProgress_; }
    // What the outcome line shows: the last procedure's end (kept until the next one starts).
    const std::optional<OutcomeLine>& LastOutcome() const { return outcome_; }

    QSize sizeHint() const override;

    // UserPrompt.
    void ShowMessage(std::string_view text, std::string_view caption, PromptIcon icon) override;
    bool AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) override;
    // ProcedureView (SetStatusText serves ImageLoadSink too).
    void SetStatusText(std::string_view text) override;
    void SetVersionLabel(std::string_view text) override;
    void SetProgress(int percent) override;
    YesNoCancel AskYesNoCancel(std::string_view text, std::string_view caption) override;
    // Applies ComputeControls to the form, then writes the statistics and the sector text.
    void UpdateControls() override;
    void ShowStatistics() override;
    void ProcedureEnded(const ProcedureResult& result) override;
    void ProgressChanged(const ProgressInfo& progress) override;
    // ImageLoadSink.
    void SetTitleForFile(std::string_view path) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void BuildForm();
    void FitTexts(const DialogUnits& du);
    QWidget* Control(ControlId id) const { return controls_.at(static_cast<int>(id)); }
    QPushButton* Button(ControlId id) const;
    void Connect(ControlId id, void (ProgrammingView::*handler)());
    // The form into the engine's settings: type, check boxes, DSP erase sector.
    void ReadForm();
    // The members that ComputeControls does not cover into the form.
    void WriteForm();
    void ApplyControl(ControlId id, const ControlState& state);
    void CheckProgramType(ProgramType type);
    ProgramType CheckedProgramType() const;
    void SetTitle(const QString& title);
    void FitFrameToForm();
    void CloseView();
    // The status label: the engine's text, or the no-reply hint while one is due.
    void RefreshStatus();
    // The outcome line under the status, and the file line below it.
    void RefreshOutcomeLine();
    void SetFileFacts(const LoadResult& result);
    // A procedure or the script starts: the last run's outcome and error report go.
    void ClearLastRun();
    void StopRepair(std::string_view stoppedBy);

    // Handlers of the form's controls.
    void OnSelectFile();
    void OnProgramTypeClicked();
    void OnDspClicked();
    void OnActivateLoaderClicked();
    void OnStartAfterProgrammingClicked();
    void OnSectorTextChanged(const QString& text);
    void OnAdvanced();
    void OnFlashRepair();
    void OnStopClicked();
    // An engine action, after the form was read.
    void RunAction(void (ProcedureEngine::*action)());
    // The engine waits for a reply, or the flash-repair script runs.
    bool Waiting();

    QuillonApp& app_;
    DesktopPrompt& prompt_;
    FrameHost& frame_;
    SessionHost host_;

    std::map<int, QWidget*> controls_;
    QScrollArea* scroll_ = nullptr;
    QWidget* form_ = nullptr;
    QButtonGroup* programTypes_ = nullptr;
    QComboBox* sector_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* outcomeLine_ = nullptr;
    QLabel* outcomeIcon_ = nullptr;
    QLabel* outcomeText_ = nullptr;
    QLabel* fileLine_ = nullptr;

    QString status_;
    QString statusBeforeNoLink_;  // put back when the link opens after Ctrl+A said there was none
    QString sectorText_;
    bool advancedShown_ = false;
    bool initialUpdateDone_ = false;
    bool repairRunning_ = false;
    bool repairStopping_ = false;  // the script's end comes from a stop, not the link
    std::optional<ProcedureResult> lastResult_;
    std::optional<OutcomeLine> outcome_;
    uint64_t procedureEnds_ = 0;
    std::string stoppedBy_;  // who stops what runs, when it is not the person
    QString fileFacts_;
    ProgressInfo lastProgress_;
    bool flashReached_ = false;  // the run now or last under way got to an erase or a transfer
    std::function<void(const QString&)> titleSink_;
    std::function<void(const ProcedureResult&)> endedHandler_;
};

// The Qt file-dialog filters for a filter string of the form "Name | *.a, *.b | ... ||":
// "Name (*.a *.b)". "*.*" means every file, as the strings mean it.
QStringList QtFileFilters(std::string_view filter);

// What the view says when it does not open a dropped file, named `name`.
namespace drop_text {
std::string Refused(std::string_view name);
std::string OfNoKnownKind(std::string_view name);
}  // namespace drop_text

// A control's text with its keyboard mnemonic marked ("&Erase and Program"); texts of controls
// without one come back as they are ('&' doubled).
QString WithMnemonic(int id, const QString& text);

// The DSP erase sector that a combo-box text selects: "F0" in it selects F0, else "F1" F1,
// anything else the whole DSP flash.
DspSector DspSectorForText(const QString& text);

}  // namespace quillon
