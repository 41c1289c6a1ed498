// The session ending without a person: a signal reaches the event loop through the pipe, and
// the desktop program then stops a running transfer without asking, says so on standard error,
// closes its window and still writes its settings.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/qt_platform.h"
#include "app/session_end_signals.h"
#include "app/sim_process.h"
#include "desktop/desktop_program.h"
#include "desktop/program_document.h"
#include "firmware/sample_firmware.h"
#include "platform/testing/memory_settings_store.h"
#include "tests/gui_support/fake_prompt.h"
#include "views/program_view.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Runs the Qt event loop in slices of at most 20 ms until the predicate holds, so queued signal
// notifications, timers and transfer progress get delivered; it returns false once the limit
// passes, letting the caller ASSERT instead of hanging.
template <typename Pred>
bool WaitFor(Pred done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Counts calls to the handler installed before any watcher exists; the test expects 0 while the
// watcher holds the signals and 1 once it is destroyed.
int g_previousCalls = 0;
void PreviousHandler(int) {
    ++g_previousCalls;
}

TEST(SessionEndSignals, EachSignalReachesTheEventLoopAndTheOldHandlersComeBack) {
    // PreviousHandler is put on all three signals first, so the watcher's destructor can be seen
    // putting it back.
    struct sigaction before {};
    before.sa_handler = PreviousHandler;
    sigemptyset(&before.sa_mask);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) ASSERT_EQ(sigaction(s, &before, nullptr), 0);
    {
        std::vector<int> got;
        SessionEndSignals watcher([&](int signal) { got.push_back(signal); });
        ASSERT_TRUE(watcher.Active());
        // Built while the first watcher lives, so it must report itself inactive.
        SessionEndSignals second([](int) {});
        EXPECT_FALSE(second.Active()) << "one pipe for the process";
        raise(SIGTERM);
        raise(SIGHUP);
        // Checked right after raise: an empty list shows the callback runs later, from the event
        // loop, and not inside the signal handler.
        EXPECT_TRUE(got.empty()) << "nothing runs inside the handler";
        ASSERT_TRUE(WaitFor([&] { return got.size() == 2; }, 5s));
        // Delivered in the order raised: SIGTERM before SIGHUP.
        EXPECT_EQ(got, (std::vector<int>{SIGTERM, SIGHUP}));
        EXPECT_EQ(g_previousCalls, 0);
        EXPECT_EQ(SessionEndSignals::Name(SIGTERM), "SIGTERM");
    }
    // Raised after the watcher's scope has closed; the count going to 1 shows the earlier handler
    // is back in place.
    raise(SIGINT);
    EXPECT_EQ(g_previousCalls, 1) << "the handler in place before is back";
    // Default actions again, so later tests do not inherit the counting handler.
    for (int s : {SIGTERM, SIGHUP, SIGINT}) signal(s, SIG_DFL);
}

