// The programming view by keyboard and in little room: its mnemonics and tab order, texts that
// never clip, the form scrolling inside a small frame; and the file dialog it opens (folder last
// used, default extension), the program type a new view starts with.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
#include <map>
#include <memory>
#include <set>

#include "app/comm_settings.h"
#include "firmware/sample_firmware.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "tests/app/pty_pair.h"
#include "tests/gui_support/fake_prompt.h"
#include "tests/views/view_test_support.h"
#include "views/fitted_label.h"

namespace quillon {
namespace {

using testing::Checked;
using testing::Click;
using testing::Find;
using testing::LabelText;
using testing::Shown;

// Each test gets its own fixture. Members are destroyed in reverse order, so view_ goes first,
// then frame_, then app_. The services they were built on (prompt_, clock_, store_, pty_, dir_)
// are declared earlier and so outlive all three.
class FormKeyboardFit : public ::testing::Test {
  protected:
    void SetUp() override {
        // The app and the frame share one manual clock and one fake prompt. Dialogs and questions
        // therefore land in prompt_, where tests inspect them.
        app_ = std::make_unique<QuillonApp>(store_, clock_, clock_, prompt_);
        frame_ = std::make_unique<FrameHost>(*app_, clock_, clock_, log_, prompt_);
    }

    // A line nobody answers: the procedure buttons need an open link.
    void Connect() {
        // An ASSERT inside a void helper ends only the helper, not the calling test.
        ASSERT_TRUE(pty_.Ok());
        // The pty's other end is never read or written, so the link opens but nothing ever
        // answers.
        app_->Select(PortSelection::DevicePath(pty_.SlavePath()));
        ASSERT_TRUE(app_->OpenSelectedPort());
    }

    ProgrammingView& Show() {
        // The old view is destroyed before the new one is built. A reference returned by an
        // earlier Show() is dangling after this call, and ANewViewStartsWithTheTypeChosenLast
        // depends on the first view having closed.
        view_.reset();
        view_ = std::make_unique<ProgrammingView>(*app_, clock_, *frame_, prompt_);
        view_->show();
        // The view is made the active window so that Alt mnemonics and focus reach it.
        // processEvents then lets the layout settle before the test looks at it.
        QApplication::setActiveWindow(view_.get());
        QCoreApplication::processEvents();
        return *view_;
    }

    // Application, with a sample file chosen in the file dialog.
    void LoadApplication() {
        const std::filesystem::path path = dir_ / "app.bin";
        testing::WriteBytes(path, MakeSampleApplication(3000, "0348", "KT2"));
        // 1012 is the Application type. Picking it first enables 1006, which opens the file
        // dialog.
        Click(*view_, 1012);
        // The fake prompt answers the next file dialog with this path, so clicking 1006 loads the
        // sample file. It also records the file's folder in the settings store.
        prompt_.chosenFile = QString::fromStdString(path.string());
        Click(*view_, 1006);
        ASSERT_EQ(LabelText(*view_, 1004), "File Loaded");
    }

