// The programming view driven as a person drives it, against quillon-sim on a pseudo-terminal:
// real buttons clicked with QTest, the file chosen in the (scripted) file dialog, the outcome
// and the simulator's flash checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <set>

#include "app/qt_platform.h"
#include "app/sim_process.h"
#include "firmware/sample_firmware.h"
#include "platform/testing/memory_settings_store.h"
#include "tests/gui_support/fake_prompt.h"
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
using testing::WaitUntil;

// True when `whole` begins with every byte of `start`. The size check runs first, so std::equal
// never reads past the end of `whole`. A flash file longer than the image still passes, as long as
// its first bytes match.
bool StartsWith(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& start) {
    return whole.size() >= start.size() && std::equal(start.begin(), start.end(), whole.begin());
}

// Each test gets a real simulator process on a pseudo-terminal, a QuillonApp linked to it, a
// FrameHost and a shown ProgrammingView, all built by Start. TearDown takes them down again, the
// newest first.
class ProgramViewOnSim : public ::testing::Test {
  protected:
    void SetUp() override {
        // The third argument 1 overwrites any QUILLON_SIM already in the environment, so every
        // test uses the path fixed at build time.
        setenv("QUILLON_SIM", QUILLON_SIM_PATH, 1);
        std::filesystem::create_directories(flash_);
        // The timer is only connected here. It starts at the end of Start, and the null check lets
        // it fire harmlessly before a view exists or after TearDown has dropped it.
        QObject::connect(&tick_, &QTimer::timeout, [this] {
            if (view_) view_->OnTimerTick();  // the document's one-second tick
        });
    }

    // The order matters. The tick stops first so no OnTimerTick reaches a view being destroyed.
    // The view goes before the frame and the app it holds references to. The link closes before
    // the simulator is stopped.
    void TearDown() override {
        tick_.stop();
        view_.reset();
        frame_.reset();
        if (app_) app_->Disconnect();
        app_.reset();
        // A simulator frozen with SIGSTOP by the time-out test is resumed with SIGCONT, so it is
        // running again when Stop is called.
        if (silenced_) kill(sim_.Pid(), SIGCONT);
        sim_.Stop();
    }

    // Starts a simulated receiver whose application runs, keeping its flash in the test's
    // folder (and its messages in `log` when given), connects to it and shows the view.
    void Start(std::vector<std::string> options = {}, const std::filesystem::path& log = {}) {
        // The fixture's own options go in front of the caller's. For example, Start({"--verbose"},
        // log) passes "--start=app", "--flash-dir=<flash_>", "--verbose".
        options.insert(options.begin(), {"--start=app", "--flash-dir=" + flash_.string()});
        std::string error;
        bool started = false;
        if (log.empty()) {
            started = sim_.Start(options, error);
        } else {
            // The simulator inherits standard error at its start.
            const int saved = dup(STDERR_FILENO);
            // O_TRUNC empties a log left by an earlier run. O_CLOEXEC keeps this extra descriptor
            // out of the child, which still inherits the copy made on descriptor 2.
            const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(file, STDERR_FILENO);
            started = sim_.Start(options, error);
            // The test process's own standard error is restored at once, so only the simulator
            // writes to the log.
            dup2(saved, STDERR_FILENO);
            close(file);
            close(saved);
        }
        // The error text filled in by SimProcess::Start is printed when the process did not start.
        ASSERT_TRUE(started) << error;
        // The tick source and timer service are real here (a steady clock and Qt timers), so the
        // procedures run in wall-clock time.
        app_ = std::make_unique<QuillonApp>(store_, ticks_, timers_, prompt_);
        frame_ = std::make_unique<FrameHost>(*app_, timers_, ticks_, log_, prompt_);
        app_->Select(PortSelection::DevicePath(sim_.DevicePath()));
        // Connect takes a completion callback and only starts the connection. WaitUntil keeps the
        // event loop turning until the callback has set connected_.
        ASSERT_TRUE(app_->Connect([this] { connected_ = true; })) << app_->LastOpenError();
        ASSERT_TRUE(WaitUntil([this] { return connected_; }));
        // The view is built only once the link is up, so it starts in its connected state.
        view_ = std::make_unique<ProgrammingView>(*app_, timers_, *frame_, prompt_);
        // Every ended procedure is appended to results_. Run and the tests detect an ending by the
        // vector growing.
        view_->SetProcedureEndedHandler(
            [this](const ProcedureResult& result) { results_.push_back(result); });
        view_->show();
        // Every 1000 ms, matching the one-second tick the view expects from its document.
        tick_.start(1000);
    }

