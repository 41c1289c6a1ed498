#include "sim/sim_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sim/loop_clock.h"
#include "sim_test_support.h"

namespace quillon::sim {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// A receiver's loop on its own thread, with a host on the other end of a socket. A pipe the loop
// watches wakes it on demand ('w'), stops it ('q') or stalls it ('s': the loop sleeps
// kStall, as a descheduled process would; Stalled() returns once it has begun).
class RunnerOnSocket {
  public:
    explicit RunnerOnSocket(ReceiverConfig config) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        host_ = pair[0];
        receiver_ = pair[1];
        ::fcntl(receiver_, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(::pipe2(poke_, O_NONBLOCK | O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(stalled_, O_CLOEXEC), 0);
        model_ = std::make_unique<ReceiverModel>(clock_, clock_, std::move(config));
        runner_ = std::make_unique<SimRunner>(*model_, clock_, receiver_, receiver_, true);
        runner_->Watch(poke_[0], [this] {
            char c;
            while (::read(poke_[0], &c, 1) == 1) {
                if (c == 'q') runner_->Stop();
                if (c == 's') {
                    EXPECT_EQ(::write(stalled_[1], &c, 1), 1);
                    std::this_thread::sleep_for(kStall);
                }
            }
        });
        model_->PowerOn();
        thread_ = std::thread([this] { failure_ = runner_->Run(); });
    }
    ~RunnerOnSocket() {
        Poke('q');
        thread_.join();
        EXPECT_EQ(failure_, "");
        for (int fd : {host_, receiver_, poke_[0], poke_[1], stalled_[0], stalled_[1]}) ::close(fd);
    }

    static constexpr std::chrono::milliseconds kStall{250};
    void Poke(char c) { EXPECT_EQ(::write(poke_[1], &c, 1), 1); }
    void Stalled() {
        char c;
        EXPECT_EQ(::read(stalled_[0], &c, 1), 1);
    }
    int Host() const { return host_; }

  private:
    LoopClock clock_;
    std::unique_ptr<ReceiverModel> model_;
    std::unique_ptr<SimRunner> runner_;
    std::thread thread_;
    std::string failure_;
    int host_ = -1;
    int receiver_ = -1;
    int poke_[2] = {-1, -1};
    int stalled_[2] = {-1, -1};
};

struct Arrival {
    Clock::time_point at;
    Bytes bytes;
};

// What the host reads until `count` bytes came or two seconds passed, one entry per read.
std::vector<Arrival> ReadArrivals(int fd, size_t count) {
    std::vector<Arrival> out;
    size_t got = 0;
    const auto giveUp = Clock::now() + std::chrono::seconds(2);
    while (got < count && Clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.push_back({Clock::now(), Bytes(buffer, buffer + n)});
        got += static_cast<size_t>(n);
    }
    return out;
}

// The reply reaches the host whole, once the query and the reply have crossed the line, even when
// the loop wakes for something else while the reply is still on its way.
TEST(SimRunner, AReplyArrivesAsOneBurstAfterItsLineTime) {
    ReceiverConfig config;
    config.start = StartMode::Loader;
    // A byte takes 260 us: the reply's 4.4 ms fit in one batch of the loop (kLongestBatch).
    config.initialBaud = 38400;
    RunnerOnSocket sim(config);
    std::this_thread::sleep_for(config.bootDelay + 50ms);

    const Bytes query = HostShort(LoaderPacketType::BootVersion);
    const auto byteTime = std::chrono::microseconds(1'000'000 * 10 / 38400);
    const auto sent = Clock::now();
    ASSERT_EQ(::write(sim.Host(), query.data(), query.size()), static_cast<ssize_t>(query.size()));
    // Halfway through the reply's line time the loop has a reason to run.
    std::this_thread::sleep_until(sent + byteTime * (query.size() + packet::kShortLength / 2));
    sim.Poke('w');

    const auto arrivals = ReadArrivals(sim.Host(), packet::kShortLength);
    ASSERT_EQ(arrivals.size(), 1u) << "the reply came in pieces";
    ASSERT_EQ(arrivals[0].bytes.size(), packet::kShortLength);
    EXPECT_EQ(arrivals[0].bytes[packet::kType],
              static_cast<uint8_t>(LoaderPacketType::BootVersion));
    // Never sooner than the line allows; the loop may act up to a timer's usual delay early.
    const auto lineTime = byteTime * (query.size() + packet::kShortLength);
    EXPECT_GE(arrivals[0].at - sent, lineTime - TimerLateness::kMost);
}

void WriteAll(int fd, const uint8_t* bytes, size_t count) {
    ASSERT_EQ(::write(fd, bytes, count), static_cast<ssize_t>(count));
}

// A query the host wrote back to back but the loop read in two parts, a stall longer than the
// receiver's packet gap between them, is still one packet: the line carried it without a pause.
// A host that really pauses that long mid-packet loses it, and the next query is answered.
TEST(SimRunner, APauseCountsOnlyWhenTheLineWasSilent) {
    ReceiverConfig config;
    config.start = StartMode::Loader;
    config.initialBaud = 115200;
    ASSERT_GT(RunnerOnSocket::kStall, config.packetGapTimeout);
    RunnerOnSocket sim(config);
    std::this_thread::sleep_for(config.bootDelay + 50ms);
    const Bytes query = HostShort(LoaderPacketType::BootVersion);
    const size_t half = query.size() / 2;

    WriteAll(sim.Host(), query.data(), half);
    std::this_thread::sleep_for(50ms);  // the model has the first half (kLongestInputBatch)
    sim.Poke('s');
    sim.Stalled();
    WriteAll(sim.Host(), query.data() + half, query.size() - half);
    const auto stalled = ReadArrivals(sim.Host(), packet::kShortLength);
    ASSERT_EQ(stalled.size(), 1u) << "the loop's stall was taken for a pause on the line";
    EXPECT_EQ(stalled[0].bytes[packet::kType], static_cast<uint8_t>(LoaderPacketType::BootVersion));

    WriteAll(sim.Host(), query.data(), half);
    std::this_thread::sleep_for(config.packetGapTimeout + 100ms);
    WriteAll(sim.Host(), query.data() + half, query.size() - half);
    pollfd p{sim.Host(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "a packet torn by a real pause was answered";

    WriteAll(sim.Host(), query.data(), query.size());
    const auto after = ReadArrivals(sim.Host(), packet::kShortLength);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].bytes[packet::kType], static_cast<uint8_t>(LoaderPacketType::BootVersion));
}

}  // namespace
}  // namespace quillon::sim
