// Soak of the whole programming path under faults: N runs of
//   quillon-cli program --port sim --sim-option=... FILE
// each against a simulator of its own, with faults drawn from the run's seed and the flash kept in
// a folder (--flash-dir). A run's exit code must agree with that flash: 0 or 1 exactly when the
// flash holds the file. No run may outlast a bound computed from the reply time-out, the file's
// size and the run's faults; one that does is ended and counted as a disagreement.
//   quillon_soak [--runs N] [--seed S] [--size BYTES] [--jobs J] [--cli PATH] [--verbose]
//                [--kinds KIND,...] [--run I] [--keep]
// Prints a table of outcomes per fault kind, each disagreement with its seed and command line,
// and exits 1 when there was any.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/throughput_support.h"
#include "cli/cli_options.h"
#include "firmware/sample_firmware.h"
#include "procedures/procedure_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace quillon::bench;
using Clock = std::chrono::steady_clock;

constexpr int kReplyTimeoutSeconds = 3;
constexpr int kMaxRetries = quillon::ProcedureEngine::MaxRetries;
constexpr double kFastBaud = quillon::ProcedureEngine::kFastBaud;
constexpr uint64_t kDefaultSeed = 20250101;
constexpr size_t kDefaultSize = 32 * 1024;
// How long an ended run's CLI gets to stop its simulator before both are killed.
constexpr auto kKillGrace = std::chrono::seconds(3);

enum class Kind {
    Clean,
    Retry,
    RetryOver,
    ErrorRate,
    Line,
    Duplicate,
    DuplicateProgram,
    Corrupt,
    Drop,
    PowerLoss,
    Mixed,
};

struct KindInfo {
    Kind kind;
    const char* name;
};

constexpr KindInfo kKinds[] = {
    {Kind::Clean, "clean"},           // no faults
    {Kind::Retry, "retry"},           // blocks refused up to the retry limit
    {Kind::RetryOver, "retry-over"},  // a block refused more often than the limit allows
    {Kind::ErrorRate, "error-rate"},  // blocks refused at random
    {Kind::Line, "line"},             // noise, chunked delivery, extra latency
    {Kind::Duplicate, "duplicate"},   // replies twice and extra packets, program replies aside
    {Kind::DuplicateProgram, "dup-program"},  // program replies twice, or an extra one
    {Kind::Corrupt, "corrupt"},       // a reply with a bad checksum, on a block or at random
    {Kind::Drop, "drop"},             // a block's reply not sent
    {Kind::PowerLoss, "power-loss"},  // power lost after a block, sometimes back by itself
    {Kind::Mixed, "mixed"},           // two or three of the above together
};

const char* KindName(Kind kind) {
    for (const KindInfo& k : kKinds) {
        if (k.kind == kind) return k.name;
    }
    return "?";
}

// One run: what the simulator is told, and what the time bound is computed from.
struct Plan {
    size_t index = 0;  // from 1
    uint64_t seed = 0;
    Kind kind = Kind::Clean;
    std::vector<std::string> simOptions;  // besides --flash-dir and -v
    bool paced = true;
    uint32_t refusals = 0;  // error replies on chosen blocks
    double errorRate = 0;
    uint32_t noise = 0;
    uint32_t chunkBytes = 0;
    uint32_t chunkGapMs = 0;
    uint32_t extraLatencyMs = 0;
    double boundSeconds = 0;
};

class Draw {
  public:
    Draw(uint64_t seed, uint32_t blocks) : random_(seed), blocks_(blocks) {}

    uint32_t Uniform(uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(random_);
    }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // A block in [lo, hi], the two ends more often than the rest: the first block carries the
    // transfer header, the last one completes the image.
    uint32_t Block(uint32_t lo, uint32_t hi) {
        const uint32_t pick = Uniform(0, 9);
        if (pick < 2) return lo;
        if (pick < 4) return hi;
        return Uniform(lo, hi);
    }
    uint32_t LastBlock() const { return blocks_ - 1; }

