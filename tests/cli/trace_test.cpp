// Packet traces: quillon-cli --trace and quillon-sim --trace on the two ends of one run tell the
// same packets and commands, every line is JSON, and the writer escapes whatever bytes it gets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/sample_firmware.h"
#include "platform/trace_file.h"

extern char** environ;

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every line of a trace, each checked to be a record: JSON, a time that never goes back, a
// direction, a kind and the bytes in hex.
std::vector<QJsonObject> ReadTrace(const fs::path& p) {
    std::vector<QJsonObject> records;
    std::istringstream in(ReadFile(p));
    double last = 0;
    static const std::set<QString> kKinds = {"packet", "text", "noise", "discarded"};
    for (std::string line; std::getline(in, line);) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
        const QJsonObject o = doc.object();
        EXPECT_TRUE(o.value("t").isDouble()) << line;
        EXPECT_GE(o.value("t").toDouble(), last) << line;
        last = o.value("t").toDouble();
        EXPECT_TRUE(o.value("dir") == "tx" || o.value("dir") == "rx") << line;
        EXPECT_TRUE(kKinds.count(o.value("kind").toString())) << line;
        const QString hex = o.value("hex").toString();
        EXPECT_FALSE(hex.isEmpty()) << line;
        EXPECT_EQ(QByteArray::fromHex(hex.toLatin1()).toHex(' ').toUpper(), hex.toLatin1()) << line;
        if (o.value("kind") == "packet") {
            EXPECT_TRUE(o.value("type").isDouble()) << line;
            EXPECT_FALSE(o.value("name").toString().isEmpty()) << line;
        }
        records.push_back(o);
    }
    return records;
}

QByteArray BytesOf(const QJsonObject& o) {
    return QByteArray::fromHex(o.value("hex").toString().toLatin1());
}

// "packet 02 00 ...", "text 24 4A ...": the records one way whose kind is among `kinds`.
std::vector<std::string> Select(const std::vector<QJsonObject>& trace, const char* dir,
                                const std::set<QString>& kinds) {
    std::vector<std::string> out;
    for (const QJsonObject& o : trace) {
        if (o.value("dir") != dir || !kinds.count(o.value("kind").toString())) continue;
        out.push_back((o.value("kind").toString() + " " + o.value("hex").toString()).toStdString());
    }
    return out;
}

// For every packet one way, the noise bytes since the packet before it.
std::vector<QByteArray> NoiseBeforePackets(const std::vector<QJsonObject>& trace, const char* dir) {
    std::vector<QByteArray> out;
    QByteArray noise;
    for (const QJsonObject& o : trace) {
        if (o.value("dir") != dir) continue;
        if (o.value("kind") == "noise") noise += BytesOf(o);
        if (o.value("kind") == "packet") {
            out.push_back(noise);
            noise.clear();
        }
    }
    return out;
}

// The bytes of every record one way (of one kind, when given), end to end.
QByteArray All(const std::vector<QJsonObject>& trace, const char* dir, const char* kind = nullptr) {
    QByteArray out;
    for (const QJsonObject& o : trace) {
        if (o.value("dir") == dir && (kind == nullptr || o.value("kind") == kind))
            out += BytesOf(o);
    }
    return out;
}

// Equal sequences of records; on failure, where they part (records are long).
void ExpectSameRecords(const std::vector<std::string>& a, const std::vector<std::string>& b,
                       const char* what) {
    if (a == b) return;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    auto show = [i](const std::vector<std::string>& v) {
        return i < v.size() ? v[i].substr(0, 90) : std::string("(none)");
    };
    ADD_FAILURE() << what << ": " << a.size() << " and " << b.size() << " records, first apart at "
                  << i << ":\n  " << show(a) << "\n  " << show(b);
}

// Whether the lines the receiver took (`taken`) are lines the host sent (`sent`), in order, some
// left out. A line whose beginning reached the receiver while it was still starting is taken
// from where it came back up: its end (" 46 0D" of "text 24 4A 4F 46 46 0D") is enough.
bool TakenInOrder(const std::vector<std::string>& taken, const std::vector<std::string>& sent) {
    size_t at = 0;
    for (const std::string& s : sent) {
        if (at == taken.size()) break;
        const std::string_view bytes = std::string_view(taken[at]).substr(taken[at].find(' '));
        if (s == taken[at] || (bytes.size() > 1 && s.ends_with(bytes))) ++at;
    }
    return at == taken.size();
}

