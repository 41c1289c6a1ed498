// quillon: the desktop program.

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <memory>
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

    // QUILLON_NO_SETTINGS=1 (for CI): nothing of earlier runs is read and nothing of this one
    // kept.
    std::unique_ptr<SettingsStore> settings;
    QtSettingsStore* file = nullptr;
    if (NoSettingsRequested()) {
        settings = std::make_unique<RunOnlySettingsStore>();
    } else {
        auto owned = std::make_unique<QtSettingsStore>();
        file = owned.get();
        settings = std::move(owned);
    }
    SettingsStore& store = *settings;
    SteadyTickSource ticks;
    QtTimerService timers;
    QtPrompt prompt;
    DesktopProgram program(
        store, ticks, timers, prompt,
        [](ViewWindow& child, MainWindow& window) { return MakeProgramView(child, window); });
    // What a person should know about the settings shows on the event bar while the window is
    // up; at the end, on standard error.
    if (file != nullptr)
        file->SetNoticeHandler(
            [&program](const std::string& text) { program.Window().SetEventText(1, text); });
    program.Start(arguments);
    prompt.SetParent(&program.Window());
    // A session that ends without a person (logout, shutdown, kill) stops what runs cleanly and
    // still writes the settings.
    SessionEndSignals sessionEnd([&program](int signal) {
        program.OnSessionEndSignal(signal, [](int code) { QApplication::exit(code); });
    });
    const int code = QApplication::exec();
    if (file != nullptr)
        file->SetNoticeHandler(
            [](const std::string& text) { std::fprintf(stderr, "quillon: %s\n", text.c_str()); });
    program.Finish();
    if (file != nullptr) file->Sync();
    return code;
}