  private:
    std::mt19937_64 random_;
    uint32_t blocks_;
};

void Add(Plan& plan, const std::string& option) {
    plan.simOptions.push_back(option);
}

void AddRefusals(Plan& plan, Draw& d, bool overLimit) {
    std::set<uint32_t> blocks;
    if (overLimit) {
        // Any block, the last one included: the host has every reply it needs to know the
        // transfer failed.
        const uint32_t block = d.Block(0, d.LastBlock());
        const uint32_t times = d.Uniform(kMaxRetries + 1, kMaxRetries + 3);
        Add(plan, "--error-on-block=" + std::to_string(block) + "x" + std::to_string(times));
        plan.refusals += times;
        blocks.insert(block);
    }
    const uint32_t within = overLimit ? d.Uniform(0, 1) : d.Uniform(1, 3);
    for (uint32_t i = 0; i < within; ++i) {
        const uint32_t block = d.Block(0, d.LastBlock());
        if (!blocks.insert(block).second) continue;
        const uint32_t times = d.Uniform(1, kMaxRetries);
        Add(plan, "--error-on-block=" + std::to_string(block) + "x" + std::to_string(times));
        plan.refusals += times;
    }
}

std::string Rate(double p) {
    char text[16];
    std::snprintf(text, sizeof text, "%.3f", p);
    return text;
}

void AddErrorRate(Plan& plan, Draw& d) {
    plan.errorRate = d.Uniform(1, 12) / 100.0;
    Add(plan, "--error-rate=" + Rate(plan.errorRate));
}

void AddLineFaults(Plan& plan, Draw& d) {
    const uint32_t which = d.Uniform(1, 7);  // a non-empty subset of the three
    if (which & 1) {
        plan.noise = d.Uniform(1, 16);
        Add(plan, "--noise=" + std::to_string(plan.noise));
    }
    if (which & 2) {
        plan.chunkBytes = d.Uniform(4, 32);
        plan.chunkGapMs = d.Uniform(0, 2);
        Add(plan,
            "--chunk=" + std::to_string(plan.chunkBytes) + ":" + std::to_string(plan.chunkGapMs));
    }
    if (which & 4) {
        plan.extraLatencyMs = d.Uniform(1, 10);
        Add(plan, "--extra-latency-ms=" + std::to_string(plan.extraLatencyMs));
    }
}

std::string Moment(Draw& d) {
    switch (d.Uniform(0, 3)) {
        case 0:
            return "capture";
        case 1:
            return "erase";
        case 2:
            return "baud";
        default:
            return "block:" + std::to_string(d.Block(0, d.LastBlock()));
    }
}

// Replies twice and extra packets of every kind but program: none of them answers a block.
void AddDuplicates(Plan& plan, Draw& d) {
    static const char* const kinds[] = {"announce", "boot-version", "baud", "erase", "verify"};
    std::string twice;
    for (const char* k : kinds) {
        if (d.Chance(0.4)) twice += (twice.empty() ? "" : ",") + std::string(k);
    }
    if (!twice.empty()) Add(plan, "--fault-twice=" + twice);
    const uint32_t extras = twice.empty() ? d.Uniform(1, 2) : d.Uniform(0, 2);
    for (uint32_t i = 0; i < extras; ++i) {
        Add(plan, "--fault-extra=" + std::string(kinds[d.Uniform(0, 4)]) + "@" + Moment(d));
    }
}

// A program reply that answers no block: the host cannot tell it from the next block's reply.
void AddDuplicateProgram(Plan& plan, Draw& d) {
    if (d.Chance(0.5)) {
        Add(plan, "--fault-twice=program");
    } else {
        Add(plan, "--fault-extra=program@" + Moment(d));
    }
    if (d.Chance(0.5)) {
        const uint32_t block = d.Block(0, d.LastBlock());
        const uint32_t times = d.Uniform(1, kMaxRetries);
        Add(plan, "--error-on-block=" + std::to_string(block) + "x" + std::to_string(times));
        plan.refusals += times;
    }
}

