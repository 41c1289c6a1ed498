// The programming view offscreen, without a receiver (a pseudo-terminal plays the line where the
// bytes sent matter): its controls follow the procedures, the file dialog and the command line,
// the advanced area and the frame's size, the statistics and the status line.

#include "views/program_view.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <memory>

#include "firmware/sample_firmware.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "tests/app/pty_pair.h"
#include "tests/gui_support/fake_prompt.h"
#include "tests/protocol/test_bytes.h"
#include "tests/views/view_test_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::ButtonText;
using testing::Checked;
using testing::Click;
using testing::Enabled;
using testing::Find;
using testing::LabelText;
using testing::Shown;

// Copies a string's characters into a byte vector, for DSP hex text and for plain text files.
std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// One ManualClock serves as both the tick source and the timer service. Time moves only when a
// test advances the clock or calls OnTimerTick. There is no link until Connect.
class ProgramView : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<QuillonApp>(store_, clock_, clock_, prompt_);
        frame_ = std::make_unique<FrameHost>(*app_, clock_, clock_, log_, prompt_);
    }

    // A line to the receiver that nobody answers: what the form offers needs an open link.
    void Connect() {
        // The PtyPair must have opened. Selecting its slave path lets the tests read from pty_
        // whatever the app sends and write replies into it.
        ASSERT_TRUE(pty_.Ok());
        app_->Select(PortSelection::DevicePath(pty_.SlavePath()));
        // OpenSelectedPort opens the line during the call, so no waiting follows.
        ASSERT_TRUE(app_->OpenSelectedPort());
    }

    ProgrammingView& Show() {
        view_.reset();  // the one registered view goes first
        view_ = std::make_unique<ProgrammingView>(*app_, clock_, *frame_, prompt_);
        view_->show();
        // Processing the pending events lets the shown view settle before the test reads its
        // widgets.
        QCoreApplication::processEvents();
        return *view_;
    }

    // Chooses the type with its radio button and the file through the file dialog.
    std::filesystem::path Load(int radio, const std::string& name,
                               const std::vector<uint8_t>& bytes) {
        const std::filesystem::path path = dir_ / name;
        testing::WriteBytes(path, bytes);
        Click(*view_, radio);
        prompt_.chosenFile = QString::fromStdString(path.string());
        Click(*view_, 1006);
        return path;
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

TEST_F(ProgramView, StartsAskingForAProgramType) {
    ProgrammingView& view = Show();
    EXPECT_EQ(LabelText(view, 1004), "Select Program Type");
    EXPECT_EQ(ButtonText(view, 1006), "Select File...");
    // The file button stays disabled until a program type is chosen.
    EXPECT_FALSE(Enabled(view, 1006));
    for (int radio : testing::kRadios) {
        EXPECT_FALSE(Checked(view, radio)) << radio;
        EXPECT_TRUE(Enabled(view, radio)) << radio;
    }
    // 1019 needs a link but no file, so the only thing keeping it off here is the missing link.
    EXPECT_FALSE(Enabled(view, 1019)) << "no link: nothing to start";
    EXPECT_FALSE(Enabled(view, 1063));
    for (int id : testing::kProcedureButtons) EXPECT_FALSE(Enabled(view, id)) << id;
    // Without a link the outcome line is visible and carries kNotConnected.
    auto* outcome = view.findChild<QWidget*>(ProgrammingView::kOutcomeLineName);
    ASSERT_NE(outcome, nullptr);
    EXPECT_TRUE(outcome->isVisibleTo(&view));
    EXPECT_EQ(outcome->findChildren<QLabel*>().back()->text().toStdString(),
              view_text::kNotConnected)
        << "says why the buttons are off";
    EXPECT_FALSE(Enabled(view, 1005));
    EXPECT_TRUE(Enabled(view, 1018));
    EXPECT_FALSE(Shown(view, 1003));
    for (int id : testing::kAdvancedArea) EXPECT_FALSE(Shown(view, id)) << id;
    EXPECT_EQ(ButtonText(view, 1040), "Advanced >>>");
    for (int id : {1032, 1033, 1023, 1028, 1029, 1030, 1031, 1034})
        EXPECT_EQ(LabelText(view, id), "0") << id;
    EXPECT_EQ(LabelText(view, 1056), "N/A");
    EXPECT_TRUE(Checked(view, 1011));
    EXPECT_FALSE(Checked(view, 1020));
    // The title names the port label and, with no file, "No File Selected".
    EXPECT_EQ(view.windowTitle().toStdString(), "Programming View[COM 1] -- No File Selected");
    // The combo box shows the sector in force.
    EXPECT_EQ(DspSectorForText(Find<QComboBox>(view, 1059)->currentText()),
              view.Host().Commands().GetDspEraseSector());

    // Called directly, as the Ctrl+A shortcut would. Without a link no question is asked and the
    // status shows kNotConnected.
    view.OnEraseAll();  // Ctrl+A
    EXPECT_TRUE(prompt_.questions.empty()) << "no link: nothing to erase with";
    EXPECT_EQ(LabelText(view, 1004), view_text::kNotConnected);

    Connect();
    EXPECT_TRUE(Enabled(view, 1019)) << "Start Application needs no file";
    // Once connected, the outcome line hides because there is no outcome yet.
    EXPECT_FALSE(outcome->isVisibleTo(&view)) << "connected: nothing to say yet";
}

TEST_F(ProgramView, EachTypeOffersItsFilesAndLoadsThem) {
    const QStringList binary{"Binary Files (*.bin)", "All Files (*)"};
    struct Case {
        int radio;
        ProgramType type;
        std::string name;
        std::vector<uint8_t> bytes;
        QString initialName;
        QStringList filters;
        std::string loaded;
        std::string facts;  // the file's description under the status
    };
    // For each type: the dialog's initial name, its filters, the status after loading, and the
    // description line. For DSP, 1629 bytes is the size of the hex text MakeSampleDspHex(600)
    // yields, not its argument.
    const Case cases[] = {
        {1012, ProgramType::Application, "app.bin", MakeSampleApplication(3000, "0348", "KT2"),
         "*.bin", binary, "File Loaded",
         "File: Application, 3000 bytes, version 3.48, hardware KT2"},
        {1013, ProgramType::Application2, "app2.bin", MakeSampleApplication2(3000, "0412", "KT2"),
         "*.bin", binary, "File Loaded",
         "File: Application 2, 3000 bytes, version 4.12, hardware KT2"},
        {1014, ProgramType::SystemServices, "ss.imx",
         MakeSampleSystemServices(SampleSystemServicesKind::Imx, 2500), "*.bin; *.imx",
         QStringList{"Binary Files (*.bin *.imx)", "All Files (*)"}, "File Loaded",
         "File: System Services, 2500 bytes, accepted (2500 bytes to program)"},
        {1015, ProgramType::Dsp, "dsp.hex", Bytes(MakeSampleDspHex(600)), "*.hex",
         QStringList{"Hex Files (*.hex)", "All Files (*)"}, "DSP File Loaded",
         "File: DSP, 1629 bytes"},
    };
    // One link for all cases. Show gives each case a fresh view.
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammingView& view = Show();
        std::vector<QString> titles;
        // Records every title the view announces. The last one must equal the window title.
        view.SetTitleSink([&titles](const QString& title) { titles.push_back(title); });
        Click(view, c.radio);
        EXPECT_TRUE(Enabled(view, 1006));
        EXPECT_EQ(LabelText(view, 1004), "No File Loaded");

        // Cancelling the dialog changes nothing.
        prompt_.fileDialogs.clear();
        prompt_.chosenFile.clear();
        Click(view, 1006);
        ASSERT_EQ(prompt_.fileDialogs.size(), 1u);
        EXPECT_EQ(prompt_.fileDialogs[0].initialPath, c.initialName);
        EXPECT_EQ(prompt_.fileDialogs[0].filters, c.filters);
        EXPECT_EQ(LabelText(view, 1004), "No File Loaded");
        EXPECT_EQ(ButtonText(view, 1006), "Select File...");

        // Load clicks the same radio again before choosing the file.
        const std::filesystem::path path = Load(c.radio, c.name, c.bytes);
        EXPECT_EQ(view.Host().Engine().Settings().programType, c.type);
        EXPECT_EQ(LabelText(view, 1004), c.loaded);
        EXPECT_EQ(view.findChild<QLabel*>(ProgrammingView::kFileLineName)->text().toStdString(),
                  c.facts);
        EXPECT_EQ(ButtonText(view, 1006), "Unload File");
        EXPECT_TRUE(Enabled(view, 1006));
        for (int radio : testing::kRadios) {
            EXPECT_FALSE(Enabled(view, radio)) << radio;
            EXPECT_EQ(Checked(view, radio), radio == c.radio) << radio;
        }
        EXPECT_FALSE(Enabled(view, 1005));
        EXPECT_FALSE(Shown(view, 1003));
        EXPECT_TRUE(Enabled(view, 1019));
        // Besides the common procedure buttons, DSP swaps the rest: 1002 and 1054 go off, 1052
        // comes on, and 1011 and 1020 are hidden.
        for (int id : {1038, 1000, 1001, 1068, 1035}) EXPECT_TRUE(Enabled(view, id)) << id;
        const bool dsp = c.type == ProgramType::Dsp;
        EXPECT_EQ(Enabled(view, 1002), !dsp);
        EXPECT_EQ(Enabled(view, 1054), !dsp);
        EXPECT_EQ(Enabled(view, 1052), dsp);
        EXPECT_EQ(Shown(view, 1011), !dsp);
        EXPECT_EQ(Shown(view, 1020), !dsp);
        // PortLabel gives the same text the title was built from.
        const std::string title = "Programming View[" + app_->PortLabel() + "] -- " + path.string();
        EXPECT_EQ(view.windowTitle().toStdString(), title);
        ASSERT_FALSE(titles.empty());
        EXPECT_EQ(titles.back().toStdString(), title);
    }
}

