/*
 * Turns the simulator's command line into a SimOptions, whose `receiver` member is the
 * ReceiverConfig the model is built from, and supplies the usage text. OptionParser first splits
 * the arguments into flags without a value and options that take one. The options with a value are
 * then applied one at a time through the `apply` lambda, in the fixed order of the `order` list.
 * All handlers share one `value` string and one `error` string. Parsing stops at the first refused
 * value, leaving a message in `error`; fields set before that point keep what they were given.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "platform/option_parser.h"
#include "platform/version.h"
#include "sim/endpoints.h"

namespace quillon::sim {

namespace {

// Reads a decimal number, or a hexadecimal one after "0x" or "0X", into T; the whole text must be
// used. Because std::from_chars checks the range of T, "300" fails for a uint8_t and "0x20000"
// gives 131072 for a uint32_t. Signs are refused for unsigned T. "0x" alone is only two
// characters, so it stays decimal, parses as 0 and fails because 'x' is left over.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Only an empty value can reach here empty: with a prefix, at least one digit follows it.
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

// The moment spellings accepted by --fault-extra, quoted in its error messages.
constexpr const char* kMoments = "capture, erase, baud, block:N";

// Maps one kind name through PacketKindFromName. On failure, the message names the option, the
// rejected name and the list of every known kind.
bool ParsePacketKind(const std::string& option, std::string_view name, PacketKind& out,
                     std::string& error) {
    if (const auto kind = PacketKindFromName(name)) {
        out = *kind;
        return true;
    }
    error =
        option + ": unknown packet kind '" + std::string(name) + "' (" + PacketKindNames() + ")";
    return false;
}

// std::strtod needs a terminated string, hence the copy. The value must be used completely and lie
// within 0..1, so "0.25" and "1e-1" pass while "1.5", "50%" and "nan" fail, since NaN fails both
// comparisons. Leading blanks are skipped by strtod.
bool ParseProbability(std::string_view text, double& out) {
    const std::string s(text);
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size() && out >= 0.0 && out <= 1.0;
}

}  // namespace

// Fills `out` in place, so any field not named on the line keeps the default it already holds.
// Returns false with `error` set at the first problem found.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& out, std::string& error) {
    ReceiverConfig& rx = out.receiver;
    FaultConfig& f = rx.faults;
    // The value of the option being applied. Each handler reads it, and --area-size,
    // --error-on-block and --chunk overwrite it with a part of it, so that number() parses and
    // quotes only that part.
    std::string value;

    // A generic lambda: the type of `target` sets the accepted range. A failed parse leaves
    // `target` unchanged and writes the message.
    auto number = [&](const std::string& option, auto& target) {
        if (!ParseNumber(value, target)) {
            error = option + ": '" + value + "' is not a number in range";
            return false;
        }
        return true;
    };
    // Milliseconds are parsed as uint32_t, so a negative value or one above 4294967295 is refused.
    auto millis = [&](const std::string& option, Millis& target) {
        uint32_t ms = 0;
        if (!number(option, ms)) return false;
        target = Millis{ms};
        return true;
    };
    // Adds one block number per occurrence, so a repeated option collects every block given.
    auto block = [&](const std::string& option, std::set<uint32_t>& target) {
        uint32_t n = 0;
        if (!number(option, n)) return false;
        target.insert(n);
        return true;
    };

    // One handler per option with a value; `value` holds the value given.
    auto apply = [&](const std::string& o) -> bool {
        if (o == "--link") {
            out.link = value;
            return !value.empty();
        } else if (o == "--usb") {
            // Only a single folder entry is allowed, so the FIFOs stay inside the class folder:
            // "a/b", "." and ".." are refused.
            if (value.empty() || value.find('/') != std::string::npos || value == "." ||
                value == "..") {
                error = o + ": give a plain folder name, not a path";
                return false;
            }
            out.usbName = value;
            return true;
        } else if (o == "--baud") {
            // A rate of 0 parses but is refused without a message, so the caller reports "--baud:
            // '0' is not accepted".
            return number(o, rx.initialBaud) && rx.initialBaud > 0;
        } else if (o == "--max-baud") {
            return number(o, rx.maxBaud);
        } else if (o == "--pace") {
            if (value != "line" && value != "none") {
                error = o + ": use 'line' or 'none'";
                return false;
            }
            // The choice is validated first; `paced` is true only for "line".
            out.paced = value == "line";
            return true;
        } else if (o == "--start") {
            if (value == "power-on")
                rx.start = StartMode::PowerOn;
            else if (value == "loader")
                rx.start = StartMode::Loader;
            else if (value == "app")
                rx.start = StartMode::Application;
            else {
                error = o + ": use power-on, loader or app";
                return false;
            }
            return true;
        } else if (o == "--loader-text") {
            if (value != "obey" && value != "ignore") {
                error = o + ": use 'obey' or 'ignore'";
                return false;
            }
            rx.loaderObeysReboot = value == "obey";
            return true;
        } else if (o == "--power-on-ms") {
            Millis ms{0};
            if (!millis(o, ms)) return false;
            out.powerOnDelay = ms;
            return true;
        } else if (o == "--form") {
            // The form letter is taken in either case.
            if (value == "A" || value == "a")
                rx.form = LoaderForm::A;
            else if (value == "B" || value == "b")
                rx.form = LoaderForm::B;
            else {
                error = o + ": use A or B";
                return false;
            }
            return true;
        } else if (o == "--boot-version") {
            // bootVersion is a uint8_t, so ParseNumber limits it to 0..255.
            return number(o, rx.bootVersion);
        } else if (o == "--boot-word") {
            // A uint16_t word, 0..65535.
            return number(o, rx.bootVersionWord);
        } else if (o == "--processor") {
            // ApplyProcessorLayout fills the whole layout. The Application base is then also
            // pinned in applicationBase, because EffectiveLayout otherwise replaces that base with
            // the form's default. --app-base comes later in `order`, so it still overrides this
            // base.
            if (!ApplyProcessorLayout(value, rx.layout)) {
                error = o + ": unknown marker '" + value + "' (PXA1, KST2, MX31, OMAP, SITA, IMX6)";
                return false;
            }
            rx.applicationBase = rx.layout.Base(FlashArea::Application);
            return true;
        } else if (o == "--app-base") {
            uint32_t base = 0;
            if (!number(o, base)) return false;
            rx.applicationBase = base;
            return true;
        } else if (o == "--app2-base") {
            // Written straight into the layout's base array, indexed by the area's enum value.
            // Because of the order, this overrides any Application 2 base that --processor set.
            return number(o, rx.layout.base[static_cast<size_t>(FlashArea::Application2)]);
        } else if (o == "--area-size") {
            // The value is split at the first '=': "dsp=0x100000" resolves the area name "dsp" and
            // leaves "0x100000" in `value`, which becomes 1048576 bytes. Because it runs after
            // --processor, a size given here replaces that layout's size.
            const size_t eq = value.find('=');
            FlashArea area;
            if (eq == std::string::npos || !FlashAreaFromName(value.substr(0, eq), area)) {
                error = o +
                        ": use AREA=BYTES with AREA application, application2, "
                        "system-services or dsp";
                return false;
            }
            value = value.substr(eq + 1);
            return number(o, rx.layout.size[static_cast<size_t>(area)]);
        } else if (o == "--flash-dir") {
            out.flashDir = value;
            return !value.empty();
        } else if (o == "--boot-ms") {
            return millis(o, rx.bootDelay);
        } else if (o == "--restart-ms") {
            Millis ms{0};
            if (!millis(o, ms)) return false;
            rx.restartDelay = ms;
            return true;
        } else if (o == "--announce-ms") {
            // The interval must be above zero; 0 is refused with the generic message.
            return millis(o, rx.announceInterval) && rx.announceInterval.count() > 0;
        } else if (o == "--capture-ms") {
            return millis(o, rx.captureWindow);
        } else if (o == "--latency-ms") {
            return millis(o, rx.replyLatency);
        } else if (o == "--erase-ms") {
            return millis(o, rx.eraseDuration);
        } else if (o == "--app-output-ms") {
            // 0 is accepted and means the application sends no text.
            return millis(o, rx.appOutputPeriod);
        } else if (o == "--error-rate") {
            if (ParseProbability(value, f.errorReplyRate)) return true;
            error = o + ": give a probability from 0 to 1";
            return false;
        } else if (o == "--error-on-block") {
            // The value is split at the first 'x': "3x2" refuses block 3 twice in every transfer,
            // and "5" keeps the default of once. Giving the same block twice keeps the count
            // applied last, since the map entry is overwritten.
            const size_t x = value.find('x');
            uint32_t n = 0;
            uint32_t times = 1;
            const std::string whole = value;
            value = whole.substr(0, x);
            if (!number(o, n)) return false;
            if (x != std::string::npos) {
                value = whole.substr(x + 1);
                if (!number(o, times)) return false;
            }
            f.errorOnBlock[n] = times;
            return true;
        } else if (o == "--drop-on-block") {
            return block(o, f.dropReplyOnBlock);
        } else if (o == "--corrupt-rate") {
            if (ParseProbability(value, f.corruptReplyRate)) return true;
            error = o + ": give a probability from 0 to 1";
            return false;
        } else if (o == "--corrupt-on-block") {
            return block(o, f.corruptReplyOnBlock);
        } else if (o == "--noise") {
            return number(o, f.noiseBytes);
        } else if (o == "--extra-latency-ms") {
            return millis(o, f.extraLatency);
        } else if (o == "--delivery-latency-ms") {
            return millis(o, out.deliveryLatency);
        } else if (o == "--chunk") {
            // "64" gives 64-byte pieces with the 5 ms default gap, and "64:10" gives a 10 ms gap.
            // The gap is reset to 5 before the optional part, so a later --chunk without a gap
            // does not inherit an earlier one. A size of 0 keeps each message whole.
            const size_t colon = value.find(':');
            const std::string whole = value;
            value = whole.substr(0, colon);
            if (!number(o, f.chunkSize)) return false;
            f.chunkGap = Millis{5};
            if (colon != std::string::npos) {
                value = whole.substr(colon + 1);
                return millis(o, f.chunkGap);
            }
            return true;
        } else if (o == "--power-loss-after-block") {
            uint32_t n = 0;
            if (!number(o, n)) return false;
            f.powerLossAfterBlock = n;
            return true;
        } else if (o == "--power-on-after-ms") {
            Millis ms{0};
            if (!millis(o, ms)) return false;
            f.powerOnAfterLoss = ms;
            return true;
        } else if (o == "--fault-twice") {
            // The names are collected in a local set first, so a list with one unknown name adds
            // none of its kinds. Repeated options add to the kinds already given.
            std::set<PacketKind> kinds;
            std::string_view rest = value;
            while (true) {
                const size_t comma = rest.find(',');
                PacketKind kind;
                if (!ParsePacketKind(o, rest.substr(0, comma), kind, error)) return false;
                kinds.insert(kind);
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            f.sendTwice.insert(kinds.begin(), kinds.end());
            return true;
        } else if (o == "--fault-extra") {
            // Splits at the first '@'. "program@block:3" gives kind program at ExtraMoment::Block
            // with block 3; the "block:" prefix is six characters, which the substr skips. Each
            // occurrence appends an entry, so the same packet given twice is sent twice.
            const size_t at = value.find('@');
            if (at == std::string::npos) {
                error = o + ": use KIND@MOMENT, MOMENT one of " + kMoments;
                return false;
            }
            ExtraPacket extra;
            if (!ParsePacketKind(o, std::string_view(value).substr(0, at), extra.kind, error)) {
                return false;
            }
            const std::string moment = value.substr(at + 1);
            if (moment == "capture") {
                extra.moment = ExtraMoment::Capture;
            } else if (moment == "erase") {
                extra.moment = ExtraMoment::Erase;
            } else if (moment == "baud") {
                extra.moment = ExtraMoment::Baud;
            } else if (moment.rfind("block:", 0) == 0 &&
                       ParseNumber(std::string_view(moment).substr(6), extra.block)) {
                extra.moment = ExtraMoment::Block;
            } else {
                error = o + ": unknown moment '" + moment + "' (" + kMoments + ")";
                return false;
            }
            f.extraPackets.push_back(extra);
            return true;
        } else if (o == "--seed") {
            return number(o, f.seed);
        } else if (o == "--trace") {
            out.trace = value;
            return !value.empty();
        } else if (o == "--stream") {
            // Byte count of the test pattern sent for pacing measurements.
            return number(o, out.streamBytes);
        } else if (o == "--rate-mismatch") {
            if (value != "garble" && value != "ignore") {
                error = o + ": use 'garble' or 'ignore'";
                return false;
            }
            // Validated first; garbling is on only for "garble".
            out.garbleOnRateMismatch = value == "garble";
            return true;
        } else if (o == "--units") {
            out.unitsDir = value;
            return !value.empty();
        }
        return false;
    };

    // Options apply in this order, whatever their order on the line: a processor's layout first,
    // so that --app-base and --app2-base given with it refine it.
    static const std::vector<std::string> order = {
        "--link",
        "--usb",
        "--baud",
        "--max-baud",
        "--pace",
        "--start",
        "--loader-text",
        "--power-on-ms",
        "--form",
        "--boot-version",
        "--boot-word",
        "--processor",
        "--app-base",
        "--app2-base",
        "--area-size",
        "--flash-dir",
        "--boot-ms",
        "--restart-ms",
        "--announce-ms",
        "--capture-ms",
        "--latency-ms",
        "--erase-ms",
        "--app-output-ms",
        "--error-rate",
        "--error-on-block",
        "--drop-on-block",
        "--corrupt-rate",
        "--corrupt-on-block",
        "--noise",
        "--extra-latency-ms",
        "--delivery-latency-ms",
        "--chunk",
        "--power-loss-after-block",
        "--power-on-after-ms",
        "--fault-twice",
        "--fault-extra",
        "--seed",
        "--stream",
        "--trace",
        "--units",
        "--rate-mismatch",
    };
    // Built once from `order`: six flags without a value, plus every name in `order` without its
    // leading "--", each taking a VALUE. So a new option needs both an entry in `order` and a
    // branch in `apply`; without the entry, the parser rejects it before `apply` is reached.
    static const std::vector<OptionDef> defs = [] {
        std::vector<OptionDef> all = {{{"h", "help"}, ""},        {{"v", "verbose"}, ""},
                                      {{"alt-announce"}, ""},     {{"version"}, ""},
                                      {{"exit-with-parent"}, ""}, {{"off"}, ""}};
        for (const std::string& name : order) all.push_back({{name.substr(2)}, "VALUE"});
        return all;
    }();
    OptionParser parser(defs);
    if (!parser.Parse(args, error)) return false;
    // Plain arguments are refused, and only the first one is named in the message.
    if (const auto positional = parser.Positional(); !positional.empty()) {
        error = "unexpected argument '" + positional.front() + "'";
        return false;
    }
    out.help = parser.IsSet("help");
    out.version = parser.IsSet("version");
    out.verbose = parser.IsSet("verbose");
    // The flag can only switch the alternate code on; without it the configured default stays.
    if (parser.IsSet("alt-announce")) rx.alternateAnnounceCode = true;
    out.exitWithParent = parser.IsSet("exit-with-parent");
    out.startOff = parser.IsSet("off");
    // The names actually given on the line, without their dashes. The loop below walks `order`
    // rather than this list, so the line's own ordering never changes the result.
    const std::vector<std::string> given = parser.Given();
    for (const std::string& option : order) {
        if (std::find(given.begin(), given.end(), std::string_view(option).substr(2)) ==
            given.end())
            continue;
        // Every value of a repeated option is applied in turn, so for single-valued fields such as
        // --baud the last one applied wins, while set and list fields collect them all.
        for (const std::string& v : parser.Values(option.substr(2))) {
            value = v;
            error.clear();
            if (!apply(option)) {
                if (error.empty()) error = option + ": '" + value + "' is not accepted";
                return false;
            }
        }
    }
    return true;
}

// Joined from raw string pieces, with the USB root variable and class identifier inserted from
// endpoints.h. The timing, rate, boot-version and seed defaults it quotes match ReceiverConfig's
// and FaultConfig's initialisers, and the 5 ms piece gap set for --chunk above, so the text must
// change along with them.
std::string SimHelpText() {
    std::string text = R"(Usage: quillon-sim [OPTIONS]

A simulated receiver for trying Quillon out without hardware: boot loader, running application,
in-application programmer and DSP programmer, with line-rate pacing and faults on demand. It runs
on a pseudo-terminal (a serial port; the default) or as a USB receiver in a pipe folder. The first
line on standard output is what to open: the pseudo-terminal's device, or the pipe folder.
Messages go to standard error.

Connection:
  --link PATH              also make PATH a symbolic link to the pseudo-terminal device
                           (an old link there is replaced; removed on exit)
  --usb NAME               be a USB receiver instead: the folder NAME in the class folder, holding
                           the FIFOs 0 (bytes from the receiver) and 1 (bytes to it); removed on
                           exit. The class folder is $)" +
                       std::string(kUsbRootVariable) +
                       R"( when that is set, else
                           $XDG_RUNTIME_DIR/quillon/)" +
                       kUsbClassGuid + R"(,
                           else /tmp/quillon-<uid>/)" +
                       kUsbClassGuid + R"(.
                           Missing folders are made for this user alone (mode 0700); one that
                           another user owns or could write, or that sits in such a folder, is
                           refused
  --baud RATE              line rate at power-on and after every restart (default 19200)
  --max-baud RATE          highest rate a baud change may ask for (default 230400); the receiver
                           runs at 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600
  --pace line|none         line: every byte takes 10 bits at the current rate, both ways, with
                           absolute deadlines (default on a pseudo-terminal); none: bytes move at
                           once (default for --usb)

Receiver:
  --start power-on|loader|app
                           power-on (default): the boot loader announces itself, then the
                           application runs unless the loader was captured; loader: start in the
                           captured loader; app: start in the application. Later power cycles
                           always pass the loader
  --loader-text obey|ignore
                           whether the boot loader, announcing or captured, restarts on
                           "$JBOOT\r" (obey, the default) or ignores all text (ignore)
  --power-on-ms MS         stay switched off for MS after the start, then power on as --start
                           says (a receiver switched on while the host already runs)
      --off                stay switched off until the first SIGHUP or SIGUSR1
  --form A|B               boot loader form (default A): announces with type 7 (A) or 9 (B),
                           takes the Application at 0x20000 (A) or 0x8000 (B)
  --alt-announce           announce with the alternative types 8 (A) or 10 (B)
  --boot-version N         value byte of the boot-version reply, 0..255 (default 50)
  --boot-word N            word of the boot-version reply (default 0; nonzero imitates an old
                           loader, which a host reads as boot version 1)
  --processor MARKER       flash layout of a receiver built on that processor (PXA1, KST2, MX31,
                           OMAP, SITA, IMX6): sets both Application bases as such images expect
  --app-base ADDR          Application base address (decimal or 0x...)
  --app2-base ADDR         Application 2 base address (default 0x80000)
  --area-size AREA=BYTES   size of a flash area: application (default 4194304), application2
                           (4194304), system-services (65536), dsp (1048576); System Services
                           sits at 0, the DSP flash is separate
  --flash-dir DIR          keep the flash in DIR: read at start, written after changes and at
                           exit. Per area (application, application2, system-services, dsp):
                             AREA.flash  the area from its base to the last programmed byte
                             AREA.bin    what to compare with the source file: for the two
                                         Application areas the image behind the 16-byte
                                         transfer header (cmp application.bin image.bin); for
                                         system-services the programmed bytes; for dsp the
                                         characters of the data lines, 'F' padding included

Timing, in milliseconds:
  --boot-ms MS             restart to running (default 20)
  --restart-ms MS          a restart the host commands (start application, "$JBOOT\r") boots as
                           a real receiver does: silent for MS, then the loader announces itself
                           for its capture window, then the application runs (default: --boot-ms,
                           and start application runs the application at once); a power-on is
                           unchanged
  --announce-ms MS         between two activate-loader packets (default 100)
  --capture-ms MS          how long the loader waits to be captured (default 1500)
  --latency-ms MS          command to reply (default 1)
  --erase-ms MS            erase command to its reply (default 250)
  --app-output-ms MS       the application's position sentence period; 0 = silent (default 1000)

Faults (a block is counted from 0 in each program or verify transfer, as its packet's sequence
number says; DSP data line n is block n-1):
  --error-rate P           refuse blocks and DSP lines at random, with probability P (0..1)
  --error-on-block N[xK]   refuse block N K times (default once) in every transfer; repeatable
  --drop-on-block N        take block N but send no reply, once per transfer; repeatable
  --corrupt-rate P         send any packet with a wrong checksum, with probability P
  --corrupt-on-block N     reply to block N with a wrong checksum, once per transfer; repeatable
  --noise N                N random bytes (never 0x02) in front of every packet sent
  --extra-latency-ms MS    added to every reply
  --delivery-latency-ms MS hold what the receiver sends, once through the line, until MS after
                           the first byte held, then pass it all on at once, as the latency timer
                           of a USB-serial adapter at the host does (16 on common ones); bytes
                           arriving meanwhile wait with it
  --chunk BYTES[:GAP]      deliver all output in pieces of BYTES, GAP ms apart (default 5)
  --power-loss-after-block N
                           lose power right after programming block N (once); the flash keeps
                           what was written
  --power-on-after-ms MS   power returns by itself MS after such a loss (default: it stays off
                           until SIGHUP or SIGUSR1)
  --fault-twice KIND[,KIND...]
                           send every packet of these kinds twice, back to back, byte for byte
                           the same; repeatable
  --fault-extra KIND@MOMENT
                           send one extra packet of KIND, in its success form, once per power-on
                           or restart, at MOMENT: capture (just before the reply to the answer
                           that captures the loader, like an announcement already on its way),
                           erase (right after the reply to an erase, DSP erases included), baud
                           (right after the reply to a baud change, at the new rate), block:N
                           (right after the reply to block N); repeatable. An extra dsp-erase is
                           the reply to erase all
                           KIND: announce, boot-version, baud, erase, program, verify,
                           dsp-start, dsp-erase, dsp-data, dsp-done, dsp-header
  --seed N                 seed of random faults and noise (default 1)

Other:
  --trace FILE             write every byte taken and sent to FILE, one JSON object a line:
                           "t" (seconds since the start), "dir" (rx: from the host, tx: to it),
                           "kind" (packet, text, noise, or discarded: taken while off or
                           restarting, or queued output lost to a restart) and "hex"; packets
                           add "type" and "name", "value" and "error_word", and when received
                           "accepted" (the checksum was right); text adds "text"
  --units DIR              a line of receivers behind one port: every power-on by SIGHUP or
                           SIGUSR1 after SIGUSR2 switched it off is another receiver, with an
                           erased flash; receiver n's flash is kept in DIR/n/ (as --flash-dir
                           keeps it) when it is switched off and at exit. n counts from 1
  --rate-mismatch garble|ignore
                           on a pseudo-terminal, what the host receives while its side runs at
                           another rate than the receiver's: garble (every byte arrives as 0xFF,
                           which frames nothing, as on a real line) or ignore (the default: the
                           bytes arrive as sent)
  --stream BYTES           test mode: send BYTES pattern bytes (letters) once the first byte
                           from the host arrives, for pacing measurements
      --exit-with-parent   end (as on SIGTERM) when the program that started this one ends, even
                           if it could not stop it (quillon-cli and quillon start it so)
  -v, --verbose            log every action of the receiver to standard error
  -h, --help               this text
      --version            show the version

Behaviour:
  Application: sends a position sentence every second until "$JOFF\r"; "$JBOOT\r" restarts into
  the boot loader; "$JPRGRMINAPP\r" enters the in-application programmer (the loader's packets
  with 2048-byte blocks; start application leaves it); "$JDSP,1" starts DSP programming, "$JDSP,3",
  "4", "5" erase DSP sector F0, F1 or all, "$JDSP,6,<line>,<sum>,<text>" programs a line (numbers
  from 1, sum of the characters checked, at most 256 characters), "$JDSP,7" ends it; DSP command n
  is answered with packet type 128+n. Unknown commands are ignored.
  Boot loader: announces itself for the capture window; answered with the same form it stays and
  reports its boot version (type 27), else the application runs. It answers boot-version queries,
  erases (area selectors, all), program and verify blocks of 256 bytes (checked: checksum, block
  size, count, address inside an area, erased before programmed, the transfer header's length and
  the image CRC when the last byte arrives), baud changes (confirmed at the old rate, then
  applied) and start application. "$JBOOT\r" between packets restarts it as well.
  A restart returns to the rate given by --baud.

Error words in replies (0 = success):
  1 checksum   2 packet length or block size   3 address outside every area   4 count above the
  block size   5 not erased   6 verify mismatch   7 transfer header missing or its length wrong
  8 image CRC   9 erase selector   10 baud rate not supported   11 injected fault
  20 DSP mode not started   21 DSP line out of order   22 DSP line sum   23 DSP line malformed
  24 DSP flash not erased   25 DSP flash full

Signals:
  SIGHUP, SIGUSR1   power-cycle the receiver (the flash keeps its content), or switch it on
                    when it is off
  SIGUSR2           switch the receiver off (until SIGHUP or SIGUSR1)
  SIGINT, SIGTERM   end the simulator: flash files written, link and pipe folder removed
)";
    return text;
}

}  // namespace quillon::sim
