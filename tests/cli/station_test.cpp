// The programming station: its record and log, and quillon-cli station driving simulated
// receivers that power on and off on several ports with faults drawn from a seed.

#include "cli/station.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "cli/cli_options.h"
#include "firmware/sample_firmware.h"
#include "tests/cli/child_process.h"

extern char** environ;

namespace quillon::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WaitExit;

// The station tests add every process's complaints to one file.
pid_t Spawn(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
    return testing::Spawn(std::move(args), out, err, {.appendStderr = true});
}

fs::path MakeTempDir() {
    char pattern[] = "/tmp/quillon-station-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return {};
    return pattern;
}

void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Every complete line of a JSON-lines file; a line that is not a JSON object fails the test.
std::vector<QJsonObject> ReadJsonLines(const fs::path& p) {
    std::vector<QJsonObject> out;
    std::istringstream in(ReadText(p));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        EXPECT_TRUE(doc.isObject()) << p << ": " << line;
        if (doc.isObject()) out.push_back(doc.object());
    }
    return out;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadText(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

TEST(StationRecord, OneLineWithEveryFieldAndNullForWhatIsNotKnown) {
    StationRecord r;
    r.time = "2026-01-02T03:04:05.006Z";
    r.host = "line-3";
    r.port = "/dev/ttyUSB0";
    r.device = "/dev/ttyUSB0";
    r.unit = 7;
    r.file = "fw \"new\".bin";
    r.sha256 = std::string(64, 'a');
    r.type = "Application";
    r.result = "failed";
    r.detail = "Time Out : No Response From Receiver";
    r.exitCode = kExitTimeout;
    r.seconds = 2.34567;
    r.retries = 3;
    const std::string unknown = StationRecordLine(r);
    EXPECT_EQ(unknown.find('\n'), std::string::npos);
    const QJsonObject a = QJsonDocument::fromJson(QByteArray::fromStdString(unknown)).object();
    EXPECT_EQ(a.value("file").toString(), "fw \"new\".bin");
    EXPECT_EQ(a.value("unit").toInt(), 7);
    EXPECT_EQ(a.value("exit_code").toInt(), kExitTimeout);
    EXPECT_DOUBLE_EQ(a.value("seconds").toDouble(), 2.346);
    for (const char* field : {"stable_name", "serial", "boot_version", "loader_form"})
        EXPECT_TRUE(a.value(field).isNull()) << field;

    r.stableName = "/dev/serial/by-id/usb-X_Y_123-if00-port0";
    r.serial = "123";
    r.bootVersion = 50;
    r.loaderForm = 'B';
    const QJsonObject b =
        QJsonDocument::fromJson(QByteArray::fromStdString(StationRecordLine(r))).object();
    EXPECT_EQ(b.value("stable_name").toString(), "/dev/serial/by-id/usb-X_Y_123-if00-port0");
    EXPECT_EQ(b.value("serial").toString(), "123");
    EXPECT_EQ(b.value("boot_version").toInt(), 50);
    EXPECT_EQ(b.value("loader_form").toString(), "B");
}

TEST(StationLog, ATornLastLineIsCutAndWholeLinesStay) {
    const fs::path dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    const std::string big(5000, 'x');  // longer than one read of the tail
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"{\"a\":1}\n", "{\"a\":1}\n"},
        {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n"},
        {"{\"b\":", ""},
        {"{\"a\":1}\n" + big, "{\"a\":1}\n"},
        {big + "\n" + big, big + "\n"},
    };
    for (const auto& [before, after] : cases) {
        const fs::path log = dir / "log.jsonl";
        WriteText(log, before);
        std::string error;
        EXPECT_TRUE(StationLog::DropTornTail(log, error)) << error;
        EXPECT_EQ(ReadText(log), after) << before.substr(0, 40);
    }
    std::string error;
    EXPECT_TRUE(StationLog::DropTornTail(dir / "absent.jsonl", error)) << error;
    EXPECT_FALSE(fs::exists(dir / "absent.jsonl"));
    StationLog notAFile;
    EXPECT_FALSE(notAFile.Open(dir.string(), error));
    EXPECT_NE(error.find(dir.string()), std::string::npos);
    fs::remove_all(dir);
}