    testing::TempDir dir_;
    testing::PtyPair pty_;
    testing::MemorySettingsStore store_;
    testing::ManualClock clock_;
    testing::FakePrompt prompt_;
    testing::RecordingLog log_;
    std::unique_ptr<QuillonApp> app_;
    std::unique_ptr<FrameHost> frame_;
    std::unique_ptr<ProgrammingView> view_;
};

// Controls are named by their numeric id. A null widget reads as "(none)", so a missing focus
// shows up in a failure message instead of crashing.
QString Id(const QWidget* w) {
    return w != nullptr ? w->objectName() : QStringLiteral("(none)");
}

TEST_F(FormKeyboardFit, EveryControlHasItsOwnMnemonicAndNoneTakesTheMenuBarsLetters) {
    ProgrammingView& view = Show();
    // 1040 toggles the advanced area. Showing it makes every button visible, so all of them are
    // checked against each other.
    Click(view, 1040);  // the advanced area too: everything at once on screen
    std::map<QKeySequence, QString> taken;
    // The menu bar's Receiver, Window and Help answer to these while a view is active.
    for (const char* menu : {"&Receiver", "&Window", "&Help"})
        taken[QKeySequence::mnemonic(QString::fromLatin1(menu))] = QString::fromLatin1(menu);
    int buttons = 0;
    for (QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
        // Hidden buttons take no mnemonic, so they are neither counted nor checked.
        if (!button->isVisibleTo(&view)) continue;
        ++buttons;
        SCOPED_TRACE(button->text().toStdString());
        const QKeySequence key = QKeySequence::mnemonic(button->text());
        ASSERT_FALSE(key.isEmpty()) << "no mnemonic";
        // Seeding with the menu letters makes a clash with the menu bar fail the same way as a
        // clash between two buttons.
        EXPECT_EQ(taken.count(key), 0u) << "also " << taken[key].toStdString();
        taken[key] = button->text();
    }
    EXPECT_EQ(buttons, 20) << "14 buttons, 4 types, 2 check boxes";
    // What a person reads stays the form's text.
    EXPECT_EQ(testing::ButtonText(view, 1038), "Erase and Program");
    EXPECT_EQ(testing::ButtonText(view, 1013), "Application 2 (only certain receivers)");
}

TEST_F(FormKeyboardFit, MnemonicsActAsClicks) {
    ProgrammingView& view = Show();
    // A mnemonic presses its button and lets go a moment later, as a click does.
    const auto press = [&](Qt::Key key, const std::function<bool()>& done) {
        // The click a mnemonic triggers finishes a moment after the key event. The check is
        // therefore polled for up to two seconds rather than read at once.
        QTest::keyClick(&view, key, Qt::AltModifier);
        return testing::WaitUntil(done, std::chrono::seconds(2));
    };
    EXPECT_TRUE(press(Qt::Key_I, [&] { return Checked(view, 1012); })) << "Alt+I: Application";
    EXPECT_EQ(LabelText(view, 1004), "No File Loaded");
    EXPECT_TRUE(press(Qt::Key_Y, [&] { return Checked(view, 1014); })) << "Alt+Y: System Services";
    // Alt+N is pressed twice in this test: the first press opens the advanced area and the second
    // closes it.
    EXPECT_TRUE(press(Qt::Key_N, [&] { return view.AdvancedShown(); })) << "Alt+N: Advanced";
    // With no chosen file, the dialog is recorded in fileDialogs but nothing is loaded.
    prompt_.chosenFile.clear();
    EXPECT_TRUE(press(Qt::Key_F, [&] { return prompt_.fileDialogs.size() == 1; }))
        << "Alt+F: Select File...";
    EXPECT_TRUE(press(Qt::Key_N, [&] { return !view.AdvancedShown(); })) << "Alt+N again";
    // A disabled control's mnemonic does nothing: Verify without a file.
    QTest::keyClick(&view, Qt::Key_V, Qt::AltModifier);
    // A fixed wait stands in for the delay a mnemonic click would take, since there is no state
    // change to poll for.
    QTest::qWait(300);
    EXPECT_EQ(view.Host().Engine().State(), ProcedureState::Idle);
    EXPECT_TRUE(prompt_.questions.empty() && prompt_.messages.empty());
}

TEST_F(FormKeyboardFit, TabGoesDownEachColumnThenThroughTheAdvancedArea) {
    // Connecting first enables the procedure buttons, which otherwise drop out of the tab chain.
    Connect();
    ProgrammingView& view = Show();
    LoadApplication();
    Click(view, 1040);
    // The loaded file locks the types; every procedure button is enabled (DSP's aside).
    Find(view, 1038)->setFocus(Qt::TabFocusReason);
    QStringList order{Id(QApplication::focusWidget())};
    // Seventeen presses from 1038 yield 18 entries. The expected list returns to 1038 after 15
    // stops, which shows that the chain wraps around.
    for (int i = 0; i < 17; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        // The sector's edit field stands for its combo box.
        if (focus != nullptr && qobject_cast<QComboBox*>(focus->parentWidget()) != nullptr)
            focus = focus->parentWidget();
        order << Id(focus);
    }
    // The order goes down each column, then through the advanced area (1000 to 1063), then wraps
    // back to 1038.
    EXPECT_EQ(order, (QStringList{"1038", "1002", "1019", "1035", "1011", "1020", "1006", "1018",
                                  "1040", "1000", "1001", "1054", "1059", "1068", "1063", "1038",
                                  "1002", "1019"}));
}

TEST_F(FormKeyboardFit, InASmallFrameTheFormScrollsAndTabShowsTheAdvancedControls) {
    QMdiArea area;
    // At 420x260 the form with its advanced area shown cannot fit, which forces the scroll area to
    // scroll.
    area.resize(420, 260);
    // addSubWindow gives the area ownership of the view. The stack-allocated area deletes it at
    // the end of the test, before the fixture members go away.
    auto* view = new ProgrammingView(*app_, clock_, *frame_, prompt_);
    QMdiSubWindow* frame = area.addSubWindow(view);
    area.show();
    frame->show();
    QApplication::setActiveWindow(&area);
    Click(*view, 1040);
    QCoreApplication::processEvents();
    // The frame stays inside the area; the form, larger, scrolls within it.
    EXPECT_TRUE(QRect(QPoint(0, 0), area.viewport()->size()).contains(frame->geometry()))
        << frame->width() << "x" << frame->height();
    auto* scroll = view->findChild<QScrollArea*>();
    // The scroll bar becomes visible only after later layout passes, so its appearance is polled.
    ASSERT_TRUE(testing::WaitUntil([&] { return scroll->verticalScrollBar()->isVisible(); }));
    EXPECT_GT(view->FormLayoutSize(true).height(), scroll->viewport()->height());

    // Tab from "<<< Advanced" into the area below: the control with the keyboard is shown.
    Find(*view, 1040)->setFocus(Qt::TabFocusReason);
    // A single Tab from 1040 moves focus into the advanced area, which lies below the visible
    // part.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    const QRect inViewport(focus->mapTo(scroll->viewport(), QPoint(0, 0)), focus->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport)) << Id(focus).toStdString();
    // Scrolling must actually have happened to bring that control into view.
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);

