#pragma once
// A pseudo-terminal pair: the application opens the slave by path; the test plays the receiver
// on the master.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillon::testing {

class PtyPair {
  public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            slavePath_ = ptsname(master_);
            // Held open so that the slave never hangs up between the application's opens.
            keep_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~PtyPair() {
        if (keep_ >= 0) close(keep_);
        if (master_ >= 0) close(master_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master_ >= 0 && keep_ >= 0; }
    const std::string& SlavePath() const { return slavePath_; }

    // Reads until `count` bytes arrived or nothing more comes within `quiet`.
    std::vector<uint8_t> Read(size_t count,
                              std::chrono::milliseconds quiet = std::chrono::milliseconds(1000)) {
        std::vector<uint8_t> out;
        while (out.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            uint8_t buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }
    void Write(const std::vector<uint8_t>& bytes) {
        (void)!write(master_, bytes.data(), bytes.size());
    }
    // The device goes away: the slave hangs up, as an unplugged adapter does.
    void HangUp() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    int keep_ = -1;
    std::string slavePath_;
};

}  // namespace quillon::testing
