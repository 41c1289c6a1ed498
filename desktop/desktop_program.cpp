/*
 * Wraps the application object and its main window. The constructor loads settings before building
 * the window. Start reads the command line, connects if asked and shows the window. Finish saves
 * and disconnects. The session-end path closes waiting boxes, stops running programming views and
 * closes the window.
 */
#include "desktop/desktop_program.h"

#include <QApplication>
#include <QDialog>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "app/session_end_signals.h"
#include "views/program_view.h"

namespace quillon {

DesktopProgram::DesktopProgram(SettingsStore& store, const TickSource& ticks, TimerService& timers,
                               DesktopPrompt& prompt, MainWindow::ViewFactory makeView,
                               PortEnumerationConfig ports)
    : app_(store, ticks, timers, prompt, std::move(ports)) {
    app_.LoadSettings();
    window_ = std::make_unique<MainWindow>(app_, timers, ticks, prompt, std::move(makeView));
}

DesktopProgram::~DesktopProgram() {
    // The window's views hold sessions on the application object: they go first.
    window_.reset();
}

void DesktopProgram::Start(const std::vector<std::string>& arguments) {
    bool simulator = false;
    std::vector<std::string> commandLine;
    for (const std::string& argument : arguments) {
        // The simulator flag is removed before parsing, so the application's command-line parser
        // never sees it. It is acted on only after the window is shown.
        if (argument == kSimulatorOption) {
            simulator = true;
        } else {
            commandLine.push_back(argument);
        }
    }
    app_.ParseCommandLine(commandLine);
    if (app_.CommandLine().connectAtStart) {
        MainWindow* window = window_.get();
        app_.Connect([window] { window->OnProgramReceiver(); });
    }
    window_->show();
    // The programming view opens for the simulator only if it actually started.
    if (simulator && window_->StartSimulator()) window_->OnProgramReceiver();
    window_->UpdateCommands();
}

void DesktopProgram::Finish() {
    window_->RestorePortBeforeSimulator();
    app_.SaveSettings();
    app_.Disconnect();
}

}  // namespace quillon

namespace quillon {

void DesktopProgram::OnSessionEndSignal(int signal, std::function<void(int)> exit) {
    // A nested loop (a modal box) would come back to a program that has already stopped.
    if (QThread::currentThread()->loopLevel() > 1 || QApplication::activeModalWidget() != nullptr) {
        // The modal box is rejected, and the check is retried every 20 ms until its nested loop
        // has unwound. `exit` is moved into the retry and is called only when the check finally
        // passes.
        if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) box->reject();
        constexpr int kRetryMs = 20;
        QTimer::singleShot(kRetryMs, window_.get(), [this, signal, exit = std::move(exit)] {
            OnSessionEndSignal(signal, exit);
        });
        return;
    }
    exit(EndSession(signal));
}

int DesktopProgram::EndSession(int signal) {
    const std::string name = SessionEndSignals::Name(signal);
    bool cut = false;
    // Every view window is visited, so several running views are each stopped and each reported.
    for (ViewWindow* child : window_->Views().All()) {
        auto* view = dynamic_cast<ProgrammingView*>(child->View());
        if (view == nullptr) continue;
        // An empty string means that view had nothing running.
        const std::string stopped = view->StopForSessionEnd(name);
        if (stopped.empty()) continue;
        cut = true;
        // The record of the end, for the journal or the terminal: nobody may see the window.
        std::fprintf(stderr, "quillon: %s\n", stopped.c_str());
    }
    if (!cut) std::fprintf(stderr, "quillon: %s: ending, nothing was running\n", name.c_str());
    // Dropping the close guards keeps the close that follows from asking anything.
    window_->Views().DropCloseGuards();
    window_->close();
    return cut ? 1 : 0;
}

}  // namespace quillon
