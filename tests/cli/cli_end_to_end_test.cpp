// quillon-cli against quillon-sim over a real pseudo-terminal (and a USB pipe folder): the
// programs as a user runs them. Sample images are small so that each run takes about a second.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/sample_firmware.h"

// Children get this environment, so the XDG_CONFIG_HOME, QUILLON_USB_ROOT and QUILLON_SIM values
// that SetUp sets reach every program the tests start.
extern char** environ;

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A finished run: the exit code, which stays -1 if the spawn failed, a signal ended the process or
// it hung, and the full text of standard output and error as read from their files afterwards.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
    // True if the text appears in either stream, so a check holds whichever stream the program
    // writes the message to.
    bool Has(const std::string& text) const {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

// Reads the whole file through its stream buffer; binary mode keeps bytes such as \r as written.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The same file contents as bytes, for comparing flash files with sample images.
std::vector<uint8_t> ReadBytes(const fs::path& p) {
    const std::string s = ReadFile(p);
    return {s.begin(), s.end()};
}

// Every line of --json output is a JSON object with an event and a time; the first is the start
// with the schema, the port and the file, the last is the result with the exit code.
void ExpectJsonLines(const std::string& out, int exitCode) {
    // Each line is parsed on its own. An ASSERT in this void helper returns from the helper only,
    // so a bad line stops these checks while the calling test carries on.
    std::vector<QJsonObject> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
        ASSERT_TRUE(doc.isObject()) << line;
        ASSERT_TRUE(doc.object().value("event").isString()) << line;
        ASSERT_TRUE(doc.object().value("t").isDouble()) << line;
        lines.push_back(doc.object());
    }
    // At least the start and the result line; the result's sha256 must be 64 characters, the
    // length of a SHA-256 in hex.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().value("event").toString(), "start");
    EXPECT_EQ(lines.front().value("schema").toInt(), 2);
    EXPECT_FALSE(lines.front().value("port").toString().isEmpty());
    EXPECT_FALSE(lines.front().value("file").toString().isEmpty());
    EXPECT_EQ(lines.back().value("event").toString(), "result");
    EXPECT_EQ(lines.back().value("exit").toInt(), exitCode);
    EXPECT_EQ(lines.back().value("sha256").toString().size(), 64);
}

class CliEndToEnd : public ::testing::Test {
  protected:
    // Each test gets a private folder holding config for the settings file and usb as the root of
    // pipe folders. The environment points the CLI at both, and at the simulator built at
    // QUILLON_SIM_PATH.
    void SetUp() override {
        char pattern[] = "/tmp/quillon-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "usb");
        // The user's alone, whatever the umask: pipe folders that others may change are ignored.
        fs::permissions(dir_ / "usb", fs::perms::owner_all);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("QUILLON_USB_ROOT", (dir_ / "usb").c_str(), 1);
        setenv("QUILLON_SIM", QUILLON_SIM_PATH, 1);
    }
    // StopSim comes first, so a simulator the test started is reaped before its link and flash
    // folders are deleted.
    void TearDown() override {
        StopSim();
        fs::remove_all(dir_);
    }