// Standard error into a file for as long as it lives.
class StderrCapture {
  public:
    // dup keeps the current stderr descriptor for Restore, dup2 points descriptor 2 at the file,
    // and the file's own descriptor is closed because descriptor 2 now refers to it.
    explicit StderrCapture(std::string path) : path_(std::move(path)) {
        saved_ = dup(STDERR_FILENO);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~StderrCapture() { Restore(); }
    // May be called before destruction to read the text; fflush pushes stdio's buffered stderr
    // into the file before descriptor 2 is switched back, and saved_ = -1 makes the destructor's
    // second call only reread the file.
    std::string Restore() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::string path_;
    int saved_ = -1;
};

TEST(DesktopSessionEnd, ASignalStopsTheTransferWithoutAskingAndTheSettingsAreWritten) {
    SimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start({"--start=app"}, error)) << error;
    char folder[] = "/tmp/quillon-session-end-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/app.bin";
    {
        // 300000 bytes keeps the transfer running long enough to be cut off after the first 4096
        // bytes.
        const std::vector<uint8_t> image = MakeSampleApplication(300000, "0348", "KT2");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
    }
    testing::MemorySettingsStore store;
    SteadyTickSource ticks;
    QtTimerService timers;
    testing::FakePrompt prompt;
    // The fake prompt answers the file dialog with the image just written.
    prompt.chosenFile = QString::fromStdString(file);
    DesktopProgram program(store, ticks, timers, prompt, [](ViewWindow& child, MainWindow& window) {
        return MakeProgramView(child, window);
    });
    program.Start({"-COM:" + sim.DevicePath()});
    ProgrammingView* view = nullptr;
    // The view appears only after events are processed, so this polls until the active child
    // window holds a ProgrammingView.
    ASSERT_TRUE(WaitFor([&] {
        QMdiSubWindow* child = program.Window().Area().activeSubWindow();
        view = child != nullptr ? dynamic_cast<ProgrammingView*>(child->widget()) : nullptr;
        return view != nullptr;
    }));
    std::vector<ProcedureResult> results;
    view->SetProcedureEndedHandler([&](const ProcedureResult& r) { results.push_back(r); });
    auto click = [view](const char* id) { view->findChild<QAbstractButton*>(id)->click(); };
    // Buttons are found by object name and clicked in this order; the wait below makes sure the
    // transfer is under way when the session ends.
    click("1012");
    click("1006");
    click("1038");
    ASSERT_TRUE(WaitFor([&] { return view->LastProgress().bytesDone > 4096; }, 60s));

    StderrCapture capture(std::string(folder) + "/stderr.txt");
    // Called directly with SIGTERM rather than through a raised signal, with stderr captured so
    // its message can be checked.
    const int code = program.EndSession(SIGTERM);
    const std::string said = capture.Restore();
    EXPECT_EQ(code, 1) << "a transfer was cut short";
    EXPECT_TRUE(prompt.questions.empty()) << "nobody is asked";
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, Outcome::Stopped);
    EXPECT_FALSE(view->Busy());
    EXPECT_NE(said.find("quillon: Stopped by SIGTERM: Programming did not finish -- the "
                        "receiver's flash is incomplete"),
              std::string::npos)
        << said;
    EXPECT_FALSE(program.Window().isVisible());

    // Settings are written here, even after the session ended mid-transfer.
    program.Finish();
    EXPECT_EQ(store.Get("CommSettings", "Port"), sim.DevicePath()) << "the settings are written";
    EXPECT_FALSE(program.App().IsConnected());

    // A box that waits for a person is answered No first; the session ends once it is gone.
    {
        QMessageBox box(QMessageBox::Question, "Quillon", "Stop it?",
                        QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        int exitCode = -1;
        bool boxOpenAtExit = true;
        // Fires 50 ms in, inside box.exec's nested loop, so the session-end request arrives while
        // the box waits; the exit callback records the code and whether the box is still showing.
        QTimer::singleShot(50, [&] {
            program.OnSessionEndSignal(SIGTERM, [&](int code) {
                exitCode = code;
                boxOpenAtExit = box.isVisible();
            });
        });
        StderrCapture quiet(std::string(folder) + "/stderr3.txt");
        EXPECT_NE(box.exec(), QMessageBox::Yes) << "answered as no";
        // The exit callback may run only after exec has returned, so the loop keeps turning until
        // it has.
        ASSERT_TRUE(WaitFor([&] { return exitCode >= 0; }, 5s));
        EXPECT_EQ(exitCode, 0);
        EXPECT_FALSE(boxOpenAtExit);
    }

    // A second session with nothing running ends at once, with 0.
    StderrCapture again(std::string(folder) + "/stderr2.txt");
    // Same program, now idle: SIGHUP ends at once and says nothing was running.
    EXPECT_EQ(program.EndSession(SIGHUP), 0);
    EXPECT_NE(again.Restore().find("SIGHUP: ending, nothing was running"), std::string::npos);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quillon
