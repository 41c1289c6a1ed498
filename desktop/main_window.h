#pragma once
// The main window: menus, toolbar, the MDI area with the programming views, the indicator bar
// and the event bar, the connection in the title. Its logic lives in MainFrameCore (through
// FrameHost); this class is presentation and command routing.

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMdiArea>
#include <QStatusBar>
#include <QToolBar>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/session_host.h"
#include "app/sim_process.h"
#include "desktop/view_windows.h"
#include "views/qt_prompt.h"

namespace quillon {

namespace desktop_text {
inline constexpr const char* kProgramWindow = "Programming View";
inline constexpr const char* kUntitledStem = "PgmVw";
}  // namespace desktop_text

class MainWindow final : public QMainWindow, public EventLogSink {
  public:
    // Makes the programming view of a new child window.
    using ViewFactory = std::function<QWidget*(ViewWindow& window, MainWindow& main)>;

    MainWindow(QuillonApp& app, TimerService& timers, const TickSource& ticks,
               DesktopPrompt& prompt, ViewFactory makeView, QWidget* parent = nullptr);
    ~MainWindow() override;

    // EventLogSink.
    void SetEventText(int pane, std::string_view text) override;
    void SetTitle(std::string_view title) override;
    std::string Title() const override;

    // Commands.
    void OnConnect();
    void OnDisconnect();
    void OnProgramReceiver();
    void OnNewView();
    void OnOpenFile();
    // Save (Ctrl+S) of the active child window: asks for a file name, writes the document (which
    // holds nothing: an empty file) and titles the window with the file's name.
    void OnSave();
    // A firmware file dropped on the window: the active programming view opens it, or the one
    // Receiver > Program opens (made if need be).
    void OpenDroppedFile(const QString& path);
    void OnGettingStarted();
    void OnAbout();
    // Starts a simulated receiver for the session and connects to it. False with a message.
    bool StartSimulator();
    // The port to store at exit: the one in use before a simulated receiver took its place.
    void RestorePortBeforeSimulator();

    // Enables the commands by the link's state (the update handlers).
    void UpdateCommands();

    QuillonApp& App() { return app_; }
    TimerService& Timers() { return timers_; }
    DesktopPrompt& Prompt() { return prompt_; }
    FrameHost& Frame() { return frame_; }
    QMdiArea& Area() { return *area_; }
    ViewWindows& Views() { return *views_; }
    QStatusBar& EventBar() { return *eventBar_; }
    QString EventText(int pane) const;

  protected:
    // Asks the views first: a transfer under way ends only if the person says so.
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildActions();
    void BuildMenus();
    void BuildToolBar();
    void BuildBars();
    // The main frame's menu while no programming view is active, the view's menu otherwise.
    void ShowMenuFor(QMdiSubWindow* active);

    QuillonApp& app_;
    TimerService& timers_;
    DesktopPrompt& prompt_;
    ViewFactory makeView_;
    QMdiArea* area_ = nullptr;
    QStatusBar* eventBar_ = nullptr;
    QLabel* eventPanes_[3] = {};
    QToolBar* toolBar_ = nullptr;
    std::unique_ptr<ViewWindows> views_;
    std::vector<QMenu*> mainMenus_;
    std::vector<QMenu*> viewMenus_;
    QAction* connect_ = nullptr;
    QAction* disconnect_ = nullptr;
    QAction* program_ = nullptr;
    QAction* simulator_ = nullptr;
    QAction* exit_ = nullptr;
    QAction* about_ = nullptr;
    QAction* gettingStarted_ = nullptr;
    QAction* arrangeIcons_ = nullptr;
    QAction* newView_ = nullptr;
    QAction* openFile_ = nullptr;
    QAction* save_ = nullptr;
    QAction* toggleToolBar_ = nullptr;
    QAction* toggleStatusBar_ = nullptr;
    SimProcess sim_;
    std::optional<PortSelection> portBeforeSimulator_;
    // Last: its core writes to the event bar while it is made.
    FrameHost frame_;
};

}  // namespace quillon
