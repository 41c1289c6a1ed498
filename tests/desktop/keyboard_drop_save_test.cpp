// The desktop's windows by keyboard (mnemonics per window, Help in every menu bar, the dialogs'
// tab order), firmware files dropped on the main window, Save, Arrange Icons, the child-window
// icon and a main window smaller than the form. Real programming views, offscreen.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "app/comm_settings.h"
#include "desktop/about_dialog.h"
#include "desktop/buddy_group_box.h"
#include "desktop/desktop_program.h"
#include "desktop/help_dialog.h"
#include "desktop/open_receiver_dialog.h"
#include "desktop/program_document.h"
#include "firmware/sample_firmware.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "tests/app/pty_pair.h"
#include "tests/gui_support/fake_prompt.h"
#include "tests/views/view_test_support.h"
#include "views/fitted_label.h"
#include "views/program_view.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Drives a whole DesktopProgram offscreen with in-memory settings, a manual clock, a fake prompt
// and port lookup aimed at folders that do not exist, and checks keyboard reach, file drops, Save,
// icon arranging, the event pane and the sizing of programming views. The Desktop fixture builds
// the program from these parts, and each test calls Start before touching the main window.
// Mnemonics collects the accelerator keys of visible buttons, buddied labels, group boxes and menu
// titles so that duplicates show up. Drop imitates a drag from a file manager by sending enter and
// drop events.
PortEnumerationConfig NoPorts() {
    PortEnumerationConfig config;
    config.sysRoot = "/nonexistent-sys";
    config.serialByIdRoot = "/nonexistent-by-id";
    config.usbClassFolder = "/nonexistent-usb-class";
    return config;
}

class Desktop : public ::testing::Test {
  protected:
    // The same manual clock fills both clock parameters, so advancing it moves both; the factory
    // gives each child window a real programming view.
    Desktop()
        : program(
              store, clock, clock, prompt,
              [](ViewWindow& child, MainWindow& window) { return MakeProgramView(child, window); },
              NoPorts()) {}

    MainWindow& Window() { return program.Window(); }
    // Null when no subwindow is active or when its widget is not a programming view.
    ProgrammingView* ActiveView() {
        QMdiSubWindow* frame = Window().Area().activeSubWindow();
        return frame != nullptr ? dynamic_cast<ProgrammingView*>(frame->widget()) : nullptr;
    }
    QAction* Action(const char* id) { return Window().findChild<QAction*>(id); }
    std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        // Returns the full path of the written file, ready to become a drop URL.
        testing::WriteBytes(dir / name, bytes);
        return dir / name;
    }
    // A person dragging files from a file manager and letting go over the window.
    bool Drop(const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = Window().rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&Window(), &enter);
        // A refused drag-enter means the window does not take this data, so no drop is sent; the
        // web URL case below takes this path.
        if (!enter.isAccepted()) return false;
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&Window(), &drop);
        // processEvents runs anything the drop handler posted before the caller inspects the
        // window.
        QCoreApplication::processEvents();
        return drop.isAccepted();
    }
    static QUrl Url(const std::filesystem::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    }

    testing::TempDir dir;
    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    testing::FakePrompt prompt;
    DesktopProgram program;
};

// The mnemonic keys of the controls a person can reach in `window` (visible ones), and of its
// menu bar; a control listed twice is an error of the test's caller to see.
std::multimap<QKeySequence, QString> Mnemonics(QWidget& window) {
    std::multimap<QKeySequence, QString> keys;
    const auto add = [&](const QString& text) {
        // QKeySequence::mnemonic gives Alt plus the letter after & and is empty when there is
        // none, so text without & adds nothing.
        const QKeySequence key = QKeySequence::mnemonic(text);
        if (!key.isEmpty()) keys.emplace(key, text);
    };
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>())
        if (b->isVisibleTo(&window)) add(b->text());
    for (QLabel* l : window.findChildren<QLabel*>())
        if (l->isVisibleTo(&window) && l->buddy() != nullptr) add(l->text());
    for (QGroupBox* g : window.findChildren<QGroupBox*>())
        if (g->isVisibleTo(&window)) add(g->title());
    if (auto* main = qobject_cast<QMainWindow*>(&window))
        for (QAction* a : main->menuBar()->actions()) add(a->text());
    return keys;
}