// Lost replies (corrupted, dropped, or the receiver off) are drawn before the last block: a
// receiver that wrote the last block and could not say so leaves the flash complete while no
// host can know that it is, and the exit code would rightly say it failed.
void AddCorrupt(Plan& plan, Draw& d) {
    if (d.Chance(0.5)) {
        Add(plan, "--corrupt-on-block=" + std::to_string(d.Block(0, d.LastBlock() - 1)));
    } else {
        // Any packet: announcements, the capture's reply, baud and erase replies too. When it hits
        // the last block's reply, the run is counted apart ("lost last reply"), on the
        // simulator's log of it.
        Add(plan, "--corrupt-rate=" + Rate(d.Uniform(2, 20) / 1000.0));
    }
}

void AddDrop(Plan& plan, Draw& d) {
    Add(plan, "--drop-on-block=" + std::to_string(d.Block(0, d.LastBlock() - 1)));
}

void AddPowerLoss(Plan& plan, Draw& d) {
    Add(plan, "--power-loss-after-block=" + std::to_string(d.Block(0, d.LastBlock() - 1)));
    if (d.Chance(0.5)) Add(plan, "--power-on-after-ms=" + std::to_string(d.Uniform(20, 1500)));
}

void AddKind(Plan& plan, Draw& d, Kind kind) {
    switch (kind) {
        case Kind::Clean:
            break;
        case Kind::Retry:
            AddRefusals(plan, d, false);
            break;
        case Kind::RetryOver:
            AddRefusals(plan, d, true);
            break;
        case Kind::ErrorRate:
            AddErrorRate(plan, d);
            break;
        case Kind::Line:
            AddLineFaults(plan, d);
            break;
        case Kind::Duplicate:
            AddDuplicates(plan, d);
            break;
        case Kind::DuplicateProgram:
            AddDuplicateProgram(plan, d);
            break;
        case Kind::Corrupt:
            AddCorrupt(plan, d);
            break;
        case Kind::Drop:
            AddDrop(plan, d);
            break;
        case Kind::PowerLoss:
            AddPowerLoss(plan, d);
            break;
        case Kind::Mixed: {
            // Program-reply duplicates stay on their own, so that their outcomes show apart.
            std::vector<Kind> pool{Kind::Retry, Kind::RetryOver, Kind::ErrorRate,
                                   Kind::Line,  Kind::Duplicate, Kind::Corrupt,
                                   Kind::Drop,  Kind::PowerLoss};
            const uint32_t n = d.Uniform(2, 3);
            for (uint32_t i = 0; i < n; ++i) {
                const size_t at = d.Uniform(0, static_cast<uint32_t>(pool.size() - 1));
                AddKind(plan, d, pool[at]);
                pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        }
    }
}

uint64_t RunSeed(uint64_t seed, size_t index) {
    // splitmix64: neighbouring indexes give unrelated seeds.
    uint64_t z = seed + index * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) & 0xFFFFFFFFull;  // the simulator's --seed is 32 bits
}

// What a run may take at most: twice the expected time of its transfer (line time, latency,
// chunk gaps, resends), one reply time-out (a run ends at its first), and room for start-up,
// capture, erase and the CLI stopping its simulator on a loaded machine.
double Bound(const Plan& p, uint32_t blocks) {
    const double replyBytes = kReply + p.noise;
    double perSend = 0.005 + (1.0 + p.extraLatencyMs) / 1000.0;
    if (p.paced) perSend += (kBlockPacket + replyBytes) * 10.0 / kFastBaud;
    if (p.chunkBytes > 0) perSend += std::ceil(replyBytes / p.chunkBytes) * p.chunkGapMs / 1000.0;
    const double resends = p.refusals + std::ceil(3.0 * blocks * p.errorRate) + 5;
    const double transfer = (blocks + resends) * perSend;
    constexpr double kSetupSeconds = 2.0;
    constexpr double kTimeOutTicks = 2.0;  // the host counts whole seconds
    constexpr double kRoomSeconds = 4.0;
    return 2.0 * (kSetupSeconds + transfer) + kReplyTimeoutSeconds + kTimeOutTicks + kRoomSeconds;
}

