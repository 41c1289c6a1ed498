#include "desktop/desktop_program.h"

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
    if (simulator && window_->StartSimulator()) window_->OnProgramReceiver();
    window_->UpdateCommands();
}

void DesktopProgram::Finish() {
    window_->RestorePortBeforeSimulator();
    app_.SaveSettings();
    app_.Disconnect();
}

}  // namespace quillon
