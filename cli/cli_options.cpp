#include "cli/cli_options.h"

#include <climits>
#include <map>

#include "app/comm_settings.h"
#include "platform/option_parser.h"
#include "platform/parse_number.h"
#include "platform/version.h"

namespace quillon::cli {
namespace {

// The rates the settings store keeps; others would not survive the next start.
constexpr int kLowestBaud = CommSettings::kLowestBaud;
constexpr int kHighestBaud = CommSettings::kHighestBaud;

bool ParseInt(const std::string& text, int& value) {
    const auto number = ParseNumber<int>(text, INT_MIN, INT_MAX);
    if (number) value = *number;
    return number.has_value();
}

const std::map<std::string, Command> kCommands = {
    {"ports", Command::Ports},
    {"info", Command::Info},
    {"program", Command::Program},
    {"verify", Command::Verify},
    {"erase", Command::Erase},
    {"erase-all", Command::EraseAll},
    {"reboot", Command::Reboot},
    {"start", Command::Start},
    {"flash-repair", Command::FlashRepair},
    {"station", Command::Station},
};

const std::map<std::string, ProgramType> kTypes = {
    {"app", ProgramType::Application},
    {"application", ProgramType::Application},
    {"app2", ProgramType::Application2},
    {"application2", ProgramType::Application2},
    {"system", ProgramType::SystemServices},
    {"system-services", ProgramType::SystemServices},
    {"dsp", ProgramType::Dsp},
};

bool NeedsFile(Command c) {
    return c == Command::Info || c == Command::Program || c == Command::Verify ||
           c == Command::Station;
}

bool TakesFile(Command c) {
    return NeedsFile(c) || c == Command::Erase;
}

}  // namespace

std::string UsageText() {
    return R"(Usage: quillon-cli COMMAND [OPTIONS] [FILE]

Reprograms a receiver's flash over a serial line or USB.

Commands:
  ports                 list the serial ports (with their COM numbers) and USB receivers
  info FILE             identify a firmware file: type, version, hardware, size
  program FILE          erase and program FILE (Application, Application 2, System Services
                        or DSP; the type is detected, or given with --type), then report
  verify FILE           compare the receiver's flash with FILE
  erase [FILE]          erase the flash area of --type (or of FILE's type); the receiver must be
                        in its loader already (see reboot). System Services needs its FILE
  erase-all             erase all flash areas (asks first unless --yes)
  reboot                reboot the receiver's application into its boot loader
  start                 start the receiver's application
  flash-repair          send the flash-repair script
  station FILE          a programming station: every receiver that arrives on a --port (its
                        port appears, or it powers up and its loader announces itself) is
                        programmed once (with --verify, --start), shown and, with --log,
                        recorded; then the station waits for it to leave (its port goes away,
                        or it goes quiet and the next one powers up). Repeat --port for many
                        ports, each in a process of its own. Ctrl-C takes no more units and
                        lets those running finish; a second Ctrl-C stops them (each is
                        reported as interrupted). Then the totals; exit code 0 when no unit
                        failed, 10 when one did, 8 when one was stopped half-way

Options:
  -p, --port PORT       COM5 or 5 (a COM number), /dev/ttyUSB0 (a device), usb (the last USB
                        receiver), usb:N (USB receiver N), sim (start a simulated receiver
                        for this run), or auto (the only port on USB, else the only port;
                        refused with the list when there are several). Default: $QUILLON_PORT
                        when set, else the port used last. Repeat it to program many
                        receivers at once, each in a process of its own: one line per port,
                        a table at the end.
      --wait S          wait up to S seconds for the port (or, with auto, a port) to appear,
                        e.g. while the receiver is plugged in
  -b, --baud RATE       the rate the receiver's application talks at (50..4000000). Default:
                        the rate used last (19200 at first)
  -t, --type TYPE       app, app2, system or dsp. Default: detected from FILE
      --no-activate-loader
                        do not reboot the receiver into its loader first (it is there already)
      --start           start the application after programming (and verifying)
      --verify          program: verify the flash against FILE in the same run, before the
                        application is started
      --form A|B        the loader form of the receiver (where its Application sits). Needed
                        with --no-activate-loader or --in-app unless a loader announced its
                        form on this port before (quillon-cli reboot learns it)
      --no-auto-baud    keep the connect rate in the loader (no raise to 230400/115200)
      --in-app          program through the application's own programmer ("USB Program In
                        App": 2048-byte blocks)
      --dsp-sector S    DSP erase sector: F0, F1 or ALL (default ALL)
      --mismatch WHAT   when the file does not seem to suit the receiver: ask (on a terminal;
                        a run without one aborts), abort, or continue. Default: ask
  -y, --yes             answer Yes to "erase all"
      --json            write JSON lines (status, phase, progress, retries, result) to stdout
  -q, --quiet           print only the result
      --sim-option OPT  pass OPT to the simulated receiver of --port sim (repeatable), e.g.
                        --sim-option=--error-on-block=3:2
      --reply-timeout S for tests: give up after S seconds without a reply (default 120)
      --trace FILE      write every packet and text command of the run, both ways, to FILE
                        for a support request: one JSON object a line with "t" (seconds since
                        the start), "dir" (tx: sent, rx: received), "kind" (packet, text,
                        noise: received bytes that made no packet, discarded: received while
                        the flash-repair script runs) and "hex". Packets add "type" and
                        "name"; sent ones "value" and "error_word", received ones "accepted"
                        and, when accepted, "event" (the reply it was taken as: program,
                        erase, boot-version, ...), "value" and "error_word" as read. Text
                        adds "text". A FILE that cannot be created is a usage error (exit
                        code 2). The simulator writes its side with --sim-option=--trace=FILE
      --log FILE        station: append one JSON line per unit to FILE (time, host, port and
                        its stable name, file and SHA-256, type, the receiver's versions,
                        result, exit code, duration, retries), written whole and flushed to
                        the disk before the unit is shown as done
  -h, --help            show this text
      --version         show the version

Exit codes:
  0  success
  1  done, with warnings: the receiver refused blocks that a retry got through
  2  usage error
  3  bad file (missing, unreadable, not of the needed type)
  4  no device, or no permission to open it
  5  time-out: no response from the receiver
  6  receiver error: erase or programming refused, verify found differences
  7  the file does not suit the receiver and the run was aborted
  8  interrupted (Ctrl-C)
  9  ended before completion: the receiver never confirmed the last step
  10 station: one or more units failed

Settings (the port and rate used last, COM numbers) are kept in
~/.config/Local AppWizard-Generated Applications/Quillon.conf.
)";
}

std::string VersionText() {
    return "quillon-cli " + std::string(kVersion);
}

static const std::vector<OptionDef>& CliOptionDefs() {
    static const std::vector<OptionDef> defs = {
        {{"p", "port"}, "PORT"}, {{"b", "baud"}, "RATE"},
        {{"t", "type"}, "TYPE"}, {{"no-activate-loader"}, ""},
        {{"start"}, ""},         {{"verify"}, ""},
        {{"form"}, "A|B"},       {{"no-auto-baud"}, ""},
        {{"in-app"}, ""},        {{"dsp-sector"}, "S"},
        {{"mismatch"}, "WHAT"},  {{"y", "yes"}, ""},
        {{"json"}, ""},          {{"q", "quiet"}, ""},
        {{"sim-option"}, "OPT"}, {{"reply-timeout"}, "S"},
        {{"trace"}, "FILE"},     {{"wait"}, "S"},
        {{"h", "help"}, ""},     {{"version"}, ""},
        {{"log"}, "FILE"},
    };
    return defs;
}

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions& o, std::string& error,
                     bool& help) {
    help = false;
    OptionParser parser(CliOptionDefs());
    if (!parser.Parse(args, error)) {
        if (error.rfind("--", 0) == 0 || error.rfind("-", 0) == 0) error = "option " + error;
        return false;
    }
    if (parser.IsSet("help")) {
        help = true;
        return true;
    }
    if (parser.IsSet("version")) {
        o.version = true;
        return true;
    }
    o.ports = parser.Values("port");
    if (!o.ports.empty()) o.port = o.ports.back();
    if (const auto v = parser.Value("baud")) {
        int baud = 0;
        if (!ParseInt(*v, baud) || baud < kLowestBaud || baud > kHighestBaud) {
            error = "--baud needs a rate from " + std::to_string(kLowestBaud) + " to " +
                    std::to_string(kHighestBaud) + ", not \"" + *v + "\"";
            return false;
        }
        o.baud = baud;
    }
    if (const auto v = parser.Value("type")) {
        const auto it = kTypes.find(*v);
        if (it == kTypes.end()) {
            error = "--type must be app, app2, system or dsp, not \"" + *v + "\"";
            return false;
        }
        o.type = it->second;
    }
    o.activateLoader = !parser.IsSet("no-activate-loader");
    o.startAfter = parser.IsSet("start");
    o.autoBaud = !parser.IsSet("no-auto-baud");
    o.inApp = parser.IsSet("in-app");
    o.verifyAfter = parser.IsSet("verify");
    if (const auto v = parser.Value("form")) {
        if (*v == "A" || *v == "a") {
            o.loaderFormB = false;
        } else if (*v == "B" || *v == "b") {
            o.loaderFormB = true;
        } else {
            error = "--form must be A or B, not \"" + *v + "\"";
            return false;
        }
    }
    if (const auto v = parser.Value("dsp-sector")) {
        if (*v == "F0" || *v == "f0") {
            o.dspSector = DspSector::F0;
        } else if (*v == "F1" || *v == "f1") {
            o.dspSector = DspSector::F1;
        } else if (*v == "ALL" || *v == "all") {
            o.dspSector = DspSector::All;
        } else {
            error = "--dsp-sector must be F0, F1 or ALL, not \"" + *v + "\"";
            return false;
        }
    }
    if (const auto v = parser.Value("mismatch")) {
        if (*v == "ask") {
            o.mismatch = MismatchAnswer::Ask;
        } else if (*v == "abort") {
            o.mismatch = MismatchAnswer::Abort;
        } else if (*v == "continue") {
            o.mismatch = MismatchAnswer::Continue;
        } else {
            error = "--mismatch must be ask, abort or continue, not \"" + *v + "\"";
            return false;
        }
    }
    o.yes = parser.IsSet("yes");
    o.json = parser.IsSet("json");
    o.quiet = parser.IsSet("quiet");
    o.simOptions = parser.Values("sim-option");
    if (const auto v = parser.Value("trace")) {
        if (v->empty()) {
            error = "--trace needs a FILE";
            return false;
        }
        o.trace = *v;
    }
    if (const auto v = parser.Value("log")) {
        if (v->empty()) {
            error = "--log needs a FILE";
            return false;
        }
        o.log = *v;
    }
    if (const auto v = parser.Value("wait")) {
        int seconds = 0;
        if (!ParseInt(*v, seconds) || seconds < 0) {
            error = "--wait needs a number of seconds";
            return false;
        }
        o.waitSeconds = seconds;
    }
    if (const auto v = parser.Value("reply-timeout")) {
        int seconds = 0;
        if (!ParseInt(*v, seconds) || seconds <= 0) {
            error = "--reply-timeout needs a positive number of seconds";
            return false;
        }
        o.replyTimeoutSeconds = seconds;
    }

    std::vector<std::string> positional = parser.Positional();
    if (positional.empty()) {
        error = "no command given";
        return false;
    }
    const auto command = kCommands.find(positional.front());
    if (command == kCommands.end()) {
        error = "unknown command \"" + positional.front() + "\"";
        return false;
    }
    o.command = command->second;
    positional.erase(positional.begin());
    if (NeedsFile(o.command) && positional.size() != 1) {
        error = "this command needs one FILE";
        return false;
    }
    if (TakesFile(o.command) && positional.size() <= 1) {
        if (!positional.empty()) o.file = positional[0];
    } else if (!positional.empty()) {
        error = "unexpected argument \"" + positional[0] + "\"";
        return false;
    }
    if (o.log && o.command != Command::Station) {
        error = "--log goes with station";
        return false;
    }
    if (o.verifyAfter && o.command != Command::Program && o.command != Command::Station) {
        error = "--verify goes with program (use the verify command on its own)";
        return false;
    }
    if (o.command == Command::Erase && o.type == ProgramType::None && o.file.empty()) {
        error = "erase needs --type (app, app2, system or dsp) or the image FILE";
        return false;
    }
    return true;
}

}  // namespace quillon::cli
