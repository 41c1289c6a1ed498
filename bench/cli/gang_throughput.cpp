// Gang programming on one small PC: quillon-cli programs the same 1 MiB Application into N
// simulated receivers at once (default 8, at 230400, the simulators answering without extra
// latency). For every receiver it reports R (the stop-and-wait line limit of its blocks over its
// measured programming time, as cli_throughput does) and whether its flash equals the file; for
// the host, the CPU seconds of quillon-cli and its members together.
//   gang_throughput [RECEIVERS [RATE]]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/throughput_support.h"
#include "firmware/sample_firmware.h"

namespace {

using namespace quillon::bench;
namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of one member: every event of a gang names its port.
std::string LinesOf(const std::string& jsonLines, const std::string& port) {
    std::istringstream in(jsonLines);
    std::string out;
    const std::string key = "\"port\":\"" + port + "\"";
    for (std::string line; std::getline(in, line);)
        if (line.find(key) != std::string::npos) out += line + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int receivers = argc > 1 ? std::stoi(argv[1]) : 8;
    const unsigned rate = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 230400;

    char pattern[] = "/tmp/quillon-gang-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir(pattern);
    const fs::path image = dir / "application.bin";
    const auto bytes = quillon::MakeSampleApplication(kImageBytes, "0348", "KT2");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    const std::string r = std::to_string(rate);
    std::vector<pid_t> sims;
    std::vector<std::string> links;
    std::vector<std::string> cli = {QUILLON_CLI_PATH, "program", "--baud", r,
                                    "--no-auto-baud", "--json"};
    for (int i = 0; i < receivers; ++i) {
        const fs::path flash = dir / ("flash" + std::to_string(i));
        fs::create_directories(flash);
        links.push_back((dir / ("rx" + std::to_string(i))).string());
        sims.push_back(Spawn({QUILLON_SIM_PATH, "--link", links.back(), "--start", "app", "--baud",
                              r, "--latency-ms", "0", "--flash-dir", flash.string()},
                             (dir / ("sim" + std::to_string(i) + ".out")).string()));
        cli.push_back("--port");
        cli.push_back(links.back());
    }
    for (const std::string& link : links)
        for (int i = 0; i < 500 && !fs::exists(link); ++i) usleep(10000);
    cli.push_back(image.string());
    const fs::path out = dir / "out.jsonl";
    const pid_t gang = Spawn(cli, out.string());
    int status = 0;
    rusage hostUsage{};
    wait4(gang, &status, 0, &hostUsage);
    for (const pid_t sim : sims) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }

    const std::string lines = ReadText(out);
    const size_t blocks = (bytes.size() + kHeader + kBlock - 1) / kBlock;
    const double limit = static_cast<double>(blocks * (kBlockPacket + kReply) * 10) / rate;
    std::printf("%d receivers at %u, 1 MiB each; line limit %.3f s per receiver\n", receivers, rate,
                limit);
    std::printf("%-4s %11s %8s %6s\n", "rx", "measured s", "R", "flash");
    int failures = 0;
    double lowest = 1e9;
    for (int i = 0; i < receivers; ++i) {
        // One receiver is a plain run, whose events do not name the port.
        const std::string mine =
            receivers > 1 ? LinesOf(lines, links[static_cast<size_t>(i)]) : lines;
        const double start = StatusTime(mine, "Programming Application");
        const double done = StatusTime(mine, "Programming Done");
        const std::string flash = ReadText(dir / ("flash" + std::to_string(i)) / "application.bin");
        const bool same =
            flash.size() == bytes.size() &&
            std::equal(bytes.begin(), bytes.end(), flash.begin(),
                       [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
        if (start < 0 || done <= start || !same) {
            std::printf("%-4d run failed%s\n", i, same ? "" : " (flash differs)");
            ++failures;
            continue;
        }
        const double R = limit / (done - start);
        lowest = std::min(lowest, R);
        std::printf("%-4d %11.3f %8.4f %6s\n", i, done - start, R, "equal");
    }
    const double mib = static_cast<double>(kImageBytes) / (1024.0 * 1024.0) * receivers;
    std::printf("lowest R %.4f; gang exit %d; host CPU %.2f s in all, %.3f s per MiB\n", lowest,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, CpuSeconds(hostUsage),
                CpuSeconds(hostUsage) / mib);
    if (failures == 0) {
        fs::remove_all(dir);
    } else {
        std::printf("kept %s\n", dir.c_str());
    }
    return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