TEST_F(ProgramView, UnloadingClearsTheType) {
    ProgrammingView& view = Show();
    Load(1013, "app2.bin", MakeSampleApplication2(2000, "0412", "KT2"));
    ASSERT_EQ(ButtonText(view, 1006), "Unload File");

    Click(view, 1006);
    // Unloading drops the image and resets the type to None, so the file button is disabled until
    // a radio is clicked again.
    EXPECT_FALSE(view.Host().Session().Image().IsLoaded());
    EXPECT_EQ(view.Host().Engine().Settings().programType, ProgramType::None);
    EXPECT_EQ(LabelText(view, 1004), "Select Program Type");
    EXPECT_EQ(view.findChild<QLabel*>(ProgrammingView::kFileLineName)->text().toStdString(), "")
        << "no file, no description";
    EXPECT_EQ(ButtonText(view, 1006), "Select File...");
    EXPECT_FALSE(Enabled(view, 1006));
    EXPECT_EQ(LabelText(view, 1056), "N/A");
    for (int radio : testing::kRadios) {
        EXPECT_FALSE(Checked(view, radio)) << radio;
        EXPECT_TRUE(Enabled(view, radio)) << radio;
    }
    EXPECT_EQ(view.windowTitle().toStdString(), "Programming View[COM 1] -- No File Selected");

    // Choosing a new type after unloading enables the file button again and sets the engine's
    // type.
    Click(view, 1014);
    EXPECT_TRUE(Enabled(view, 1006));
    EXPECT_EQ(view.Host().Engine().Settings().programType, ProgramType::SystemServices);
}