    // Room again: the frame fits the form exactly once more.
    area.resize(1400, 1000);
    // Hiding and showing the advanced area again makes the frame resize to the form now that there
    // is room. The check below polls until the view's size equals FormLayoutSize(true).
    Click(*view, 1040);
    Click(*view, 1040);
    ASSERT_TRUE(testing::WaitUntil([&] { return view->size() == view->FormLayoutSize(true); }));
}

// A tooltip as the pointer resting on the label asks for it.
QString ToolTipOf(QWidget& w) {
    // Any earlier tooltip is hidden first, so isVisible() reflects only this request. An
    // unaccepted event or a tooltip that never appeared yields an empty string.
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, w.rect().center(), w.mapToGlobal(w.rect().center()));
    QApplication::sendEvent(&w, &help);
    return help.isAccepted() && QToolTip::isVisible() ? QToolTip::text() : QString();
}

TEST_F(FormKeyboardFit, LongTextsAreCutWithAnEllipsisAndShownWholeAsTooltip) {
    ProgrammingView& view = Show();
    Click(view, 1040);
    const std::string longPath = "/home/technician/firmware/" + std::string(80, 'x') + "/app.bin";
    struct Case {
        const char* name;
        int id;
        std::function<void()> set;
        std::string whole;
        bool cut;
    };
    // For a long path, the expected whole text is already cut at kMaxStatusChars. SetStatusText
    // caps what the label holds, and the ellipsis then handles the rest.
    const Case cases[] = {
        {"short status", 1004, [&] { view.SetStatusText("File Loaded"); }, "File Loaded", false},
        {"a path without spaces", 1004, [&] { view.SetStatusText("Opened File: " + longPath); },
         ("Opened File: " + longPath).substr(0, ProgrammingView::kMaxStatusChars), true},
        {"a long version", 1056,
         [&] { view.SetVersionLabel("App: 12.345678901234567890123456789012"); },
         "App: 12.345678901234567890123456789012", true},
        {"a short version", 1056, [&] { view.SetVersionLabel("App: 3.48"); }, "App: 3.48", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        QCoreApplication::processEvents();
        auto* label = Find<FittedLabel>(view, c.id);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), c.whole) << "the label keeps the whole text";
        const QStringList lines = label->ShownLines();
        const QFontMetrics metrics(label->font());
        // The shown lines must fit the label's height. A label shorter than one line is still
        // allowed one line.
        EXPECT_LE(static_cast<int>(lines.size()) * metrics.lineSpacing(),
                  std::max(metrics.lineSpacing(), label->contentsRect().height()));
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width())
                << line.toStdString();
        EXPECT_EQ(label->Elided(), c.cut);
        // U+2026 is the ellipsis character. It appears in the shown lines exactly when the label
        // reports Elided().
        EXPECT_EQ(lines.join(QString()).contains(QChar(0x2026)), c.cut) << "the ellipsis";
        EXPECT_EQ(ToolTipOf(*label).toStdString(), c.cut ? c.whole : std::string());
    }
    // A path is broken where it must be, so the status uses both its lines.
    view.SetStatusText("Opened File: " + longPath);
    // A path without spaces still breaks across the status label's two lines before any ellipsis
    // is used.
    EXPECT_EQ(Find<FittedLabel>(view, 1004)->ShownLines().size(), 2);
}