// Many ports append to one log at once: every line stays whole.
TEST(StationLog, AppendsFromManyWritersStayWholeLines) {
    const fs::path dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    const fs::path path = dir / "log.jsonl";
    constexpr int kWriters = 4;
    constexpr int kLines = 50;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            StationLog log;
            std::string error;
            ASSERT_TRUE(log.Open(path, error)) << error;
            for (int i = 0; i < kLines; ++i) {
                const std::string line =
                    "{\"w\":" + std::to_string(w) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                    std::string(static_cast<size_t>(300 + w * 1000), 'p') + "\"}";
                ASSERT_TRUE(log.Append(line, error)) << error;
            }
        });
    }
    for (auto& t : writers) t.join();
    const auto lines = ReadJsonLines(path);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kWriters * kLines));
    fs::remove_all(dir);
}

TEST(StationExitCode, SaysWhetherAnyUnitFailed) {
    struct Case {
        uint32_t failed, interrupted;
        bool portFault;
        int code;
    };
    const Case cases[] = {
        {0, 0, false, kExitSuccess},     {3, 0, false, kExitUnitsFailed},
        {0, 1, false, kExitInterrupted}, {2, 1, true, kExitInterrupted},
        {0, 0, true, kExitNoDevice},     {1, 0, true, kExitUnitsFailed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StationExitCode(c.failed, c.interrupted, c.portFault), c.code)
            << c.failed << " " << c.interrupted << " " << c.portFault;
}

// ---- the station against simulated receivers ----

// A small image at a high rate keeps a unit near a second.
constexpr size_t kImageBytes = 4096;
constexpr const char* kRate = "115200";
// Longer than the station's wait for a line to go quiet: the next unit is a new one.
constexpr auto kOffTime = 800ms;

class StationFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        image_ = MakeSampleApplication(kImageBytes, "0348", "KT2");
        file_ = dir_ / "app.bin";
        WriteText(file_, std::string(image_.begin(), image_.end()));
        log_ = dir_ / "station.jsonl";
        events_ = dir_ / "station.out";
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // A receiver line behind one port; its receivers' flash goes to units-<gen>/<n>/.
    pid_t StartSim(const std::string& port, int generation, bool off,
                   std::vector<std::string> faults = {}) {
        std::vector<std::string> args = {QUILLON_SIM_PATH,
                                         "--link",
                                         (dir_ / port).string(),
                                         "--baud",
                                         kRate,
                                         "--units",
                                         UnitsDir(port, generation).string()};
        if (off) args.push_back("--off");
        args.insert(args.end(), faults.begin(), faults.end());
        const pid_t pid = Spawn(args, dir_ / (port + ".sim.out"), dir_ / "sim.err");
        WaitUntil([&] { return fs::exists(dir_ / port); }, 3000ms);
        return pid;
    }
    fs::path UnitsDir(const std::string& port, int generation) const {
        return dir_ / ("units-" + port + "-" + std::to_string(generation));
    }

    // `goneAfter` empty: the station's default.
    pid_t StartStation(const std::vector<std::string>& ports,
                       const std::string& goneAfter = "0.5") {
        std::vector<std::string> args = {
            QUILLON_CLI_PATH,  "station", file_.string(), "--baud",      kRate,
            "--verify",        "--start", "--log",        log_.string(), "--json",
            "--reply-timeout", "1"};
        if (!goneAfter.empty()) {
            args.push_back("--gone-after");
            args.push_back(goneAfter);
        }
        for (const std::string& p : ports) {
            args.push_back("--port");
            args.push_back((dir_ / p).string());
        }
        return Spawn(args, events_, dir_ / "station.err");
    }

    // The station's events for `port` of `kind`.
    std::vector<QJsonObject> Events(const std::string& port, const std::string& kind) const {
        std::vector<QJsonObject> out;
        std::istringstream in(ReadText(events_));
        std::string line;
        const QString portPath = QString::fromStdString((dir_ / port).string());
        while (std::getline(in, line)) {
            if (line.find(kind) == std::string::npos) continue;
            const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (e.value("event").toString().toStdString() == kind &&
                e.value("port").toString() == portPath)
                out.push_back(e);
        }
        return out;
    }
    size_t Count(const std::string& port, const std::string& kind) const {
        return Events(port, kind).size();
    }
    bool Waiting(const std::string& port) const {
        for (const QJsonObject& e : Events(port, "station-port"))
            if (e.value("state").toString() == "waiting") return true;
        return false;
    }
    // Unit `unit` on `port` is in its program transfer.
    bool Programming(const std::string& port, int unit) const {
        for (const QJsonObject& e : Events(port, "progress"))
            if (e.value("unit").toInt() == unit && e.value("phase").toString() == "program")
                return true;
        return false;
    }

    bool FlashIsTheFile(const fs::path& unitDir) const {
        return ReadText(unitDir / "application.bin") == std::string(image_.begin(), image_.end());
    }

    fs::path dir_;
    std::vector<uint8_t> image_;
    fs::path file_;
    fs::path log_;
    fs::path events_;
};