TEST_F(ProgramView, WhileAProcedureRunsOnlyStopActs) {
    Connect();
    ProgrammingView& view = Show();
    Load(1012, "app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    // With the loader form set, the Program click puts the engine straight into Transfer, as the
    // next assertion checks. Nothing answers on the line, so the procedure stays there.
    view.Host().Commands().SetLoaderForm(true);
    Click(view, 1040);
    Click(view, 1000);  // "Program": no link, so no reply will come
    ASSERT_EQ(view.Host().Engine().State(), ProcedureState::Transfer);
    // Program asks no question before it starts.
    EXPECT_TRUE(prompt_.questions.empty());

    EXPECT_TRUE(Enabled(view, 1005));
    for (int id : testing::kProcedureButtons) EXPECT_FALSE(Enabled(view, id)) << id;
    // While it runs, the file button, 1019, 1018 and the four type radios are all off. The file
    // button still reads "Unload File".
    for (int id : {1006, 1019, 1018, 1012, 1013, 1014, 1015}) EXPECT_FALSE(Enabled(view, id)) << id;
    EXPECT_EQ(ButtonText(view, 1006), "Unload File");
    EXPECT_TRUE(Shown(view, 1003));

    // Stop ends the procedure during the click, so the engine is Idle and the result is set at
    // once.
    Click(view, 1005);
    EXPECT_EQ(view.Host().Engine().State(), ProcedureState::Idle);
    EXPECT_EQ(LabelText(view, 1004), "User Stopped Procedure");
    ASSERT_TRUE(view.LastResult().has_value());
    EXPECT_EQ(view.LastResult()->procedure, Procedure::Program);
    EXPECT_EQ(view.LastResult()->outcome, Outcome::Stopped);
    EXPECT_FALSE(Enabled(view, 1005));
    EXPECT_FALSE(Shown(view, 1003));
    // Every procedure button returns except 1052, which only a DSP file enables.
    for (int id : testing::kProcedureButtons) EXPECT_EQ(Enabled(view, id), id != 1052) << id;
    EXPECT_TRUE(Enabled(view, 1006));
    EXPECT_TRUE(Enabled(view, 1018));
}

// What a stop left on the receiver: nothing while the loader was still awaited, an incomplete
// flash once a transfer had begun.
TEST_F(ProgramView, AStopSaysWhetherTheFlashWasTouched) {
    Connect();
    ProgrammingView& view = Show();
    Load(1012, "app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    ASSERT_TRUE(Checked(view, 1011));  // Activate Loader: the run waits for the loader first
    Click(view, 1038);
    // The run is still in the Reboot phase, before any erase or write, so the outcome says the
    // flash is untouched.
    ASSERT_EQ(view.LastProgress().phase, Phase::Reboot);
    Click(view, 1005);
    ASSERT_TRUE(view.LastOutcome().has_value());
    EXPECT_EQ(view.LastOutcome()->text,
              "Stopped: Programming did not finish -- stopped before the receiver's flash was "
              "erased or written, it is as it was");

    // With the loader form set and 1011 cleared, Program starts in the Program phase, so a stop
    // there reports an incomplete flash.
    view.Host().Commands().SetLoaderForm(true);
    Click(view, 1011);  // the loader runs already: straight to the transfer
    Click(view, 1040);
    Click(view, 1000);
    ASSERT_EQ(view.LastProgress().phase, Phase::Program);
    Click(view, 1005);
    EXPECT_EQ(view.LastOutcome()->text,
              "Stopped: Programming did not finish -- the receiver's flash is incomplete, run it "
              "again");
}

// Nobody answers: after five seconds the status says so and names the likely cause while the
// time-out still counts; at the limit the procedure fails and the outcome line says why.
TEST_F(ProgramView, TheDocumentTickHintsAtTheCauseAndThenEndsAProcedureThatGetsNoReply) {
    struct Case {
        int radio;
        int button;
        std::string file;
        std::vector<uint8_t> bytes;
        std::string hint;  // at 5 s, with a limit of 8 s
        std::string failed;
    };
    const Case cases[] = {
        {1012, 1000, "app.bin", MakeSampleApplication(3000, "0348", "KT2"),
         "No Reply For 5 s: Check the Receiver's Power and Cable -- Time Out in 4 s",
         "Failed: no reply from the receiver -- check its power and the cable"},
        {1015, 1038, "dsp.hex", Bytes(MakeSampleDspHex(600)),
         "No Reply For 5 s: The Receiver's Application Must Be Running; Check Power and Cable -- "
         "Time Out in 4 s",
         "Failed: no reply from the receiver -- its application must be running; check its "
         "power and the cable"},
    };
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ProgrammingView& view = Show();
        Load(c.radio, c.file, c.bytes);
        view.Host().Commands().SetLoaderForm(true);
        // An 8 s limit: the fifth tick shows "4 s" left, the sixth "3 s", and the time-out only
        // comes on the ninth tick without a reply.
        view.Host().Engine().SetTimeLimits(8, 8);
        Click(view, 1040);
        Click(view, c.button);
        ASSERT_NE(view.Host().Engine().State(), ProcedureState::Idle);
        const std::string waiting = LabelText(view, 1004);
        // Four ticks with no reply leave the status exactly as the engine set it.
        for (int i = 0; i < 4; ++i) view.OnTimerTick();
        EXPECT_EQ(LabelText(view, 1004), waiting) << "four seconds are no news";
        view.OnTimerTick();
        EXPECT_EQ(LabelText(view, 1004), c.hint);
        // The hint shows in the label only. StatusText still returns the engine's own text.
        EXPECT_EQ(view.StatusText().toStdString(), waiting) << "the engine's text is kept";
        view.OnTimerTick();
        EXPECT_NE(LabelText(view, 1004).find("Time Out in 3 s"), std::string::npos);
        if (c.radio == 1012) {
            // The receiver answers: the hint gives way, and a new wait starts from nothing.
            pty_.Read(1 << 16, 50ms);
            pty_.Write(testing::ReceiverPacket(static_cast<uint8_t>(LoaderPacketType::ProgramFlash),
                                               0, 0));
            EXPECT_TRUE(testing::WaitUntil(
                [&] { return LabelText(view, 1004).rfind("No Reply", 0) != 0; }, 2s))
                << LabelText(view, 1004);
            // The reply resets the wait to 0. Six ticks here, two below, and the ninth give the
            // same count as the DSP case, which gets no reply.
            EXPECT_EQ(view.Host().Engine().SecondsWaiting(), 0);
            for (int i = 0; i < 6; ++i) view.OnTimerTick();
        }
        for (int i = 0; i < 2; ++i) view.OnTimerTick();
        // Anything queued by the eighth tick is handled before checking that no result exists yet.
        QCoreApplication::processEvents();
        EXPECT_FALSE(view.LastResult().has_value()) << "the limit is passed only on the ninth tick";
        view.OnTimerTick();
        ASSERT_TRUE(testing::WaitUntil([&] { return view.LastResult().has_value(); }));
        EXPECT_EQ(view.LastResult()->outcome, Outcome::TimedOut);
        EXPECT_EQ(LabelText(view, 1004), "Time Out : No Response From Receiver");
        auto* outcome = view.findChild<QWidget*>(ProgrammingView::kOutcomeLineName);
        EXPECT_TRUE(outcome->isVisibleTo(&view));
        EXPECT_FALSE(Shown(view, 1003));
        EXPECT_EQ(outcome->findChildren<QLabel*>().back()->text().toStdString(), c.failed);
        EXPECT_FALSE(Enabled(view, 1005));
        EXPECT_TRUE(Enabled(view, 1038));
        Click(view, 1040);
    }
}

TEST_F(ProgramView, AdvancedAreaTogglesAndTheChildFrameFitsTheForm) {
    QMdiArea area;
    area.resize(1400, 1000);
    // addSubWindow takes ownership of the view, and the area on the stack deletes both at the end
    // of the test.
    auto* view = new ProgrammingView(*app_, clock_, *frame_, prompt_);
    QMdiSubWindow* frame = area.addSubWindow(view);
    area.show();
    frame->show();
    // FormLayoutSize gives the form's size with the advanced area hidden (false) and shown (true).
    const QSize small = view->FormLayoutSize(false);
    const QSize large = view->FormLayoutSize(true);
    ASSERT_GT(large.height(), small.height());
    auto* scroll = view->findChild<QScrollArea*>();
    // The form fills the frame exactly: no scroll bars.
    const auto fits = [&](QSize form) {
        return view->size() == form && scroll->viewport()->size() == form &&
               !scroll->horizontalScrollBar()->isVisible() &&
               !scroll->verticalScrollBar()->isVisible();
    };
    ASSERT_TRUE(testing::WaitUntil([&] { return fits(small); }))
        << view->size().width() << "x" << view->size().height();
    // Kept so the frame can be checked to come back to exactly this size once the area hides
    // again.
    const QSize firstFrame = frame->size();

    Click(*view, 1040);
    EXPECT_TRUE(view->AdvancedShown());
    EXPECT_EQ(ButtonText(*view, 1040), "<<< Advanced");
    for (int id : testing::kAdvancedArea) EXPECT_TRUE(Shown(*view, id)) << id;
    ASSERT_TRUE(testing::WaitUntil([&] { return fits(large); }));
    EXPECT_GT(frame->height(), firstFrame.height());

    Click(*view, 1040);
    EXPECT_EQ(ButtonText(*view, 1040), "Advanced >>>");
    for (int id : testing::kAdvancedArea) EXPECT_FALSE(Shown(*view, id)) << id;
    ASSERT_TRUE(testing::WaitUntil([&] { return fits(small); }));
    EXPECT_EQ(frame->size(), firstFrame);
}

TEST_F(ProgramView, EveryTextFitsAndNoControlsOverlap) {
    ProgrammingView& view = Show();
    Click(view, 1040);
    // The layout is checked twice: first with no file, then with an application loaded.
    for (int loaded = 0; loaded < 2; ++loaded) {
        SCOPED_TRACE(loaded ? "file loaded" : "no file");
        if (loaded) Load(1012, "app.bin", MakeSampleApplication(2000, "0348", "KT2"));
        QWidget* form = view.findChild<QScrollArea*>()->widget();
        std::vector<QWidget*> controls;
        // Only widgets parented directly to the form and visible relative to the view. Group boxes
        // and the controls drawn over them are siblings here.
        for (QWidget* w : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->isVisibleTo(&view)) controls.push_back(w);
        // Fewer than 40 would mean the search missed the form's controls.
        ASSERT_GE(controls.size(), 40u);
        for (QWidget* w : controls) {
            const std::string id = w->objectName().toStdString();
            EXPECT_TRUE(form->rect().contains(w->geometry())) << id << " lies outside the form";
            if (qobject_cast<QAbstractButton*>(w) != nullptr ||
                qobject_cast<QLabel*>(w) != nullptr) {
                // For buttons and labels, a size hint wider than the widget means the text is cut.
                EXPECT_LE(w->sizeHint().width(), w->width()) << id << " cuts its text";
            }
        }
        for (QWidget* a : controls) {
            for (QWidget* b : controls) {
                // Pointer order skips self-pairs and checks each unordered pair once.
                if (a >= b) continue;
                const QRect ra = a->geometry();
                const QRect rb = b->geometry();
                const bool aGroup = qobject_cast<QGroupBox*>(a) != nullptr;
                const bool bGroup = qobject_cast<QGroupBox*>(b) != nullptr;
                // A group box holds a control whole or not at all; other controls never meet.
                const bool fine = (aGroup && (ra.contains(rb) || !ra.intersects(rb))) ||
                                  (bGroup && (rb.contains(ra) || !ra.intersects(rb))) ||
                                  !ra.intersects(rb);
                EXPECT_TRUE(fine) << a->objectName().toStdString() << " meets "
                                  << b->objectName().toStdString();
            }
        }
    }
}

TEST_F(ProgramView, TheSectorTypedIsTheSectorErased) {
    // A PtyPair of its own, selected as the device, so only this test's line is read below.
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    app_->Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app_->OpenSelectedPort());
    ProgrammingView& view = Show();
    Click(view, 1040);
    auto* combo = Find<QComboBox>(view, 1059);
    const struct {
        const char* text;
        DspSector sector;
    } cases[] = {{"F0", DspSector::F0},  {"F1", DspSector::F1},  {"ALL", DspSector::All},
                 {"F2", DspSector::All}, {"xF1", DspSector::F1}, {"F1F0", DspSector::F0},
                 {"f1", DspSector::All}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        combo->lineEdit()->selectAll();
        // Each case replaces the whole text. The Commands object takes the new sector while
        // typing, with no Enter. For example, "xF1" yields F1 and lower-case "f1" yields All.
        QTest::keyClicks(combo->lineEdit(), c.text);
        EXPECT_EQ(view.Host().Commands().GetDspEraseSector(), c.sector);
    }
    // A view opened later starts with the sector chosen last.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), "F1");
    // Show replaces the view. The new one must read the sector last chosen.
    ProgrammingView& next = Show();
    EXPECT_EQ(Find<QComboBox>(next, 1059)->currentText(), "F1");
    EXPECT_EQ(next.Host().Commands().GetDspEraseSector(), DspSector::F1);

    // "Erase" on a DSP file erases the sector the box shows at the click.
    Load(1015, "dsp.hex", Bytes(MakeSampleDspHex(600)));
    Click(next, 1040);
    auto* nextCombo = Find<QComboBox>(next, 1059);
    nextCombo->lineEdit()->selectAll();
    QTest::keyClicks(nextCombo->lineEdit(), "F0");
    // Anything already sent is drained, so the next read holds only the erase.
    pty.Read(4096, 100ms);  // what went out before
    Click(next, 1001);
    // Exactly nine bytes are read, within 2 s.
    const std::vector<uint8_t> sent = pty.Read(9, 2000ms);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "$JDSP,3\r\n");

    nextCombo->lineEdit()->selectAll();
    // Left at ALL so a later view does not start on F0.
    QTest::keyClicks(nextCombo->lineEdit(), "ALL");
}