TEST_F(Desktop, EveryWindowHasAMnemonicOnEachControlAndNoneTwice) {
    program.Start({});
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QWidget>()> make;
        // Controls a person works with, by kind: each must answer to a mnemonic.
        QStringList controls;
    };
    const Case cases[] = {
        {"Open Receiver",
         [&] { return std::make_unique<OpenReceiverDialog>(program.App()); },
         {"1", "2", "1007", "1009", "1067"}},
        {"Help", [] { return std::make_unique<Help>(); }, {"1", "1062"}},
        {"About", [] { return std::make_unique<AboutDialog>(); }, {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> dialog = c.make();
        dialog->show();
        const auto keys = Mnemonics(*dialog);
        // A count above one for a key means that two visible controls share a mnemonic.
        for (auto it = keys.begin(); it != keys.end(); ++it)
            EXPECT_EQ(keys.count(it->first), 1u) << it->second.toStdString();
        // Each control is reached by one: its own text's, or that of the label or group box
        // whose buddy it is; pressed, the key takes the keyboard there.
        for (const QString& id : c.controls) {
            SCOPED_TRACE(id.toStdString());
            QWidget* control = dialog->findChild<QWidget*>(id);
            ASSERT_NE(control, nullptr);
            // A button answers to its own text, so it is enough that its mnemonic exists.
            if (auto* b = qobject_cast<QAbstractButton*>(control)) {
                EXPECT_FALSE(QKeySequence::mnemonic(b->text()).isEmpty());
                continue;
            }
            QString named;
            for (QLabel* l : dialog->findChildren<QLabel*>())
                if (l->buddy() == control && l->isVisibleTo(dialog.get())) named = l->text();
            for (BuddyGroupBox* g : dialog->findChildren<BuddyGroupBox*>())
                if (g->Buddy() == control) named = g->title();
            const QKeySequence key = QKeySequence::mnemonic(named);
            ASSERT_FALSE(key.isEmpty()) << "no label or group box leads to it";
            // As with a serial port chosen: the rate and its name are enabled.
            control->setEnabled(true);
            for (QLabel* l : dialog->findChildren<QLabel*>())
                if (l->buddy() == control) l->setEnabled(true);
            QApplication::setActiveWindow(dialog.get());
            // Focus starts on the button named "1", so reaching the control shows that the key
            // moved it.
            dialog->findChild<QWidget*>("1")->setFocus();
            QTest::keySequence(dialog.get(), key);
            // A combo box may pass focus to its inner edit field, hence the ancestor check.
            EXPECT_TRUE(control->hasFocus() || control->isAncestorOf(QApplication::focusWidget()))
                << named.toStdString();
        }
    }

    // The main window with a programming view: its menu bar and the form together.
    Window().OnNewView();
    ProgrammingView* view = ActiveView();
    ASSERT_NE(view, nullptr);
    testing::Click(*view, 1040);
    const auto keys = Mnemonics(Window());
    // Only texts that carry a mnemonic are counted, so at least 23 means the three menu titles and
    // the form's twenty controls all have one.
    EXPECT_GE(keys.size(), 23u) << "three menus and the form's twenty controls";
    for (auto it = keys.begin(); it != keys.end(); ++it)
        EXPECT_EQ(keys.count(it->first), 1u) << it->second.toStdString();
}

TEST_F(Desktop, WithTwoViewsOpenAMnemonicActsInTheActiveOneOnly) {
    program.Start({});
    QApplication::setActiveWindow(&Window());
    Window().OnNewView();
    ProgrammingView* first = ActiveView();
    Window().OnNewView();
    ProgrammingView* second = ActiveView();
    ASSERT_NE(first, second);
    // Alt+N goes to the focused widget, and only the second, active view may respond; the same
    // mnemonic in the first view must stay inert.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier);
    // WaitUntil polls for up to two seconds, because the response can arrive through queued
    // events.
    ASSERT_TRUE(testing::WaitUntil([&] { return second->AdvancedShown(); }, 2s));
    EXPECT_FALSE(first->AdvancedShown());
}

TEST_F(Desktop, HelpOpensByKeyboardInBothMenuBars) {
    program.Start({});
    QApplication::setActiveWindow(&Window());
    for (bool withView : {false, true}) {
        SCOPED_TRACE(withView ? "a programming view active" : "no view");
        if (withView) Window().OnNewView();
        QMenu* help = nullptr;
        for (QAction* a : Window().menuBar()->actions())
            if (QString(a->text()).remove('&') == "Help") help = a->menu();
        ASSERT_NE(help, nullptr);
        // Alt+H goes to the main window in both rounds, without a view and with one, covering both
        // menu bars the test names.
        QTest::keyClick(&Window(), Qt::Key_H, Qt::AltModifier);
        ASSERT_TRUE(testing::WaitUntil([&] { return help->isVisible(); }, 2s));
        // Its items answer to their own letters: G opens Getting Started.
        EXPECT_EQ(help->actions().size(), 2);
        for (QAction* item : help->actions())
            EXPECT_FALSE(QKeySequence::mnemonic(item->text()).isEmpty())
                << item->text().toStdString();
        // One Escape closes the menu and the second leaves the menu bar's keyboard mode, so the
        // next round starts from the same state.
        QTest::keyClick(help, Qt::Key_Escape);
        QTest::keyClick(Window().menuBar(), Qt::Key_Escape);
        ASSERT_TRUE(testing::WaitUntil([&] { return !help->isVisible(); }, 2s));
    }
}

TEST_F(Desktop, OpenReceiverOpensOnThePortAndTabsThroughRateAndAutoBaudToOkAndCancel) {
    program.Start({});
    OpenReceiverDialog dialog(program.App());
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QCoreApplication::processEvents();
    const auto id = [](QWidget* w) {
        // An edit field stands for its combo box.
        if (w != nullptr && qobject_cast<QComboBox*>(w->parentWidget()) != nullptr)
            w = w->parentWidget();
        return w != nullptr ? w->objectName() : QString("(none)");
    };
    // A serial port is chosen, so OK, the rate and auto baud take the keyboard too.
    dialog.findChild<QPushButton*>("1")->setEnabled(true);
    dialog.findChild<QComboBox*>("1009")->setEnabled(true);
    dialog.findChild<QCheckBox*>("1067")->setEnabled(true);
    // The starting focus plus five Tab presses give six names, enough to wrap round to the first
    // control.
    QStringList order{id(QApplication::focusWidget())};
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << id(QApplication::focusWidget());
    }
    // The list starts and ends on 1007, so the tab order is a single loop over these five
    // controls.
    EXPECT_EQ(order, (QStringList{"1007", "1009", "1067", "1", "2", "1007"}));
}