Plan MakePlan(uint64_t seed, size_t index, Kind kind, uint32_t blocks) {
    Plan p;
    p.index = index;
    p.seed = RunSeed(seed, index);
    p.kind = kind;
    Draw d(p.seed, blocks);
    p.paced = d.Chance(0.5);
    if (!p.paced) Add(p, "--pace=none");
    AddKind(p, d, kind);
    Add(p, "--seed=" + std::to_string(p.seed));
    p.boundSeconds = Bound(p, blocks);
    return p;
}

struct Outcome {
    int exitCode = -1;  // -1: ended by a signal
    bool overBound = false;
    bool flashEqual = false;
    bool lastReplyLost = false;
    std::string flashNote;  // where the flash differs
    std::string result;     // the CLI's result, from its JSON
    double seconds = 0;
};

enum class Verdict { Agree, LastReplyLost, Disagree };

Verdict Judge(const Outcome& o) {
    using namespace quillon::cli;
    // Besides success and warnings, a programming run may only time out, be refused, or end
    // unconfirmed; a usage, file or device error, an abort or a crash means it tested nothing.
    const std::set<int> kPossible{kExitSuccess, kExitWarnings, kExitTimeout, kExitReceiverError,
                                  kExitIncomplete};
    if (o.overBound || !kPossible.count(o.exitCode)) return Verdict::Disagree;
    const bool success = o.exitCode == kExitSuccess || o.exitCode == kExitWarnings;
    if (success == o.flashEqual) return Verdict::Agree;
    // The one case no host can decide: the receiver wrote the last block and its reply was
    // lost, so the host timed out waiting for it.
    if (o.flashEqual && o.exitCode == kExitTimeout && o.lastReplyLost) {
        return Verdict::LastReplyLost;
    }
    return Verdict::Disagree;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// True when the simulator's log shows the last block written and, as the next fault it
// injected, its reply lost: sent with a bad checksum, dropped, or the power gone.
bool LastReplyLost(const std::string& log, uint32_t lastBlock) {
    const std::string written = "program block " + std::to_string(lastBlock) + " at ";
    size_t pos = log.rfind(written);
    if (pos == std::string::npos) return false;
    const size_t end = log.find('\n', pos);
    if (end == std::string::npos || log.substr(pos, end - pos).find("): ok") == std::string::npos) {
        return false;
    }
    std::istringstream rest(log.substr(end + 1));
    for (std::string line; std::getline(rest, line);) {
        if (line.find("(injected)") == std::string::npos &&
            line.find("fault: ") == std::string::npos)
            continue;
        const auto program = static_cast<int>(quillon::LoaderPacketType::ProgramFlash);
        return line.find("packet type " + std::to_string(program) + " sent with a bad checksum") !=
                   std::string::npos ||
               line.find("reply dropped") != std::string::npos ||
               line.find("power lost") != std::string::npos;
    }
    return false;
}

std::string CompareFlash(const fs::path& flashFile, const std::vector<uint8_t>& image,
                         bool& equal) {
    const std::string flash = ReadText(flashFile);
    equal = flash.size() == image.size() &&
            std::equal(flash.begin(), flash.end(), image.begin(),
                       [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
    if (equal) return "flash equals the file";
    size_t at = 0;
    while (at < flash.size() && at < image.size() && static_cast<uint8_t>(flash[at]) == image[at]) {
        ++at;
    }
    return "flash differs from byte " + std::to_string(at) + " (" + std::to_string(flash.size()) +
           " of " + std::to_string(image.size()) + " bytes)";
}

// The processes whose parent is `pid`: the CLI's simulator.
std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        const bool number = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (!number) continue;
        const std::string stat = ReadText(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

std::string Quoted(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        const bool plain = a.find_first_of(" '\"$\\;&|<>*?()") == std::string::npos;
        out += (out.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
    }
    return out;
}

struct Options {
    size_t runs = 100;
    uint64_t seed = kDefaultSeed;
    size_t size = kDefaultSize;
    size_t jobs = 1;
    std::string cli;
    bool verbose = false;
    bool keep = false;
    std::optional<size_t> only;  // --run I
    std::vector<Kind> kinds;
    std::string kindsText;
};

constexpr const char* kUsage =
    "usage: quillon_soak [--runs N] [--seed S] [--size BYTES] [--jobs J] [--cli PATH]\n"
    "                    [--kinds KIND,...] [--run I] [--keep] [--verbose]\n"
    "  --runs N       programming runs (default 100)\n"
    "  --seed S       seed the runs' seeds come from (default 20250101)\n"
    "  --size BYTES   Application image size (default 32768)\n"
    "  --jobs J       runs at the same time (default 1)\n"
    "  --cli PATH     quillon-cli to run (default: the one beside this program)\n"
    "  --kinds LIST   fault kinds to cycle through (default all): clean, retry, retry-over,\n"
    "                 error-rate, line, duplicate, dup-program, corrupt, drop, power-loss, mixed\n"
    "  --run I        only run I of the --seed (to repeat one)\n"
    "  --keep         keep every run's folder (default: only those that disagree)\n"
    "  --verbose      one line per run\n";

void ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--runs") {
            o.runs = std::stoul(value());
        } else if (a == "--seed") {
            o.seed = std::stoull(value(), nullptr, 0);
        } else if (a == "--size") {
            o.size = std::stoul(value());
        } else if (a == "--jobs") {
            o.jobs = std::max<size_t>(1, std::stoul(value()));
        } else if (a == "--cli") {
            o.cli = value();
        } else if (a == "--run") {
            o.only = std::stoul(value());
        } else if (a == "--kinds") {
            o.kindsText = value();
            std::istringstream list(o.kindsText);
            for (std::string name; std::getline(list, name, ',');) {
                const auto k =
                    std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const KindInfo& info) { return name == info.name; });
                if (k == std::end(kKinds)) throw std::invalid_argument("unknown kind " + name);
                o.kinds.push_back(k->kind);
            }
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else {
            throw std::invalid_argument("unknown option " + a);
        }
    }
    if (o.kinds.empty()) {
        for (const KindInfo& k : kKinds) o.kinds.push_back(k.kind);
    }
    // Two blocks at least: lost replies are drawn before the last one.
    if (o.size < 512) throw std::invalid_argument("--size must be 512 or more");
    if (o.only && *o.only == 0) throw std::invalid_argument("--run counts from 1");
    if (o.only) o.runs = std::max(o.runs, *o.only);
}

