#pragma once
// quillon-cli's command line.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "firmware/program_type.h"
#include "procedures/procedure_outcome.h"
#include "protocol/loader_commands.h"

namespace quillon::cli {

// Exit codes; stable, scripts rely on them.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitWarnings = 1,       // done, but the receiver refused blocks that a retry then got through
    kExitUsage = 2,          // bad command line
    kExitBadFile = 3,        // the file is missing, unreadable or not what the command needs
    kExitNoDevice = 4,       // the port or receiver cannot be opened (missing, busy, permission)
    kExitTimeout = 5,        // the receiver stopped answering
    kExitReceiverError = 6,  // the receiver refused: erase/programming error, verify mismatch
    kExitMismatchRefused = 7,  // the file does not suit the receiver and the run was aborted
    kExitInterrupted = 8,      // stopped by Ctrl-C or a signal
    kExitIncomplete = 9,       // the receiver never confirmed the procedure's last step
    kExitDeclined = 10,        // a confirmation was answered No (or could not be asked)
    kExitUnitsFailed = 11,     // station: one or more units failed
};

struct ExitCodeHelp {
    int code;
    const char* meaning;
};
// Every exit code with its meaning, as the help and the man page list them.
const std::vector<ExitCodeHelp>& ExitCodes();

// The exit code of a procedure's outcome, and its word for the result line.
struct ExitFor {
    int code;
    const char* result;
};
ExitFor ExitForOutcome(Outcome outcome);

enum class Command {
    Ports,
    Info,
    Program,
    Verify,
    Erase,
    EraseAll,
    Reboot,
    Start,
    FlashRepair,
    Station,
    UdevRule,
};
enum class MismatchAnswer { Ask, Abort, Continue };

struct CliOptions {
    Command command = Command::Program;
    std::string file;
    std::optional<std::string> port;  // as given: COM5, 5, /dev/ttyUSB0, usb, usb:N, sim, auto
    std::vector<std::string> ports;   // every --port given: more than one runs a gang
    std::optional<int> baud;
    ProgramType type = ProgramType::None;  // None: detect from the file
    bool activateLoader = true;
    bool startAfter = false;
    bool autoBaud = true;
    bool inApp = false;
    bool verifyAfter = false;         // program --verify
    std::optional<bool> loaderFormB;  // --form A|B
    DspSector dspSector = DspSector::All;
    MismatchAnswer mismatch = MismatchAnswer::Ask;
    bool yes = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;     // every event of the link, not only the notable ones
    bool noSettings = false;  // --no-settings: no state read or written
    std::vector<std::string> simOptions;
    std::optional<int> replyTimeoutSeconds;  // for tests: shorter time-outs
    std::optional<std::string> trace;        // --trace: the packet trace file
    bool version = false;
    bool commandHelp = false;  // --help after a command: that command's page
    int waitSeconds = 0;       // --wait: for the port to appear
    std::optional<std::string> log;  // station --log: the record of every unit
    std::optional<std::chrono::milliseconds> goneAfter;  // station --gone-after
};

// Parses argv[1..]. On failure returns false and sets `error`; `--help` sets `help`.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions& options, std::string& error,
                     bool& help);

// The command's name on the command line ("erase-all").
const char* CommandName(Command command);

// The overview: every command, every option, the exit codes.
std::string UsageText();
// One command's page: its usage and the options it takes.
std::string CommandHelpText(Command command);
// Every help page there is (the overview first), for checking them all.
std::vector<std::string> HelpPages();

// "quillon-cli 0.1.0": the program and the project's version.
std::string VersionText();

}  // namespace quillon::cli
