// The three command lines: quillon-cli (ParseCliOptions), quillon-sim (ParseSimOptions) and the
// desktop program's start-up (ParseArgument, which hands flags to ParseParam).
//
// Input: the arguments, separated by NUL bytes (an empty piece is an empty argument); every input
// goes through all three.
//
// Properties, through the public functions only: parsing is deterministic (the same verdict,
// message and result twice); a refusal says why; and a successful result, written back as a
// command line in one canonical form ("--name=value", the file last), parses again to the same
// result.

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "cli/cli_options.h"
#include "fuzz_support.h"
#include "sim/receiver_model.h"
#include "sim/sim_options.h"

namespace quillon::fuzz {
namespace {

using Args = std::vector<std::string>;

// `version` exists once the programs print their version; an older tree has none.
template <typename Options>
bool AsksForVersion(const Options& o) {
    // The requires-expression is checked at compile time, so this builds whether or not the
    // options type has a version member; without one the answer is always false.
    if constexpr (requires { o.version; }) {
        return o.version;
    } else {
        return false;
    }
}

// ---- quillon-cli ----------------------------------------------------------------------------

struct CliResult {
    // The verdict, the help request and the refusal message must all repeat exactly on a second
    // parse.
    bool ok = false;
    bool help = false;
    std::string error;
    cli::CliOptions options;
};

// Parses into a fresh CliResult each call, so nothing from an earlier parse leaks into the next.
CliResult ParseCli(const Args& args) {
    CliResult r;
    r.ok = cli::ParseCliOptions(args, r.options, r.error, r.help);
    return r;
}

// Compares every field the rendered command line can carry; a field left out here would let a
// round-trip difference go unnoticed.
bool Same(const cli::CliOptions& a, const cli::CliOptions& b) {
    return a.command == b.command && a.file == b.file && a.port == b.port && a.baud == b.baud &&
           a.type == b.type && a.activateLoader == b.activateLoader &&
           a.startAfter == b.startAfter && a.autoBaud == b.autoBaud && a.inApp == b.inApp &&
           a.verifyAfter == b.verifyAfter && a.loaderFormB == b.loaderFormB &&
           a.dspSector == b.dspSector && a.mismatch == b.mismatch && a.yes == b.yes &&
           a.json == b.json && a.quiet == b.quiet && a.simOptions == b.simOptions &&
           a.replyTimeoutSeconds == b.replyTimeoutSeconds && a.log == b.log &&
           AsksForVersion(a) == AsksForVersion(b);
}

// Writes the command first, then one "--name=value" or bare flag per setting, and the file last.
// Booleans appear only in the state that needs a flag, and optional values only when set, so the
// reparse relies on the parser's own defaults for everything omitted.
Args RenderCli(const cli::CliOptions& o) {
    Args a{cli::CommandName(o.command)};
    if (o.port) a.push_back("--port=" + *o.port);
    if (o.baud) a.push_back("--baud=" + std::to_string(*o.baud));
    switch (o.type) {
        case ProgramType::Application:
            a.push_back("--type=app");
            break;
        case ProgramType::Application2:
            a.push_back("--type=app2");
            break;
        case ProgramType::SystemServices:
            a.push_back("--type=system");
            break;
        case ProgramType::Dsp:
            a.push_back("--type=dsp");
            break;
        // None has no --type flag, so the reparse must also end with no type.
        case ProgramType::None:
            break;
    }
    if (!o.activateLoader) a.push_back("--no-activate-loader");
    if (o.startAfter) a.push_back("--start");
    if (!o.autoBaud) a.push_back("--no-auto-baud");
    if (o.inApp) a.push_back("--in-app");
    if (o.verifyAfter) a.push_back("--verify");
    if (o.loaderFormB) a.push_back(*o.loaderFormB ? "--form=B" : "--form=A");
    // Always written, so the reparse never depends on the parser's default sector; any value other
    // than F0 or F1 renders as ALL.
    a.push_back(o.dspSector == DspSector::F0   ? "--dsp-sector=F0"
                : o.dspSector == DspSector::F1 ? "--dsp-sector=F1"
                                               : "--dsp-sector=ALL");
    a.push_back(o.mismatch == cli::MismatchAnswer::Abort      ? "--mismatch=abort"
                : o.mismatch == cli::MismatchAnswer::Continue ? "--mismatch=continue"
                                                              : "--mismatch=ask");
    if (o.yes) a.push_back("--yes");
    if (o.json) a.push_back("--json");
    if (o.quiet) a.push_back("--quiet");
    for (const std::string& s : o.simOptions) a.push_back("--sim-option=" + s);
    if (o.replyTimeoutSeconds) {
        a.push_back("--reply-timeout=" + std::to_string(*o.replyTimeoutSeconds));
    }
    if (o.log) a.push_back("--log=" + *o.log);
    // These four commands get a file argument even when it is empty, so an empty name still
    // reaches the parser in the file position.
    const bool needsFile = o.command == cli::Command::Info || o.command == cli::Command::Program ||
                           o.command == cli::Command::Verify || o.command == cli::Command::Station;
    if (needsFile || !o.file.empty()) {
        // A name that looks like an option goes behind "--", where a parser that knows it takes it
        // as a name.
        if (o.file.size() > 1 && o.file[0] == '-') a.push_back("--");
        a.push_back(o.file);
    }
    return a;
}

// Parses the same arguments twice and demands the same verdict and message, and a refusal must say
// why. Help and version results stop there, since their options are not meant to round-trip.
// Otherwise the options must match, and must survive rendering and parsing again without turning
// into help.
void CheckCli(const Args& args) {
    const CliResult first = ParseCli(args);
    const CliResult again = ParseCli(args);
    FUZZ_CHECK(first.ok == again.ok && first.help == again.help && first.error == again.error);
    if (!first.ok) {
        FUZZ_CHECK(!first.error.empty());
        return;
    }
    if (first.help || AsksForVersion(first.options)) return;
    FUZZ_CHECK(Same(first.options, again.options));
    const CliResult rendered = ParseCli(RenderCli(first.options));
    FUZZ_CHECK(rendered.ok && !rendered.help);
    FUZZ_CHECK(Same(first.options, rendered.options));
}

// ---- quillon-sim ----------------------------------------------------------------------------

struct SimResult {
    bool ok = false;
    std::string error;
    sim::SimOptions options;
};

SimResult ParseSim(const Args& args) {
    SimResult r;
    r.ok = sim::ParseSimOptions(args, r.options, r.error);
    return r;
}

bool Same(const sim::FaultConfig& a, const sim::FaultConfig& b) {
    return a.errorReplyRate == b.errorReplyRate && a.errorOnBlock == b.errorOnBlock &&
           a.dropReplyOnBlock == b.dropReplyOnBlock && a.corruptReplyRate == b.corruptReplyRate &&
           a.corruptReplyOnBlock == b.corruptReplyOnBlock && a.noiseBytes == b.noiseBytes &&
           a.extraLatency == b.extraLatency && a.chunkSize == b.chunkSize &&
           a.chunkGap == b.chunkGap && a.powerLossAfterBlock == b.powerLossAfterBlock &&
           a.powerOnAfterLoss == b.powerOnAfterLoss && a.seed == b.seed &&
           a.sendTwice == b.sendTwice && a.extraPackets == b.extraPackets;
}

// The layout is compared through EffectiveLayout, so two configurations that resolve to the same
// flash base and size count as equal even when their stored layouts differ.
bool Same(const sim::SimOptions& a, const sim::SimOptions& b) {
    const sim::ReceiverConfig& x = a.receiver;
    const sim::ReceiverConfig& y = b.receiver;
    const sim::FlashLayout lx = sim::EffectiveLayout(x);
    const sim::FlashLayout ly = sim::EffectiveLayout(y);
    return x.start == y.start && x.form == y.form &&
           x.alternateAnnounceCode == y.alternateAnnounceCode && x.bootVersion == y.bootVersion &&
           x.bootVersionWord == y.bootVersionWord && x.initialBaud == y.initialBaud &&
           x.maxBaud == y.maxBaud && x.loaderBlockSize == y.loaderBlockSize &&
           x.inAppBlockSize == y.inAppBlockSize && x.applicationBase == y.applicationBase &&
           lx.base == ly.base && lx.size == ly.size && x.bootDelay == y.bootDelay &&
           x.announceInterval == y.announceInterval && x.captureWindow == y.captureWindow &&
           x.replyLatency == y.replyLatency && x.eraseDuration == y.eraseDuration &&
           x.appOutputPeriod == y.appOutputPeriod && x.packetGapTimeout == y.packetGapTimeout &&
           Same(x.faults, y.faults) && a.link == b.link && a.usbName == b.usbName &&
           a.paced == b.paced && a.flashDir == b.flashDir && a.streamBytes == b.streamBytes &&
           a.verbose == b.verbose && a.help == b.help && a.unitsDir == b.unitsDir &&
           a.startOff == b.startOff && a.garbleOnRateMismatch == b.garbleOnRateMismatch &&
           x.restartDelay == y.restartDelay && AsksForVersion(a) == AsksForVersion(b);
}

// %.17g prints enough significant digits for any double to parse back to the same value; for
// example, 0.1 comes out as 0.10000000000000001.
std::string Exact(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Milliseconds as a bare integer, with the unit carried by the "-ms" in the option name.
std::string Ms(sim::Millis ms) {
    return std::to_string(ms.count());
}

// Unlike RenderCli, this writes most settings even at their default value, so a default that
// differs between the two parses still shows up. Only optional and empty values are left out.
Args RenderSim(const sim::SimOptions& o) {
    using sim::FlashArea;
    const sim::ReceiverConfig& rx = o.receiver;
    const sim::FaultConfig& f = rx.faults;
    Args a;
    if (!o.link.empty()) a.push_back("--link=" + o.link);
    if (!o.usbName.empty()) a.push_back("--usb=" + o.usbName);
    if (o.paced) a.push_back(*o.paced ? "--pace=line" : "--pace=none");
    if (!o.flashDir.empty()) a.push_back("--flash-dir=" + o.flashDir);
    a.push_back("--stream=" + std::to_string(o.streamBytes));
    if (o.verbose) a.push_back("--verbose");
    if (!o.unitsDir.empty()) a.push_back("--units=" + o.unitsDir);
    if (o.startOff) a.push_back("--off");
    if (o.garbleOnRateMismatch) a.push_back("--rate-mismatch=garble");
    a.push_back("--baud=" + std::to_string(rx.initialBaud));
    a.push_back("--max-baud=" + std::to_string(rx.maxBaud));
    a.push_back(rx.start == sim::StartMode::PowerOn  ? "--start=power-on"
                : rx.start == sim::StartMode::Loader ? "--start=loader"
                                                     : "--start=app");
    a.push_back(rx.form == sim::LoaderForm::A ? "--form=A" : "--form=B");
    if (rx.alternateAnnounceCode) a.push_back("--alt-announce");
    a.push_back("--boot-version=" + std::to_string(rx.bootVersion));
    a.push_back("--boot-word=" + std::to_string(rx.bootVersionWord));
    if (rx.applicationBase) a.push_back("--app-base=" + std::to_string(*rx.applicationBase));
    // The Application 2 base comes from the stored layout, while Same compares the effective one.
    a.push_back("--app2-base=" + std::to_string(rx.layout.Base(FlashArea::Application2)));
    // One "--area-size=NAME=SIZE" is written per area in kAllFlashAreas, so every size is stated
    // explicitly.
    for (const FlashArea area : sim::kAllFlashAreas) {
        a.push_back("--area-size=" + std::string(sim::FlashAreaName(area)) + "=" +
                    std::to_string(rx.layout.Size(area)));
    }
    a.push_back("--boot-ms=" + Ms(rx.bootDelay));
    if (rx.restartDelay) a.push_back("--restart-ms=" + Ms(*rx.restartDelay));
    a.push_back("--announce-ms=" + Ms(rx.announceInterval));
    a.push_back("--capture-ms=" + Ms(rx.captureWindow));
    a.push_back("--latency-ms=" + Ms(rx.replyLatency));
    a.push_back("--erase-ms=" + Ms(rx.eraseDuration));
    a.push_back("--app-output-ms=" + Ms(rx.appOutputPeriod));
    a.push_back("--error-rate=" + Exact(f.errorReplyRate));
    // Each entry becomes "BLOCKxTIMES", so block 3 failing twice is "--error-on-block=3x2".
    for (const auto& [block, times] : f.errorOnBlock) {
        a.push_back("--error-on-block=" + std::to_string(block) + "x" + std::to_string(times));
    }
    for (const uint32_t block : f.dropReplyOnBlock) {
        a.push_back("--drop-on-block=" + std::to_string(block));
    }
    a.push_back("--corrupt-rate=" + Exact(f.corruptReplyRate));
    for (const uint32_t block : f.corruptReplyOnBlock) {
        a.push_back("--corrupt-on-block=" + std::to_string(block));
    }
    a.push_back("--noise=" + std::to_string(f.noiseBytes));
    a.push_back("--extra-latency-ms=" + Ms(f.extraLatency));
    // Size and gap travel together as "SIZE:MS", so 64 bytes with a 5 ms gap gives "--chunk=64:5".
    // When both are zero, the option is left out.
    if (f.chunkSize != 0 || f.chunkGap.count() != 0) {
        a.push_back("--chunk=" + std::to_string(f.chunkSize) + ":" + Ms(f.chunkGap));
    }
    if (f.powerLossAfterBlock) {
        a.push_back("--power-loss-after-block=" + std::to_string(*f.powerLossAfterBlock));
    }
    if (f.powerOnAfterLoss) a.push_back("--power-on-after-ms=" + Ms(*f.powerOnAfterLoss));
    // All kinds go into one option, comma-separated, in the order the container yields them.
    if (!f.sendTwice.empty()) {
        std::string kinds;
        for (const sim::PacketKind k : f.sendTwice) {
            kinds += (kinds.empty() ? "" : ",") + std::string(sim::PacketKindName(k));
        }
        a.push_back("--fault-twice=" + kinds);
    }
    // Capture, erase and baud are written by name, and any other moment is written as "block:N"
    // with the packet's block number.
    for (const sim::ExtraPacket& e : f.extraPackets) {
        std::string moment = e.moment == sim::ExtraMoment::Capture ? "capture"
                             : e.moment == sim::ExtraMoment::Erase ? "erase"
                             : e.moment == sim::ExtraMoment::Baud
                                 ? "baud"
                                 : "block:" + std::to_string(e.block);
        a.push_back("--fault-extra=" + std::string(sim::PacketKindName(e.kind)) + "@" + moment);
    }
    a.push_back("--seed=" + std::to_string(f.seed));
    return a;
}

// Works like CheckCli, except the options are compared before the help and version exit, so even a
// help parse must be deterministic in every field.
void CheckSim(const Args& args) {
    const SimResult first = ParseSim(args);
    const SimResult again = ParseSim(args);
    FUZZ_CHECK(first.ok == again.ok && first.error == again.error);
    if (!first.ok) {
        FUZZ_CHECK(!first.error.empty());
        return;
    }
    FUZZ_CHECK(Same(first.options, again.options));
    if (first.options.help || AsksForVersion(first.options)) return;
    const SimResult rendered = ParseSim(RenderSim(first.options));
    FUZZ_CHECK(rendered.ok);
    FUZZ_CHECK(Same(first.options, rendered.options));
}

// ---- the desktop program ----------------------------------------------------------------------

struct DesktopResult {
    // Holds only the CommandLineInfo that ParseArgument fills; the desktop parse has no verdict or
    // message.
    CommandLineInfo info;
};

// Each argument is handed to ParseArgument on its own and in order, all updating the same
// CommandLineInfo.
DesktopResult ParseDesktop(const Args& args) {
    DesktopResult r;
    for (const std::string& a : args) ParseArgument(a, r.info);
    return r;
}

bool Same(const DesktopResult& a, const DesktopResult& b) {
    return a.info.port == b.info.port && a.info.connectAtStart == b.info.connectAtStart &&
           a.info.commandLineFile == b.info.commandLineFile &&
           a.info.commandLineFileGiven == b.info.commandLineFileGiven;
}

// The flag that names `port` again.
std::string RenderPort(const PortSelection& port) {
    // A USB selection is written as "-COM999", which CheckDesktop expects to parse as Usb with an
    // empty name.
    switch (port.kind) {
        case PortSelection::Kind::Com:
            return "-COM" + std::to_string(port.com);
        case PortSelection::Kind::Device:
            return "-COM:" + port.device;
        case PortSelection::Kind::Usb:
            return "-COM999";
        case PortSelection::Kind::Simulator:
            break;
    }
    // Reached only for Simulator. The fuzz check fails there, and the empty return only satisfies
    // the compiler.
    FUZZ_CHECK(false);  // the command line never names the simulator
    return {};
}

// Besides determinism, a parsed port must imply connecting at start, a COM number must lie in 1 to
// kHighestCom, and a device path must start with '/'. The result is then rebuilt from the port
// flag and the file, and must parse to the same info.
void CheckDesktop(const Args& args) {
    const DesktopResult first = ParseDesktop(args);
    FUZZ_CHECK(Same(first, ParseDesktop(args)));
    if (const auto& port = first.info.port) {
        FUZZ_CHECK(first.info.connectAtStart);
        switch (port->kind) {
            case PortSelection::Kind::Com:
                FUZZ_CHECK(port->com >= 1 && port->com <= PortSelection::kHighestCom);
                break;
            case PortSelection::Kind::Device:
                FUZZ_CHECK(!port->device.empty() && port->device[0] == '/');
                break;
            case PortSelection::Kind::Usb:
                FUZZ_CHECK(port->usbName.empty());
                break;
            case PortSelection::Kind::Simulator:
                FUZZ_CHECK(false);
        }
    }
    Args rendered;
    if (first.info.port) {
        rendered.push_back(RenderPort(*first.info.port));
    } else if (first.info.connectAtStart) {
        rendered.push_back("-COM");
    }
    if (first.info.commandLineFileGiven) rendered.push_back(first.info.commandLineFile);
    FUZZ_CHECK(Same(first, ParseDesktop(rendered)));
    // One argument on its own: a file leaves the port and the connection alone.
    for (const std::string& a : args) {
        const DesktopResult one = ParseDesktop({a});
        if (one.info.commandLineFileGiven) {
            FUZZ_CHECK(one.info.commandLineFile == a && !one.info.port);
            FUZZ_CHECK(!one.info.connectAtStart);
        }
    }
}

}  // namespace
}  // namespace quillon::fuzz

// The libFuzzer entry splits the input at NUL bytes into at most 64 arguments and runs them
// through all three parsers. For example, the bytes a, NUL, NUL, b give {"a", "", "b"}.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillon::fuzz;
    constexpr size_t kMaxArgs = 64;
    // Starts with one empty argument, so input without NUL bytes is one argument, and a leading
    // NUL makes the first argument empty.
    Args args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            // Once 64 arguments exist, the next NUL ends the split and every byte after it is
            // ignored.
            if (args.size() == kMaxArgs) break;
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    // Only an empty input gives no arguments at all; a single NUL gives two empty ones.
    if (size == 0) args.clear();
    CheckCli(args);
    CheckSim(args);
    CheckDesktop(args);
    return 0;
}
