// quillon: the desktop program.

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <string>
#include <vector>

#include "app/qt_platform.h"
#include "app/qt_settings_store.h"
#include "app/session_end_signals.h"
#include "desktop/command_help.h"
#include "desktop/desktop_program.h"
#include "desktop/program_document.h"
#include "views/qt_prompt.h"

int main(int argc, char** argv) {
    using namespace quillon;
    // Answered before the application object, which needs a display.
    if (const auto answer = CommandLineAnswer(std::vector<std::string>(argv + 1, argv + argc))) {
        std::fputs(answer->c_str(), stdout);
        return 0;
    }
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));
    QGuiApplication::setDesktopFileName(QStringLiteral(QUILLON_APP_ID));

    std::vector<std::string> arguments;
    const QStringList all = QApplication::arguments();
    for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toStdString());

    QtSettingsStore store;
    SteadyTickSource ticks;
    QtTimerService timers;
    QtPrompt prompt;
    DesktopProgram program(
        store, ticks, timers, prompt,
        [](ViewWindow& child, MainWindow& window) { return MakeProgramView(child, window); });
    program.Start(arguments);
    prompt.SetParent(&program.Window());
    // A session that ends without a person (logout, shutdown, kill) stops what runs cleanly and
    // still writes the settings.
    SessionEndSignals sessionEnd([&program](int signal) {
        program.OnSessionEndSignal(signal, [](int code) { QApplication::exit(code); });
    });
    const int code = QApplication::exec();
    program.Finish();
    return code;
}