    // The file is written into the temporary folder, and its type radio is clicked before the file
    // button. The offscreen tests show the file button stays disabled until a type is chosen. The
    // scripted prompt then answers the file dialog with this path.
    std::filesystem::path Load(int radio, const std::string& name,
                               const std::vector<uint8_t>& bytes) {
        const std::filesystem::path path = dir_ / name;
        testing::WriteBytes(path, bytes);
        Click(*view_, radio);
        prompt_.chosenFile = QString::fromStdString(path.string());
        Click(*view_, 1006);
        return path;
    }

    // Clicks `button` and waits for the procedure it starts to end; false when it did not.
    bool Run(int button, std::chrono::milliseconds limit = 60s) {
        // The count is taken before the click, so a result that arrives during Click itself still
        // counts as new.
        const size_t before = results_.size();
        Click(*view_, button);
        // Limits default to 60 s. A false return means no procedure ended in time.
        return WaitUntil([&] { return results_.size() > before; }, limit);
    }

    // The row of the controls while a file is loaded and nothing runs.
    void ExpectIdleWithFile() {
        ProgrammingView& view = *view_;
        // The engine must be Idle. Stop (1005) is disabled, the progress bar (1003) hidden, and
        // the type radios locked, because a file stays loaded.
        EXPECT_EQ(view.Host().Engine().State(), ProcedureState::Idle);
        EXPECT_FALSE(Enabled(view, 1005));
        EXPECT_FALSE(Shown(view, 1003));
        for (int id : {1038, 1000, 1001, 1068, 1035, 1019, 1018, 1006})
            EXPECT_TRUE(Enabled(view, id)) << id;
        EXPECT_EQ(ButtonText(view, 1006), "Unload File");
        for (int radio : testing::kRadios) EXPECT_FALSE(Enabled(view, radio)) << radio;
    }

    // The bar's value is read whether or not the bar is shown.
    int Progress() const { return Find<QProgressBar>(*view_, 1003)->value(); }

    // The outcome line as a person sees it: shown or not, and its words.
    std::string OutcomeShown() const {
        // Empty when the line is missing or hidden relative to the view. The last QLabel child
        // carries the words.
        auto* line = view_->findChild<QWidget*>(ProgrammingView::kOutcomeLineName);
        if (line == nullptr || !line->isVisibleTo(view_.get())) return {};
        return line->findChildren<QLabel*>().back()->text().toStdString();
    }

    // The error pane's last text (the event log's pane 1).
    std::string ErrorPane() const {
        // Every recorded event is scanned, and the last one prefixed "1: " wins, returned without
        // those three characters. With none, the result is empty.
        std::string last;
        for (const std::string& e : log_.events)
            if (e.rfind("1: ", 0) == 0) last = e.substr(3);
        return last;
    }

    testing::TempDir dir_;
    // Members are built in declaration order, so dir_ exists before this initializer reads it.
    std::filesystem::path flash_ = dir_ / "flash";
    SimProcess sim_;
    // Set only after the simulator has been frozen, so TearDown knows to resume it.
    bool silenced_ = false;
    testing::MemorySettingsStore store_;
    SteadyTickSource ticks_;
    QtTimerService timers_;
    testing::FakePrompt prompt_;
    testing::RecordingLog log_;
    std::unique_ptr<QuillonApp> app_;
    std::unique_ptr<FrameHost> frame_;
    std::unique_ptr<ProgrammingView> view_;
    QTimer tick_;
    bool connected_ = false;
    std::vector<ProcedureResult> results_;
};