TEST_F(ProgramView, DspAndActivateLoaderAskForTheConfiguredRateOnSerialOnly) {
    std::vector<uint32_t> rates;
    // Only RateSwitched changes are recorded, each with its rate.
    frame_->SetConnectionHook([&rates](const ConnectionChange& change) {
        if (change.what == ConnectionChange::What::RateSwitched) rates.push_back(change.rate);
    });
    app_->SetSelectedBaud(57600);
    ProgrammingView& view = Show();
    // Choosing DSP on a serial link asks for the configured 57600 once.
    Click(view, 1015);
    EXPECT_EQ(rates, std::vector<uint32_t>{57600});
    Click(view, 1012);
    // Clearing Activate Loader asks for nothing. Checking it again asks for the configured rate a
    // second time.
    Click(view, 1011);  // cleared: nothing to restore
    EXPECT_EQ(rates.size(), 1u);
    EXPECT_FALSE(view.Host().Engine().Settings().activateLoader);
    Click(view, 1011);
    EXPECT_EQ(rates, (std::vector<uint32_t>{57600, 57600}));
    EXPECT_TRUE(view.Host().Engine().Settings().activateLoader);

    rates.clear();
    // On a USB selection no rate switch is asked at all, even though the DSP type is still set.
    app_->Select(PortSelection::UsbReceiver());
    ProgrammingView& usb = Show();
    EXPECT_EQ(usb.windowTitle().toStdString(), "Programming View[USB] -- No File Selected");
    Click(usb, 1015);
    Click(usb, 1011);
    Click(usb, 1011);
    EXPECT_TRUE(rates.empty());
    EXPECT_EQ(usb.Host().Engine().Settings().programType, ProgramType::Dsp);
}

