// Reply latency of the serial transport as the programs run it: from the peer's write of a
// 17-byte reply on a pseudo-terminal to the moment the UI thread, woken by the port's watcher in
// its event loop, reads the reply's last byte. Prints p50 / p90 / p99 / max over the replies.
//
//   ports_reply_latency [replies]      (default 10000)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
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

#include "app/qt_platform.h"
#include "ports/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kReplySize = 17;
constexpr int kWarmUp = 200;

// The port's owner on the UI thread: reads what waits in one call, as the link does, and stamps
// the moment a reply's last byte is read.
class Reader final : public quillon::LinkEvents {
  public:
    void BytesArrived(uint32_t) override {
        uint8_t buffer[4096];
        int n;
        while ((n = port->Read(buffer, sizeof buffer)) > 0) {
            bytes += static_cast<uint64_t>(n);
            const uint64_t whole = bytes / kReplySize;
            if (whole == replies) continue;
            const auto now = Clock::now();
            {
                std::lock_guard lock(mutex);
                lastByteAt = now;
                replies = whole;
            }
            read.notify_one();
        }
        port->ExpectBytes(static_cast<int>(kReplySize - bytes % kReplySize));
    }
    void DeviceLost() override {}

    quillon::SerialPort* port = nullptr;
    uint64_t bytes = 0;
    std::mutex mutex;
    std::condition_variable read;
    uint64_t replies = 0;  // under the mutex
    Clock::time_point lastByteAt;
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

    // The UI thread runs an event loop and reads the port through a watcher, as the programs do;
    // the peer is a thread of its own that writes a reply and waits until it was read.
    int qtArgc = 1;
    char qtName[] = "ports_reply_latency";
    char* qtArgv[] = {qtName, nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    quillon::QtFdWatcher watcher;
    Reader ui;
    quillon::SerialPort port;
    port.SetWatcher(&watcher);
    if (!port.Open(slave, &ui)) {
        std::fprintf(stderr, "%s\n", port.LastErrorText().c_str());
        return 1;
    }
    port.LineSettings().baudRate = 230400;
    port.ApplyLineSettings();
    ui.port = &port;
    port.ExpectBytes(kReplySize);

    uint8_t reply[kReplySize];
    for (size_t i = 0; i < kReplySize; ++i) reply[i] = static_cast<uint8_t>(i == 0 ? 0x02 : i);
    reply[kReplySize - 1] = 0x03;

    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(replies));
    bool failed = false;
    std::thread peer([&] {
        for (int i = 0; i < kWarmUp + replies; ++i) {
            const auto sentAt = Clock::now();
            if (write(master, reply, kReplySize) != static_cast<ssize_t>(kReplySize)) {
                std::perror("write");
                failed = true;
                break;
            }
            std::unique_lock lock(ui.mutex);
            ui.read.wait(lock, [&] { return ui.replies == static_cast<uint64_t>(i + 1); });
            if (i >= kWarmUp)
                micros.push_back(
                    std::chrono::duration<double, std::micro>(ui.lastByteAt - sentAt).count());
        }
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    peer.join();
    port.Close();
    close(master);
    if (failed) return 1;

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
