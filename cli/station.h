#pragma once
// quillon-cli station: a production line's programming station. Every receiver that arrives on
// a port (its port appears, or it powers up behind a fixed port and its loader announces
// itself) is programmed once, shown, recorded and waited out before the next is taken. Each
// port runs in a process of its own, so one port's fault or stall never holds another.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/terminal_view.h"

namespace quillon::cli {

// Set in a station member's environment: it runs the one port it was given.
inline constexpr char kStationMemberVariable[] = "QUILLON_STATION_MEMBER";

// What the log keeps of one unit (one line of JSON).
struct StationRecord {
    std::string time;    // when the unit was done, UTC, ISO 8601 with milliseconds
    std::string host;    // the station's host name
    std::string port;    // as given on the command line
    std::string device;  // the device path it opened
    std::optional<std::string> stableName;  // a /dev/serial/by-id link to it
    std::optional<std::string> serial;      // the USB adapter's serial number
    uint32_t unit = 0;                      // counts from 1 on each port
    std::string file;                       // as given
    std::string sha256;                     // of the bytes programmed
    std::string type;                       // "Application", ...
    std::optional<uint32_t> bootVersion;    // as the receiver's loader reported it
    std::optional<char> loaderForm;         // 'A' or 'B', as it announced itself
    std::string imageVersion;               // the version text inside the file
    std::string result;                     // "ok", "failed" or "interrupted"
    std::string detail;                     // why, for a unit that is not ok
    int exitCode = 0;                       // as quillon-cli program would have ended
    bool verified = false;                  // a verify against the file passed
    bool started = false;                   // the application was started
    double seconds = 0;                     // from arrival to the end
    uint32_t retries = 0;                   // blocks sent again
};

// The record as one line of JSON, without the line end.
std::string StationRecordLine(const StationRecord& record);

// An append-only log in which every record is whole or absent.
class StationLog {
  public:
    StationLog() = default;
    ~StationLog();
    StationLog(const StationLog&) = delete;
    StationLog& operator=(const StationLog&) = delete;

    // Opens (creates) `path` for appending. False with `error` naming the path and the cause.
    bool Open(const std::string& path, std::string& error);
    // Cuts a line that a crash left without its end: what follows the last line end goes.
    // Only before any process appends (the station does it once, before its ports start).
    static bool DropTornTail(const std::string& path, std::string& error);
    // The line and its end in one write, then flushed to the disk. False with `error` when
    // the record may not be on the disk.
    bool Append(const std::string& line, std::string& error);

  private:
    int fd_ = -1;
    std::string path_;
};

// /dev/serial/by-id link and USB serial number of a device, when there are such.
struct StableName {
    std::optional<std::string> byId;
    std::optional<std::string> serial;
};
StableName FindStableName(const std::string& device);

// The station's exit code from its units and ports: a unit stopped half-way wins, then any
// failed unit, then a port that could not be used.
int StationExitCode(uint32_t failed, uint32_t interrupted, bool portFault);

// Runs the station (or, in a member, its one port). `program` is this quillon-cli.
int RunStation(const std::string& program, const std::vector<std::string>& args,
               const CliOptions& options, TerminalView::Mode mode);

}  // namespace quillon::cli