struct PhysicalUnit {
    fs::path dir;      // where the simulator keeps its flash
    bool cut = false;  // switched off or pulled by the test during its run
};

// Receivers power up one after another on two ports, some cut off mid-run, one pulled with
// its port, some left on after success, with refused blocks and lost replies drawn from a
// seed: one record per receiver, ok exactly when its flash holds the file.
TEST_F(StationFixture, EveryUnitOnEveryPortIsRecordedOnceAndAgreesWithItsFlash) {
    const char* seedText = std::getenv("QUILLON_STATION_SEED");
    const uint32_t seed = seedText != nullptr ? static_cast<uint32_t>(std::atoi(seedText)) : 29;
    SCOPED_TRACE("QUILLON_STATION_SEED=" + std::to_string(seed));
    const std::vector<std::string> ports = {"rx0", "rx1"};
    // Refused blocks on one port, whose line garbles what is sent at another rate (a receiver
    // that restarts at its first rate while the station runs at the raised one); lost
    // (corrupted) replies on the other.
    const std::vector<std::vector<std::string>> faults = {
        {"--error-rate", "0.05", "--seed", std::to_string(seed), "--rate-mismatch", "garble"},
        {"--corrupt-rate", "0.01", "--seed", std::to_string(seed + 1)},
    };
    const std::set<std::string> lostReplies = {"rx1"};
    std::map<std::string, pid_t> sims;
    for (size_t i = 0; i < ports.size(); ++i) {
        sims[ports[i]] = StartSim(ports[i], 0, true, faults[i]);
        ASSERT_GT(sims[ports[i]], 0);
    }
    const pid_t station = StartStation(ports);
    ASSERT_GT(station, 0);
    for (const std::string& p : ports)
        ASSERT_TRUE(WaitUntil([&] { return Waiting(p); }, 10000ms)) << ReadText(events_);

    std::map<std::string, std::vector<PhysicalUnit>> units;
    for (const std::string& p : ports) units[p];  // no thread inserts
    std::vector<std::thread> lines;
    for (size_t i = 0; i < ports.size(); ++i) {
        lines.emplace_back([&, i] {
            const std::string port = ports[i];
            std::mt19937 rng(seed * 31 + static_cast<uint32_t>(i));
            std::vector<PhysicalUnit>& mine = units[port];
            int generation = 0;
            int inGeneration = 0;
            auto recorded = [&](size_t n) {
                return WaitUntil([&] { return Count(port, "unit") >= n; }, 20000ms);
            };
            auto powerOn = [&] {
                kill(sims[port], SIGHUP);
                mine.push_back({UnitsDir(port, generation) / std::to_string(++inGeneration)});
            };
            enum class Step { Stay, CutNextAtOnce, CutThenWait, Pulled };
            std::vector<Step> plan = {Step::Stay, Step::Stay, Step::CutNextAtOnce,
                                      Step::CutThenWait, Step::Pulled};
            std::shuffle(plan.begin(), plan.end(), rng);
            for (size_t s = 0; s < plan.size(); ++s) {
                const Step step = plan[s];
                powerOn();
                const int n = static_cast<int>(mine.size());
                if (step == Step::Stay) {
                    // Programmed, then left on a while (its application runs) before it goes.
                    ASSERT_TRUE(recorded(static_cast<size_t>(n))) << port << " unit " << n;
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
                    kill(sims[port], SIGUSR2);
                    std::this_thread::sleep_for(kOffTime);
                    continue;
                }
                // Cut within the first tenth of a second of its transfer: mid-run.
                const bool programming = WaitUntil([&] { return Programming(port, n); }, 10000ms);
                const bool done = Count(port, "unit") >= static_cast<size_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 80));
                mine.back().cut = programming && !done;
                if (step == Step::Pulled) {
                    // Pulled with its port; the next one comes with a port of its own, powered.
                    kill(sims[port], SIGTERM);
                    WaitExit(sims[port], 10s);
                    ASSERT_TRUE(recorded(static_cast<size_t>(n))) << port << " unit " << n;
                    std::this_thread::sleep_for(300ms);
                    ++generation;
                    inGeneration = 1;
                    sims[port] = StartSim(port, generation, false, faults[i]);
                    mine.push_back({UnitsDir(port, generation) / "1"});
                    ASSERT_TRUE(recorded(mine.size())) << port << " unit " << mine.size();
                    kill(sims[port], SIGUSR2);
                    std::this_thread::sleep_for(kOffTime);
                    continue;
                }
                kill(sims[port], SIGUSR2);
                if (step == Step::CutNextAtOnce && mine.back().cut && s + 1 < plan.size()) {
                    // The next one powers up while the station still waits on this one.
                    std::this_thread::sleep_for(200ms);
                    continue;
                }
                ASSERT_TRUE(recorded(static_cast<size_t>(n))) << port << " unit " << n;
                std::this_thread::sleep_for(kOffTime);
            }
        });
    }
    for (auto& t : lines) t.join();
    kill(station, SIGINT);
    const int code = WaitExit(station, 30s);
    for (auto& [port, pid] : sims) {
        kill(pid, SIGTERM);
        WaitExit(pid, 10s);
    }
    ASSERT_FALSE(HasFailure()) << ReadText(events_);

    const auto records = ReadJsonLines(log_);
    std::map<std::string, std::vector<QJsonObject>> byPort;
    bool anyFailed = false;
    for (const QJsonObject& r : records) {
        byPort[fs::path(r.value("port").toString().toStdString()).filename()].push_back(r);
        anyFailed = anyFailed || r.value("result").toString() != "ok";
        EXPECT_EQ(r.value("sha256").toString(), records.front().value("sha256").toString());
    }
    int okUnits = 0;
    for (const std::string& port : ports) {
        SCOPED_TRACE(port);
        const auto& mine = units[port];
        auto& got = byPort[port];
        ASSERT_EQ(got.size(), mine.size()) << ReadText(log_);
        EXPECT_EQ(Count(port, "unit-start"), mine.size());
        std::sort(got.begin(), got.end(), [](const QJsonObject& a, const QJsonObject& b) {
            return a.value("unit").toInt() < b.value("unit").toInt();
        });
        for (size_t k = 0; k < mine.size(); ++k) {
            const QJsonObject& r = got[k];
            EXPECT_EQ(r.value("unit").toInt(), static_cast<int>(k + 1));
            const bool ok = r.value("result").toString() == "ok";
            const bool flashed = FlashIsTheFile(mine[k].dir);
            okUnits += ok ? 1 : 0;
            // A unit cut off after its last block may hold the file without a verify to say so;
            // so may one whose last reply was lost (only a time-out can tell of that). Never
            // the other way: ok is always a flash that holds the file.
            const bool replyLost =
                lostReplies.count(port) > 0 && r.value("exit_code").toInt() == kExitTimeout;
            if (ok || !(mine[k].cut || replyLost)) {
                EXPECT_EQ(ok, flashed)
                    << "unit " << k + 1 << ": " << r.value("detail").toString().toStdString();
            }
            if (ok) {
                EXPECT_TRUE(r.value("verified").toBool());
                EXPECT_TRUE(r.value("started").toBool());
            }
        }
    }
    EXPECT_GT(okUnits, 0);
    EXPECT_EQ(code, anyFailed ? kExitUnitsFailed : kExitSuccess);

    // Records and events as the schema describes them, where a validator is at hand.
    if (std::system("python3 -c 'import jsonschema' 2>/dev/null") == 0) {
        const std::string check =
            "python3 -c 'import json,sys,jsonschema\n"
            "v=jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))\n"
            "bad=[l for f in sys.argv[2:] for l in open(f) if l.strip() and "
            "not v.is_valid(json.loads(l))]\n"
            "print(\"\".join(bad[:3]),end=\"\")\n"
            "sys.exit(1 if bad else 0)' " QUILLON_STATION_SCHEMA " " +
            log_.string() + " " + events_.string();
        EXPECT_EQ(std::system(check.c_str()), 0);
    } else {
        std::cerr << "python3-jsonschema missing: the schema check was left out\n";
    }
}

