// A production line in a box: quillon-cli station programs (and verifies and starts) UNITS
// receivers across PORTS simulated ports. On every port a receiver is switched on as soon as the
// one before it has been switched off (OFF ms after its record appeared, the operator's hand-over),
// so the figure is what the station does with a line that never waits for receivers.
// Reports units per hour against the line's limit: the time the program and verify blocks of one
// unit need on the wire at the raised rate (stop-and-wait, every block and its reply), for all
// ports at once; and against that limit with the hand-over added. Every unit's flash is checked.
//   station_throughput [UNITS [PORTS [IMAGE_BYTES [OFF_MS]]]]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/throughput_support.h"
#include "firmware/sample_firmware.h"

namespace {

using namespace quillon::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The rate the receivers start at; their loaders then take the raise to this one.
constexpr unsigned kStartRate = 115200;
constexpr unsigned kRaisedRate = 230400;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records in the log for `port`, in order.
std::vector<std::string> Records(const fs::path& log, const std::string& port) {
    std::vector<std::string> out;
    std::istringstream in(ReadText(log));
    const std::string key = "\"port\":\"" + port + "\"";
    for (std::string line; std::getline(in, line);)
        if (line.find(key) != std::string::npos) out.push_back(line);
    return out;
}

// Argument `index` as a number, `fallback` when not given; -1 when it is no number.
long Argument(int argc, char** argv, int index, long fallback) {
    if (argc <= index) return fallback;
    char* end = nullptr;
    const long value = std::strtol(argv[index], &end, 10);
    return *argv[index] != '\0' && *end == '\0' && value >= 0 ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int units = static_cast<int>(Argument(argc, argv, 1, 100));
    const int ports = static_cast<int>(Argument(argc, argv, 2, 4));
    const long imageArgument = Argument(argc, argv, 3, 4096);
    const long offArgument = Argument(argc, argv, 4, 600);
    if (units <= 0 || ports <= 0 || imageArgument <= 0 || offArgument < 0 || argc > 5) {
        std::fprintf(stderr,
                     "usage: station_throughput [UNITS [PORTS [IMAGE_BYTES [OFF_MS]]]]\n"
                     "  defaults: 100 units, 4 ports, 4096 bytes, 600 ms switched off between\n"
                     "  a unit's record and its successor's power-on\n");
        return 2;
    }
    const auto imageBytes = static_cast<size_t>(imageArgument);
    const auto offTime = std::chrono::milliseconds(offArgument);

    char pattern[] = "/tmp/quillon-station-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path dir(pattern);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    const fs::path image = dir / "application.bin";
    const auto bytes = quillon::MakeSampleApplication(imageBytes, "0348", "KT2");
    const std::string wanted(bytes.begin(), bytes.end());
    std::ofstream(image, std::ios::binary)
        .write(wanted.data(), static_cast<std::streamsize>(wanted.size()));

    const std::string rate = std::to_string(kStartRate);
    std::vector<pid_t> sims;
    std::vector<std::string> links;
    const fs::path log = dir / "station.jsonl";
    std::vector<std::string> station = {
        QUILLON_CLI_PATH,  "station", image.string(), "--baud",     rate,
        "--verify",        "--start", "--log",        log.string(), "--json",
        "--reply-timeout", "3",       "--gone-after", "0.5"};
    for (int i = 0; i < ports; ++i) {
        links.push_back((dir / ("rx" + std::to_string(i))).string());
        sims.push_back(Spawn({QUILLON_SIM_PATH, "--link", links.back(), "--baud", rate, "--off",
                              "--units", (dir / ("units" + std::to_string(i))).string()},
                             (dir / ("sim" + std::to_string(i) + ".out")).string()));
        station.push_back("--port");
        station.push_back(links.back());
    }
    for (const std::string& link : links)
        for (int i = 0; i < 500 && !fs::exists(link); ++i) usleep(10000);
    const fs::path out = dir / "out.jsonl";
    const pid_t st = Spawn(station, out.string());
    // Every port open and waiting before the first receiver is switched on.
    for (int i = 0; i < 1000; ++i) {
        const std::string text = ReadText(out);
        size_t waiting = 0;
        for (size_t at = 0; (at = text.find("\"state\":\"waiting\"", at)) != std::string::npos;
             ++at)
            ++waiting;
        if (waiting >= static_cast<size_t>(ports)) break;
        usleep(10000);
    }

    std::atomic<int> taken{0};
    std::atomic<bool> stalled{false};
    const auto start = Clock::now();
    std::vector<std::thread> lines;
    for (int i = 0; i < ports; ++i) {
        lines.emplace_back([&, i] {
            int mine = 0;
            while (taken.fetch_add(1) < units) {
                kill(sims[static_cast<size_t>(i)], SIGHUP);
                ++mine;
                const auto until = Clock::now() + std::chrono::seconds(30);
                while (Records(log, links[static_cast<size_t>(i)]).size() <
                       static_cast<size_t>(mine)) {
                    if (Clock::now() > until) {
                        stalled = true;
                        return;
                    }
                    usleep(5000);
                }
                kill(sims[static_cast<size_t>(i)], SIGUSR2);
                std::this_thread::sleep_for(offTime);
            }
        });
    }
    for (auto& t : lines) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count() -
                        std::chrono::duration<double>(offTime).count();
    kill(st, SIGINT);
    int status = 0;
    waitpid(st, &status, 0);
    for (const pid_t sim : sims) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }

    int ok = 0;
    int recorded = 0;
    int flashAgrees = 0;
    std::vector<double> seconds;
    for (int i = 0; i < ports; ++i) {
        const auto records = Records(log, links[static_cast<size_t>(i)]);
        for (size_t k = 0; k < records.size(); ++k) {
            ++recorded;
            const bool unitOk = JsonValue(records[k], "result") == "ok";
            ok += unitOk ? 1 : 0;
            seconds.push_back(std::stod(JsonValue(records[k], "seconds")));
            const std::string flash = ReadText(dir / ("units" + std::to_string(i)) /
                                               std::to_string(k + 1) / "application.bin");
            flashAgrees += (flash == wanted) == unitOk ? 1 : 0;
        }
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds.empty() ? 0 : seconds[seconds.size() / 2];

    const size_t blocks = (imageBytes + kHeader + kBlock - 1) / kBlock;
    const double lineSeconds =
        2.0 * static_cast<double>(blocks * (kBlockPacket + kReply) * 10) / kRaisedRate;
    const double perHour = wall > 0 ? recorded / wall * 3600.0 : 0;
    const double limit = ports * 3600.0 / lineSeconds;
    const double withHandOver =
        ports * 3600.0 / (lineSeconds + std::chrono::duration<double>(offTime).count());
    std::printf(
        "%d units over %d ports, %zu-byte image, program + verify + start at %u (from %u),"
        " hand-over %lld ms\n",
        units, ports, imageBytes, kRaisedRate, kStartRate, static_cast<long long>(offTime.count()));
    std::printf("recorded %d, ok %d, flash agrees with record %d; station exit %d%s\n", recorded,
                ok, flashAgrees, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                stalled ? "; a port stalled" : "");
    std::printf("unit time median %.3f s (line limit %.3f s: %zu blocks each way)\n", median,
                lineSeconds, blocks);
    std::printf(
        "units per hour %.0f; line limit %.0f (ratio %.3f); line limit with the "
        "hand-over %.0f (ratio %.3f)\n",
        perHour, limit, perHour / limit, withHandOver, perHour / withHandOver);
    const bool good = !stalled && recorded == units && ok == units && flashAgrees == units;
    if (good) {
        fs::remove_all(dir);
    } else {
        std::printf("kept %s\n", dir.c_str());
    }
    return good ? 0 : 1;
}
