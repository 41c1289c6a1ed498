/*
 * Turns quillon-cli's arguments into a CliOptions and builds the help pages, version text and
 * exit-code table. Two tables drive the help: kOptionHelp holds each option's spelling and text,
 * and kCommandHelp holds each command's name, usage, pages and own option keys. Wrap lays text out
 * to 80 columns, OptionLines filters the option table by a command's keys, and UsageText and
 * CommandHelpText put the pages together. ParseCliOptions runs OptionParser over CliOptionDefs and
 * returns early for --help or --version. Otherwise it checks each option's value, then the command
 * word and FILE, then the rules that tie options to commands.
 */
#include "cli/cli_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <climits>
#include <map>
#include <string_view>

#include "app/comm_settings.h"
#include "platform/option_parser.h"
#include "platform/parse_number.h"
#include "platform/version.h"

namespace quillon::cli {
namespace {

// The rates the settings store keeps; others would not survive the next start.
constexpr int kLowestBaud = CommSettings::kLowestBaud;
constexpr int kHighestBaud = CommSettings::kHighestBaud;

// Leaves `value` untouched on failure, so every caller sets its local to 0 first and acts only on
// the returned bool; the INT_MIN..INT_MAX bounds leave range checks to the caller.
bool ParseInt(const std::string& text, int& value) {
    const auto number = ParseNumber<int>(text, INT_MIN, INT_MAX);
    if (number) value = *number;
    return number.has_value();
}

// Both a short and a long spelling map to each type except dsp. The lookup is exact and
// case-sensitive, so "APP" is refused even though --form and --dsp-sector accept both cases.
const std::map<std::string, ProgramType> kTypes = {
    {"app", ProgramType::Application},
    {"application", ProgramType::Application},
    {"app2", ProgramType::Application2},
    {"application2", ProgramType::Application2},
    {"system", ProgramType::SystemServices},
    {"system-services", ProgramType::SystemServices},
    {"dsp", ProgramType::Dsp},
};

// Commands that need exactly one FILE after them; ParseCliOptions refuses zero or two.
bool NeedsFile(Command c) {
    return c == Command::Info || c == Command::Program || c == Command::Verify ||
           c == Command::Station;
}

// Erase takes FILE optionally, so it is added here but not to NeedsFile. A positional argument
// after any other command is an error.
bool TakesFile(Command c) {
    return NeedsFile(c) || c == Command::Erase;
}

}  // namespace

namespace {

// Help pages are wrapped to this width: an 80-column terminal shows them without folding.
constexpr size_t kHelpWidth = 80;
// Where an option's text begins.
constexpr size_t kOptionTextColumn = 24;

// `key` must equal the parser's long name, because OptionLines matches it against the plain
// strings in kLinkOptions and CommandHelp::options. A key that differs in spelling would drop the
// option from every command page.
struct OptionHelp {
    const char* key;       // the parser's long name
    const char* spelling;  // as the help shows it
    const char* text;
};

// Every option once, in the order the help lists them.
const OptionHelp kOptionHelp[] = {
    {"port", "-p, --port PORT",
     "COM5 or 5 (a COM number), /dev/ttyUSB0 or ./rx (a device), a by-id name "
     "(usb-FTDI_..._A50285BI-if00-port0, see ports), a USB serial number (A50285BI; "
     "serial:0001 for one made of digits), usb (the last USB receiver), usb:N (USB receiver N), "
     "sim (start a simulated receiver for this run), or auto (the only port on USB, else the "
     "only port; refused with the list when there are several). Default: $QUILLON_PORT when "
     "set, else the port used last, else auto. Repeat it to program many receivers at once, "
     "each in a process of its own: one line per port, a table at the end."},
    {"wait", "--wait S",
     "wait up to S seconds for the port (or, with auto, a port) to appear, e.g. while the "
     "receiver is plugged in"},
    {"baud", "-b, --baud RATE",
     "the rate the receiver's application talks at (50..4000000). Default: the rate used last "
     "(19200 at first)"},
    {"type", "-t, --type TYPE", "app, app2, system or dsp. Default: detected from FILE"},
    {"no-activate-loader", "--no-activate-loader",
     "do not reboot the receiver into its loader first (it is there already)"},
    {"start", "--start", "start the application after programming (and verifying)"},
    {"verify", "--verify",
     "verify the flash against FILE in the same run, before the application is started"},
    {"form", "--form A|B",
     "the loader form of the receiver (where its Application sits). Needed with "
     "--no-activate-loader or --in-app unless a loader announced its form on this port before "
     "(quillon-cli reboot learns it)"},
    {"no-auto-baud", "--no-auto-baud",
     "keep the connect rate in the loader (no raise to 230400/115200)"},
    {"in-app", "--in-app",
     "program through the application's own programmer (\"USB Program In App\": 2048-byte "
     "blocks)"},
    {"dsp-sector", "--dsp-sector S", "DSP erase sector: F0, F1 or ALL (default ALL)"},
    {"mismatch", "--mismatch WHAT",
     "when the file does not seem to suit the receiver: ask (on a terminal; a run without one "
     "aborts), abort, or continue. Default: ask"},
    {"yes", "-y, --yes", "answer Yes to \"erase all\""},
    {"json", "--json",
     "write JSON lines (status, phase, progress, retries, result) to stdout; their schema is "
     "in man quillon-cli (JSON OUTPUT)"},
    {"quiet", "-q, --quiet", "print only the result"},
    {"verbose", "-v, --verbose",
     "print every event of the link (each reply the receiver sends), not only the notable ones"},
    {"no-settings", "--no-settings",
     "read and write no settings: the port, rate, COM numbers and loader forms of earlier runs "
     "are not used and this run's are not kept (also QUILLON_NO_SETTINGS=1)"},
    {"sim-option", "--sim-option OPT",
     "pass OPT to the simulated receiver of --port sim (repeatable), e.g. "
     "--sim-option=--error-on-block=3:2"},
    {"reply-timeout", "--reply-timeout S",
     "for tests: give up after S seconds without a reply (default 120)"},
    {"trace", "--trace FILE",
     "write every packet and text command of the run, both ways, to FILE for a support "
     "request: one JSON object a line with \"t\" (seconds since the start), \"dir\" (tx: sent, "
     "rx: received), \"kind\" (packet, text, noise: received bytes that made no packet, "
     "discarded: received while the flash-repair script runs) and \"hex\". Packets add \"type\" "
     "and \"name\"; sent ones \"value\" and \"error_word\", received ones \"accepted\" and, when "
     "accepted, \"event\" (the reply it was taken as: program, erase, boot-version, ...), "
     "\"value\" and \"error_word\" as read. Text adds \"text\". A FILE that cannot be created is "
     "a usage error (exit code 2). The simulator writes its side with "
     "--sim-option=--trace=FILE"},
    {"gone-after", "--gone-after S",
     "station: a unit has left when its line has been silent S seconds (0.1..60, default 1.5); "
     "a loader that announces itself after such a silence is the next unit's. S must be longer "
     "than the receiver takes to restart after its start command, or a unit is programmed "
     "twice, and shorter than an operator's hand-over"},
    {"log", "--log FILE",
     "station: append one JSON line per unit to FILE (time, host, port and its stable name, "
     "file and SHA-256, type, the receiver's versions, result, exit code, duration, retries), "
     "written whole and flushed to the disk before the unit is shown as done"},
    {"help", "-h, --help", "show this text (after a COMMAND: that command's options only)"},
    {"version", "--version", "show the version"},
};

// The options of every command that talks to a receiver, listed after its own.
const std::vector<const char*> kLinkOptions = {
    "port",    "wait",        "baud",       "no-auto-baud",  "json",  "quiet",
    "verbose", "no-settings", "sim-option", "reply-timeout", "trace", "help"};

// `talksToReceiver` defaults to false, so the entries that end without `true` (ports, info,
// udev-rule) show only their own options.
struct CommandHelp {
    const char* name;
    Command command;
    const char* arguments;             // after the command on the usage line
    const char* summary;               // one line of the command list
    const char* about;                 // the command's own page
    std::vector<const char*> options;  // its own
    bool talksToReceiver = false;      // takes kLinkOptions too
};

// Every command once: its name on the command line, its help and the options it takes.
const CommandHelp kCommandHelp[] = {
    {"ports",
     Command::Ports,
     "",
     "list the serial ports and USB receivers",
     "Lists the serial ports (COM number, device, by-id name, USB ids, serial number, driver) "
     "and the USB receivers; * marks the port used last.",
     {"json", "no-settings", "help"}},
    {"info",
     Command::Info,
     "FILE",
     "identify a firmware file",
     "Identifies a firmware file: its type, version, hardware, size and SHA-256. Nothing is "
     "sent to a receiver.",
     {"type", "json", "quiet", "help"}},
    {"program",
     Command::Program,
     "FILE",
     "erase and program FILE, then report",
     "Erases the flash area of FILE's type and programs FILE (Application, Application 2, "
     "System Services or DSP; the type is detected, or given with --type).",
     {
         "type",
         "no-activate-loader",
         "start",
         "verify",
         "form",
         "in-app",
         "dsp-sector",
         "mismatch",
     },
     true},
    {"verify",
     Command::Verify,
     "FILE",
     "compare the receiver's flash with FILE",
     "Compares the receiver's flash with FILE. A DSP is not verified: program it again "
     "instead.",
     {"type", "no-activate-loader", "form", "mismatch"},
     true},
    {"erase",
     Command::Erase,
     "[FILE]",
     "erase the flash area of --type or of FILE's type",
     "Erases the flash area of --type (or of FILE's type). The receiver must be in its loader "
     "already (see reboot). System Services needs its FILE.",
     {"type", "dsp-sector"},
     true},
    {"erase-all",
     Command::EraseAll,
     "",
     "erase all flash areas (asks first unless --yes)",
     "Erases all flash areas. Asks first unless --yes; a run without a terminal that is not "
     "given --yes erases nothing and exits with code 10.",
     {"yes"},
     true},
    {"reboot",
     Command::Reboot,
     "",
     "reboot the application into its boot loader",
     "Reboots the receiver's application into its boot loader, and learns the loader's form "
     "on this port for later runs with --no-activate-loader or --in-app.",
     {},
     true},
    {"start",
     Command::Start,
     "",
     "start the receiver's application",
     "Starts the receiver's application.",
     {},
     true},
    {"flash-repair",
     Command::FlashRepair,
     "",
     "send the flash-repair script",
     "Sends the flash-repair script to the receiver.",
     {},
     true},
    {"station",
     Command::Station,
     "FILE",
     "program every receiver that arrives on a port",
     "A programming station: every receiver that arrives on a --port (its port appears, or it "
     "powers up and its loader announces itself) is programmed once (with --verify, --start), "
     "shown and, with --log, recorded; then the station waits for it to leave (its port goes "
     "away, or it goes quiet and the next one powers up). Repeat --port for many ports, each in "
     "a process of its own. Ctrl-C takes no more units and lets those running finish; a second "
     "Ctrl-C stops them (each is reported as interrupted). Then the totals; exit code 0 when no "
     "unit failed, 11 when one did, 8 when one was stopped half-way.",
     {"type", "start", "verify", "form", "mismatch", "log", "gone-after"},
     true},
    {"udev-rule",
     Command::UdevRule,
     "",
     "print the udev rule for this user's USB receivers",
     "Prints the udev rule for the USB receivers reached through libusb: those built in and "
     "those this user's settings name (group UsbReceivers, key Ids, e.g. Ids=1234:abcd). It "
     "gives their device nodes to the user at the console and to the plugdev group, and keeps "
     "ModemManager away from them. Install it with: quillon-cli udev-rule | sudo tee "
     "/etc/udev/rules.d/60-quillon-local.rules; sudo udevadm control --reload; sudo udevadm "
     "trigger. Write it again when the settings change.",
     {"no-settings", "help"}},
};

// Exact, case-sensitive match on the command word. nullptr means unknown: ParseCliOptions reports
// that as an error, and in help mode falls back to the full usage page.
const CommandHelp* FindCommand(std::string_view name) {
    for (const CommandHelp& c : kCommandHelp)
        if (name == c.name) return &c;
    return nullptr;
}

// Falls back to the first entry (ports) when a Command has no entry, so CommandName and
// CommandHelpText always get a non-null name.
const CommandHelp& HelpOf(Command command) {
    for (const CommandHelp& c : kCommandHelp)
        if (c.command == command) return c;
    return kCommandHelp[0];
}

// `text` in lines of at most kHelpWidth columns, each begun with `indent` spaces (the first
// with `first` in front instead when given, padded to the indent).
std::string Wrap(std::string_view text, size_t indent, std::string_view first = {}) {
    std::string out;
    std::string line(first);
    // A head that would leave no space before the indent goes on a line of its own, and the text
    // starts on the next line. For example "      --no-activate-loader" is 26 characters; 26 + 1 >
    // 24, so its text begins below it at column 24.
    if (!line.empty() && line.size() + 1 > indent) {
        out += line + "\n";
        line.clear();
    }
    const auto flush = [&] {
        out += line + "\n";
        line.clear();
    };
    size_t at = 0;
    // Splits on single spaces only; `at` may step one past the end after the last word, which just
    // ends the loop.
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(at, end - at);
        at = end + 1;
        // Runs of spaces give empty words, which are skipped, so doubled spaces in the tables do
        // not widen the output.
        if (word.empty()) continue;
        // A line that holds only its indent takes the next word however long it is. Words are
        // never split, and a word wider than the width cannot cause an endless flush.
        const bool fresh = line.size() <= indent;
        // Wraps before the word when the separating space plus the word would pass column 80. For
        // example, a 75-character line and a 5-letter word: 75 + 1 + 5 = 81 > 80, so the word
        // starts a new line.
        if (!fresh && line.size() + 1 + word.size() > kHelpWidth) flush();
        // Pads a fresh line, or a head shorter than the indent, with spaces up to the indent. With
        // indent 24 and head "  erase-all" (11 characters), the summary starts at column 24.
        if (line.size() < indent) line.resize(indent, ' ');
        // Adds a separating space only when words already follow the indent; the first word sits
        // exactly at the indent column.
        if (line.size() > indent) line += ' ';
        line += word;
    }
    // Empty text with no head gives an empty string; empty text with a head gives the head alone,
    // not padded.
    if (!line.empty()) flush();
    return out;
}

// The help of the options named in `keys`, in the order of kOptionHelp; every option without.
std::string OptionLines(const std::vector<const char*>* keys) {
    std::string out;
    for (const OptionHelp& option : kOptionHelp) {
        // A null `keys` lists every option (the main usage page). The output follows kOptionHelp's
        // order whatever order `keys` has, and a key listed twice still prints once.
        const bool listed =
            keys == nullptr || std::any_of(keys->begin(), keys->end(), [&](const char* k) {
                return std::string_view(k) == option.key;
            });
        // Long-only options line up with the long names of the others.
        const std::string_view spelling = option.spelling;
        // "  -p, --port" puts "--port" at column 6, the same column as the six spaces in front of
        // a long-only spelling.
        if (listed)
            out += Wrap(option.text, kOptionTextColumn,
                        (spelling.rfind("--", 0) == 0 ? "      " : "  ") + std::string(spelling));
    }
    return out;
}

std::string ExitCodeLines() {
    std::string out = "Exit codes:\n";
    // Indent 6 with head "  " plus the code, so each meaning starts at column 6 whatever the
    // code's digit count, up to four digits.
    for (const ExitCodeHelp& e : ExitCodes())
        out += Wrap(e.meaning, 6, "  " + std::to_string(e.code));
    return out;
}

}  // namespace

