#pragma once
// The desktop program's start-up and shut-down around its main window: settings, the command
// line, a connection at start (with the programming view opened), a simulated receiver on
// request; at the end the settings are written and the link is closed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/quillon_app.h"
#include "desktop/main_window.h"
#include "views/qt_prompt.h"

namespace quillon {

class DesktopProgram {
  public:
    // "--sim" on the command line starts a simulated receiver for the session.
    static constexpr const char* kSimulatorOption = "--sim";

    DesktopProgram(SettingsStore& store, const TickSource& ticks, TimerService& timers,
                   DesktopPrompt& prompt, MainWindow::ViewFactory makeView,
                   PortEnumerationConfig ports = {});
    ~DesktopProgram();

    // Every argument after the program's name. A failed connection at start is reported
    // before the window appears; the window is shown at the end.
    void Start(const std::vector<std::string>& arguments);
    // Writes the settings (the port and rate in use; a simulator's port is never stored).
    void Finish();
    // The session ends without a person (`signal`): whatever runs in a programming view is
    // stopped without asking, each stop is written to standard error, and the window closes
    // without questions. The exit code: 0 when nothing ran, 1 when something was cut short.
    // The caller leaves the event loop with it and calls Finish().
    int EndSession(int signal);
    // The signal's way in: a question or message box that waits for a person who is not there
    // is closed first (as No or Cancel), and once its loop has returned EndSession runs and
    // `exit` gets its code.
    void OnSessionEndSignal(int signal, std::function<void(int code)> exit);

    QuillonApp& App() { return app_; }
    MainWindow& Window() { return *window_; }

  private:
    QuillonApp app_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace quillon