TEST_F(ProgramViewOnSim, ProgramsAndVerifiesAnApplicationThroughTheForm) {
    Start();
    ProgrammingView& view = *view_;
    // A 40000-byte sample application, large enough that the transfer lasts over many 10 ms
    // samples.
    const std::vector<uint8_t> image = MakeSampleApplication(40000, "0348", "KT2");
    Load(1012, "app.bin", image);
    ASSERT_EQ(LabelText(view, 1004), "File Loaded");
    // Showing the advanced area puts the statistics field 1032 on screen for the sampler.
    Click(view, 1040);  // the statistics in view

    // While the transfer runs the event loop keeps turning, and the progress bar and the
    // statistics move with the packets.
    struct Sample {
        qint64 at;
        int progress;
        std::string sent;
    };
    std::vector<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    QTimer sampler;
    // Every 10 ms, while the bar is shown and the phase is Program, the elapsed time, the bar
    // value and the sent counter text are recorded. Samples only arrive if the event loop keeps
    // running during the transfer.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (Shown(view, 1003) && view.LastProgress().phase == Phase::Program)
            samples.push_back({clock.elapsed(), Progress(), LabelText(view, 1032)});
    });
    sampler.start(10);
    ASSERT_TRUE(Run(1038));
    sampler.stop();

    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].procedure, Procedure::Program);
    EXPECT_EQ(results_[0].outcome, Outcome::Done);
    EXPECT_EQ(LabelText(view, 1004), "Programming Done");
    // The simulator writes its flash file on its own schedule, so the file is polled rather than
    // read once.
    EXPECT_TRUE(WaitUntil([&] {
        return StartsWith(testing::ReadBytes(flash_ / "application.bin"), image);
    })) << "the simulator's flash holds the file";
    ExpectIdleWithFile();
    EXPECT_FALSE(Checked(view, 1011)) << "the loader was captured";

    // At least five samples are needed for the gap and the distinct-value checks to say anything.
    ASSERT_GE(samples.size(), 5u);
    qint64 longestGap = 0;
    std::set<int> progress;
    std::set<std::string> sent;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i > 0) {
            // The largest gap between consecutive samples. For example, samples at 120 ms and 700
            // ms give 580 ms, which fails the 500 ms check below.
            longestGap = std::max(longestGap, samples[i].at - samples[i - 1].at);
            // The bar never moves backwards during the program phase.
            EXPECT_GE(samples[i].progress, samples[i - 1].progress);
        }
        progress.insert(samples[i].progress);
        sent.insert(samples[i].sent);
    }
    EXPECT_LT(longestGap, 500) << "the form stopped answering for " << longestGap << " ms";
    // At least five distinct bar values and five distinct counter texts show both moved along with
    // the packets instead of jumping to the end.
    EXPECT_GE(progress.size(), 5u);
    EXPECT_GE(sent.size(), 5u);

    ASSERT_TRUE(Run(1002));
    EXPECT_EQ(results_.back().procedure, Procedure::Verify);
    EXPECT_EQ(results_.back().outcome, Outcome::Done);
    EXPECT_EQ(LabelText(view, 1004), "Verification Passed -- Files Match !");

    // One byte of the file changed: the same receiver no longer matches it.
    std::vector<uint8_t> changed = image;
    // XOR with a non-zero constant always changes the byte, here the one 100 bytes from the end.
    changed[changed.size() - 100] ^= 0x5A;
    // The file must be unloaded first, because the type radios stay disabled while a file is
    // loaded.
    Click(view, 1006);  // "Unload File"
    ASSERT_EQ(LabelText(view, 1004), "Select Program Type");
    Load(1012, "changed.bin", changed);
    ASSERT_EQ(LabelText(view, 1004), "File Loaded");
    ASSERT_TRUE(Run(1002));
    EXPECT_EQ(results_.back().procedure, Procedure::Verify);
    EXPECT_FALSE(results_.back().Completed());
    EXPECT_EQ(LabelText(view, 1004), "Verification Failed !!! - Files Are Different");
    ExpectIdleWithFile();
}

TEST_F(ProgramViewOnSim, ProgramsTheDspIntoSectorF1) {
    const std::filesystem::path log = dir_ / "sim.log";
    // --verbose with stderr sent to `log` lets the test read which sector the simulator erased.
    Start({"--verbose"}, log);
    ProgrammingView& view = *view_;
    const std::string hex = MakeSampleDspHex(1200);
    Load(1015, "dsp.hex", {hex.begin(), hex.end()});
    ASSERT_EQ(LabelText(view, 1004), "DSP File Loaded");
    Click(view, 1040);
    // Typing into the combo box's line edit after selectAll replaces its whole text, so the box
    // reads exactly "F1".
    auto* sector = Find<QComboBox>(view, 1059)->lineEdit();
    sector->selectAll();
    QTest::keyClicks(sector, "F1");

    ASSERT_TRUE(Run(1038));
    EXPECT_EQ(results_.back().procedure, Procedure::Program);
    EXPECT_EQ(results_.back().outcome, Outcome::Done);
    EXPECT_EQ(LabelText(view, 1004), "DSP Programming Complete");
    std::vector<uint8_t> characters;
    // Only characters from '0' to 'F' in ASCII are kept, which covers the digits and 'A' to 'F'.
    // Line ends and anything else are dropped, and the flash file must begin with what remains.
    for (char c : hex)
        if (c >= '0' && c <= 'F') characters.push_back(static_cast<uint8_t>(c));
    EXPECT_TRUE(
        WaitUntil([&] { return StartsWith(testing::ReadBytes(flash_ / "dsp.bin"), characters); }));
    EXPECT_TRUE(WaitUntil([&] {
        const std::vector<uint8_t> text = testing::ReadBytes(log);
        return std::string(text.begin(), text.end()).find("DSP erase F1") != std::string::npos;
    })) << "the erase went to sector F1";
    ExpectIdleWithFile();
    // With a DSP file, 1052 is enabled and verify (1002) is not.
    EXPECT_TRUE(Enabled(view, 1052));
    EXPECT_FALSE(Enabled(view, 1002));

    sector->selectAll();
    // Reset to ALL because a later view starts with the sector chosen last, as the offscreen
    // sector test shows.
    QTest::keyClicks(sector, "ALL");  // the sector is kept for the whole run
}