// Maps how a run ended to its exit code and the word the result line shows. EndedEarly breaks out
// of the switch so it shares the final return; any value not named in the switch also reaches that
// return.
ExitFor ExitForOutcome(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return {kExitSuccess, "done"};
        case Outcome::DoneWithWarnings:
            return {kExitWarnings, "done with warnings"};
        case Outcome::Stopped:
            return {kExitInterrupted, "interrupted"};
        case Outcome::TimedOut:
            return {kExitTimeout, "time-out"};
        case Outcome::RefusedByReceiver:
            return {kExitReceiverError, "failed"};
        case Outcome::AbortedByCheck:
            return {kExitMismatchRefused, "aborted: file does not suit receiver"};
        case Outcome::BadImage:
            return {kExitBadFile, "failed: wrong file"};
        case Outcome::LinkLost:
            return {kExitNoDevice, "device lost"};
        case Outcome::EndedEarly:
            break;
    }
    return {kExitIncomplete, "ended before completion"};
}

// Built once on the first call (a function-local static), so the returned reference stays valid
// for the whole program. The order here is the order the help lists the codes in.
const std::vector<ExitCodeHelp>& ExitCodes() {
    static const std::vector<ExitCodeHelp> codes = {
        {kExitSuccess, "success"},
        {kExitWarnings,
         "done, with warnings: the receiver refused blocks that a retry got through"},
        {kExitUsage, "usage error"},
        {kExitBadFile, "bad file (missing, unreadable, not of the needed type)"},
        {kExitNoDevice, "no device, or no permission to open it"},
        {kExitTimeout, "time-out: no response from the receiver"},
        {kExitReceiverError,
         "receiver error: erase or programming refused, verify found "
         "differences"},
        {kExitMismatchRefused, "the file does not suit the receiver and the run was aborted"},
        {kExitInterrupted, "interrupted (Ctrl-C or a signal)"},
        {kExitIncomplete, "ended before completion: the receiver never confirmed the last step"},
        {kExitDeclined,
         "not confirmed: the question was answered No, or there was no terminal "
         "to ask and no --yes; nothing was done"},
        {kExitUnitsFailed, "station: one or more units failed"},
    };
    return codes;
}

