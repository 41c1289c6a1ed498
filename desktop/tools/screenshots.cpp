// quillon-screenshots: pictures of the desktop program for the documentation. It starts the
// program as `quillon --sim` does, opens the programming view with the sample Application
// loaded, and saves the main window, Open Receiver, Help and About as PNG files.
//   quillon-screenshots OUTPUT_DIR SAMPLE_APPLICATION

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/qt_platform.h"
#include "app/qt_settings_store.h"
#include "desktop/about_dialog.h"
#include "desktop/desktop_program.h"
#include "desktop/help_dialog.h"
#include "desktop/open_receiver_dialog.h"
#include "desktop/program_document.h"
#include "views/qt_prompt.h"

namespace {

void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool Save(QWidget& widget, const QString& path) {
    widget.show();
    Settle(300);
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillon;
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));
    if (argc < 3) {
        std::fprintf(stderr, "usage: quillon-screenshots OUTPUT_DIR SAMPLE_APPLICATION\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    QtSettingsStore store;
    SteadyTickSource ticks;
    QtTimerService timers;
    QtPrompt prompt;
    DesktopProgram program(store, ticks, timers, prompt, [](BaseDoc& document, MainWindow& window) {
        return MakeProgramView(document, window);
    });
    program.App().ParseCommandLine({argv[2]});  // the file every programming view opens
    program.Start({DesktopProgram::kSimulatorOption});
    prompt.SetParent(&program.Window());
    program.Window().resize(1100, 820);
    Settle(1500);

    bool ok = Save(program.Window(), out + "/main-window.png");
    {
        program.App().Disconnect();  // Open Receiver is offered while no link is open
        COpenReceiver dialog(program.App(), &program.Window());
        ok = Save(dialog, out + "/open-receiver.png") && ok;
    }
    {
        Help dialog;
        ok = Save(dialog, out + "/help.png") && ok;
    }
    {
        CAboutDlg dialog(&program.Window());
        ok = Save(dialog, out + "/about.png") && ok;
    }
    program.Finish();
    return ok ? 0 : 1;
}