class Trace : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillon-trace-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "config");
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("QUILLON_SIM", QUILLON_SIM_PATH, 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    // Runs quillon-cli to its end (at most a minute).
    Result Cli(std::vector<std::string> args) {
        args.insert(args.begin(), QUILLON_CLI_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir_ / "out.txt";
        const fs::path err = dir_ / "err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        Result r;
        if (rc != 0) return r;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        int status = 0;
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

    fs::path dir_;
};

TEST_F(Trace, BothEndsOfAProgramRunTellTheSamePacketsAndCommands) {
    struct Case {
        const char* name;
        std::vector<std::string> simOptions;
        int exitCode;
        size_t noisePerPacket;
        int refusals;  // replies with the injected-fault error word
    };
    const Case cases[] = {
        {"clean", {}, 0, 0, 0},
        {"noise and a refused block",
         {"--sim-option=--noise=3", "--sim-option=--error-on-block=1"},
         1,
         3,
         1},
    };
    const fs::path file = Write("app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path hostTrace = dir_ / "host.jsonl";
        const fs::path simTrace = dir_ / "sim.jsonl";
        std::vector<std::string> args = {
            "program", "--port",           "sim",
            "--trace", hostTrace.string(), "--sim-option=--trace=" + simTrace.string()};
        args.insert(args.end(), c.simOptions.begin(), c.simOptions.end());
        args.push_back(file.string());
        const Result r = Cli(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;

        const std::vector<QJsonObject> host = ReadTrace(hostTrace);
        const std::vector<QJsonObject> sim = ReadTrace(simTrace);
        // What one end sent, the other took: the same packets, in the same order, and every
        // byte the host sent told once by the receiver. What of a command reached it while it was
        // still starting is told as discarded there, not as text.
        const auto received = Select(host, "rx", {"packet"});
        ExpectSameRecords(received, Select(sim, "tx", {"packet"}), "host rx / sim tx packets");
        ExpectSameRecords(Select(host, "tx", {"packet"}), Select(sim, "rx", {"packet"}),
                          "host tx / sim rx packets");
        EXPECT_TRUE(All(host, "tx") == All(sim, "rx"));
        const auto texts = Select(host, "tx", {"text"});
        const auto read = Select(sim, "rx", {"text"});
        EXPECT_TRUE(TakenInOrder(read, texts)) << ::testing::PrintToString(read);
        EXPECT_EQ(std::count(read.begin(), read.end(), "text 24 4A 42 4F 4F 54 0D"), 1)
            << "$JBOOT\r";
        ASSERT_GE(received.size(), 10u) << "announcement, boot version, erase, 12 blocks";

        std::vector<QJsonObject> sent;
        std::multiset<QString> names;
        int refusals = 0;
        for (const QJsonObject& o : host) {
            if (o.value("dir") == "tx") sent.push_back(o);
            if (o.value("dir") != "rx" || o.value("kind") != "packet") continue;
            EXPECT_EQ(o.value("accepted"), true);
            EXPECT_FALSE(o.value("event").toString().isEmpty()) << "the reply it was taken as";
            names.insert(o.value("name").toString());
            if (o.value("name") == "boot-version") {
                EXPECT_EQ(o.value("value"), 50);
            }
            if (o.value("error_word") == 11) ++refusals;
        }
        EXPECT_EQ(refusals, c.refusals);
        // A second announcement may cross the answer to the first.
        EXPECT_GE(names.count("activate-loader-a"), 1u);
        EXPECT_EQ(names.count("boot-version"), 1u);
        EXPECT_EQ(names.count("erase-flash"), 1u);
        EXPECT_GE(names.count("program-flash"), 12u);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().value("text"), "$JOFF\r");
        for (const QJsonObject& o : sim) {
            if (o.value("dir") == "rx" && o.value("kind") == "packet") {
                EXPECT_EQ(o.value("accepted"), true) << "the receiver took every packet";
            }
        }

        // Noise is told where it came: just before the packet the receiver sent it with.
        const auto hostNoise = NoiseBeforePackets(host, "rx");
        const auto simNoise = NoiseBeforePackets(sim, "tx");
        ASSERT_EQ(hostNoise.size(), simNoise.size());
        for (size_t i = 0; i < simNoise.size(); ++i) {
            EXPECT_EQ(simNoise[i].size(), c.noisePerPacket);
            // Before the first packet the application's last output may have come too.
            if (i == 0) {
                EXPECT_TRUE(hostNoise[i].endsWith(simNoise[i]));
            } else {
                EXPECT_EQ(hostNoise[i], simNoise[i]) << "packet " << i;
            }
        }
    }
}

TEST_F(Trace, FlashRepairScriptAndWhatCameBackMeanwhile) {
    // The test plays the receiver on the master side of a pty and echoes while the script runs.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string echo = "aaa echoed";
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        bool echoed = false;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
            // "$JOFF\r" and the script's first three bytes, then a second's pause.
            if (!echoed && received.size() >= 9) {
                echoed =
                    write(master, echo.data(), echo.size()) == static_cast<ssize_t>(echo.size());
            }
            if (received.size() >= 6 + 16795) break;
        }
    });
    const fs::path hostTrace = dir_ / "repair.jsonl";
    const Result r =
        Cli({"flash-repair", "--port", slave, "--baud", "230400", "--trace", hostTrace.string()});
    reader.join();
    close(master);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    const std::vector<QJsonObject> trace = ReadTrace(hostTrace);
    EXPECT_EQ(All(trace, "tx", "text").toStdString(), received);
    EXPECT_EQ(All(trace, "rx", "discarded").toStdString(), echo);
    EXPECT_TRUE(Select(trace, "tx", {"packet"}).empty());
    // A script sent a byte at a time is told in records of bounded size, not one a byte.
    EXPECT_LT(Select(trace, "tx", {"text"}).size(), 100u);
}