struct Job {
    Plan plan;
    fs::path dir;
    std::vector<std::string> args;
    pid_t pid = -1;
    Clock::time_point start;
    bool ended = false;  // over its bound: interrupted
    Clock::time_point killAt;
    std::vector<pid_t> simulators;
};

struct Row {
    size_t runs = 0;
    std::map<int, size_t> exits;
    size_t flashEqual = 0;
    size_t agree = 0;
    size_t lastReplyLost = 0;
    size_t disagree = 0;
    double longest = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        ParseOptions(argc, argv, o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillon_soak: %s\n%s", e.what(), kUsage);
        return 2;
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const bool cliGiven = !o.cli.empty();
    if (!cliGiven) o.cli = (self.parent_path() / "quillon-cli").string();
    if (access(o.cli.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "quillon_soak: no quillon-cli at %s (--cli PATH)\n", o.cli.c_str());
        return 2;
    }

    char pattern[] = "/tmp/quillon-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path base(pattern);
    const fs::path file = base / "application.bin";
    const auto image = quillon::MakeSampleApplication(o.size, "0348", "KT2");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    const auto blocks = static_cast<uint32_t>((image.size() + kHeader + kBlock - 1) / kBlock);

    std::vector<Plan> plans;
    for (size_t i = 1; i <= o.runs; ++i) {
        if (o.only && i != *o.only) continue;
        plans.push_back(MakePlan(o.seed, i, o.kinds[(i - 1) % o.kinds.size()], blocks));
    }
    std::string repeat = self.filename().string() + " --seed " + std::to_string(o.seed) +
                         " --size " + std::to_string(o.size);
    if (!o.kindsText.empty()) repeat += " --kinds " + o.kindsText;
    if (cliGiven) repeat += " --cli " + o.cli;
    std::printf(
        "quillon_soak: %zu runs, seed %llu, image %zu bytes (%u blocks), jobs %zu, "
        "reply time-out %d s\n  cli %s\n  folder %s\n",
        plans.size(), static_cast<unsigned long long>(o.seed), image.size(), blocks, o.jobs,
        kReplyTimeoutSeconds, o.cli.c_str(), base.c_str());
    std::fflush(stdout);

    std::map<Kind, Row> rows;
    std::vector<std::string> disagreements;
    std::vector<Job> running;
    size_t next = 0;
    const auto wallStart = Clock::now();

    auto finish = [&](Job& job, int status) {
        Outcome out;
        out.seconds = std::chrono::duration<double>(Clock::now() - job.start).count();
        out.overBound = job.ended || out.seconds > job.plan.boundSeconds;
        out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        out.flashNote = CompareFlash(job.dir / "flash" / "application.bin", image, out.flashEqual);
        out.lastReplyLost = LastReplyLost(ReadText(job.dir / "err.txt"), blocks - 1);
        const std::string result = EventLine(ReadText(job.dir / "out.jsonl"), "result");
        out.result = result.empty() ? "no result line" : JsonValue(result, "result");
        const Verdict verdict = Judge(out);

        Row& row = rows[job.plan.kind];
        ++row.runs;
        ++row.exits[out.exitCode];
        row.flashEqual += out.flashEqual;
        row.agree += verdict == Verdict::Agree;
        row.lastReplyLost += verdict == Verdict::LastReplyLost;
        row.disagree += verdict == Verdict::Disagree;
        row.longest = std::max(row.longest, out.seconds);

        const char* verdictText = verdict == Verdict::Agree           ? "agree"
                                  : verdict == Verdict::LastReplyLost ? "last reply lost"
                                                                      : "DISAGREE";
        char line[512];
        std::snprintf(line, sizeof line,
                      "run %3zu %-11s seed %10llu: exit %2d (%s), %s, %.1f s (bound %.0f s)%s: %s",
                      job.plan.index, KindName(job.plan.kind),
                      static_cast<unsigned long long>(job.plan.seed), out.exitCode,
                      out.result.c_str(), out.flashNote.c_str(), out.seconds, job.plan.boundSeconds,
                      job.ended ? ", ended over its bound" : "", verdictText);
        std::string faults;
        for (const std::string& s : job.plan.simOptions) faults += " " + s;
        if (o.verbose) std::printf("%s\n   %s\n", line, faults.c_str());
        if (verdict == Verdict::Disagree) {
            disagreements.push_back(std::string(line) + "\n    repeat:  " + repeat + " --run " +
                                    std::to_string(job.plan.index) + "\n    command: " +
                                    Quoted(job.args) + "\n    folder:  " + job.dir.string());
        } else if (!o.keep) {
            fs::remove_all(job.dir);
        }
        std::fflush(stdout);
    };

    while (next < plans.size() || !running.empty()) {
        while (next < plans.size() && running.size() < o.jobs) {
            Job job;
            job.plan = plans[next++];
            job.dir = base / ("run-" + std::to_string(job.plan.index));
            fs::create_directories(job.dir / "flash");
            fs::create_directories(job.dir / "config");
            job.args = {o.cli,
                        "program",
                        "--port",
                        "sim",
                        "--json",
                        "--reply-timeout",
                        std::to_string(kReplyTimeoutSeconds),
                        "--sim-option=--flash-dir=" + (job.dir / "flash").string(),
                        "--sim-option=-v"};
            for (const std::string& s : job.plan.simOptions)
                job.args.push_back("--sim-option=" + s);
            job.args.push_back(file.string());
            job.start = Clock::now();
            job.pid = SpawnLogged(job.args, (job.dir / "out.jsonl").string(),
                                  (job.dir / "err.txt").string(),
                                  {"XDG_CONFIG_HOME=" + (job.dir / "config").string()});
            if (job.pid < 0) {
                std::fprintf(stderr, "quillon_soak: cannot start %s\n", o.cli.c_str());
                return 1;
            }
            running.push_back(std::move(job));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (waitpid(it->pid, &status, WNOHANG) == it->pid) {
                finish(*it, status);
                it = running.erase(it);
                continue;
            }
            const auto now = Clock::now();
            const double took = std::chrono::duration<double>(now - it->start).count();
            if (!it->ended && took > it->plan.boundSeconds) {
                // Over its bound: the CLI stops its simulator on SIGINT; both are killed if
                // that does not end them in time.
                it->ended = true;
                it->simulators = Children(it->pid);
                kill(it->pid, SIGINT);
                it->killAt = now + kKillGrace;
            } else if (it->ended && now > it->killAt) {
                kill(it->pid, SIGKILL);
                for (const pid_t sim : it->simulators) kill(sim, SIGKILL);
                it->killAt = now + kKillGrace;
            }
            ++it;
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();

    // The table: one row per fault kind, the exit codes seen, and how they compare with flash.
    std::set<int> codes;
    for (const auto& [kind, row] : rows) {
        for (const auto& [code, n] : row.exits) codes.insert(code);
    }
    std::printf("\n%-12s %5s", "kind", "runs");
    for (const int c : codes) std::printf(" %7s", ("exit " + std::to_string(c)).c_str());
    std::printf(" %9s %6s %10s %9s %9s\n", "flash ok", "agree", "last lost", "DISAGREE",
                "longest s");
    Row total;
    for (const KindInfo& k : kKinds) {
        const auto found = rows.find(k.kind);
        if (found == rows.end()) continue;
        const Row& row = found->second;
        std::printf("%-12s %5zu", k.name, row.runs);
        for (const int c : codes) {
            const auto n = row.exits.find(c);
            std::printf(" %7zu", n == row.exits.end() ? 0 : n->second);
            total.exits[c] += n == row.exits.end() ? 0 : n->second;
        }
        std::printf(" %9zu %6zu %10zu %9zu %9.1f\n", row.flashEqual, row.agree, row.lastReplyLost,
                    row.disagree, row.longest);
        total.runs += row.runs;
        total.flashEqual += row.flashEqual;
        total.agree += row.agree;
        total.lastReplyLost += row.lastReplyLost;
        total.disagree += row.disagree;
        total.longest = std::max(total.longest, row.longest);
    }
    std::printf("%-12s %5zu", "all", total.runs);
    for (const int c : codes) std::printf(" %7zu", total.exits[c]);
    std::printf(" %9zu %6zu %10zu %9zu %9.1f\n", total.flashEqual, total.agree, total.lastReplyLost,
                total.disagree, total.longest);
    std::printf(
        "(exit -1: ended by a signal; last lost: the receiver wrote the last block and its "
        "reply was lost, which no host can tell from a failure)\n");
    std::printf("wall time %.1f s\n", wall);

    if (!disagreements.empty()) {
        std::printf("\n%zu disagreement(s), seed %llu:\n", disagreements.size(),
                    static_cast<unsigned long long>(o.seed));
        for (const std::string& d : disagreements) std::printf("  %s\n", d.c_str());
        std::printf("run folders kept in %s\n", base.c_str());
        return 1;
    }
    if (!o.keep) fs::remove_all(base);
    return 0;
}