TEST_F(ProgramView, CommandLineFileOpensAtInitialUpdate) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        int radio;  // 0: none
        std::string status;
        bool message;
    };
    const Case cases[] = {
        {"app.bin", MakeSampleApplication(3000, "0348", "KT2"), 1012, "File Loaded", false},
        {"fw.hex", Bytes(MakeSampleDspHex(300)), 1015, "DSP File Loaded", false},
        {"notes.txt", Bytes("no firmware here"), 0, "Select Program Type", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The view goes first, then the frame, and the app is replaced last, because each later
        // one is referenced by the earlier. Each case then starts without a loaded file.
        view_.reset();
        frame_.reset();
        app_ = std::make_unique<QuillonApp>(store_, clock_, clock_, prompt_);
        frame_ = std::make_unique<FrameHost>(*app_, clock_, clock_, log_, prompt_);
        const std::filesystem::path path = dir_ / c.name;
        testing::WriteBytes(path, c.bytes);
        // The command line is parsed before any view exists. The file opens when the view shows.
        app_->ParseCommandLine({path.string()});
        // Cleared just before Show, so only a message raised by the view itself is counted.
        prompt_.messages.clear();
        ProgrammingView& view = Show();
        EXPECT_EQ(LabelText(view, 1004), c.status);
        // A file whose type could not be told stays unloaded, with no radio checked.
        EXPECT_EQ(view.Host().Session().Image().IsLoaded(), c.radio != 0);
        for (int radio : testing::kRadios) EXPECT_EQ(Checked(view, radio), radio == c.radio);
        if (c.message) {
            ASSERT_EQ(prompt_.messages.size(), 1u);
            EXPECT_NE(prompt_.messages[0].find(
                          "Could not Open or Determine CommandLine File Type\nFile Not Opened"),
                      std::string::npos);
            EXPECT_FALSE(Enabled(view, 1006));
        } else {
            EXPECT_TRUE(prompt_.messages.empty());
            EXPECT_EQ(ButtonText(view, 1006), "Unload File");
        }
        EXPECT_FALSE(view.AdvancedShown());
    }
}