std::string UsageText() {
    std::string out =
        "Usage: quillon-cli COMMAND [OPTIONS] [FILE]\n"
        "\n"
        "Reprograms a receiver's flash over a serial line or USB.\n"
        "\n"
        "Commands:\n";
    // Each command's summary is wrapped at the option text column, so command summaries and option
    // texts line up at column 24.
    for (const CommandHelp& c : kCommandHelp) {
        // An empty `arguments` ("") adds nothing, so commands without FILE show no trailing space.
        const std::string head = std::string("  ") + c.name +
                                 (*c.arguments ? std::string(" ") + c.arguments : std::string());
        out += Wrap(c.summary, kOptionTextColumn, head);
    }
    out += "\n'quillon-cli COMMAND --help' shows the options that COMMAND takes.\n\nOptions:\n";
    out += OptionLines(nullptr);
    out += "\n" + ExitCodeLines();
    out += "\n" +
           Wrap(
               "Settings (the port and rate used last, COM numbers, loader forms) are kept in "
               "~/.config/quillon/quillon.conf ($XDG_CONFIG_HOME/quillon/quillon.conf when that "
               "is set).",
               0);
    return out;
}

const char* CommandName(Command command) {
    return HelpOf(command).name;
}

std::string CommandHelpText(Command command) {
    const CommandHelp& c = HelpOf(command);
    std::string out = std::string("Usage: quillon-cli ") + c.name + " [OPTIONS]" +
                      (*c.arguments ? std::string(" ") + c.arguments : std::string()) + "\n\n";
    // Copies the command's own keys so the link options can be appended without changing the
    // table. OptionLines re-sorts them into kOptionHelp's order, and a key that appears in both
    // lists (help) prints once.
    std::vector<const char*> options = c.options;
    if (c.talksToReceiver) options.insert(options.end(), kLinkOptions.begin(), kLinkOptions.end());
    out += Wrap(c.about, 0) + "\nOptions:\n" + OptionLines(&options);
    out += "\n'quillon-cli --help' lists every command and the exit codes.\n";
    return out;
}

