// Measures how closely quillon-sim paces bytes at its line rate on a pseudo-terminal.
//
//   sim_pacing_bench [BYTES] [RATE...]     (defaults: 262144 bytes; 115200 and 230400 baud)
//
// Out: the simulator streams BYTES bytes; measured from the first to the last byte read.
// In:  BYTES worth of verify blocks (281 bytes each) written at once to a captured loader, which
//      takes them at line rate and answers each; measured from the first write to the last
//      reply. Ideal times are 10 bits per byte. Exits 1 when a deviation exceeds 1 %.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/loader_packet.h"

// The process environment, handed unchanged to the spawned simulator by posix_spawn.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quillon::LoaderPacketType;
namespace packet = quillon::packet;

// Relative deviation allowed either way: 0.01 accepts a measured time within 1 % above or below
// the ideal.
constexpr double kTolerance = 0.01;
constexpr uint32_t kBlockSize = 256;
constexpr uint32_t kApplicationBase = 0x20000;  // form A

struct Sim {
    pid_t pid = -1;
    int fd = -1;
};

// Spawns the simulator with its standard output on a pipe, reads its first line as the
// pseudo-terminal path, and opens that terminal raw and non-blocking; any failure exits with 2.
Sim Start(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // argv[0] is the simulator path itself, ahead of the caller's options.
    args.insert(args.begin(), QUILLON_SIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Sim sim;
    if (posix_spawn(&sim.pid, QUILLON_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", QUILLON_SIM_PATH);
        std::exit(2);
    }
    ::close(out[1]);
    // Reading stops at the first newline or at end of pipe; only that first line is used as the
    // path.
    std::string path;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(out[0]);
    // O_NONBLOCK keeps the poll loops' reads and writes from blocking; O_NOCTTY keeps the terminal
    // from becoming this process's controlling terminal.
    sim.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    if (sim.fd < 0 || ::tcgetattr(sim.fd, &tio) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(2);
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(sim.fd, TCSANOW, &tio);
    return sim;
}

// Closes the terminal before SIGTERM, then reaps the child so no zombie is left between
// measurements.
void Stop(Sim& sim) {
    ::close(sim.fd);
    ::kill(sim.pid, SIGTERM);
    ::waitpid(sim.pid, nullptr, 0);
}

// Ten bits per byte: a start bit, eight data bits and a stop bit. Example: 262144 bytes at 115200
// baud take 22.7556 s.
double LineSeconds(double bytes, uint32_t baud) {
    return bytes * 10.0 / baud;
}

// A positive deviation means slower than the line rate. Example: 23.0 s measured against 22.7556 s
// ideal is +1.07 %, which is out of tolerance.
bool Report(const char* direction, uint32_t baud, size_t bytes, double measured, double ideal) {
    const double deviation = (measured - ideal) / ideal;
    const bool ok = std::fabs(deviation) <= kTolerance;
    std::printf(
        "%-4s %7u baud %8zu bytes  measured %9.4f s  ideal %9.4f s  deviation %+7.3f %%  %s\n",
        direction, baud, bytes, measured, ideal, deviation * 100.0, ok ? "ok" : "OUT OF 1 %");
    std::fflush(stdout);
    return ok;
}

bool MeasureOut(uint32_t baud, size_t bytes) {
    Sim sim = Start({"--baud", std::to_string(baud), "--start", "app", "--app-output-ms", "0",
                     "--boot-ms", "0", "--stream", std::to_string(bytes)});
    const uint8_t go = '\r';
    if (::write(sim.fd, &go, 1) != 1) std::exit(2);
    size_t got = 0;
    Clock::time_point first, last;
    std::vector<uint8_t> buffer(65536);
    while (got < bytes) {
        pollfd p{sim.fd, POLLIN, 0};
        // Five seconds with no data ends the loop early; the byte shortfall is then reported as a
        // failure.
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(sim.fd, buffer.data(), buffer.size());
        // A read that returns nothing, including EAGAIN on the non-blocking terminal, is retried
        // without taking a timestamp.
        if (n <= 0) continue;
        const auto now = Clock::now();
        if (got == 0) first = now;
        got += static_cast<size_t>(n);
        last = now;
    }
    Stop(sim);
    if (got < bytes) {
        std::printf("out  %u baud: only %zu of %zu bytes arrived\n", baud, got, bytes);
        return false;
    }
    // The first byte read marks the end of the first byte's line time.
    return Report("out", baud, bytes, std::chrono::duration<double>(last - first).count(),
                  LineSeconds(static_cast<double>(bytes - 1), baud));
}

// The block at sequence n verifies address kApplicationBase + n × 256. For example, block 3 covers
// 0x20300. The checksum is stamped last, after every other field is set.
std::vector<uint8_t> VerifyBlock(uint16_t sequence) {
    std::vector<uint8_t> p(kBlockSize + packet::kBlockOverhead, packet::kFill);
    p[packet::kStart] = packet::kStartByte;
    quillon::WriteLe16(p.data() + packet::kLength, static_cast<uint16_t>(p.size()));
    quillon::WriteLe16(p.data() + packet::kSequence, sequence);
    p[packet::kType] = static_cast<uint8_t>(LoaderPacketType::VerifyFlash);
    p[packet::kValue] = 0;
    quillon::WriteLe16(p.data() + packet::kWord, 0);
    quillon::WriteLe32(p.data() + packet::kBlockAddress, kApplicationBase + sequence * kBlockSize);
    quillon::WriteLe32(p.data() + packet::kBlockCount, kBlockSize);  // erased flash: all 0xFF
    p.back() = packet::kEndByte;
    quillon::StampPacketChecksum(p.data(), p.size());
    return p;
}

bool MeasureIn(uint32_t baud, size_t bytes) {
    // Ceiling division, so at least BYTES are sent. Example: 262144 bytes in 281-byte blocks gives
    // 933 blocks, or 262173 bytes.
    const size_t blocks =
        (bytes + kBlockSize + packet::kBlockOverhead - 1) / (kBlockSize + packet::kBlockOverhead);
    std::vector<uint8_t> all;
    for (size_t i = 0; i < blocks; ++i) {
        const auto b = VerifyBlock(static_cast<uint16_t>(i));
        all.insert(all.end(), b.begin(), b.end());
    }
    // The 1 ms latency here is the 0.001 s added to the ideal below.
    Sim sim = Start({"--baud", std::to_string(baud), "--start", "loader", "--app-output-ms", "0",
                     "--boot-ms", "0", "--latency-ms", "1"});
    size_t written = 0;
    size_t replies = 0;
    size_t errors = 0;
    std::vector<uint8_t> in;
    // Timing starts before the first write, so the ideal must include every block's line time.
    const auto start = Clock::now();
    Clock::time_point last = start;
    while (replies < blocks) {
        // POLLOUT is asked for only while unsent bytes remain; otherwise poll would wake at once
        // on every pass.
        pollfd p{sim.fd, static_cast<short>(POLLIN | (written < all.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        if ((p.revents & POLLOUT) && written < all.size()) {
            // Partial writes are normal on the terminal; written advances by what was accepted,
            // and the rest goes on a later pass.
            const ssize_t n = ::write(sim.fd, all.data() + written, all.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
        }
        if (p.revents & POLLIN) {
            uint8_t buffer[4096];
            const ssize_t n = ::read(sim.fd, buffer, sizeof buffer);
            if (n > 0) {
                in.insert(in.end(), buffer, buffer + n);
                // Replies are split off in fixed kShortLength pieces; a partial reply stays in the
                // buffer until the next read completes it.
                while (in.size() >= packet::kShortLength) {
                    // A nonzero word in a reply counts it as an error reply.
                    errors += quillon::ReadLe16(in.data() + packet::kWord) != 0;
                    in.erase(in.begin(), in.begin() + packet::kShortLength);
                    ++replies;
                    last = Clock::now();
                }
            }
        }
    }
    Stop(sim);
    // Fewer replies than blocks means poll timed out; any error reply also fails the run.
    if (replies < blocks || errors != 0) {
        std::printf("in   %u baud: %zu of %zu replies, %zu with an error\n", baud, replies, blocks,
                    errors);
        return false;
    }
    // Every block at line rate, then the reply latency and the last reply's line time.
    const double ideal =
        LineSeconds(static_cast<double>(all.size() + packet::kShortLength), baud) + 0.001;
    return Report("in", baud, all.size(), std::chrono::duration<double>(last - start).count(),
                  ideal);
}

}  // namespace

int main(int argc, char** argv) {
    size_t bytes = 262144;
    std::vector<uint32_t> rates;
    // strtoul returns 0 for non-numeric text and does not reject it.
    if (argc > 1) bytes = std::strtoul(argv[1], nullptr, 10);
    for (int i = 2; i < argc; ++i)
        rates.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    if (rates.empty()) rates = {115200, 230400};
    bool ok = true;
    for (uint32_t baud : rates) {
        // The measurement comes before && ok, so every rate and direction still runs after an
        // earlier failure.
        ok = MeasureOut(baud, bytes) && ok;
        ok = MeasureIn(baud, bytes) && ok;
    }
    return ok ? 0 : 1;
}
