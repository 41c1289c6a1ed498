// Throughput of the whole programming path: quillon-cli programs a 1 MiB Application image into
// quillon-sim, which paces every byte at the line rate. For the programming phase (first block
// sent to "Programming Done") it reports
//   R = stop-and-wait line limit for the blocks sent / measured time
// where the line limit of one block is (block packet + reply) * 10 bits / rate. The simulator
// answers without extra latency (--latency-ms=0), so R shows what the host and the line cost.
// Also the CPU seconds per MiB of the CLI, and of the simulator for comparison (each runs as its
// own process here, so that the two are measured apart), and the CLI's context switches per block:
// on a virtual machine the CPU charged for a wake-up swings with what else runs (a busy machine
// makes a wake-up cheap, an idle one dear), while the switches per block stay put.
//   cli_throughput [RATE...]      default: 115200 230400
//
// With --reference, quillon-cli and reference_host (the smallest correct host: one thread,
// blocking I/O) take turns, three runs each per rate, each against a simulator of its own that
// keeps its flash in a folder; a run counts only when its flash equals the image afterwards. For
// each run: R (reference_host times the same phase itself: just before its first block is written
// to the last block's reply) and the CPU seconds of the host process, whole run. It ends with one
// line per rate, from the medians of the three runs of each host:
//   ratio RATE R_cli/R_ref=X.XXXX cpu_cli/cpu_ref=Y.YY
//   cli_throughput --reference [RATE...]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/throughput_support.h"
#include "firmware/sample_firmware.h"
#include "platform/parse_number.h"