    // Writes bytes to a file in the test folder, replacing any earlier contents, and returns its
    // path; a test may call it again with the same name to change a file while a run goes on.
    fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    fs::path Write(const std::string& name, const std::string& text) {
        return Write(name, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // Starts a program with standard input from /dev/null and both output streams truncated into
    // files; -1 if posix_spawn fails. argv[0] must be a path, as posix_spawn does not search PATH.
    static pid_t Spawn(const std::vector<std::string>& args, const fs::path& out,
                       const fs::path& err, bool ownGroup = false) {
        // The copy gives mutable char buffers for argv without changing the caller's vector, and
        // lives until posix_spawn has returned.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // As a terminal starts a job: in a group of its own that Ctrl-C reaches as a whole.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    // Runs quillon-cli; `during` runs while it runs (with its pid). Never waits forever.
    Result Cli(std::vector<std::string> args, const std::function<void(pid_t)>& during = {},
               std::chrono::seconds limit = 60s, bool ownGroup = false) {
        // The CLI path goes in as argv[0]. Every run reuses out.txt and err.txt, so a test must
        // read one run's output before starting the next.
        args.insert(args.begin(), QUILLON_CLI_PATH);
        const fs::path out = dir_ / "out.txt";
        const fs::path err = dir_ / "err.txt";
        const pid_t pid = Spawn(args, out, err, ownGroup);
        Result r;
        // A failed spawn returns exit -1 with empty output, which the caller's exit-code check
        // then reports.
        if (pid <= 0) return r;
        // during runs on this thread before waiting starts, so the limit counts only from when it
        // returns.
        if (during) during(pid);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // Polls every 10 ms. Past the deadline the CLI is killed and reaped, the run is marked
        // failed, and WIFEXITED is false, so the exit code stays -1.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "quillon-cli hung";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    // Waits (up to `limit`) until the running quillon-cli's standard output holds `text`.
    bool AwaitOutput(const std::string& text, std::chrono::seconds limit = 30s) {
        // Rereads out.txt from the start every 10 ms, so it sees whatever the CLI has already
        // written to the file; on timeout it returns false, which callers wrap in an EXPECT.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (ReadFile(dir_ / "out.txt").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // A simulator of our own, reachable through a link, for tests that kill it.
    std::string StartSim(std::vector<std::string> options) {
        // The simulator is given sim-tty as its --link, and tests then pass that path to the CLI
        // as --port. Up to 500 checks 10 ms apart, about five seconds, wait for the link to
        // appear; callers assert that it does.
        const fs::path link = dir_ / "sim-tty";
        options.insert(options.begin(), {QUILLON_SIM_PATH, "--link", link.string()});
        simPid_ = Spawn(options, dir_ / "sim-out.txt", dir_ / "sim-err.txt");
        for (int i = 0; i < 500 && !fs::exists(link); ++i) std::this_thread::sleep_for(10ms);
        return link.string();
    }
    // SIGTERM, then a blocking waitpid. simPid_ is reset, so the TearDown call does nothing once a
    // test has stopped the simulator itself.
    void StopSim() {
        if (simPid_ <= 0) return;
        kill(simPid_, SIGTERM);
        int status = 0;
        waitpid(simPid_, &status, 0);
        simPid_ = -1;
    }

    fs::path dir_;
    pid_t simPid_ = -1;
};

TEST_F(CliEndToEnd, ProgramAndVerifyEveryImageType) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* flashFile;
        std::vector<uint8_t> expected;  // what the flash file must hold; empty: the file
        bool verify;
    };
    const auto omap = MakeSampleSystemServices(SampleSystemServicesKind::Omap, 3000);
    // The flash this case expects: the eight bytes listed, then the OMAP sample unchanged.
    std::vector<uint8_t> omapPrepared{0xB8, 0x0B, 0, 0, 0x00, 0x08, 0x20, 0x40};
    omapPrepared.insert(omapPrepared.end(), omap.begin(), omap.end());
    const std::string dspHex = MakeSampleDspHex(600);
    std::vector<uint8_t> dspChars;
    // The DSP flash file holds only the hex text's characters from '0' to 'F'. That range keeps
    // the digits, the letters A to F and the signs : ; < = > ? @, and drops line ends.
    for (char c : dspHex)
        if (c >= '0' && c <= 'F') dspChars.push_back(static_cast<uint8_t>(c));
    const Case cases[] = {
        {"app.bin", MakeSampleApplication(6000, "0348", "KT2"), "application.bin", {}, true},
        {"app2.bin", MakeSampleApplication2(3000, "0412", "KT2"), "application2.bin", {}, true},
        {"ss.bin",
         MakeSampleSystemServices(SampleSystemServicesKind::Plain, 2500),
         "system-services.bin",
         {},
         true},
        {"omap.bin", omap, "system-services.bin", omapPrepared, true},
        {"dsp.hex", std::vector<uint8_t>(dspHex.begin(), dspHex.end()), "dsp.bin", dspChars, false},
    };
    // Each case gets its own flash folder, passed to the simulator through --sim-option.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path flash = dir_ / (std::string("flash-") + c.name);
        fs::create_directories(flash);
        const fs::path file = Write(c.name, c.file);
        // app2.bin needs --type=app2. The other cases put --json in that slot, repeating the
        // --json that follows, so they give no --type at all.
        const std::string type = std::string(c.name) == "app2.bin" ? "--type=app2" : "--json";
        const std::string simFlash = "--sim-option=--flash-dir=" + flash.string();
        const Result p = Cli({"program", "--port", "sim", simFlash, type, "--json", file.string()});
        EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
        ExpectJsonLines(p.out, p.exitCode);
        // An empty expected means the sample file itself. The flash file may be longer than
        // expected, so only its first bytes are compared.
        const std::vector<uint8_t> expected = c.expected.empty() ? c.file : c.expected;
        const std::vector<uint8_t> programmed = ReadBytes(flash / c.flashFile);
        ASSERT_GE(programmed.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), programmed.begin()));
        // DSP cases skip verify, which the CLI refuses for DSP files with exit 2, as
        // BadInputGetsItsExitCode checks.
        if (!c.verify) continue;
        const Result v = Cli({"verify", "--port", "sim", simFlash, type, "--json", file.string()});
        EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
        EXPECT_TRUE(v.Has("Verification Passed -- Files Match !"));
    }
}

