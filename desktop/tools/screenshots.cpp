// quillon-screenshots: pictures of the desktop program for the documentation. It starts the
// program as `quillon --sim` does, programs a small sample Application through the programming
// view, and saves the main window, the outcome states, Open Receiver, Help and About as PNG
// files.
//   quillon-screenshots OUTPUT_DIR

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMdiSubWindow>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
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
#include "firmware/sample_firmware.h"
#include "views/program_view.h"
#include "views/qt_prompt.h"

namespace {

void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool Save(QWidget& widget, const QString& path, bool withTitle = false) {
    widget.show();
    Settle(300);
    QPixmap picture = widget.grab();
    if (withTitle) {
        // Offscreen there is no window manager to draw the title, which shows the connection.
        const int bar = widget.fontMetrics().height() + 12;
        QPixmap framed(picture.width(), picture.height() + bar);
        framed.fill(QColor(0x3b, 0x5b, 0x86));
        QPainter painter(&framed);
        painter.setPen(Qt::white);
        painter.setFont(widget.font());
        painter.drawText(QRect(0, 0, framed.width(), bar), Qt::AlignCenter, widget.windowTitle());
        painter.drawPixmap(0, bar, picture);
        painter.end();
        picture = framed;
    }
    const bool ok = picture.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillon;
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillon"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillon-screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    // Small enough to program in a few seconds.
    const QString sample = QDir::temp().filePath(QStringLiteral("quillon-sample-application.bin"));
    {
        const auto bytes = MakeSampleApplication(48 * 1024, "0348", "KT2");
        QFile file(sample);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(sample));
            return 1;
        }
    }

    QtSettingsStore store;
    SteadyTickSource ticks;
    QtTimerService timers;
    // A person who picks the sample in the file dialog; every other question as usual.
    class PickingPrompt final : public DesktopPrompt {
      public:
        explicit PickingPrompt(QString file) : file_(std::move(file)) {}
        void ShowMessage(std::string_view t, std::string_view c, PromptIcon i) override {
            boxes_.ShowMessage(t, c, i);
        }
        bool AskYesNo(std::string_view t, std::string_view c, PromptIcon i) override {
            return boxes_.AskYesNo(t, c, i);
        }
        YesNoCancel AskYesNoCancel(std::string_view t, std::string_view c) override {
            return boxes_.AskYesNoCancel(t, c);
        }
        QString ChooseFileToOpen(QWidget*, const FileDialogRequest&) override { return file_; }
        QtPrompt boxes_;

      private:
        QString file_;
    } prompt(sample);
    DesktopProgram program(
        store, ticks, timers, prompt,
        [](ViewWindow& child, MainWindow& window) { return MakeProgramView(child, window); });
    program.Start({DesktopProgram::kSimulatorOption});
    prompt.boxes_.SetParent(&program.Window());
    program.Window().resize(900, 640);
    Settle(1500);

    bool ok = true;
    QMdiSubWindow* child = program.Window().Area().activeSubWindow();
    ProgrammingView* view =
        child != nullptr ? dynamic_cast<ProgrammingView*>(child->widget()) : nullptr;
    if (view == nullptr) {
        std::fprintf(stderr, "the programming view did not open\n");
        return 1;
    }
    auto click = [view](const char* id) {
        if (auto* button = view->findChild<QAbstractButton*>(id)) button->click();
        Settle(200);
    };
    auto fit = [child, view] {
        child->resize(view->sizeHint() + QSize(16, 40));
        Settle(300);
    };
    fit();
    ok = Save(program.Window(), out + "/programming-view-no-file.png", true) && ok;

    // Application, the sample file, the statistics, then Erase and Program.
    click("1012");
    click("1006");
    click("1040");
    fit();
    click("1038");
    for (int i = 0; i < 600; ++i) {
        const ProgressInfo& p = view->LastProgress();
        if (p.phase == Phase::Program && p.bytesTotal > 0 && p.bytesDone * 3 >= p.bytesTotal) break;
        Settle(20);
    }
    ok = Save(program.Window(), out + "/programming-view-running.png", true) && ok;
    for (int i = 0; i < 600 && view->Host().Engine().Running() != Procedure::None; ++i) Settle(100);
    ok = Save(program.Window(), out + "/main-window.png", true) && ok;
    // The outcome states and the loaded file's description, on the form itself.
    ok = Save(*view, out + "/outcome-done.png") && ok;
    click("1038");
    for (int i = 0;
         i < 600 && view->LastProgress().bytesDone * 5 < view->LastProgress().bytesTotal + 1; ++i)
        Settle(20);
    click("1005");  // Stop
    ok = Save(*view, out + "/outcome-stopped.png") && ok;
    // The flash-repair script: its own progress, then stopped part way.
    click("1063");
    Settle(1500);
    ok = Save(*view, out + "/repair-running.png") && ok;
    click("1005");
    ok = Save(*view, out + "/repair-stopped.png") && ok;
    click("1038");
    for (int i = 0; i < 600 && view->LastProgress().bytesDone == 0; ++i) Settle(20);
    program.App().Disconnect();  // the link goes mid-transfer
    Settle(200);
    ok = Save(*view, out + "/outcome-failed.png") && ok;
    {
        // A small main window: the form scrolls inside its frame, scrolled to the advanced area.
        const QSize size = program.Window().size();
        program.Window().resize(560, 420);
        Settle(300);
        if (auto* scroll = view->findChild<QScrollArea*>()) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        }
        ok = Save(program.Window(), out + "/small-window.png", true) && ok;
        program.Window().resize(size);
        Settle(300);
    }
    {
        // Open Receiver is offered while no link is open (the link is already gone)
        OpenReceiverDialog dialog(program.App(), &program.Window());
        ok = Save(dialog, out + "/open-receiver.png") && ok;
    }
    {
        Help dialog;
        ok = Save(dialog, out + "/help.png") && ok;
    }
    {
        AboutDialog dialog(&program.Window());
        ok = Save(dialog, out + "/about.png") && ok;
    }
    program.Finish();
    return ok ? 0 : 1;
}