namespace {

using namespace quillon::bench;
namespace fs = std::filesystem;

constexpr int kReferenceRuns = 3;

struct Run {
    bool ok = false;
    std::string why;  // when not ok
    double seconds = 0;
    rusage host{};
    rusage sim{};
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts the simulator as every run here does; with a non-empty `flashDir` it keeps its flash
// there. Waits for its link (a host then fails to open one that never came); -1 when it could not
// be started.
pid_t StartSim(const fs::path& dir, const std::string& link, unsigned rate,
               const fs::path& flashDir) {
    std::vector<std::string> args = {
        QUILLON_SIM_PATH,     "--link",       link, "--start", "app", "--baud",
        std::to_string(rate), "--latency-ms", "0"};
    if (!flashDir.empty()) {
        fs::create_directories(flashDir);
        args.insert(args.end(), {"--flash-dir", flashDir.string()});
    }
    const pid_t sim = Spawn(args, (dir / "sim.out").string());
    for (int i = 0; i < 500 && !fs::exists(link); ++i) usleep(10000);
    return sim;
}

// Ends the simulator; it writes its flash files on the way out.
void StopSim(pid_t sim, rusage& usage) {
    if (sim <= 0) return;  // kill(-1) would reach every process of this user
    int status = 0;
    kill(sim, SIGTERM);
    wait4(sim, &status, 0, &usage);
}

int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Run RunCli(const fs::path& dir, const std::string& link, const fs::path& image, unsigned rate,
           const fs::path& flashDir) {
    Run run;
    const pid_t sim = StartSim(dir, link, rate, flashDir);
    const fs::path out = dir / "out.jsonl";
    const std::string r = std::to_string(rate);
    const pid_t cli = Spawn({QUILLON_CLI_PATH, "program", "--port", link, "--baud", r,
                             "--no-auto-baud", "--json", image.string()},
                            out.string());
    int status = -1;
    if (cli > 0) wait4(cli, &status, 0, &run.host);
    StopSim(sim, run.sim);
    const std::string lines = ReadText(out);
    const double start = StatusTime(lines, "Programming Application");
    const double done = StatusTime(lines, "Programming Done");
    if (ExitCode(status) != 0 || start < 0 || done <= start) {
        run.why = "run failed (exit " + std::to_string(ExitCode(status)) + ")";
        return run;
    }
    run.ok = true;
    run.seconds = done - start;
    return run;
}

Run RunReference(const fs::path& dir, const std::string& link, const fs::path& image, unsigned rate,
                 const fs::path& flashDir) {
    Run run;
    const pid_t sim = StartSim(dir, link, rate, flashDir);
    const fs::path out = dir / "reference.out";
    const fs::path err = dir / "reference.err";
    const pid_t host = SpawnLogged({QUILLON_REFERENCE_HOST_PATH, "--port", link, "--baud",
                                    std::to_string(rate), image.string()},
                                   out.string(), err.string(), {});
    int status = -1;
    if (host > 0) wait4(host, &status, 0, &run.host);
    StopSim(sim, run.sim);
    const std::string said = ReadText(out);
    const size_t at = said.find("phase ");
    if (ExitCode(status) != 0 || at == std::string::npos) {
        std::string why = ReadText(err);
        while (!why.empty() && why.back() == '\n') why.pop_back();
        run.why = "run failed (exit " + std::to_string(ExitCode(status)) + ") " + why;
        return run;
    }
    run.ok = true;
    run.seconds = std::stod(said.substr(at + 6));
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// quillon-cli and reference_host in turns at each rate; 0 when every run succeeded.
int CompareWithReference(const fs::path& dir, const fs::path& image,
                         const std::vector<uint8_t>& bytes, const std::vector<unsigned>& rates) {
    const size_t blocks = (bytes.size() + kHeader + kBlock - 1) / kBlock;
    std::printf("%-8s %-4s %3s %11s %8s %11s %10s  %s\n", "rate", "host", "run", "measured s", "R",
                "host CPU s", "sim CPU s", "flash");
    std::vector<std::string> ratios;
    int failures = 0;
    int serial = 0;
    for (const unsigned rate : rates) {
        const double limit = static_cast<double>(blocks * (kBlockPacket + kReply) * 10) / rate;
        std::vector<double> r[2];
        std::vector<double> cpu[2];
        for (int i = 0; i < kReferenceRuns; ++i) {
            for (int reference = 0; reference < 2; ++reference) {
                const std::string tag = std::to_string(++serial);
                const std::string link = (dir / ("sim-tty-" + tag)).string();
                const fs::path flashDir = dir / ("flash-" + tag);
                Run run = reference ? RunReference(dir, link, image, rate, flashDir)
                                    : RunCli(dir, link, image, rate, flashDir);
                const std::string flash = ReadText(flashDir / "application.bin");
                const bool same =
                    flash.size() == bytes.size() &&
                    std::equal(bytes.begin(), bytes.end(), flash.begin(),
                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
                const char* host = reference ? "ref" : "cli";
                if (run.ok && !same) run = {false, "flash differs from the image", 0, {}, {}};
                if (!run.ok) {
                    std::printf("%-8u %-4s %3d %s\n", rate, host, i + 1, run.why.c_str());
                    ++failures;
                } else {
                    r[reference].push_back(limit / run.seconds);
                    cpu[reference].push_back(CpuSeconds(run.host));
                    std::printf("%-8u %-4s %3d %11.3f %8.4f %11.3f %10.3f  equal\n", rate, host,
                                i + 1, run.seconds, limit / run.seconds, CpuSeconds(run.host),
                                CpuSeconds(run.sim));
                }
                std::fflush(stdout);
                fs::remove_all(flashDir);
            }
        }
        char line[160];
        if (r[0].size() == kReferenceRuns && r[1].size() == kReferenceRuns) {
            std::snprintf(line, sizeof line, "ratio %u R_cli/R_ref=%.4f cpu_cli/cpu_ref=%.2f", rate,
                          Median(r[0]) / Median(r[1]), Median(cpu[0]) / Median(cpu[1]));
        } else {
            std::snprintf(line, sizeof line,
                          "ratio %u failed: %zu of %d cli and %zu of %d ref runs good", rate,
                          r[0].size(), kReferenceRuns, r[1].size(), kReferenceRuns);
        }
        ratios.emplace_back(line);
    }
    for (const std::string& line : ratios) std::printf("%s\n", line.c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool reference = false;
    std::vector<unsigned> rates;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reference") {
            reference = true;
            continue;
        }
        const std::optional<unsigned> rate = quillon::ParseNumber<unsigned>(a, 1, 4'000'000);
        if (!rate) {
            std::fprintf(stderr,
                         "usage: cli_throughput [--reference] [RATE...]  (RATE in bit/s, default "
                         "115200 230400)\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
        rates.push_back(*rate);
    }
    if (rates.empty()) rates = {115200, 230400};

    char pattern[] = "/tmp/quillon-throughput-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir(pattern);
    const fs::path image = dir / "application.bin";
    const auto bytes = quillon::MakeSampleApplication(kImageBytes, "0348", "KT2");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    if (reference) {
        const int rc = CompareWithReference(dir, image, bytes, rates);
        fs::remove_all(dir);
        return rc;
    }

    const size_t blocks = (bytes.size() + kHeader + kBlock - 1) / kBlock;
    std::printf("%-8s %8s %10s %11s %8s %16s %16s %14s\n", "rate", "blocks", "limit s",
                "measured s", "R", "CLI CPU s/MiB", "sim CPU s/MiB", "CLI sw/block");
    int failures = 0;
    const double mib = static_cast<double>(kImageBytes) / (1024.0 * 1024.0);
    for (const unsigned rate : rates) {
        const Run run = RunCli(dir, (dir / "sim-tty").string(), image, rate, {});
        if (!run.ok) {
            std::printf("%-8u %s\n", rate, run.why.c_str());
            ++failures;
            continue;
        }
        const double limit = static_cast<double>(blocks * (kBlockPacket + kReply) * 10) / rate;
        const double switches = static_cast<double>(run.host.ru_nvcsw + run.host.ru_nivcsw);
        std::printf("%-8u %8zu %10.3f %11.3f %8.4f %16.3f %16.3f %14.2f\n", rate, blocks, limit,
                    run.seconds, limit / run.seconds, CpuSeconds(run.host) / mib,
                    CpuSeconds(run.sim) / mib, switches / static_cast<double>(blocks));
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