TEST_F(ProgramViewOnSim, StopDuringATransferReturnsTheFormToIdle) {
    Start();
    ProgrammingView& view = *view_;
    // A 300000-byte image keeps the transfer running long enough to be stopped midway.
    Load(1012, "big.bin", MakeSampleApplication(300000, "0348", "KT2"));
    Click(view, 1038);
    // At 5 percent the transfer has begun writing, so the stop leaves the flash incomplete.
    ASSERT_TRUE(WaitUntil([&] { return Progress() >= 5; }, 60s));
    EXPECT_TRUE(Enabled(view, 1005));
    for (int id : testing::kProcedureButtons) EXPECT_FALSE(Enabled(view, id)) << id;

    Click(view, 1005);
    // Stop ends the procedure during the click itself: the result is already recorded when Click
    // returns.
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0].outcome, Outcome::Stopped);
    EXPECT_EQ(LabelText(view, 1004), "User Stopped Procedure");
    EXPECT_EQ(OutcomeShown(),
              "Stopped: Programming did not finish -- the receiver's flash is incomplete, run it "
              "again");
    ExpectIdleWithFile();
}

// What closing the view or the program, or disconnecting, asks before it ends a transfer.
TEST_F(ProgramViewOnSim, ClosingDuringATransferAsksAndNoLetsItFinish) {
    Start();
    ProgrammingView& view = *view_;
    // With nothing running, MayStop answers true without asking.
    EXPECT_TRUE(view.MayStop()) << "nothing runs: nothing to ask";
    EXPECT_TRUE(prompt_.questions.empty());
    const std::vector<uint8_t> image = MakeSampleApplication(120000, "0348", "KT2");
    Load(1012, "app.bin", image);
    Click(view, 1038);
    ASSERT_TRUE(WaitUntil([&] { return Progress() >= 5; }, 60s));

    // The scripted prompt answers the next yes/no question with No.
    prompt_.yesNo = {false};
    EXPECT_FALSE(view.MayStop());
    ASSERT_EQ(prompt_.questions.size(), 1u);
    EXPECT_EQ(prompt_.questions[0], view_text::kStopRunningQuestion);
    EXPECT_TRUE(view.Busy()) << "No: the transfer goes on";
    // After No the same transfer runs to its end and reports Done.
    ASSERT_TRUE(WaitUntil([&] { return !results_.empty(); }, 60s));
    EXPECT_EQ(results_[0].outcome, Outcome::Done);
    EXPECT_TRUE(WaitUntil([&] {
        return StartsWith(testing::ReadBytes(flash_ / "application.bin"), image);
    })) << "the receiver holds the whole file";

    Click(view, 1038);
    ASSERT_TRUE(WaitUntil([&] { return Progress() >= 5; }, 60s));
    // Yes: MayStop stops the transfer before it returns, so the second result is already present.
    prompt_.yesNo = {true};
    EXPECT_TRUE(view.MayStop());
    ASSERT_EQ(results_.size(), 2u);
    EXPECT_EQ(results_[1].outcome, Outcome::Stopped) << "Yes: stopped, and said so";
    EXPECT_FALSE(view.Busy());
    ExpectIdleWithFile();
}

