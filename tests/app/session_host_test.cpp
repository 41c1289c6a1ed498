// The session host's wiring: the one-second tick reaches the engine, the engine's time-out goes
// through the session's queue, its baud change to the main frame.

#include "app/session_host.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <fstream>

#include "app/comm_settings.h"
#include "firmware/sample_firmware.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "pty_pair.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

class Front final : public ProcedureView, public EventLogSink {
  public:
    void ShowMessage(std::string_view, std::string_view, PromptIcon) override {}
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override { return false; }
    void SetStatusText(std::string_view text) override { status = text; }
    void SetVersionLabel(std::string_view) override {}
    void SetProgress(int) override {}
    YesNoCancel AskYesNoCancel(std::string_view, std::string_view) override {
        return YesNoCancel::Yes;
    }
    void UpdateControls() override {}
    void ShowStatistics() override {}
    void ProcedureEnded(const ProcedureResult& result) override { results.push_back(result); }
    void ProgressChanged(const ProgressInfo&) override {}
    void SetEventText(int pane, std::string_view text) override {
        if (pane == 0) event = text;
    }
    void SetTitle(std::string_view) override {}
    std::string Title() const override { return "Quillon"; }

    std::string status, event;
    std::vector<ProcedureResult> results;
};

std::string Sha256Of(const std::vector<uint8_t>& bytes) {
    return QCryptographicHash::hash(
               QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
               QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The hash a run reports is of the bytes loaded and programmed, read once: a file replaced
// afterwards changes nothing, and a load that fails leaves no hash of an image that is gone.
TEST(SessionHost, TheLoadedHashIsOfTheBytesReadOnce) {
    int argc = 1;
    char name[] = "session_host_test";
    char* argv[] = {name, nullptr};
    QCoreApplication qapp(argc, argv);
    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    Front front;
    QuillonApp app(store, clock, clock, front);
    FrameHost frame(app, clock, clock, front, front);
    SessionHost host(app, clock, frame, front);
    char pattern[] = "/tmp/quillon-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path path = std::filesystem::path(pattern) / "app.bin";
    auto write = [&](const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    const std::vector<uint8_t> first = MakeSampleApplication(6000, "0348", "KT2");
    write(first);
    struct NoSink final : ImageLoadSink {
        void SetStatusText(std::string_view) override {}
        void SetTitleForFile(std::string_view) override {}
    } sink;

    ASSERT_TRUE(host.Session().LoadFile(path, ProgramType::None, sink).Loaded());
    EXPECT_EQ(host.Engine().Settings().programType, ProgramType::Application);
    EXPECT_EQ(host.Session().LoadedSha256(), Sha256Of(first));
    write(MakeSampleApplication(9000, "0349", "KT2"));
    EXPECT_EQ(host.Session().LoadedSha256(), Sha256Of(first));

    write({});
    EXPECT_FALSE(host.Session().LoadFile(path, ProgramType::Application, sink).Loaded());
    EXPECT_TRUE(host.Session().LoadedSha256().empty());
    std::filesystem::remove_all(pattern);
}

TEST(SessionHost, TicksTheEngineAndRoutesItsTimeOutAndBaudChange) {
    int argc = 1;
    char name[] = "session_host_test";
    char* argv[] = {name, nullptr};
    QCoreApplication qapp(argc, argv);
    testing::PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    Front front;
    QuillonApp app(store, clock, clock, front);
    app.Select(PortSelection::DevicePath(pty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    FrameHost frame(app, clock, clock, front, front);
    SessionHost host(app, clock, frame, front);

    host.SendBaudChangedToMainFrame(57600);
    EXPECT_EQ(front.event, "Baud Changed to 57600 ");
    EXPECT_EQ(app.Serial().LineSettings().baudRate, 57600u);

    // Nobody answers the erase: the frame's timer ticks the engine past its limit, and the
    // time-out comes back through the session's queue, not from inside the tick.
    host.Engine().SetTimeLimits(2, 2);
    host.Engine().OnEraseAll();
    ASSERT_EQ(host.Engine().State(), ProcedureState::Erase);
    clock.Advance(3s);
    EXPECT_TRUE(front.results.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(front.results.size(), 1u);
    EXPECT_EQ(front.results[0].procedure, Procedure::EraseAll);
    EXPECT_EQ(front.results[0].outcome, Outcome::TimedOut);
    EXPECT_EQ(front.status, "Time Out : No Response From Receiver");

    // The loader form: remembered per port, and what a loader announces is kept for the next.
    store.Set(kLoaderFormsGroup, "COM4", "A");
    {
        SessionHost next(app, clock, frame, front);
        EXPECT_FALSE(next.Commands().LoaderFormKnown());
        next.UseRememberedLoaderForm("COM4");
        EXPECT_TRUE(next.Commands().LoaderFormKnown());
        EXPECT_FALSE(next.Commands().LoaderFormB());
        next.Commands().SendActivateLoader(true);  // the answer to a form-B announcement
    }
    EXPECT_EQ(store.Get(kLoaderFormsGroup, "COM4"), "B");

    // A session that closes leaves the link's events with the one that has them; a session
    // that becomes active takes them unless another one's procedure runs.
    {
        Front otherFront;
        SessionHost other(app, clock, frame, otherFront);  // the newest has the events
        EXPECT_EQ(app.Link().View() != nullptr, true);
        {
            Front thirdFront;
            SessionHost third(app, clock, frame, thirdFront);
            third.Engine().OnEraseAll();  // runs
            EXPECT_FALSE(other.Session().Activate()) << "a running procedure keeps its replies";
            third.Engine().OnStop();
            EXPECT_TRUE(other.Session().Activate());
        }
        EXPECT_TRUE(other.Session().Activate()) << "the closed session took nothing with it";
    }

    // Closing the link under a procedure ends it at once, as lost.
    host.Session().Activate();
    front.results.clear();
    host.Engine().SetTimeLimits(120, 120);
    host.Engine().OnEraseAll();
    app.Disconnect();
    ASSERT_EQ(front.results.size(), 1u);
    EXPECT_EQ(front.results[0].outcome, Outcome::LinkLost);

    // A link to another port: the form known for the old one no longer counts.
    host.UseRememberedLoaderForm(app.SelectedPortName());
    host.Commands().SetLoaderForm(false);
    testing::PtyPair otherPty;
    ASSERT_TRUE(otherPty.Ok());
    app.Select(PortSelection::DevicePath(otherPty.SlavePath()));
    ASSERT_TRUE(app.OpenSelectedPort());
    EXPECT_FALSE(host.Commands().LoaderFormKnown());
}

}  // namespace
}  // namespace quillon
