// Reply latency of the serial transport: from the peer's write of a 17-byte reply on a
// pseudo-terminal to the moment the UI thread, woken by the port's notification, reads the
// reply's last byte. Prints p50 / p90 / p99 / max over the replies.
//
//   ports_reply_latency [replies]      (default 10000)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kReplySize = 17;
constexpr int kWarmUp = 200;
constexpr uint32_t kQuit = 0xFFFF;

// The UI thread's queue: what the port tells its owner, and the quit.
class QueueTarget final : public quillon::LinkEvents {
  public:
    void BytesArrived(uint32_t) override { Post(0); }
    void DeviceLost() override {}
    void Post(uint32_t what) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(what);
        }
        ready_.notify_one();
    }
    uint32_t Next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        const uint32_t m = queue_.front();
        queue_.pop_front();
        return m;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<uint32_t> queue_;
};

double Percentile(const std::vector<double>& sorted, double p) {
    const size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int replies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave, sizeof slave) != 0) {
        std::perror("pseudo-terminal");
        return 1;
    }

    QueueTarget ui;
    quillon::SerialPort port;
    if (port.Open(slave, &ui, 512) != 1) {
        std::fprintf(stderr, "%s\n", port.LastErrorText().c_str());
        return 1;
    }
    port.LineSettings().baudRate = 230400;
    port.ApplyLineSettings();

    // UI thread: answers each notification by reading byte by byte until the ring is empty, as
    // the dispatcher does, and stamps the moment a reply's last byte is read.
    std::mutex doneMutex;
    std::condition_variable doneCv;
    uint64_t repliesRead = 0;
    Clock::time_point lastByteAt;
    std::thread uiThread([&] {
        uint64_t bytes = 0;
        for (;;) {
            if (ui.Next() == kQuit) return;
            uint8_t byte;
            while (port.Read(&byte, 1) == 1) {
                if (++bytes % kReplySize != 0) continue;
                const auto now = Clock::now();
                {
                    std::lock_guard lock(doneMutex);
                    lastByteAt = now;
                    ++repliesRead;
                }
                doneCv.notify_one();
            }
        }
    });

    uint8_t reply[kReplySize];
    for (size_t i = 0; i < kReplySize; ++i) reply[i] = static_cast<uint8_t>(i == 0 ? 0x02 : i);
    reply[kReplySize - 1] = 0x03;

    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(replies));
    for (int i = 0; i < kWarmUp + replies; ++i) {
        const auto sentAt = Clock::now();
        if (write(master, reply, kReplySize) != static_cast<ssize_t>(kReplySize)) {
            std::perror("write");
            return 1;
        }
        std::unique_lock lock(doneMutex);
        doneCv.wait(lock, [&] { return repliesRead == static_cast<uint64_t>(i + 1); });
        if (i >= kWarmUp)
            micros.push_back(
                std::chrono::duration<double, std::micro>(lastByteAt - sentAt).count());
    }

    ui.Post(kQuit);
    uiThread.join();
    port.Close();
    close(master);

    std::sort(micros.begin(), micros.end());
    std::printf(
        "serial reply latency, %d replies of %zu bytes (pty, peer write -> UI Read of last byte)\n",
        replies, kReplySize);
    std::printf("  p50 %8.1f us\n  p90 %8.1f us\n  p99 %8.1f us\n  max %8.1f us\n",
                Percentile(micros, 0.50), Percentile(micros, 0.90), Percentile(micros, 0.99),
                micros.back());
    std::printf("  target p99 < 1000 us: %s\n",
                Percentile(micros, 0.99) < 1000.0 ? "met" : "MISSED");
    return 0;
}
