/*
 * Checks the simulator's command-line parsing against a table of options, each parsed on its own
 * into a default SimOptions, checked at the field it sets, and looked up by name in the help text.
 * Bad values must fail with an error naming the option, and packet-fault words must fail with an
 * error quoting the bad word and listing the accepted ones. The packet-kind names are checked to
 * be unique, to round-trip through PacketKindFromName, and to match the list printed under "KIND:
 * " in the help.
 */
#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillon::sim {
namespace {

using namespace std::chrono_literals;

// The args are handed to ParseSimOptions as a whole command line, and `check` then runs against
// the options it filled in.
struct OptionCase {
    std::vector<std::string> args;
    std::function<void(const SimOptions&)> check;
};

// Every option: it parses, it lands where it should, and --help documents it.
TEST(SimOptions, EveryOptionParsesAndIsDocumented) {
    // Each case starts from default options, so a check can assert that a field stays unset, as
    // the --boot-ms case does for restartDelay.
    const std::vector<OptionCase> cases = {
        {{"--link", "/tmp/rx"}, [](const SimOptions& o) { EXPECT_EQ(o.link, "/tmp/rx"); }},
        {{"--usb=bench"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.usbName, "bench");
             EXPECT_FALSE(o.Paced());
         }},
        {{"--baud", "115200"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.initialBaud, 115200u); }},
        {{"--max-baud", "921600"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.maxBaud, 921600u); }},
        {{"--usb", "x", "--pace", "line"}, [](const SimOptions& o) { EXPECT_TRUE(o.Paced()); }},
        {{"--start", "loader"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.start, StartMode::Loader); }},
        {{"--form", "B"}, [](const SimOptions& o) { EXPECT_EQ(o.receiver.form, LoaderForm::B); }},
        {{"--alt-announce"},
         [](const SimOptions& o) { EXPECT_TRUE(o.receiver.alternateAnnounceCode); }},
        {{"--boot-version", "44"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.bootVersion, 44); }},
        {{"--boot-word", "3"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.bootVersionWord, 3); }},
        {{"--processor", "MX31"},
         [](const SimOptions& o) {
             // With only a processor given, both application bases come from that processor's
             // layout.
             const FlashLayout l = EffectiveLayout(o.receiver);
             EXPECT_EQ(l.Base(FlashArea::Application), 0x60000u);
             EXPECT_EQ(l.Base(FlashArea::Application2), 0x240000u);
         }},
        {{"--form", "B", "--app-base", "0x40000"},
         [](const SimOptions& o) {
             // An explicit base given after a form takes effect in the effective layout.
             EXPECT_EQ(EffectiveLayout(o.receiver).Base(FlashArea::Application), 0x40000u);
         }},
        // An explicit base refines a processor's layout, in either order on the line.
        {{"--app-base", "0x40000", "--processor", "MX31"},
         [](const SimOptions& o) {
             // The explicit Application base wins even though the processor comes later, while
             // Application2 still comes from the processor.
             const FlashLayout l = EffectiveLayout(o.receiver);
             EXPECT_EQ(l.Base(FlashArea::Application), 0x40000u);
             EXPECT_EQ(l.Base(FlashArea::Application2), 0x240000u);
         }},
        {{"--app2-base", "0x300000"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.receiver.layout.Base(FlashArea::Application2), 0x300000u);
         }},
        {{"--area-size", "dsp=4096"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.layout.Size(FlashArea::Dsp), 4096u); }},
        {{"--flash-dir", "f"}, [](const SimOptions& o) { EXPECT_EQ(o.flashDir, "f"); }},
        {{"--boot-ms", "7"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.receiver.bootDelay, 7ms);
             EXPECT_FALSE(o.receiver.restartDelay.has_value());
         }},
        {{"--restart-ms", "900"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.restartDelay, 900ms); }},
        {{"--announce-ms", "50"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.announceInterval, 50ms); }},
        {{"--capture-ms", "900"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.captureWindow, 900ms); }},
        {{"--latency-ms", "3"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.replyLatency, 3ms); }},
        {{"--erase-ms", "2000"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.eraseDuration, 2000ms); }},
        {{"--app-output-ms", "0"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.appOutputPeriod, 0ms); }},
        {{"--error-rate", "0.25"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.errorReplyRate, 0.25); }},
        {{"--error-on-block", "4x3", "--error-on-block", "9"},
         [](const SimOptions& o) {
             // "4x3" maps block 4 to a count of 3, and a bare "9" gets a count of 1; repeated
             // flags add up into one map.
             EXPECT_EQ(o.receiver.faults.errorOnBlock,
                       (std::map<uint32_t, uint32_t>{{4, 3}, {9, 1}}));
         }},
        {{"--drop-on-block", "2"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.dropReplyOnBlock.count(2), 1u); }},
        {{"--corrupt-rate", "1"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.corruptReplyRate, 1.0); }},
        {{"--corrupt-on-block", "0"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.receiver.faults.corruptReplyOnBlock.count(0), 1u);
         }},
        {{"--noise", "5"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.noiseBytes, 5u); }},
        {{"--extra-latency-ms", "40"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.extraLatency, 40ms); }},
        {{"--delivery-latency-ms", "16"},
         [](const SimOptions& o) { EXPECT_EQ(o.deliveryLatency, 16ms); }},
        {{"--chunk", "3:2"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.receiver.faults.chunkSize, 3u);
             EXPECT_EQ(o.receiver.faults.chunkGap, 2ms);
         }},
        {{"--power-loss-after-block", "12"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.powerLossAfterBlock, 12u); }},
        {{"--power-on-after-ms", "800"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.powerOnAfterLoss, 800ms); }},
        {{"--seed", "99"}, [](const SimOptions& o) { EXPECT_EQ(o.receiver.faults.seed, 99u); }},
        {{"--fault-twice=boot-version,erase", "--fault-twice", "dsp-data"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.receiver.faults.sendTwice,
                       (std::set<PacketKind>{PacketKind::BootVersion, PacketKind::Erase,
                                             PacketKind::DspData}));
         }},
        {{"--fault-extra=announce@capture", "--fault-extra", "erase@block:3",
          "--fault-extra=baud@baud", "--fault-extra=dsp-header@erase",
          "--fault-extra=verify@block:0x10"},
         [](const SimOptions& o) {
             // "block:0x10" is read as hex and gives 16, while moments that take no number carry
             // 0.
             EXPECT_EQ(o.receiver.faults.extraPackets,
                       (std::vector<ExtraPacket>{
                           {PacketKind::Announce, ExtraMoment::Capture, 0},
                           {PacketKind::Erase, ExtraMoment::Block, 3},
                           {PacketKind::Baud, ExtraMoment::Baud, 0},
                           {PacketKind::DspHeader, ExtraMoment::Erase, 0},
                           {PacketKind::Verify, ExtraMoment::Block, 16},
                       }));
         }},
        {{"--stream", "262144"}, [](const SimOptions& o) { EXPECT_EQ(o.streamBytes, 262144u); }},
        {{"-v"}, [](const SimOptions& o) { EXPECT_TRUE(o.verbose); }},
        {{"--exit-with-parent"}, [](const SimOptions& o) { EXPECT_TRUE(o.exitWithParent); }},
        {{"--off"}, [](const SimOptions& o) { EXPECT_TRUE(o.startOff); }},
        {{"--units", "u"}, [](const SimOptions& o) { EXPECT_EQ(o.unitsDir, "u"); }},
        {{"--rate-mismatch", "garble"},
         [](const SimOptions& o) { EXPECT_TRUE(o.garbleOnRateMismatch); }},
        {{"--help"}, [](const SimOptions& o) { EXPECT_TRUE(o.help); }},
    };
    // The help text is built once and searched for every case.
    const std::string help = SimHelpText();
    for (const auto& c : cases) {
        // Names the failing case by its first argument, since one option is reported per case.
        SCOPED_TRACE(c.args.front());
        SimOptions options;
        std::string error;
        ASSERT_TRUE(ParseSimOptions(c.args, options, error)) << error;
        c.check(options);
        // Cuts at '=' so "--usb=bench" is looked up as "--usb"; with no '=', find gives npos and
        // the whole argument is kept.
        const std::string name = c.args.front().substr(0, c.args.front().find('='));
        // The name must appear with a space before it and a space or comma after, so for example "
        // -v," counts but a longer option that merely contains the name does not.
        EXPECT_TRUE(help.find(" " + name + " ") != std::string::npos ||
                    help.find(" " + name + ",") != std::string::npos)
            << name << " undocumented";
    }
    // The help must also mention the USB root environment variable and the SIGHUP signal.
    EXPECT_NE(help.find("QUILLON_USB_ROOT"), std::string::npos);
    EXPECT_NE(help.find("SIGHUP"), std::string::npos);
}