TEST_F(Desktop, ADroppedFirmwareFileOpensInTheProgrammingView) {
    program.Start({});
    // 4000 bytes long, the length the procedure test checks later.
    const auto app = Write("app.bin", MakeSampleApplication(4000, "0348", "KT2"));
    ASSERT_TRUE(Drop({Url(app)}));
    ProgrammingView* view = ActiveView();
    ASSERT_NE(view, nullptr) << "the programming view opens for it";
    EXPECT_EQ(Window().Area().activeSubWindow()->windowTitle().toStdString(),
              "Programming View[COM 1] -- " + app.string());
    EXPECT_EQ(view->Host().Engine().Settings().programType, ProgramType::Application);
    EXPECT_EQ(view->StatusText(), "File Loaded");
    // The drop also stores the file's folder in the settings as the last one used.
    EXPECT_EQ(LoadLastFolder(store), dir.Path().string()) << "the folder counts as used";

    // Another file replaces it, of the type its content shows.
    const auto ss = Write("ss.imx", MakeSampleSystemServices(SampleSystemServicesKind::Imx, 2000));
    ASSERT_TRUE(Drop({Url(ss)}));
    EXPECT_EQ(ActiveView(), view) << "the same view";
    EXPECT_EQ(view->Host().Engine().Settings().programType, ProgramType::SystemServices);
    EXPECT_TRUE(testing::Checked(*view, 1014));
    EXPECT_EQ(Window().Views().All().size(), 1u);

    // One that cannot be read: said, and the file in use stays, with its type.
    prompt.messages.clear();
    // gone.hex is never written, so reading fails; Drop still returns true because the window
    // accepted the drop.
    ASSERT_TRUE(Drop({Url(dir / "gone.hex")}));
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_TRUE(view->Host().Session().Image().IsLoaded());
    EXPECT_EQ(view->Host().Engine().Settings().programType, ProgramType::SystemServices);
    EXPECT_TRUE(testing::Checked(*view, 1014));
    prompt.messages.clear();

    // A file of no kind it can tell, with no type chosen: said, and nothing changes.
    testing::Click(*view, 1006);  // Unload File
    // 300 bytes of one repeated letter match no firmware kind.
    const auto junk = Write("notes.bin", std::vector<uint8_t>(300, 0x41));
    ASSERT_TRUE(Drop({Url(junk)}));
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_NE(prompt.messages[0].find("Cannot tell what kind of firmware notes.bin is"),
              std::string::npos)
        << prompt.messages[0];
    EXPECT_FALSE(view->Host().Session().Image().IsLoaded());
    // With the type chosen on the form, the same file loads as that.
    testing::Click(*view, 1012);
    // This time the drop loads, so the type chosen on the form takes the place of detection.
    ASSERT_TRUE(Drop({Url(junk)}));
    EXPECT_EQ(view->StatusText(), "File Loaded");

    // Two files at once: told to drop one.
    prompt.messages.clear();
    // Two URLs are accepted as a drop, but they produce exactly one message.
    ASSERT_TRUE(Drop({Url(app), Url(ss)}));
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_NE(prompt.messages[0].find("Drop a single file"), std::string::npos);
    // Text, not files: not taken at all.
    EXPECT_FALSE(Drop({QUrl("https://example.invalid/fw.bin")}));
}

