#pragma once
// Helpers for the port tests: waiting with a deadline, a transport owner that can be waited on,
// a captured debug channel, pseudo-terminal pairs, receivers in pipe folders and temporary
// folders.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug.h"
#include "platform/link.h"

namespace quillon::testing {

inline constexpr std::chrono::milliseconds kWaitLimit{2000};

// Polls `done` until it holds or the limit passes; the result of the last look.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a transport told its owner.
struct PortEvent {
    enum Kind : uint32_t { Bytes = 1, Lost = 2 };
    Kind kind = Bytes;
    uint32_t count = 0;  // Bytes: the count the transport gave (0: none)
    friend bool operator==(const PortEvent&, const PortEvent&) = default;
};

// Records what a transport tells, from any thread; tests wait for what they expect.
class WaitingTarget final : public LinkEvents {
  public:
    void BytesArrived(uint32_t count) override { Record({PortEvent::Bytes, count}); }
    void DeviceLost() override { Record({PortEvent::Lost, 0}); }

    std::vector<PortEvent> All() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<PortEvent> WithId(PortEvent::Kind kind) const { return Only(All(), kind); }
    size_t Count(PortEvent::Kind kind) const { return WithId(kind).size(); }
    // Waits until `done` holds for every event so far, in order.
    bool WaitUntilAll(const std::function<bool(const std::vector<PortEvent>&)>& done,
                      std::chrono::milliseconds limit = kWaitLimit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }
    // Waits until `done` holds for the events of `kind`.
    bool WaitUntil(PortEvent::Kind kind,
                   const std::function<bool(const std::vector<PortEvent>&)>& done,
                   std::chrono::milliseconds limit = kWaitLimit) const {
        return WaitUntilAll([&](const auto& all) { return done(Only(all, kind)); }, limit);
    }
    static std::vector<PortEvent> Only(const std::vector<PortEvent>& all, PortEvent::Kind kind) {
        std::vector<PortEvent> some;
        for (const auto& m : all)
            if (m.kind == kind) some.push_back(m);
        return some;
    }
    bool WaitForCount(PortEvent::Kind kind, size_t count) const {
        return WaitUntil(kind, [count](const auto& m) { return m.size() >= count; });
    }

  private:
    void Record(const PortEvent& event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<PortEvent> events_;
};

class CapturingDebugChannel final : public DebugChannel {
  public:
    void Write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_.append(text);
    }
    std::string Text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

  private:
    mutable std::mutex mutex_;
    std::string text_;
};

// A pseudo-terminal: the test plays the device on the master side; the slave path is what the
// transport opens.
class PtyPair {
  public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            char name[128];
            if (ptsname_r(master_, name, sizeof name) == 0) slavePath_ = name;
        }
    }
    ~PtyPair() {
        CloseMaster();
        if (probe_ >= 0) ::close(probe_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master_ >= 0 && !slavePath_.empty(); }
    const std::string& SlavePath() const { return slavePath_; }
    int Master() const { return master_; }

    // A second descriptor on the slave, opened before the transport claims it, to look at the
    // slave's line settings from outside.
    int Probe() {
        if (probe_ < 0) probe_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        return probe_;
    }

    bool Send(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly `count` bytes from the master side, or what came before the limit.
    std::vector<uint8_t> Receive(size_t count, std::chrono::milliseconds limit = kWaitLimit) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t buffer[4096];
            const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    int probe_ = -1;
    std::string slavePath_;
};

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillon-ports-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A receiver as a pipe folder, played by the test: it writes into "0" and reads from "1".
class FifoReceiver {
  public:
    explicit FifoReceiver(const std::filesystem::path& folder) : folder_(folder) {
        std::filesystem::create_directories(folder_);
        // The user's alone, whatever the umask: pipe folders that others may change are refused.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        mkfifo((folder_ / "0").c_str(), 0600);
        mkfifo((folder_ / "1").c_str(), 0600);
        toHost_ = ::open((folder_ / "0").c_str(), O_RDWR | O_CLOEXEC);
        fromHost_ = ::open((folder_ / "1").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~FifoReceiver() { Remove(); }

    bool Ok() const { return toHost_ >= 0 && fromHost_ >= 0; }
    std::string Path() const { return folder_.string(); }

    bool Send(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(toHost_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    std::vector<uint8_t> Receive(size_t count) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fromHost_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0) continue;
            uint8_t buffer[4096];
            const ssize_t n =
                ::read(fromHost_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // Bytes sent and not yet taken by the host.
    int Unread() const {
        int n = 0;
        ioctl(toHost_, FIONREAD, &n);
        return n;
    }
    // Unplugging: the receiver's ends close and its folder goes.
    void Remove() {
        if (toHost_ >= 0) ::close(toHost_);
        if (fromHost_ >= 0) ::close(fromHost_);
        toHost_ = fromHost_ = -1;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

  private:
    std::filesystem::path folder_;
    int toHost_ = -1;
    int fromHost_ = -1;
};

// Threads of this process right now.
inline int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

inline std::vector<uint8_t> Pattern(size_t count, unsigned seed = 0) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return bytes;
}

}  // namespace quillon::testing