TEST(SimOptions, BadInputNamesTheOption) {
    // Each case pairs a command line with text the error must contain: usually the option's name,
    // and for a missing value the whole message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "--bogus"},
        {{"stray"}, "stray"},
        {{"--baud"}, "--baud needs a value"},
        {{"--baud", "fast"}, "--baud"},
        {{"--error-rate", "1.5"}, "--error-rate"},
        {{"--form", "C"}, "--form"},
        {{"--rate-mismatch", "maybe"}, "--rate-mismatch"},
        {{"--processor", "Z80!"}, "--processor"},
        {{"--area-size", "flash=1"}, "--area-size"},
        {{"--usb", "../x"}, "--usb"},
        {{"--boot-version", "300"}, "--boot-version"},
        {{"--fault-twice", "erase,"}, "--fault-twice"},
        {{"--fault-extra", "erase@"}, "--fault-extra"},
    };
    for (const auto& [args, expected] : cases) {
        SimOptions options;
        std::string error;
        // Every case must fail, and the error text is still checked even when parsing unexpectedly
        // succeeds.
        EXPECT_FALSE(ParseSimOptions(args, options, error)) << args.front();
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}

// A wrong word in a packet fault is named, and the error lists the words that would do.
TEST(SimOptions, PacketFaultErrorsListTheValidWords) {
    // The kind list comes from PacketKindNames, and the moment list is spelled out, so the error
    // must list the moments in exactly this order.
    const std::string kinds = PacketKindNames();
    const std::string moments = "capture, erase, baud, block:N";
    // Each bad word is expected in quotes followed by the list it should have come from; an empty
    // element, as in "erase,,program" or an empty value, is quoted as ''.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--fault-twice=bootversion", "'bootversion' (" + kinds},
        {"--fault-twice=erase,,program", "'' (" + kinds},
        {"--fault-twice=", "'' (" + kinds},
        {"--fault-extra=erase", moments},
        {"--fault-extra=eras@erase", "'eras' (" + kinds},
        {"--fault-extra=@erase", "'' (" + kinds},
        {"--fault-extra=erase@later", "'later' (" + moments},
        {"--fault-extra=erase@block", "'block' (" + moments},
        {"--fault-extra=erase@block:", "'block:' (" + moments},
        {"--fault-extra=erase@block:x", "'block:x' (" + moments},
        {"--fault-extra=erase@block:99999999999", "(" + moments},
        {"--fault-extra=erase@block:3x", "(" + moments},
    };
    for (const auto& [arg, expected] : cases) {
        SCOPED_TRACE(arg);
        SimOptions options;
        std::string error;
        EXPECT_FALSE(ParseSimOptions({arg}, options, error));
        // rfind at position 0 checks that the error starts with the option name and a colon, for
        // example "--fault-extra:".
        EXPECT_EQ(error.rfind(arg.substr(0, arg.find('=')) + ":", 0), 0u) << error;
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        // A failed parse leaves both fault collections empty, even when valid words such as
        // "erase" came before the bad one.
        EXPECT_TRUE(options.receiver.faults.sendTwice.empty());
        EXPECT_TRUE(options.receiver.faults.extraPackets.empty());
    }
}