TEST_F(CliEndToEnd, RetriedErrorRepliesSucceedWithAWarning) {
    const fs::path file = Write("app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    // The simulator's --error-on-block option brings error replies that the CLI retries. The run
    // finishes, but exits 1 with the warning, and --start is not carried out after errors.
    const Result r = Cli({"program", "--port", "sim", "--sim-option=--error-on-block=2x2", "--json",
                          "--start", file.string()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(r.Has("WARNING: Errors Were Encountered During This Operation, Please Re-Try"));
    EXPECT_TRUE(r.Has("\"result\":\"done with warnings\""));
    EXPECT_FALSE(r.Has("Application Started")) << "not started after errors";
}

TEST_F(CliEndToEnd, JsonProgressIsThinnedButKeepsEveryPercentRetryAndTheEnd) {
    // 257 blocks on an unpaced link go by in well under the thinning interval.
    const fs::path file = Write("app.bin", MakeSampleApplication(64 * 1024, "0348", "KT2"));
    // --pace=none lets blocks arrive as fast as the link goes, and one error reply at a block
    // forces a resend, so a retry must show in the thinned lines; exit 1 follows from that resend.
    const Result r = Cli({"program", "--port", "sim", "--sim-option=--pace=none",
                          "--sim-option=--error-on-block=40x1", "--json", file.string()});
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;  // done with a warning: the block sent again
    std::vector<QJsonObject> progress;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (o.value("event").toString() == "progress") progress.push_back(o);
    }
    ASSERT_FALSE(progress.empty());
    // Fewer than 150 lines for a 64 KiB image shows the thinning. At least 90 distinct percents,
    // and a last line within 256 bytes of the total, show that percent steps and the last block
    // are kept.
    EXPECT_LT(progress.size(), 150u) << "not one line a block";
    std::set<int> percents;
    bool retrySeen = false;
    for (size_t i = 0; i < progress.size(); ++i) {
        percents.insert(progress[i].value("percent").toInt());
        retrySeen = retrySeen || progress[i].value("retries").toInt() > 0;
        // The byte count never goes back, not even across the resend.
        if (i > 0) {
            EXPECT_GE(progress[i].value("bytes").toInteger(),
                      progress[i - 1].value("bytes").toInteger());
        }
    }
    EXPECT_TRUE(retrySeen) << "the resend shows";
    EXPECT_GE(percents.size(), 90u) << "every percent step shows";
    EXPECT_LT(
        progress.back().value("total").toInteger() - progress.back().value("bytes").toInteger(),
        256)
        << "the last block shows";
}

TEST_F(CliEndToEnd, DroppedReplyTimesOut) {
    const fs::path file = Write("app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    const auto start = std::chrono::steady_clock::now();
    // --drop-on-block makes the simulator stay silent at block 3. With a two-second reply limit
    // the CLI must give up with exit 5, well before 20 seconds.
    const Result r = Cli({"program", "--port", "sim", "--sim-option=--drop-on-block=3",
                          "--reply-timeout=2", file.string()});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_TRUE(r.Has("Time Out : No Response From Receiver"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(CliEndToEnd, SimulatorKilledMidTransferEndsCleanly) {
    // A private simulator with 20 ms of latency, so the test can kill it while blocks are still
    // moving.
    const std::string tty = StartSim({"--start", "app", "--latency-ms", "20"});
    ASSERT_TRUE(fs::exists(tty));
    const fs::path file = Write("app.bin", MakeSampleApplication(60000, "0348", "KT2"));
    const Result r =
        Cli({"program", "--port", tty, "--reply-timeout=2", "--json", file.string()}, [&](pid_t) {
            // Once the first block is through, however long the start took on a busy machine.
            EXPECT_TRUE(AwaitOutput("\"phase\":\"program\""));
            // Stopping the simulator from inside the callback, before the CLI is waited for,
            // removes the far end of the link mid-transfer; exit 4 and "went away" are what the
            // run must report.
            StopSim();
        });
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_TRUE(r.Has("\"progress\"")) << "it was killed during the transfer";
    EXPECT_TRUE(r.Has("went away"));
}

// The summary's hash is of what was programmed: the file read once at the start, whatever
// happens to the file while the run goes on.
TEST_F(CliEndToEnd, TheSummaryHashesTheBytesProgrammedNotTheFileAtTheEnd) {
    const std::vector<uint8_t> image = MakeSampleApplication(20000, "0348", "KT2");
    const fs::path file = Write("app.bin", image);
    const fs::path flash = dir_ / "flash";
    fs::create_directories(flash);
    // The callback waits for the program phase, then overwrites the file with a larger, different
    // image. The hash in the output and the flash contents must both still match the first image.
    const Result r = Cli({"program", "--port", "sim", "--json",
                          "--sim-option=--flash-dir=" + flash.string(), file.string()},
                         [&](pid_t) {
                             EXPECT_TRUE(AwaitOutput("\"phase\":\"program\""));
                             Write("app.bin", MakeSampleApplication(30000, "0349", "KT2"));
                         });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const QByteArray expected =
        QCryptographicHash::hash(QByteArrayView(image.data(), static_cast<qsizetype>(image.size())),
                                 QCryptographicHash::Sha256)
            .toHex();
    EXPECT_TRUE(r.Has("\"sha256\":\"" + expected.toStdString() + "\"")) << r.out;
    EXPECT_EQ(ReadBytes(flash / "application.bin"), image);
}

TEST_F(CliEndToEnd, MismatchRefusedWhenNotInteractive) {
    const fs::path file = Write("app.bin", MakeSampleApplication(3000, "0348", "VMX"));
    // --boot-version=35 makes the simulator report something the VMX image does not match.
    // Standard input is /dev/null, so nobody can be asked and the CLI aborts with 7;
    // --mismatch=continue lets the same run succeed with 0.
    const Result r =
        Cli({"program", "--port", "sim", "--sim-option=--boot-version=35", file.string()});
    EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
    EXPECT_TRUE(r.Has("Procedure Aborted"));
    // What did not match, and how to go on anyway.
    EXPECT_TRUE(r.Has("hardware VMX")) << r.err;
    EXPECT_TRUE(r.Has("--mismatch continue")) << r.err;
    const Result go = Cli({"program", "--port", "sim", "--sim-option=--boot-version=35",
                           "--mismatch=continue", file.string()});
    EXPECT_EQ(go.exitCode, 0) << go.out << go.err;
}

TEST_F(CliEndToEnd, InterruptStopsTheProcedure) {
    const fs::path file = Write("app.bin", MakeSampleApplication(200000, "0348", "KT2"));
    // A 200000-byte image keeps the transfer running when SIGINT reaches the CLI alone after 2.5
    // seconds; exit 8 is a stop by the user.
    const Result r = Cli({"program", "--port", "sim", "--json", file.string()}, [](pid_t pid) {
        std::this_thread::sleep_for(2500ms);
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    EXPECT_TRUE(r.Has("User Stopped Procedure"));
}

TEST_F(CliEndToEnd, CtrlCOnTheTerminalStopsTheRunNotItsSimulator) {
    // Ctrl-C reaches the whole foreground process group; the built-in simulator must not die
    // of it before the run has stopped cleanly.
    const fs::path file = Write("app.bin", MakeSampleApplication(200000, "0348", "KT2"));
    const Result r = Cli(
        {"program", "--port", "sim", "--json", file.string()},
        [](pid_t pid) {
            std::this_thread::sleep_for(2500ms);
            // A negative pid signals the whole process group, which ownGroup made the CLI's own,
            // so the built-in simulator receives SIGINT too; "device lost" must not appear.
            kill(-pid, SIGINT);
        },
        60s, /*ownGroup=*/true);
    EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
    EXPECT_TRUE(r.Has("User Stopped Procedure"));
    EXPECT_FALSE(r.Has("device lost"));
}

TEST_F(CliEndToEnd, UsbReceiverInAPipeFolder) {
    const fs::path link = dir_ / "unused";
    // The simulator sets itself up as receiver bench in the pipe folder. The loop waits up to
    // about five seconds for its pipe 1 to appear before the CLI looks for it.
    simPid_ = Spawn({QUILLON_SIM_PATH, "--usb", "bench", "--start", "app"}, dir_ / "sim-out.txt",
                    dir_ / "sim-err.txt");
    for (int i = 0; i < 500 && !fs::exists(dir_ / "usb" / "bench" / "1"); ++i)
        std::this_thread::sleep_for(10ms);
    const fs::path file = Write("app.bin", MakeSampleApplication(5000, "0348", "KT2"));
    const Result r = Cli({"program", "--port", "usb", "--json", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A run over USB must not report a baud change.
    EXPECT_FALSE(r.Has("Baud Changed")) << "no baud change on USB";
}

// The objects of `ports --json` with this event.
std::vector<QJsonObject> JsonEvents(const std::string& out, const QString& event) {
    std::vector<QJsonObject> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // A line that does not parse gives an empty object, whose event is an empty string, so it
        // matches no event asked for.
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (o.value("event").toString() == event) found.push_back(o);
    }
    return found;
}

// Counts every start of part in text, overlapping ones included, since each search resumes one
// past the last match.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A send that fails ends the run with what the link said of it: the device, the cause, the way
// out. The test is the receiver, and stops reading its pipe once the connect is through.
TEST_F(CliEndToEnd, AFailedSendSaysWhatTheLinkSaid) {
    const fs::path rx = dir_ / "usb" / "rx";
    fs::create_directories(rx);
    fs::permissions(rx, fs::perms::owner_all);
    // The test plays receiver rx itself: it writes to pipe 0 and reads what the CLI sends on pipe
    // 1.
    ASSERT_EQ(mkfifo((rx / "0").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((rx / "1").c_str(), 0600), 0);
    // Pipe 0 is opened read-write so the open returns without waiting for a peer. Pipe 1 is opened
    // non-blocking for reading, so the loop below can poll it.
    const int toHost = ::open((rx / "0").c_str(), O_RDWR | O_CLOEXEC);
    int fromHost = ::open((rx / "1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(toHost, 0);
    ASSERT_GE(fromHost, 0);
    // Reads what the CLI sends until "$JOFF\r" has arrived or ten seconds pass. Closing the test's
    // only reader of pipe 1 afterwards makes the CLI's next write there fail with a broken pipe.
    const Result r = Cli({"flash-repair", "--port", "usb", "--json"}, [&](pid_t) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.find("$JOFF\r") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            char buffer[64];
            const ssize_t n = ::read(fromHost, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            std::this_thread::sleep_for(1ms);
        }
        ::close(fromHost);  // nobody reads pipe 1 any more
        fromHost = -1;
    });
    ::close(toHost);
    // Exit 4 is the code a link failure gets, as for a port that cannot open. The single result
    // line's detail must name the receiver folder and carry the system's error text.
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    const std::vector<QJsonObject> results = JsonEvents(r.out, "result");
    ASSERT_EQ(results.size(), 1u) << r.out;
    const std::string detail = results[0].value("detail").toString().toStdString();
    EXPECT_NE(detail.find("Could not send to the USB receiver at " + rx.string()),
              std::string::npos)
        << detail;
    EXPECT_NE(detail.find("went away (Broken pipe)"), std::string::npos) << detail;
}

TEST_F(CliEndToEnd, UsbFolderThatOthersMayWriteIsIgnoredAndSaidSo) {
    // A receiver that answers to the touch, in a class folder its group may write.
    const fs::path usb = dir_ / "usb";
    const fs::path planted = usb / "planted";
    fs::create_directories(planted);
    fs::permissions(planted, fs::perms::owner_all);
    ASSERT_EQ(mkfifo((planted / "0").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((planted / "1").c_str(), 0600), 0);
    // Both pipes are opened read-write by the test, so a receiver is there to answer. Group write
    // is added to the usb root only afterwards, which makes the whole root one that others may
    // change.
    const int toHost = ::open((planted / "0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int fromHost = ::open((planted / "1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(toHost, 0);
    ASSERT_GE(fromHost, 0);
    fs::permissions(usb, fs::perms::group_write, fs::perm_options::add);
    const std::string said = "Ignored the USB receivers in " + usb.string() + ": ";

    // In JSON there must be exactly one ignored event, naming the root as both folder and path,
    // with reason others-may-write. Its text is said once across both streams, and the planted
    // device path never appears as a listed value.
    Result r = Cli({"ports", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto ignored = JsonEvents(r.out, "ignored");
    ASSERT_EQ(ignored.size(), 1u) << r.out;
    EXPECT_EQ(ignored[0].value("schema").toInt(), 2);
    EXPECT_EQ(ignored[0].value("folder").toString().toStdString(), usb.string());
    EXPECT_EQ(ignored[0].value("path").toString().toStdString(), usb.string());
    EXPECT_EQ(ignored[0].value("reason").toString(), "others-may-write");
    EXPECT_EQ(Occurrences(ignored[0].value("text").toString().toStdString(), said), 1u);
    EXPECT_EQ(Occurrences(r.out + r.err, said), 1u) << "said once";
    EXPECT_EQ(r.out.find(planted.string() + "\""), std::string::npos) << "not listed";

    // As plain text the same message appears once on stderr, and stdout does not mention the
    // planted receiver.
    r = Cli({"ports"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Occurrences(r.err, said), 1u) << r.err;
    EXPECT_EQ(r.out.find("planted"), std::string::npos) << r.out;

    const fs::path file = Write("app.bin", MakeSampleApplication(2000, "0348", "KT2"));
    // Programming over usb finds no receiver it may use; it exits 4 and gives the same message.
    r = Cli({"program", "--port", "usb", file.string()});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_TRUE(r.Has(said)) << r.out << r.err;
    uint8_t byte = 0;
    // read on the non-blocking pipe gives -1 when no byte is waiting, which shows the CLI wrote
    // nothing to it.
    EXPECT_EQ(::read(fromHost, &byte, 1), -1) << "nothing was sent to the planted receiver";

    // Closed to the group again, the same receiver is listed.
    fs::permissions(usb, fs::perms::group_write, fs::perm_options::remove);
    // With group write taken away again, the folder passes and the planted receiver is listed by
    // its device path.
    r = Cli({"ports", "--json"});
    EXPECT_TRUE(JsonEvents(r.out, "ignored").empty()) << r.out;
    EXPECT_NE(r.out.find("\"device\":\"" + planted.string() + "\""), std::string::npos) << r.out;
    ::close(toHost);
    ::close(fromHost);
}

TEST_F(CliEndToEnd, BadInputGetsItsExitCode) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const fs::path text = Write("notes.txt", std::string("just some text, no firmware"));
    // Exit codes as the rows show them: 2 for a bad command line or a refused combination, 3 for a
    // file that cannot be read or recognised, 4 for a port or receiver that cannot be reached. The
    // says text must appear in either stream.
    const Case cases[] = {
        {{"program", "--port", "sim", (dir_ / "missing.bin").string()}, 3, "missing.bin"},
        {{"program", "--port", "sim", "--type=app", dir_.string()}, 3, "directory"},
        {{"program", "--port", "sim", text.string()}, 3, "Could not Open or Determine"},
        {{"program", "--port", "/dev/quillon-none", "--type=app", text.string()},
         4,
         "/dev/quillon-none"},
        {{"program", "--port", "COM0", text.string()}, 2, "--port"},
        {{"flash"}, 2, "unknown command"},
        {{"info", text.string()}, 3, "Could not Open or Determine"},
        // Whatever its name, a file that cannot be read says why.
        {{"info", "/dev/null"}, 3, "it is a device"},
        {{"program", "--port", "sim", (dir_ / "gone.hex").string()}, 3, "No such file"},
        {{"program", "--port", "sim", dir_.string()}, 3, "directory"},
        {{"program", "--port", "usb:7", text.string()}, 4, "no USB receiver USB_7"},
        {{"program", "--port", "sim", "--baud", "12", text.string()}, 2, "--baud"},
        {{"verify", "--port", "sim", Write("d.hex", MakeSampleDspHex(64)).string()}, 2, "DSP"},
        {{"erase", "--port", "sim", "--type", "system"}, 2, "System Services"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        EXPECT_TRUE(r.Has(c.says)) << r.out << r.err;
    }
}

TEST_F(CliEndToEnd, DspRetriesEndWithTheWarningAfterTheFinalReply) {
    const fs::path file = Write("dsp.hex", MakeSampleDspHex(1200));
    // After one error reply a DSP run must still wait for the loader's last reply: the DSP
    // completion message shows, and exit 1 marks the warning.
    const Result r = Cli(
        {"program", "--port", "sim", "--sim-option=--error-on-block=1", "--json", file.string()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(r.Has("DSP Programming Complete")) << "the final reply was waited for";
}

TEST_F(CliEndToEnd, FlashRepairPutsTheWholeScriptOnTheLine) {
    // The test plays the receiver on the master side of a pty.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    std::string received;
    // Collects everything the CLI writes to the slave side of the pty.
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            // Five seconds of silence, an error or end of input ends the reader, so it never waits
            // forever for bytes that will not come.
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
            // Stops at the six bytes of "$JOFF\r" plus the script's 16795, the exact total the
            // assertion below expects.
            if (received.size() >= 6 + 16795) break;
        }
    });
    const Result r = Cli({"flash-repair", "--port", slave, "--baud", "230400"});
    // The reader is joined before the master is closed, so it never polls a closed descriptor.
    reader.join();
    close(master);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The exact total shows nothing extra was sent. The first six bytes are "$JOFF\r", and the
    // script begins with "aaa".
    ASSERT_EQ(received.size(), 6u + 16795u) << "\"$JOFF\\r\" and the script";
    EXPECT_EQ(received.substr(0, 6), "$JOFF\r");
    EXPECT_EQ(received.substr(6, 3), "aaa");
}

TEST_F(CliEndToEnd, SimulatorRunsDoNotReplaceTheStoredPort) {
    const fs::path conf = dir_ / "config" / "quillon" / "quillon.conf";
    fs::create_directories(conf.parent_path());
    // The settings file names COM4 at 9600. A simulator run at 19200 must leave both lines as they
    // were.
    std::ofstream(conf) << "[CommSettings]\nPort=4\nBaud=9600\n";
    const fs::path file = Write("app.bin", MakeSampleApplication(2000, "0348", "KT2"));
    const Result r = Cli({"program", "--port", "sim", "--baud", "19200", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string after = ReadFile(conf);
    EXPECT_NE(after.find("Port=4"), std::string::npos) << after;
    EXPECT_NE(after.find("Baud=9600"), std::string::npos) << after;
    // Nor does a COM port that did not open: the next plain run would try it again.
    const Result missing = Cli({"program", "--port", "COM42", file.string()});
    // COM42 cannot be opened: exit 4, a message naming it, and the stored Port=4 unchanged.
    EXPECT_EQ(missing.exitCode, 4) << missing.out << missing.err;
    EXPECT_TRUE(missing.Has("cannot open COM42")) << missing.err;
    EXPECT_NE(ReadFile(conf).find("Port=4"), std::string::npos) << ReadFile(conf);
}

TEST_F(CliEndToEnd, SettingsThatCannotBeWrittenOrAreNotWanted) {
    const fs::path file = Write("app.bin", MakeSampleApplication(2000, "0348", "KT2"));
    const fs::path folder = dir_ / "config" / "quillon";
    // --no-settings and QUILLON_NO_SETTINGS=1: nothing read, nothing written.
    Result r = Cli({"reboot", "--port", "sim", "--no-settings"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Children take the environment when they are spawned, so the variable is set for the ports
    // run alone and removed right after, so later runs do use settings.
    setenv("QUILLON_NO_SETTINGS", "1", 1);
    r = Cli({"ports"});
    unsetenv("QUILLON_NO_SETTINGS");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Neither way of turning settings off may create the settings folder.
    EXPECT_FALSE(fs::exists(folder)) << "no state kept";

    // A settings folder that cannot be made: said once on stderr, and the run succeeds.
    Write("config/quillon", std::string("a file where the folder goes"));
    // config/quillon is now a plain file, so the settings folder cannot be made. Listing ports,
    // and programming through the built-in simulator, still exit 0.
    r = Cli({"ports"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Cli({"program", "--port", "sim", "--json", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A loader form learnt on a port is worth keeping: the write is tried, and fails.
    r = Cli({"reboot", "--port", StartSim({"--start", "app"})});
    // The reboot through a private simulator is a run with a form to save. The failed write is
    // reported exactly once, with the quillon-cli: prefix.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Occurrences(r.err, "quillon-cli: Could not save the settings to "), 1u) << r.err;
    StopSim();
}

// Every --json line of every command, in success and in each way a run can fail, holds to the
// published schema (checked by Debian's python3-jsonschema); a completed transfer's progress
// ends at 100 with every byte, and the result counts the image's bytes, its last block too.
TEST_F(CliEndToEnd, EveryJsonLineOfEveryCommandHoldsToTheSchema) {
    const auto image = MakeSampleApplication(6000, "0348", "KT2");
    const fs::path app = Write("app.bin", image);
    const fs::path vmx = Write("vmx.bin", MakeSampleApplication(3000, "0348", "VMX"));
    const fs::path dsp = Write("dsp.hex", MakeSampleDspHex(600));
    const fs::path ss =
        Write("ss.bin", MakeSampleSystemServices(SampleSystemServicesKind::Plain, 2500));
    const fs::path text = Write("notes.txt", std::string("no firmware"));
    const std::string loader = "--sim-option=--start=loader";
    // The exit code each command must reach. Beyond the codes seen earlier, 6 marks blocks refused
    // too often or a verify that differs, 7 the mismatch abort, and 10 erase-all without --yes.
    struct Case {
        std::vector<std::string> args;
        int exit;
    };
    const Case cases[] = {
        {{"info", app.string()}, 0},
        {{"info", dsp.string()}, 0},
        {{"info", ss.string()}, 0},
        {{"info", text.string()}, 3},
        {{"ports"}, 0},
        {{"program", "--port", "sim", "--verify", "--start", app.string()}, 0},
        {{"program", "--port", "sim", dsp.string()}, 0},
        {{"program", "--port", "sim", "--sim-option=--error-on-block=2x2", app.string()}, 1},
        {{"program", "--port", "sim", "--baud", "12", app.string()}, 2},
        {{"program", "--port", "sim", text.string()}, 3},
        {{"program", "--port", "/dev/quillon-none", "--type=app", app.string()}, 4},
        {{"program", "--port", "sim", "--sim-option=--drop-on-block=3", "--reply-timeout=1",
          app.string()},
         5},
        {{"program", "--port", "sim", "--sim-option=--error-on-block=2x99", app.string()}, 6},
        {{"verify", "--port", "sim", app.string()}, 6},
        {{"program", "--port", "sim", "--sim-option=--boot-version=35", vmx.string()}, 7},
        {{"erase", "--port", "sim", loader, app.string()}, 0},
        {{"erase", "--port", "sim", loader, "--type", "app"}, 0},
        {{"erase-all", "--port", "sim", loader, "--yes"}, 0},
        {{"erase-all", "--port", "sim", loader}, 10},
        {{"reboot", "--port", "sim"}, 0},
        {{"start", "--port", "sim"}, 0},
        {{"flash-repair", "--port", "sim"}, 0},
        {{"program", "--port", "sim", "--port", "sim", app.string()}, 0},
        {{"program", "--port", "sim", "--port", "/dev/quillon-none", "--type=app", app.string()},
         4},
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Every run adds --json last. Its output is saved as run-<i>.jsonl for the schema check at
        // the end.
        std::vector<std::string> args = cases[i].args;
        SCOPED_TRACE(::testing::PrintToString(args));
        args.push_back("--json");
        const Result r = Cli(args);
        EXPECT_EQ(r.exitCode, cases[i].exit) << r.out << r.err;
        const fs::path lines = dir_ / ("run-" + std::to_string(i) + ".jsonl");
        std::ofstream(lines) << r.out;
        files.push_back(lines.string());

        std::vector<QJsonObject> events;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            events.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
        ASSERT_FALSE(events.empty());
        const QJsonObject& last = events.back();
        // A last line of gang-result counts as a result; such runs skip the progress checks below.
        const bool gang = last.value("event").toString() == "gang-result";
        // ports ends without a result line, so it is held only to its exit code.
        if (args[0] != "ports") {
            EXPECT_TRUE(gang || last.value("event").toString() == "result") << r.out;
            EXPECT_EQ(last.value("exit").toInt(), cases[i].exit);
        }
        // A completed transfer: its last progress shows it all, and the result the image.
        QJsonObject progress;
        // Keeps the last progress line of the program phase.
        for (const QJsonObject& e : events) {
            if (e.value("event").toString() == "progress" &&
                e.value("phase").toString() == "program")
                progress = e;
        }
        if (last.value("completed").toBool() && !progress.isEmpty() && !gang) {
            EXPECT_EQ(progress.value("percent").toInt(), 100) << r.out;
            EXPECT_EQ(progress.value("bytes").toInteger(), progress.value("total").toInteger());
            // args[size-2] is the file, since --json was appended last; only app.bin runs compare
            // the result's bytes with the image size.
            if (args[args.size() - 2] == app.string()) {
                EXPECT_EQ(last.value("bytes").toInteger(), static_cast<qint64>(image.size()));
            }
        }
    }
    // What only some runs say: the seconds without a reply, and a folder of USB receivers that
    // others may change.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Nothing reads or answers on the master side of this pty, so with a six-second reply limit
    // the run must show a waiting event and exit with 5.
    Result r = Cli({"reboot", "--port", ptsname(master), "--reply-timeout=6", "--json"});
    close(master);
    EXPECT_EQ(r.exitCode, 5) << r.out;
    EXPECT_TRUE(r.Has("\"event\":\"waiting\"")) << r.out;
    std::ofstream(dir_ / "waiting.jsonl") << r.out;
    files.push_back((dir_ / "waiting.jsonl").string());
    // Group write is added to the usb root for one ports run alone, which gives an ignored event,
    // and is taken away again at once.
    fs::permissions(dir_ / "usb", fs::perms::group_write, fs::perm_options::add);
    r = Cli({"ports", "--json"});
    fs::permissions(dir_ / "usb", fs::perms::group_write, fs::perm_options::remove);
    EXPECT_TRUE(r.Has("\"event\":\"ignored\"")) << r.out;
    std::ofstream(dir_ / "ignored.jsonl") << r.out;
    files.push_back((dir_ / "ignored.jsonl").string());

    const fs::path report = dir_ / "schema-check.txt";
    // The checker gets the schema and every saved file on one shell line, each path in single
    // quotes, with its report redirected to a file. Both exit 0 and a " 0 faults" line are
    // required.
    std::string command =
        std::string("python3 '") + QUILLON_JSON_CHECK + "' '" + QUILLON_SCHEMA_PATH + "'";
    for (const std::string& f : files) command += " '" + f + "'";
    command += " > '" + report.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(report);
    EXPECT_NE(ReadFile(report).find(" 0 faults"), std::string::npos) << ReadFile(report);
}

// The lines of a udev rule that match devices.
std::vector<std::string> MatchLines(const std::string& rule) {
    // rfind at position 0 tests for the prefix SUBSYSTEM, keeping the rule's match lines and
    // dropping comments and blank lines.
    std::vector<std::string> lines;
    std::istringstream in(rule);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SUBSYSTEM", 0) == 0) lines.push_back(line);
    return lines;
}

// udev-rule covers the receivers this user's settings name, in the very lines the package's
// rule has for a pair built in.
TEST_F(CliEndToEnd, UdevRuleCoversTheSettingsIdsAsThePackageRuleDoes) {
    const fs::path conf = dir_ / "config" / "quillon" / "quillon.conf";
    fs::create_directories(conf.parent_path());
    std::ofstream(conf) << "[UsbReceivers]\nIds=1234:ABCD, 0403:6001\n";
    // The settings name two pairs, one of them in upper case. The rule's header must list both in
    // lower case after the settings file's path.
    Result r = Cli({"udev-rule"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.Has("# covers the pairs built in and those of " + conf.string() +
                      ": 1234:abcd 0403:6001\n"))
        << r.out;
    const fs::path packaged = dir_ / "package.rules";
    const std::string tool =
        std::string(QUILLON_UDEV_RULE_TOOL) + " '1234:abcd 0403:6001' '" + packaged.string() + "'";
    ASSERT_EQ(std::system(tool.c_str()), 0);
    const std::vector<std::string> lines = MatchLines(r.out);
    // Four match lines, equal line for line to those the packaging tool writes for the same two
    // pairs, and nothing on stderr.
    EXPECT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines, MatchLines(ReadFile(packaged)));
    EXPECT_EQ(r.err, "");

    // Without settings only the pairs built in (none unless the build names some); a rule that
    // matches nothing says so.
    r = Cli({"udev-rule", "--no-settings"});
    // Either the rule has match lines or stderr warns that it matches nothing, never both and
    // never neither.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.find("\"abcd\""), std::string::npos) << r.out;
    EXPECT_EQ(MatchLines(r.out).empty(),
              r.err.find("this rule matches no device") != std::string::npos)
        << r.out << r.err;
    // udev-rule refuses --json with exit 2.
    r = Cli({"udev-rule", "--json"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
}

// The way out that the result line gives fits what went wrong.
TEST_F(CliEndToEnd, AdviceFitsTheFailure) {
    const fs::path app = Write("app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    // Nothing answers: the loader may be running already, waiting for commands.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Nothing answers on this pty within one second: exit 5, and the advice names
    // --no-activate-loader.
    Result r = Cli({"program", "--port", ptsname(master), "--reply-timeout=1", app.string()});
    close(master);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_TRUE(r.Has("--no-activate-loader")) << r.err;
    // The first block refused: the loader form may be the wrong one.
    r = Cli({"program", "--port", "sim", "--sim-option=--form=B", "--sim-option=--start=loader",
             "--no-activate-loader", "--form", "A", app.string()});
    // A form-B loader, told to use form A and not to activate the loader, refuses the first block.
    // The result is exit 6, advice to give the other --form, and the receiver's error word printed
    // as the number 7.
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_TRUE(r.Has("give the other --form")) << r.err;
    EXPECT_TRUE(r.Has("receiver error word 7")) << "the word as a number, no meaning lent";
    // A verify that differs at once: the flash is not the file's, whatever the form.
    r = Cli({"verify", "--port", "sim", app.string()});
    // A fresh simulator's flash does not hold the file, so verify differs at once. The advice is
    // to program it, with no word of --form.
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_TRUE(r.Has("program it")) << r.err;
    EXPECT_FALSE(r.Has("--form")) << r.err;
    // A DSP with retried lines: not "verify", which refuses DSP files.
    r = Cli({"program", "--port", "sim", "--sim-option=--error-on-block=1",
             Write("dsp.hex", MakeSampleDspHex(600)).string()});
    // The DSP run with one error reply exits 1. Its advice must not say "verify", which DSP files
    // cannot use, but "program it again".
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_FALSE(r.Has("verify")) << r.err;
    EXPECT_TRUE(r.Has("program it again")) << r.err;
    // The System Services check's reason shows in text too.
    r = Cli({"program", "--port", "sim", "--type", "system",
             Write("ss.bin", std::string(3000, '\x5a')).string()});
    // 3000 bytes of a single repeated value are refused as System Services with exit 3, and the
    // reason shows in plain text.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(r.Has("does not appear to be System Services")) << r.err;
    // A refused baud change whose rate the reply cannot say is no change.
    r = Cli({"program", "--port", "sim", "--baud", "4800", "--sim-option=--baud=4800",
             "--sim-option=--max-baud=4800", "--reply-timeout=20", "-v", app.string()});
    // A 4800 baud request to a simulator whose limit is 4800 must succeed without reporting a
    // change to rate 0. -v prints every event, down to the receiver's note that the program
    // command arrived.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(r.Has("Baud Changed to 0")) << r.err;
    EXPECT_TRUE(r.Has("Program Flash Cmd Received")) << "-v shows every event";
}

TEST_F(CliEndToEnd, PacketsFromNowhereNeverCostTheFileItsPlaceInFlash) {
    // Loaders that announce themselves fast, repeat their replies, or send one more packet
    // than asked: every run must end with the file in flash, or fail; never "done" without it.
    const char* faults[][2] = {
        {"--sim-option=--fault-extra=announce@capture", ""},
        {"--sim-option=--announce-ms=5", ""},
        {"--sim-option=--fault-twice=boot-version,baud,erase", ""},
        {"--sim-option=--fault-extra=boot-version@erase", ""},
        {"--sim-option=--fault-extra=erase@block:3", "--sim-option=--fault-extra=announce@block:5"},
        {"--sim-option=--fault-extra=boot-version@block:2", ""},
    };
    const auto image = MakeSampleApplication(6000, "0348", "KT2");
    const fs::path file = Write("app.bin", image);
    // Each fault gets a fresh, empty flash folder, so a file left by the previous case cannot pass
    // this one.
    for (const auto& fault : faults) {
        SCOPED_TRACE(std::string(fault[0]) + " " + fault[1]);
        const fs::path flash = dir_ / "flash";
        fs::remove_all(flash);
        fs::create_directories(flash);
        std::vector<std::string> args{"program", "--port",
                                      "sim",     "--sim-option=--flash-dir=" + flash.string(),
                                      "--json",  fault[0]};
        // An empty second entry adds nothing; only the row with two faults passes a second option.
        if (*fault[1] != 0) args.push_back(fault[1]);
        args.push_back(file.string());
        const Result r = Cli(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(r.Has("\"completed\":true")) << r.out;
        EXPECT_EQ(ReadBytes(flash / "application.bin"), image);
    }
}

TEST_F(CliEndToEnd, WithoutCaptureTheLoaderFormIsGivenOrRememberedNeverGuessed) {
    const auto image = MakeSampleApplication(4000, "0348", "KT2");
    const fs::path file = Write("app.bin", image);
    for (const char* form : {"A", "B"}) {
        SCOPED_TRACE(form);
        const fs::path flash = dir_ / (std::string("flash-") + form);
        fs::create_directories(flash);
        const std::string tty = StartSim({"--start", "loader", "--form", form, "--flash-dir",
                                          flash.string(), "--app-output-ms", "0"});
        ASSERT_TRUE(fs::exists(tty));
        // For each form, a simulator started in the loader with no application output. Without
        // --form and without activating the loader, the run is refused with exit 2 and both
        // choices are named.
        const Result refused =
            Cli({"program", "--port", tty, "--no-activate-loader", file.string()});
        EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
        EXPECT_TRUE(refused.Has("--form A or --form B")) << refused.err;
        // --in-app is refused with exit 2 as well.
        const Result inApp = Cli({"program", "--port", tty, "--in-app", file.string()});
        EXPECT_EQ(inApp.exitCode, 2) << inApp.out << inApp.err;

        // Given the matching form, the run programs the application, and the System Services file
        // stays empty.
        const Result given =
            Cli({"program", "--port", tty, "--no-activate-loader", "--form", form, file.string()});
        EXPECT_EQ(given.exitCode, 0) << given.out << given.err;
        StopSim();
        EXPECT_EQ(ReadBytes(flash / "application.bin"), image);
        EXPECT_EQ(fs::file_size(flash / "system-services.bin"), 0u) << "System Services untouched";
    }

    // A form that a loader announced on this port is remembered for the next run.
    const fs::path flash = dir_ / "flash-remembered";
    fs::create_directories(flash);
    // This simulator starts in the application with form B. The reboot run comes first; the
    // program run that follows gives no --form and does not activate the loader, yet succeeds and
    // verifies.
    const std::string tty = StartSim(
        {"--start", "app", "--form", "B", "--flash-dir", flash.string(), "--capture-ms", "20000"});
    const Result reboot = Cli({"reboot", "--port", tty});
    EXPECT_EQ(reboot.exitCode, 0) << reboot.out << reboot.err;
    const Result program = Cli(
        {"program", "--port", tty, "--no-activate-loader", "--verify", "--json", file.string()});
    EXPECT_EQ(program.exitCode, 0) << program.out << program.err;
    EXPECT_TRUE(program.Has("at 8000")) << "form B's Application base";
    StopSim();
    EXPECT_EQ(ReadBytes(flash / "application.bin"), image);
}

TEST_F(CliEndToEnd, ProgramWithVerifyChecksTheFlashBeforeStarting) {
    const fs::path file = Write("app.bin", MakeSampleApplication(4000, "0348", "KT2"));
    const Result r =
        Cli({"program", "--port", "sim", "--verify", "--start", "--json", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // find returns npos, the largest size_t, when a text is absent, so a missing "Programming
    // Done" or "Application Started" fails the EXPECT_LT checks below.
    const size_t done = r.out.find("Programming Done");
    const size_t passed = r.out.find("Verification Passed -- Files Match !");
    const size_t started = r.out.find("Application Started");
    ASSERT_NE(passed, std::string::npos) << r.out;
    EXPECT_LT(done, passed);
    EXPECT_LT(passed, started);
    // find and rfind agree only when "Rebooting" appears once or not at all.
    EXPECT_EQ(r.out.find("Rebooting"), r.out.rfind("Rebooting")) << "one reboot only";
    EXPECT_TRUE(r.Has("\"completed\":true"));

    // A verify of a receiver that does not hold the file fails, whatever else it says.
    const Result v = Cli({"verify", "--port", "sim", "--json", file.string()});
    // The verify runs against a fresh simulator without the file: exit 6, completed false, and the
    // outcome refused-by-receiver.
    EXPECT_EQ(v.exitCode, 6) << v.out << v.err;
    EXPECT_TRUE(v.Has("\"completed\":false"));
    EXPECT_TRUE(v.Has("\"outcome\":\"refused-by-receiver\""));
}

}  // namespace
}  // namespace quillon