TEST_F(Trace, ATraceThatCannotBeCreatedStopsTheRunBeforeItStarts) {
    const fs::path file = Write("app.bin", MakeSampleApplication(3000, "0348", "KT2"));
    const fs::path nowhere = dir_ / "missing" / "trace.jsonl";
    const Result r =
        Cli({"program", "--port", "sim", "--trace", nowhere.string(), "--json", file.string()});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(nowhere.string() + ": No such file or directory"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\"progress\""), std::string::npos);
    const Result empty = Cli({"program", "--port", "sim", "--trace=", file.string()});
    EXPECT_EQ(empty.exitCode, 2) << empty.out << empty.err;
}

TEST(TraceFile, WritesEveryFieldAndEscapesTheText) {
    char pattern[] = "/tmp/quillon-trace-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path path = fs::path(pattern) / "t.jsonl";
    const std::string text = std::string("quote\" back\\ tab\t nul") + '\0' + "\x1B\xFF\r\n";
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    const std::vector<uint8_t> packet = {0x02, 0x00, 0x11, 0xAB};
    {
        TraceFile file;
        std::string error;
        ASSERT_TRUE(file.Open(path.string(), error)) << error;
        TraceRecord line;
        line.direction = TraceRecord::Direction::Tx;
        line.kind = TraceKind::Text;
        line.bytes = bytes.data();
        line.count = bytes.size();
        line.text = text;
        file.Write(line);
        TraceRecord p;
        p.direction = TraceRecord::Direction::Rx;
        p.kind = TraceKind::Packet;
        p.bytes = packet.data();
        p.count = packet.size();
        p.type = 27;
        p.name = "boot-version";
        p.accepted = true;
        p.event = "boot-version";
        p.value = -1;
        p.errorWord = 65535;
        file.Write(p);
        EXPECT_TRUE(file.WriteError().empty());
    }
    const std::vector<QJsonObject> records = ReadTrace(path);
    fs::remove_all(pattern);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].value("dir"), "tx");
    EXPECT_EQ(records[0].value("kind"), "text");
    EXPECT_EQ(records[0].value("text").toString(),
              QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    EXPECT_EQ(BytesOf(records[0]), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    EXPECT_FALSE(records[0].contains("accepted"));
    EXPECT_EQ(records[1].value("hex"), "02 00 11 AB");
    EXPECT_EQ(records[1].value("dir"), "rx");
    EXPECT_EQ(records[1].value("type"), 27);
    EXPECT_EQ(records[1].value("name"), "boot-version");
    EXPECT_EQ(records[1].value("accepted"), true);
    EXPECT_EQ(records[1].value("event"), "boot-version");
    EXPECT_EQ(records[1].value("value"), -1);
    EXPECT_EQ(records[1].value("error_word"), 65535);
    EXPECT_FALSE(records[1].contains("text"));
}

}  // namespace
}  // namespace quillon