// A receiver left on after success restarts on the start command as a real one does: silent
// for a second while it boots, then its loader announces itself, then its application talks.
// With the default wait for silence that is the same unit, and the station still takes the
// next one; waiting only half a second, the restart passes for a new unit.
TEST_F(StationFixture, AReceiversSlowRestartAfterTheStartIsNotANewUnit) {
    struct Case {
        const char* goneAfter;  // "": the default
        size_t unitsForOne;     // units the station sees in the one receiver
        int secondUnit;         // the receiver that unit 2 is (the simulator counts from 1)
    };
    const Case cases[] = {{"", 1, 2}, {"0.5", 2, 1}};
    int generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("--gone-after '") + c.goneAfter + "'");
        fs::remove(log_);
        fs::remove(dir_ / "sim.err");
        const pid_t sim =
            StartSim("rx", generation, true, {"-v", "--restart-ms", "1000", "--capture-ms", "500"});
        ASSERT_GT(sim, 0);
        const pid_t station = StartStation({"rx"}, c.goneAfter);
        ASSERT_GT(station, 0);
        ASSERT_TRUE(WaitUntil([&] { return Waiting("rx"); }, 10000ms)) << ReadText(events_);
        kill(sim, SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return Count("rx", "unit") == 1; }, 20000ms))
            << ReadText(events_);
        // Its restart: a second's silence, half a second of announcements, a second's silence
        // before the application's first sentence.
        const auto simSaid = [&](const std::string& what) {
            const std::string log = ReadText(dir_ / "sim.err");
            size_t n = 0;
            for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
                ++n;
            return n;
        };
        ASSERT_TRUE(WaitUntil([&] { return simSaid("loader announcing") >= 2; }, 5000ms))
            << ReadText(dir_ / "sim.err");
        if (c.unitsForOne == 1) {
            // Not captured: the loader gives way to the application.
            ASSERT_TRUE(WaitUntil([&] { return simSaid("running: application") >= 1; }, 3000ms));
            std::this_thread::sleep_for(1200ms);  // past the application's first sentence
            EXPECT_EQ(Count("rx", "unit-start"), 1u) << ReadText(events_);
            // Switched off; after a silence the next receiver is unit 2.
            kill(sim, SIGUSR2);
            std::this_thread::sleep_for(2000ms);
            kill(sim, SIGHUP);
            EXPECT_TRUE(WaitUntil([&] { return Count("rx", "unit") == 2; }, 20000ms))
                << ReadText(events_);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return Count("rx", "unit-start") == 2; }, 5000ms))
                << ReadText(events_);
        }
        kill(station, SIGINT);
        WaitExit(station, 20s);
        kill(sim, SIGTERM);
        WaitExit(sim, 10s);
        const auto records = ReadJsonLines(log_);
        ASSERT_EQ(records.size(), 2u) << ReadText(log_);
        const std::vector<fs::path> flashOf = {
            UnitsDir("rx", generation) / "1",
            UnitsDir("rx", generation) / std::to_string(c.secondUnit)};
        for (size_t k = 0; k < records.size(); ++k) {
            EXPECT_EQ(records[k].value("unit").toInt(), static_cast<int>(k + 1));
            EXPECT_EQ(records[k].value("result").toString(), "ok");
            EXPECT_TRUE(FlashIsTheFile(flashOf[k])) << k + 1;
        }
        ++generation;
    }
}