// Every packet kind has one name, the parser takes it back, and --help lists exactly those.
TEST(SimOptions, EveryPacketKindHasANameInTheHelp) {
    const std::string help = SimHelpText();
    // The kind list runs from just after "KIND: " (6 characters) up to the next help line that
    // starts a new option.
    const size_t from = help.find("KIND: ");
    const size_t to = help.find("\n  --", from);
    ASSERT_NE(to, std::string::npos);
    std::string listed;
    for (char c : help.substr(from + 6, to - from - 6)) {
        if (c == '\n') c = ' ';
        // Newlines become spaces, and leading or repeated spaces are dropped, so a list wrapped
        // over several lines compares as one line.
        if (c != ' ' || (!listed.empty() && listed.back() != ' ')) listed += c;
    }
    EXPECT_EQ(listed, PacketKindNames());
    std::set<std::string> names;
    // Walks every enum value from 0 up to DspHeader, converting each integer back into a kind.
    for (int k = 0; k <= static_cast<int>(PacketKind::DspHeader); ++k) {
        const auto kind = static_cast<PacketKind>(k);
        const std::string name = PacketKindName(kind);
        SCOPED_TRACE(name);
        // insert returns false in `second` when the name is already in the set, which flags two
        // kinds sharing a name.
        EXPECT_TRUE(names.insert(name).second) << "name used twice";
        EXPECT_EQ(PacketKindFromName(name), kind);
        EXPECT_NE(PacketKindNames().find(name), std::string::npos);
    }
    // A name that matches no kind yields an empty result.
    EXPECT_FALSE(PacketKindFromName("?"));
}

}  // namespace
}  // namespace quillon::sim