TEST_F(FormKeyboardFit, TheFileDialogStartsWhereTheLastFileCameFromAndAddsHex) {
    ProgrammingView& view = Show();
    // 1015 is one of the program types, chosen only to enable 1006.
    Click(view, 1015);
    prompt_.chosenFile.clear();
    Click(view, 1006);
    ASSERT_EQ(prompt_.fileDialogs.size(), 1u);
    // An empty folder means no file has been loaded yet, so the dialog opens in the working
    // folder.
    EXPECT_EQ(prompt_.fileDialogs[0].folder, QString()) << "nothing used yet: the working folder";
    EXPECT_EQ(prompt_.fileDialogs[0].defaultSuffix, "hex");

    LoadApplication();
    const QString folder = QString::fromStdString(dir_.Path().string());
    EXPECT_EQ(LoadLastFolder(store_), dir_.Path().string()) << "kept in the settings";
    // With a file loaded, 1006 unloads it instead of opening the dialog.
    Click(view, 1006);  // Unload File
    // Each type, in turn, must open the dialog in the folder of the last loaded file with the
    // "hex" suffix.
    for (int radio : testing::kRadios) {
        SCOPED_TRACE(radio);
        Click(view, radio);
        prompt_.chosenFile.clear();
        prompt_.fileDialogs.clear();
        Click(view, 1006);
        ASSERT_EQ(prompt_.fileDialogs.size(), 1u);
        EXPECT_EQ(prompt_.fileDialogs[0].folder, folder);
        EXPECT_EQ(prompt_.fileDialogs[0].defaultSuffix, "hex") << "for every type";
    }
}

TEST(FileDialog, ANameTypedWithoutExtensionMeansTheHexFileInTheFolderGiven) {
    testing::TempDir dir;
    // The file only needs to exist for the dialog to accept it, so a single byte is enough.
    testing::WriteBytes(dir / "fw.hex", {':'});
    FileDialogRequest request;
    request.folder = QString::fromStdString(dir.Path().string());
    request.filters = QStringList{"Hex Files (*.hex)", "All Files (*)"};
    request.defaultSuffix = "hex";
    request.initialName = "*.hex";
    const auto dialog = MakeFileDialog(nullptr, request, false);
    // Qt's own dialog is used so that its "fileNameEdit" child exists and can receive typed keys.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->show();
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(request.folder).canonicalPath());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, QStringLiteral("fw"));
    // Because of the default suffix, "fw" followed by Return accepts the existing fw.hex in the
    // given folder.
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_EQ(dialog->result(), QDialog::Accepted);
    ASSERT_EQ(dialog->selectedFiles().size(), 1);
    EXPECT_EQ(QFileInfo(dialog->selectedFiles()[0]).fileName(), "fw.hex");
}

TEST_F(FormKeyboardFit, ANewViewStartsWithTheTypeChosenLast) {
    ProgrammingView& first = Show();
    EXPECT_EQ(LabelText(first, 1004), "Select Program Type");
    // With no type chosen yet, keyboard focus starts on the first type, 1012.
    EXPECT_EQ(Id(first.focusWidget()), "1012") << "the keyboard starts at the type";
    // 1013 is Application 2. The next view must start with this type and with focus on the file
    // button.
    Click(first, 1013);
    ProgrammingView& second = Show();  // the first closed
    EXPECT_TRUE(Checked(second, 1013));
    EXPECT_EQ(second.Host().Engine().Settings().programType, ProgramType::Application2);
    EXPECT_EQ(LabelText(second, 1004), "No File Loaded");
    EXPECT_TRUE(testing::Enabled(second, 1006)) << "a file can be chosen at once";
    EXPECT_EQ(Id(second.focusWidget()), "1006") << "and the keyboard starts there";

    // LoadApplication acts on view_, which is now the second view, and switches its type to
    // Application.
    LoadApplication();
    // Unloading clears the stored type, so the third view starts with no type checked, as the
    // first view did.
    Click(*view_, 1006);  // Unload File clears the type
    ProgrammingView& third = Show();
    for (int radio : testing::kRadios) EXPECT_FALSE(Checked(third, radio)) << radio;
    EXPECT_EQ(LabelText(third, 1004), "Select Program Type");
}

}  // namespace
}  // namespace quillon