TEST_F(Desktop, AViewRunningAProcedureRefusesADroppedFileWithAClearWord) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    // The program's port is the slave end of a pseudo-terminal pair, so Connect succeeds without a
    // real serial device.
    program.App().Select(PortSelection::DevicePath(pty.SlavePath()));
    program.Start({});
    ASSERT_TRUE(program.App().Connect());
    clock.Advance(200ms);
    Window().OnProgramReceiver();
    ProgrammingView* view = ActiveView();
    ASSERT_NE(view, nullptr);
    const auto app = Write("app.bin", MakeSampleApplication(4000, "0348", "KT2"));
    ASSERT_TRUE(Drop({Url(app)}));
    ASSERT_EQ(view->StatusText(), "File Loaded");

    // "Verify" with "Activate Loader" waits for the receiver's loader, which never comes here.
    testing::Click(*view, 1002);
    // The view must be busy before the drop, or the refusal path would not be what the test
    // exercises.
    ASSERT_TRUE(view->Busy());
    const auto other = Write("other.bin", MakeSampleApplication(5000, "0412", "KT2"));
    ASSERT_TRUE(Drop({Url(other)}));
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_NE(prompt.messages[0].find("A procedure is running in this programming view, so "
                                      "other.bin was not opened"),
              std::string::npos)
        << prompt.messages[0];
    // 4000 is the length of the first file; the 5000-byte file was not loaded.
    EXPECT_EQ(view->Host().Session().Image().Length(), 4000u) << "the file in use stays";
    EXPECT_TRUE(view->Busy()) << "and the procedure runs on";
}