// After every procedure the outcome line says how it ended, until the next one starts; the
// error pane is the running procedure's own.
TEST_F(ProgramViewOnSim, TheOutcomeStaysUntilTheNextProcedureStarts) {
    Start({"--error-on-block=3"});  // every transfer: block 3 refused once, then taken
    ProgrammingView& view = *view_;
    const std::vector<uint8_t> image = MakeSampleApplication(20000, "0348", "KT2");
    Load(1012, "app.bin", image);
    EXPECT_EQ(OutcomeShown(), "") << "nothing has run";

    ASSERT_TRUE(Run(1038));
    // Block 3 was refused once and then accepted, which turns a finished run into
    // DoneWithWarnings.
    EXPECT_EQ(results_.back().outcome, Outcome::DoneWithWarnings) << "a retry got it through";
    EXPECT_EQ(OutcomeShown(),
              "Done with warnings: Programming finished, but the receiver refused packets that "
              "got through only when sent again");
    EXPECT_EQ(view.LastOutcome()->tone, OutcomeLine::Tone::Warning);
    EXPECT_FALSE(ErrorPane().empty()) << "the refusal was reported";
    EXPECT_TRUE(WaitUntil(
        [&] { return StartsWith(testing::ReadBytes(flash_ / "application.bin"), image); }));

    // The next procedure starts with a clean slate: no outcome, no old error report.
    Click(view, 1002);
    EXPECT_EQ(OutcomeShown(), "") << "the bar has the place while it runs";
    EXPECT_FALSE(view.LastOutcome().has_value());
    EXPECT_EQ(ErrorPane(), "") << "the last run's report went when this one started";
    // The second result is the verify's.
    ASSERT_TRUE(WaitUntil([&] { return results_.size() == 2; }, 60s));
    EXPECT_TRUE(results_.back().Completed());
    EXPECT_EQ(OutcomeShown(), "Done: Verify finished and the receiver confirmed it");
    EXPECT_EQ(view.LastOutcome()->tone, OutcomeLine::Tone::Done);
}

TEST_F(ProgramViewOnSim, ProgrammingDoneStaysInViewWhenTheApplicationIsStartedAfterwards) {
    Start();
    ProgrammingView& view = *view_;
    Load(1012, "app.bin", MakeSampleApplication(20000, "0348", "KT2"));
    Click(view, 1020);  // "Start Application After Programming"
    ASSERT_TRUE(Checked(view, 1020));
    ASSERT_TRUE(Run(1038));
    EXPECT_EQ(results_.back().outcome, Outcome::Done);
    // The status label follows the application start, while the outcome line keeps the programming
    // outcome.
    EXPECT_EQ(LabelText(view, 1004), "Application Started");
    EXPECT_EQ(OutcomeShown(), "Done: Programming finished and the receiver confirmed it");
    QTest::qWait(1500);  // the start's own steps come and go
    EXPECT_EQ(OutcomeShown(), "Done: Programming finished and the receiver confirmed it");
}

TEST_F(ProgramViewOnSim, ASilencedReceiverTimesOut) {
    Start();
    ProgrammingView& view = *view_;
    Load(1012, "app.bin", MakeSampleApplication(200000, "0348", "KT2"));
    Click(view, 1038);
    // 2 percent shows the transfer is under way before the simulator is frozen.
    ASSERT_TRUE(WaitUntil([&] { return Progress() >= 2; }, 60s));
    // The status says so after five seconds, while the time-out still counts.
    ASSERT_EQ(kill(sim_.Pid(), SIGSTOP), 0);
    silenced_ = true;
    ASSERT_TRUE(
        WaitUntil([&] { return LabelText(view, 1004).rfind("No Reply For 5 s: ", 0) == 0; }, 10s))
        << LabelText(view, 1004);
    // The offscreen tests with an 8 s limit show "4 s" left at 5 s of waiting. By the same count,
    // 116 s here matches a 120 s limit.
    EXPECT_EQ(LabelText(view, 1004),
              "No Reply For 5 s: Check the Receiver's Power and Cable -- Time Out in 116 s");
    EXPECT_TRUE(results_.empty());
    // Both limits drop to 2, so the time-out comes within the 20 s wait below instead of after the
    // full limit.
    view.Host().Engine().SetTimeLimits(2, 2);

    ASSERT_TRUE(WaitUntil([&] { return !results_.empty(); }, 20s));
    EXPECT_EQ(results_[0].outcome, Outcome::TimedOut);
    EXPECT_EQ(LabelText(view, 1004), "Time Out : No Response From Receiver");
    EXPECT_EQ(OutcomeShown(),
              "Failed: no reply from the receiver -- check its power and the cable");
    ExpectIdleWithFile();
}

}  // namespace
}  // namespace quillon