TEST_F(ProgramView, StatisticsShowEveryCounterInItsField) {
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    app_->Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app_->OpenSelectedPort());
    ProgrammingView& view = Show();
    Click(view, 1040);
    // What goes out is counted and shown as it goes.
    Click(view, 1019);
    ASSERT_GT(app_->Stats().messagesSent, 0u);
    const std::string sent = std::to_string(app_->Stats().messagesSent);
    EXPECT_TRUE(testing::WaitUntil([&] { return LabelText(view, 1032) == sent; }))
        << LabelText(view, 1032);

    CommStats& s = app_->Stats();
    // Each counter gets its own value so a swapped field would show. 4000000000 exceeds the signed
    // 32-bit range and must still be printed whole.
    s.unknownBytes = 11;
    s.minResponseTime = 12;
    s.responseTime = 13;
    s.messagesResent = 14;
    s.maxResponseTime = 15;
    s.messagesSent = 16;
    s.messagesReceived = 17;
    s.errors = 4000000000u;
    view.ShowStatistics();
    const std::pair<int, const char*> fields[] = {{1028, "11"}, {1031, "12"},        {1029, "13"},
                                                  {1023, "14"}, {1030, "15"},        {1032, "16"},
                                                  {1033, "17"}, {1034, "4000000000"}};
    for (const auto& [id, text] : fields) EXPECT_EQ(LabelText(view, id), text) << id;

    // The minimum's restart value is shown as no time yet, unless a reply was timed that long.
    s.Reset();
    // Right after Reset, the minimum's restart value shows as 0.
    view.ShowStatistics();
    EXPECT_EQ(LabelText(view, 1031), "0") << "nothing timed since the reset";
    // With only the maximum raised to 12000, the same restart value now shows as 9999.
    s.maxResponseTime = 12000;
    view.ShowStatistics();
    EXPECT_EQ(LabelText(view, 1031), "9999") << "the first reply took longer than that";
}

TEST_F(ProgramView, StatusTextKeepsAtMost120Characters) {
    ProgrammingView& view = Show();
    // 130 characters are cut to the first 120.
    view.SetStatusText(std::string(130, 'x'));
    EXPECT_EQ(Find<QLabel>(view, 1004)->text(), QString(120, QLatin1Char('x')));
    // A character made of two UTF-16 units is kept whole or not at all.
    view.SetStatusText(std::string(119, 'a') + "\xF0\x9F\x93\xA1" + "b");
    // 119 characters plus a two-unit character would need 121 units. The pair would be split at
    // 120, so it is dropped whole, leaving 119.
    EXPECT_EQ(Find<QLabel>(view, 1004)->text(), QString(119, QLatin1Char('a')));
    view.SetStatusText("Opened File: <b>bold</b>.bin");
    // Plain text, so markup in a file name shows as typed instead of being rendered.
    EXPECT_EQ(Find<QLabel>(view, 1004)->textFormat(), Qt::PlainText);
}

TEST_F(ProgramView, CloseClosesTheChildFrame) {
    QMdiArea area;
    auto* view = new ProgrammingView(*app_, clock_, *frame_, prompt_);
    QMdiSubWindow* frame = area.addSubWindow(view);
    // Closing then deletes the frame. Both QPointers become null once the objects are gone.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    area.show();
    frame->show();
    QPointer<ProgrammingView> alive(view);
    QPointer<QMdiSubWindow> frameAlive(frame);
    Click(*view, 1018);
    EXPECT_TRUE(testing::WaitUntil([&] {
        // Deferred deletions are posted events, so they are sent explicitly on each poll.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return alive.isNull() && frameAlive.isNull();
    }));
}

