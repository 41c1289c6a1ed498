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

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/throughput_support.h"
#include "firmware/sample_firmware.h"

namespace {

using namespace quillon::bench;

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned> rates;
    for (int i = 1; i < argc; ++i) rates.push_back(static_cast<unsigned>(std::stoul(argv[i])));
    if (rates.empty()) rates = {115200, 230400};

    char pattern[] = "/tmp/quillon-throughput-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir(pattern);
    const std::filesystem::path image = dir / "application.bin";
    const auto bytes = quillon::MakeSampleApplication(kImageBytes, "0348", "KT2");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    const size_t blocks = (bytes.size() + kHeader + kBlock - 1) / kBlock;
    std::printf("%-8s %8s %10s %11s %8s %16s %16s %14s\n", "rate", "blocks", "limit s",
                "measured s", "R", "CLI CPU s/MiB", "sim CPU s/MiB", "CLI sw/block");
    int failures = 0;
    const double mib = static_cast<double>(kImageBytes) / (1024.0 * 1024.0);
    for (const unsigned rate : rates) {
        const std::string r = std::to_string(rate);
        const std::string link = (dir / "sim-tty").string();
        const pid_t sim = Spawn(
            {QUILLON_SIM_PATH, "--link", link, "--start", "app", "--baud", r, "--latency-ms", "0"},
            (dir / "sim.out").string());
        for (int i = 0; i < 500 && !std::filesystem::exists(link); ++i) usleep(10000);
        const std::filesystem::path out = dir / "out.jsonl";
        const pid_t cli = Spawn({QUILLON_CLI_PATH, "program", "--port", link, "--baud", r,
                                 "--no-auto-baud", "--json", image.string()},
                                out.string());
        int status = 0;
        rusage cliUsage{};
        rusage simUsage{};
        wait4(cli, &status, 0, &cliUsage);
        int simStatus = 0;
        kill(sim, SIGTERM);
        wait4(sim, &simStatus, 0, &simUsage);
        std::ifstream in(out);
        const std::string lines((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const double start = StatusTime(lines, "Programming Application");
        const double done = StatusTime(lines, "Programming Done");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || start < 0 || done <= start) {
            std::printf("%-8u run failed (exit %d)\n", rate,
                        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            ++failures;
            continue;
        }
        const double limit = static_cast<double>(blocks * (kBlockPacket + kReply) * 10) / rate;
        const double measured = done - start;
        const double switches = static_cast<double>(cliUsage.ru_nvcsw + cliUsage.ru_nivcsw);
        std::printf("%-8u %8zu %10.3f %11.3f %8.4f %16.3f %16.3f %14.2f\n", rate, blocks, limit,
                    measured, limit / measured, CpuSeconds(cliUsage) / mib,
                    CpuSeconds(simUsage) / mib, switches / static_cast<double>(blocks));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
