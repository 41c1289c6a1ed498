#pragma once
// A simulated receiver for a session (quillon-cli --port sim, quillon --sim): quillon-sim started
// on a pseudo-terminal whose path it prints first.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillon {

class SimProcess {
  public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts quillon-sim (found beside this program, or through $QUILLON_SIM) with `options`
    // and reads the device path it prints. False with `error` set when that fails.
    bool Start(const std::vector<std::string>& options, std::string& error);
    // Ends the simulator (SIGTERM, then SIGKILL after a grace period) and reaps it.
    void Stop();

    const std::string& DevicePath() const { return devicePath_; }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int outFd_ = -1;  // kept open: the simulator must not get SIGPIPE on its stdout
    std::string devicePath_;
};

// The quillon-sim program to start.
std::string FindSimProgram();

}  // namespace quillon