TEST_F(ProgramView, EraseAllAsksFirstAndThenOnlyStopActs) {
    Connect();
    ProgrammingView& view = Show();
    // The window must be active for the Ctrl+A shortcut to reach the view.
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QWidget* focus = Find(view, 1019);
    focus->setFocus();
    // The scripted prompt answers No, so nothing starts and 1019 stays enabled.
    prompt_.yesNoCancel = YesNoCancel::No;
    QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(prompt_.questions.size(), 1u);
    EXPECT_EQ(prompt_.questions[0], "Are You Sure you want to ERASE ALL ?");
    EXPECT_EQ(view.Host().Engine().State(), ProcedureState::Idle);
    EXPECT_TRUE(Enabled(view, 1019));

    prompt_.yesNoCancel = YesNoCancel::Yes;
    QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
    // Yes starts the erase even though no file is loaded.
    EXPECT_EQ(view.Host().Engine().State(), ProcedureState::Erase);
    EXPECT_TRUE(Enabled(view, 1005)) << "Stop reaches an erase-all started without a file";
    EXPECT_FALSE(Enabled(view, 1019));
    for (int radio : testing::kRadios) EXPECT_FALSE(Enabled(view, radio)) << radio;
}

TEST_F(ProgramView, FlashRepairLocksTheFormUntilTheScriptHasGone) {
    Connect();
    ProgrammingView& view = Show();
    Load(1012, "app.bin", MakeSampleApplication(2000, "0348", "KT2"));
    Click(view, 1040);
    // 1063 starts the flash-repair script. Its button goes off at once, and so do the procedure,
    // file and 1018 buttons.
    Click(view, 1063);
    EXPECT_FALSE(Enabled(view, 1063)) << "a second click would interleave a second script";
    for (int id : {1038, 1000, 1001, 1002, 1019, 1006, 1018}) EXPECT_FALSE(Enabled(view, id)) << id;

    // Three seconds on the manual clock let the paced script finish. The line must then hold
    // exactly 16795 characters.
    clock_.Advance(3s);
    const std::vector<uint8_t> line = pty_.Read(16795);
    ASSERT_EQ(line.size(), 16795u);
    // The line must open with exactly these three characters.
    EXPECT_EQ(std::string(line.begin(), line.begin() + 3), "aaa");
    EXPECT_TRUE(Enabled(view, 1063));
    for (int id : {1038, 1000, 1001, 1002, 1019, 1006, 1018}) EXPECT_TRUE(Enabled(view, id)) << id;
    EXPECT_FALSE(Enabled(view, 1005));
    EXPECT_EQ(LabelText(view, 1004), "VM2 Flash Repair Script Sent");
    ASSERT_TRUE(view.LastOutcome().has_value());
    EXPECT_EQ(view.LastOutcome()->tone, OutcomeLine::Tone::Done);
}

// Stop means stopped for the script too: the rest is not sent, and the form says how far it got.
TEST_F(ProgramView, StopCutsTheFlashRepairScriptAndTheFormShowsItsOwnProgress) {
    Connect();
    ProgrammingView& view = Show();  // no file: the script needs none
    Click(view, 1040);
    Click(view, 1063);
    // The script's progress starts at 0 percent in both the status and the bar.
    EXPECT_EQ(LabelText(view, 1004), "VM2 Flash Repair: Sending Script... 0 Percent");
    EXPECT_TRUE(Shown(view, 1003)) << "the bar shows the script's progress";
    EXPECT_EQ(Find<QProgressBar>(view, 1003)->value(), 0);
    EXPECT_TRUE(Enabled(view, 1005));

    clock_.Advance(1500ms);  // the first quiet second, then about 500 paced characters
    const int percent = Find<QProgressBar>(view, 1003)->value();
    EXPECT_GT(percent, 0);
    EXPECT_EQ(LabelText(view, 1004),
              "VM2 Flash Repair: Sending Script... " + std::to_string(percent) + " Percent");
    Click(view, 1005);
    // A cut partway through leaves more than 3 characters sent and fewer than 1000.
    const size_t sent = app_->RepairCharactersSent();
    ASSERT_GT(sent, 3u);
    ASSERT_LT(sent, 1000u);
    EXPECT_EQ(LabelText(view, 1004), "VM2 Flash Repair Stopped");
    EXPECT_FALSE(view.Busy());
    EXPECT_FALSE(Enabled(view, 1005));
    EXPECT_TRUE(Enabled(view, 1063));
    // The script is not an engine procedure, so no procedure result is recorded. Only the outcome
    // line reports the stop.
    EXPECT_FALSE(view.LastResult().has_value()) << "no procedure was running to be stopped";
    ASSERT_TRUE(view.LastOutcome().has_value());
    EXPECT_EQ(view.LastOutcome()->tone, OutcomeLine::Tone::Stopped);
    EXPECT_EQ(view.LastOutcome()->text, "Stopped: the flash-repair script was cut off after " +
                                            std::to_string(sent) + " of 16795 characters");

    // Nothing was drained before, so the line holds exactly the characters counted as sent, even
    // after five more seconds.
    clock_.Advance(5s);
    EXPECT_EQ(pty_.Read(16795, 200ms).size(), sent) << "nothing more went out after Stop";
}

// ERASE ALL's question in a real message box: Enter keeps the flash.
TEST_F(ProgramView, EraseAllsQuestionDefaultsToNo) {
    Connect();
    QtPrompt real;
    // A QtPrompt shows a real QMessageBox, so the box's own default button is what gets tested.
    view_ = std::make_unique<ProgrammingView>(*app_, clock_, *frame_, real);
    view_->show();
    std::string text;
    bool defaultIsNo = false;
    // The zero-delay timer fires inside the box's modal event loop once OnEraseAll has opened it.
    // It records the text and which button is the default, then presses Return.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        text = box->text().toStdString();
        defaultIsNo = box->defaultButton() == box->button(QMessageBox::No);
        QTest::keyClick(box, Qt::Key_Return);
    });
    view_->OnEraseAll();
    EXPECT_EQ(text, "Are You Sure you want to ERASE ALL ?");
    EXPECT_TRUE(defaultIsNo);
    EXPECT_EQ(view_->Host().Engine().State(), ProcedureState::Idle) << "Enter answered No";
    // Nothing is read from the line within 100 ms, so no erase went out.
    EXPECT_TRUE(pty_.Read(1, 100ms).empty()) << "nothing was sent";
}