// kill -9 of the station during a unit: the log holds the units done before, whole, and
// nothing of the one that was running.
TEST_F(StationFixture, KilledDuringAUnitTheLogHoldsWholeRecordsOnly) {
    const pid_t sim = StartSim("rx", 0, true);
    ASSERT_GT(sim, 0);
    const pid_t station = StartStation({"rx"});
    ASSERT_GT(station, 0);
    ASSERT_TRUE(WaitUntil([&] { return Waiting("rx"); }, 10000ms));
    kill(sim, SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return Count("rx", "unit") == 1; }, 20000ms));
    kill(sim, SIGUSR2);
    std::this_thread::sleep_for(kOffTime);
    kill(sim, SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return Programming("rx", 2); }, 10000ms));
    // The station and the process of its port, at once.
    for (const pid_t member : ChildrenOf(station)) kill(member, SIGKILL);
    kill(station, SIGKILL);
    WaitExit(station, 10s);
    kill(sim, SIGTERM);
    WaitExit(sim, 10s);

    const std::string text = ReadText(log_);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto records = ReadJsonLines(log_);
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].value("unit").toInt(), 1);
    EXPECT_EQ(records[0].value("result").toString(), "ok");
}

// Ctrl-C lets the unit in progress finish and then ends with the totals; a second Ctrl-C stops
// the unit, which is reported and recorded as interrupted.
TEST_F(StationFixture, CtrlCFinishesTheUnitASecondCtrlCStopsItAndSaysSo) {
    const pid_t sim = StartSim("rx", 0, true);
    ASSERT_GT(sim, 0);
    for (const int interrupts : {1, 2}) {
        SCOPED_TRACE(std::to_string(interrupts) + " Ctrl-C");
        const pid_t station = StartStation({"rx"});
        ASSERT_GT(station, 0);
        ASSERT_TRUE(WaitUntil([&] { return Waiting("rx"); }, 10000ms));
        kill(sim, SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return Programming("rx", 1); }, 10000ms));
        for (int i = 0; i < interrupts; ++i) {
            kill(station, SIGINT);
            std::this_thread::sleep_for(30ms);  // two signals, not one that merged
        }
        const int code = WaitExit(station, 20s);
        kill(sim, SIGUSR2);
        const auto records = ReadJsonLines(log_);
        ASSERT_EQ(records.size(), static_cast<size_t>(interrupts));
        const QJsonObject& r = records.back();
        const auto results = Events("rx", "unit");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].value("time").toString(), r.value("time").toString());
        QJsonObject totals;
        for (const QJsonObject& e : ReadJsonLines(events_))
            if (e.value("event").toString() == "station-result") totals = e;
        EXPECT_EQ(totals.value("units").toInt(), 1);
        if (interrupts == 1) {
            EXPECT_EQ(r.value("result").toString(), "ok");
            EXPECT_EQ(code, kExitSuccess);
            EXPECT_EQ(totals.value("passed").toInt(), 1);
        } else {
            EXPECT_EQ(r.value("result").toString(), "interrupted");
            EXPECT_EQ(r.value("exit_code").toInt(), kExitInterrupted);
            EXPECT_EQ(code, kExitInterrupted);
            EXPECT_EQ(totals.value("interrupted").toInt(), 1);
        }
        std::this_thread::sleep_for(kOffTime);
    }
    kill(sim, SIGTERM);
    WaitExit(sim, 10s);
}

}  // namespace
}  // namespace quillon::cli