TEST_F(Desktop, SaveAsksForANameWritesTheEmptyDocumentAndTitlesTheWindowWithIt) {
    program.Start({});
    QApplication::setActiveWindow(&Window());
    // Action 57603 is Save, which is disabled while no document is open.
    EXPECT_FALSE(Action("57603")->isEnabled()) << "no document, no Save";
    Window().OnNewView();
    ASSERT_TRUE(Action("57603")->isEnabled());

    // Cancelled: nothing written, nothing renamed.
    const QString before = Window().Area().activeSubWindow()->windowTitle();
    // With chosenSaveFile unset, the fake prompt records the save dialog and returns no file,
    // which is the cancel case.
    QTest::keyClick(&Window(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(prompt.saveDialogs.size(), 1u);
    EXPECT_EQ(Window().Area().activeSubWindow()->windowTitle(), before);

    const auto target = dir / "session.pgm";
    prompt.chosenSaveFile = QString::fromStdString(target.string());
    QTest::keyClick(&Window(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u) << "the document holds nothing";
    // The window takes the saved file's base name as its title.
    EXPECT_EQ(Window().Area().activeSubWindow()->windowTitle(), "session.pgm");

    // The window known by name keeps its name: Program still finds it after a Save.
    Window().OnProgramReceiver();
    // Saving the named window under another name must not stop OnProgramReceiver from finding it,
    // so no window is added.
    const size_t windows = Window().Views().All().size();
    prompt.chosenSaveFile = QString::fromStdString((dir / "named.pgm").string());
    QTest::keyClick(&Window(), Qt::Key_S, Qt::ControlModifier);
    Window().OnProgramReceiver();
    EXPECT_EQ(Window().Views().All().size(), windows);

    // A window opened for a firmware file: Save asks again rather than empty that file.
    const auto firmware = Write("keep.bin", MakeSampleApplication(3000, "0348", "KT2"));
    prompt.chosenFile = QString::fromStdString(firmware.string());
    QTest::keyClick(&Window(), Qt::Key_O, Qt::ControlModifier);
    prompt.saveDialogs.clear();
    // With both cleared the second Save dialog gets no file, and keep.bin still measuring 3000
    // bytes shows that nothing was written to it.
    prompt.chosenSaveFile.clear();
    QTest::keyClick(&Window(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(prompt.saveDialogs.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(firmware), 3000u);

    // A folder that cannot be written: said, with the way out.
    prompt.chosenSaveFile = QString::fromStdString((dir / "no-such-folder" / "x.pgm").string());
    QTest::keyClick(&Window(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_FALSE(prompt.messages.empty());
    EXPECT_NE(prompt.messages.back().find("Could not save"), std::string::npos);
}

TEST_F(Desktop, ArrangeIconsLinesUpTheMinimisedWindowsAndLeavesTheOthers) {
    program.Start({});
    Window().resize(1000, 800);
    for (int i = 0; i < 3; ++i) Window().OnNewView();
    // Creation order fixes which frames are minimised, whichever one is active.
    QList<QMdiSubWindow*> frames = Window().Area().subWindowList(QMdiArea::CreationOrder);
    ASSERT_EQ(frames.size(), 3);
    frames[0]->showMinimized();
    frames[2]->showMinimized();
    QCoreApplication::processEvents();
    // The minimised frames are moved out of line so that arranging has to bring them back.
    frames[0]->move(300, 40);
    frames[2]->move(120, 200);
    frames[1]->showNormal();
    frames[1]->move(50, 30);
    const QRect normal = frames[1]->geometry();

    Window().findChild<QAction*>("57649")->trigger();
    const int bottom = Window().Area().viewport()->height();
    // Minimised frames line up from the left along the area's bottom in creation order, the second
    // starting where the first ends; QRect's bottom is height minus one, hence bottom - 1.
    EXPECT_EQ(frames[0]->geometry().bottomLeft(), QPoint(0, bottom - 1));
    EXPECT_EQ(frames[2]->geometry().bottomLeft(), QPoint(frames[0]->width(), bottom - 1));
    EXPECT_EQ(frames[1]->geometry(), normal) << "a window that is not minimised stays";
    EXPECT_TRUE(frames[1]->isVisible() && !frames[1]->isMinimized());
}

TEST_F(Desktop, ALongEventTextIsCutAndNeverWidensTheWindow) {
    program.Start({});
    // The minimum width before the text is set; the long pane text must leave it unchanged.
    const int before = Window().minimumSizeHint().width();
    // 26 characters of prefix plus 400 letters, 426 in all.
    const std::string text = "Serial Port Disconnected: " + std::string(400, 'x');
    Window().SetEventText(0, text);
    QCoreApplication::processEvents();
    EXPECT_EQ(Window().EventText(0).toStdString(), text) << "the pane keeps the whole text";
    EXPECT_EQ(Window().minimumSizeHint().width(), before);
    Window().resize(500, 400);
    auto* pane = Window().findChild<FittedLabel*>("pane0");
    ASSERT_NE(pane, nullptr);
    // The pane elides the text once it is laid out at the new width, so the test waits instead of
    // checking at once.
    EXPECT_TRUE(testing::WaitUntil([&] { return pane->Elided(); }));
}

TEST_F(Desktop, ChildWindowsShowTheProgrammingViewIcon) {
    program.Start({});
    Window().OnNewView();
    QMdiSubWindow* frame = Window().Area().activeSubWindow();
    ASSERT_NE(frame, nullptr);
    const QImage shown = frame->windowIcon().pixmap(32, 32).toImage();
    const QImage drawn = QIcon(":/icons/program_view.svg").pixmap(32, 32).toImage();
    ASSERT_FALSE(drawn.isNull());
    EXPECT_EQ(shown, drawn);
    EXPECT_NE(shown, Window().windowIcon().pixmap(32, 32).toImage()) << "not the program's own";
}

TEST_F(Desktop, InASmallMainWindowTheFormScrollsAndGrowsBackWithRoom) {
    program.Start({});
    // The main window is made small before the view opens, so the form has to scroll.
    Window().resize(520, 380);
    Window().OnNewView();
    ProgrammingView* view = ActiveView();
    ASSERT_NE(view, nullptr);
    testing::Click(*view, 1040);
    QMdiSubWindow* frame = Window().Area().activeSubWindow();
    const QRect area(QPoint(0, 0), Window().Area().viewport()->size());
    // The frame is fitted into the area's viewport, perhaps after queued layout work, hence the
    // wait.
    ASSERT_TRUE(testing::WaitUntil([&] { return area.contains(frame->geometry()); }))
        << frame->width() << "x" << frame->height();
    auto* scroll = view->findChild<QScrollArea*>();
    ASSERT_TRUE(testing::WaitUntil([&] { return scroll->verticalScrollBar()->isVisible(); }));
    // Scrolled to its end, the last row of the advanced area shows.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    // Both bars at their ends bring the form's bottom-right part into view.
    scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
    QWidget* repair = testing::Find(*view, 1063);
    // The control's rectangle in viewport coordinates must lie wholly inside the visible part.
    const QRect at(repair->mapTo(scroll->viewport(), QPoint(0, 0)), repair->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(at));

    Window().resize(1400, 1000);
    // Given ample room, the view returns to the size FormLayoutSize(true) reports.
    ASSERT_TRUE(testing::WaitUntil([&] { return view->size() == view->FormLayoutSize(true); }))
        << view->width() << "x" << view->height();
}

}  // namespace
}  // namespace quillon