// The status texts a person reads on the way through the procedures, each driven through the
// form and the engine, with the receiver's replies written onto the line.
TEST_F(ProgramView, StatusTextsOfTheProceduresAsShown) {
    using T = LoaderPacketType;
    struct Reply {
        T type;
        uint16_t word;
    };
    struct Case {
        const char* what;
        int radio;
        std::vector<uint8_t> file;
        std::vector<int> clicks;  // in the advanced area, Activate Loader cleared
        std::vector<Reply> replies;
        std::string shown;
    };
    const std::vector<uint8_t> app = MakeSampleApplication(3000, "0348", "KT2");
    const std::vector<uint8_t> ss = MakeSampleSystemServices(SampleSystemServicesKind::Imx, 2500);
    const std::vector<uint8_t> dsp = Bytes(MakeSampleDspHex(600));
    // Each case names a type, the clicks, the replies written onto the line, and the status text
    // expected. An empty reply list means the status comes from the click alone.
    const Case cases[] = {
        {"version of an application file", 1012, app, {1035}, {}, "Application Version: 3.48"},
        {"version of a file without one",
         1014,
         ss,
         {1035},
         {},
         "Application Version Not Available"},
        // "Verifying at ...", "Programming System Services..." and "Programming DSP..." give way
        // to the percentage in the same step: the engine's test follows them.
        {"verify", 1012, app, {1002}, {}, "Verifying 0 Percent Complete..."},
        {"DSP mode asked for", 1015, dsp, {1052}, {}, "Waiting For DSP Response...Please Wait"},
        {"DSP mode started",
         1015,
         dsp,
         {1052},
         {{T::DspProgramStart, 0}},
         "DSP Programming Mode Started"},
        {"DSP mode refused",
         1015,
         dsp,
         {1052},
         {{T::DspProgramStart, 1}},
         "DSP Programming Mode Not Started"},
        {"DSP erase refused", 1015, dsp, {1001}, {{T::DspEraseAll, 2}}, "DSP Erase Failed"},
        {"DSP erase done", 1015, dsp, {1001}, {{T::DspEraseAll, 0}}, "DSP Erase Successful"},
    };
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgrammingView& view = Show();
        Load(c.radio, "file", c.file);
        view.Host().Commands().SetLoaderForm(true);
        Click(view, 1040);
        // Every case starts from the ALL sector, whatever an earlier view chose.
        Find<QComboBox>(view, 1059)->setCurrentText("ALL");
        // Cleared only when checked, because a click toggles it.
        if (Checked(view, 1011)) Click(view, 1011);
        for (int id : c.clicks) Click(view, id);
        for (const Reply& r : c.replies) {
            // Draining before each reply keeps the line's buffer from filling across cases.
            pty_.Read(1 << 16, 50ms);  // what was sent so far
            pty_.Write(testing::ReceiverPacket(static_cast<uint8_t>(r.type), 0, r.word));
        }
        EXPECT_TRUE(testing::WaitUntil([&] { return LabelText(view, 1004) == c.shown; }, 2s))
            << LabelText(view, 1004);
        // OnStop ends the procedure, and the final drain empties the line before the next case
        // shows a fresh view.
        view.Host().Engine().OnStop();
        pty_.Read(1 << 16, 50ms);
    }
}

// The link goes while a transfer waits: the form says the connection was lost, and the
// procedure buttons wait for a new link.
TEST_F(ProgramView, ALinkThatGoesEndsTheProcedureAndTheButtonsWithIt) {
    Connect();
    ProgrammingView& view = Show();
    Load(1012, "app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    view.Host().Commands().SetLoaderForm(true);
    Click(view, 1040);
    Click(view, 1000);
    ASSERT_EQ(view.Host().Engine().State(), ProcedureState::Transfer);
    // Disconnect ends the waiting procedure during the call, so the result is already LinkLost.
    app_->Disconnect();
    ASSERT_TRUE(view.LastResult().has_value());
    EXPECT_EQ(view.LastResult()->outcome, Outcome::LinkLost);
    EXPECT_EQ(LabelText(view, 1004), "Connection Lost -- Procedure Ended");
    for (int id : testing::kProcedureButtons) EXPECT_FALSE(Enabled(view, id)) << id;
    EXPECT_FALSE(Enabled(view, 1019));
    EXPECT_FALSE(Enabled(view, 1063));
    // Without a link the procedure buttons, 1019 and 1063 go off, but the file button stays on.
    EXPECT_TRUE(Enabled(view, 1006)) << "a file may still be chosen";
    EXPECT_EQ(view.LastOutcome()->text,
              "Failed: the connection to the receiver was lost -- connect and run it again");
    view.OnEraseAll();  // Ctrl+A without a link
    // Ctrl+A without a link only puts kNotConnected in the status.
    EXPECT_EQ(LabelText(view, 1004), view_text::kNotConnected);

    Connect();
    EXPECT_EQ(LabelText(view, 1004), "Connection Lost -- Procedure Ended")
        << "the word that there is no link goes with the link's return";
    // Reconnecting turns these four procedure buttons back on.
    for (int id : {1038, 1000, 1001, 1002}) EXPECT_TRUE(Enabled(view, id)) << id;
    EXPECT_TRUE(view.LastOutcome().has_value()) << "kept until the next procedure starts";
}

}  // namespace
}  // namespace quillon