// The full usage page comes first, then one page per command in kCommandHelp's order.
std::vector<std::string> HelpPages() {
    std::vector<std::string> pages{UsageText()};
    for (const CommandHelp& c : kCommandHelp) pages.push_back(CommandHelpText(c.command));
    return pages;
}

std::string VersionText() {
    return "quillon-cli " + std::string(kVersion);
}

// Each entry gives the short and long names and the value's name ("" for options that take no
// value). The long names must match the strings read below with IsSet, Value and Values and the
// keys of kOptionHelp.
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
        {{"v", "verbose"}, ""},  {{"no-settings"}, ""},
        {{"log"}, "FILE"}, {{"gone-after"}, "S"},
    };
    return defs;
}

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions& o, std::string& error,
                     bool& help) {
    // Reset first so a caller reusing the flag never sees a stale true on the error paths.
    help = false;
    OptionParser parser(CliOptionDefs());
    if (!parser.Parse(args, error)) {
        // Errors that start with a dash name an option, so they read as "option --x ..."; other
        // parser errors pass through as they are.
        if (error.rfind("--", 0) == 0 || error.rfind("-", 0) == 0) error = "option " + error;
        return false;
    }
    // Help is checked before any value is validated, so "--help --baud x" shows help instead of a
    // baud error. Errors from Parse itself still come first.
    if (parser.IsSet("help")) {
        help = true;
        // After a command: that command's page.
        const std::vector<std::string> positional = parser.Positional();
        if (!positional.empty()) {
            // The first positional word picks the page. An unknown word leaves command unset and
            // commandHelp false, so the full usage page is shown.
            if (const CommandHelp* c = FindCommand(positional.front())) {
                o.command = c->command;
                o.commandHelp = true;
            }
        }
        return true;
    }
    // Checked after help, so --help together with --version shows help.
    if (parser.IsSet("version")) {
        o.version = true;
        return true;
    }
    // Every --port is kept for runs over many ports, and `port` takes the last one given.
    o.ports = parser.Values("port");
    if (!o.ports.empty()) o.port = o.ports.back();
    if (const auto v = parser.Value("baud")) {
        int baud = 0;
        // The range is the settings store's, so a rate is refused here rather than accepted and
        // then lost at the next start.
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
    // Plain flags are set from presence alone, including the negated ones, where the option turns
    // a default-on behaviour off.
    o.activateLoader = !parser.IsSet("no-activate-loader");
    o.startAfter = parser.IsSet("start");
    o.autoBaud = !parser.IsSet("no-auto-baud");
    o.inApp = parser.IsSet("in-app");
    o.verifyAfter = parser.IsSet("verify");
    if (const auto v = parser.Value("form")) {
        // The form is taken only from A or B in either case; without --form, loaderFormB is not
        // touched here.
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
    o.verbose = parser.IsSet("verbose");
    o.noSettings = parser.IsSet("no-settings");
    o.simOptions = parser.Values("sim-option");
    if (const auto v = parser.Value("trace")) {
        // "--trace=" yields an empty value, which would name no file, so it is refused here as a
        // usage error.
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
        // Zero seconds is accepted for --wait, while --reply-timeout below needs at least one.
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
    if (const auto v = parser.Value("gone-after")) {
        double seconds = 0;
        const char* end = v->data() + v->size();
        // from_chars has to consume the whole value, so "1.5s" or " 1.5" is refused. The negated
        // range test also refuses NaN, which fails both comparisons.
        const auto [stop, failure] = std::from_chars(v->data(), end, seconds);
        if (failure != std::errc() || stop != end || !(seconds >= 0.1 && seconds <= 60)) {
            error = "--gone-after needs a number of seconds from 0.1 to 60";
            return false;
        }
        // Rounds to whole milliseconds: 1.5 gives 1500 ms and 0.1 gives 100 ms.
        o.goneAfter = std::chrono::milliseconds(std::lround(seconds * 1000));
    }

    // The first positional word is the command; what follows it is the FILE, if any.
    std::vector<std::string> positional = parser.Positional();
    if (positional.empty()) {
        error = "no command given";
        return false;
    }
    const CommandHelp* command = FindCommand(positional.front());
    if (command == nullptr) {
        error = "unknown command \"" + positional.front() + "\"";
        return false;
    }
    o.command = command->command;
    positional.erase(positional.begin());
    // For a command that needs FILE, zero or two files fail here, before the general check below.
    if (NeedsFile(o.command) && positional.size() != 1) {
        error = "this command needs one FILE";
        return false;
    }
    // Zero or one FILE is fine for commands that take one. Two after erase, or any after a command
    // that takes none, fail with the first of them named.
    if (TakesFile(o.command) && positional.size() <= 1) {
        if (!positional.empty()) o.file = positional[0];
    } else if (!positional.empty()) {
        error = "unexpected argument \"" + positional[0] + "\"";
        return false;
    }
    // These rules need the command, so they run only after it is known. --log and --gone-after
    // belong to station alone.
    if (o.log && o.command != Command::Station) {
        error = "--log goes with station";
        return false;
    }
    if (o.goneAfter && o.command != Command::Station) {
        error = "--gone-after goes with station";
        return false;
    }
    // --verify means verify within the same run, so only program and station accept it.
    if (o.verifyAfter && o.command != Command::Program && o.command != Command::Station) {
        error = "--verify goes with program (use the verify command on its own)";
        return false;
    }
    if (o.command == Command::UdevRule && o.json) {
        error = "udev-rule prints the rule itself; it has no --json form";
        return false;
    }
    // ProgramType::None here means --type was not given, since kTypes never maps a word to None.
    // Erase then has nothing to tell it which area to erase.
    if (o.command == Command::Erase && o.type == ProgramType::None && o.file.empty()) {
        error = "erase needs --type (app, app2, system or dsp) or the image FILE";
        return false;
    }
    return true;
}

}  // namespace quillon::cli
