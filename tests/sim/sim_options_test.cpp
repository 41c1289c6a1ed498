#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillon::sim {
namespace {

using namespace std::chrono_literals;

struct OptionCase {
    std::vector<std::string> args;
    std::function<void(const SimOptions&)> check;
};

// Every option: it parses, it lands where it should, and --help documents it.
TEST(SimOptions, EveryOptionParsesAndIsDocumented) {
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
             const FlashLayout l = EffectiveLayout(o.receiver);
             EXPECT_EQ(l.Base(FlashArea::Application), 0x60000u);
             EXPECT_EQ(l.Base(FlashArea::Application2), 0x240000u);
         }},
        {{"--form", "B", "--app-base", "0x40000"},
         [](const SimOptions& o) {
             EXPECT_EQ(EffectiveLayout(o.receiver).Base(FlashArea::Application), 0x40000u);
         }},
        {{"--app2-base", "0x300000"},
         [](const SimOptions& o) {
             EXPECT_EQ(o.receiver.layout.Base(FlashArea::Application2), 0x300000u);
         }},
        {{"--area-size", "dsp=4096"},
         [](const SimOptions& o) { EXPECT_EQ(o.receiver.layout.Size(FlashArea::Dsp), 4096u); }},
        {{"--flash-dir", "f"}, [](const SimOptions& o) { EXPECT_EQ(o.flashDir, "f"); }},
        {{"--boot-ms", "7"}, [](const SimOptions& o) { EXPECT_EQ(o.receiver.bootDelay, 7ms); }},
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
        {{"--stream", "262144"}, [](const SimOptions& o) { EXPECT_EQ(o.streamBytes, 262144u); }},
        {{"-v"}, [](const SimOptions& o) { EXPECT_TRUE(o.verbose); }},
        {{"--help"}, [](const SimOptions& o) { EXPECT_TRUE(o.help); }},
    };
    const std::string help = SimHelpText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        SimOptions options;
        std::string error;
        ASSERT_TRUE(ParseSimOptions(c.args, options, error)) << error;
        c.check(options);
        const std::string name = c.args.front().substr(0, c.args.front().find('='));
        EXPECT_TRUE(help.find(" " + name + " ") != std::string::npos ||
                    help.find(" " + name + ",") != std::string::npos)
            << name << " undocumented";
    }
    EXPECT_NE(help.find("QUILLON_USB_ROOT"), std::string::npos);
    EXPECT_NE(help.find("SIGHUP"), std::string::npos);
}

TEST(SimOptions, BadInputNamesTheOption) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "--bogus"},
        {{"--baud"}, "--baud needs a value"},
        {{"--baud", "fast"}, "--baud"},
        {{"--error-rate", "1.5"}, "--error-rate"},
        {{"--form", "C"}, "--form"},
        {{"--processor", "Z80!"}, "--processor"},
        {{"--area-size", "flash=1"}, "--area-size"},
        {{"--usb", "../x"}, "--usb"},
        {{"--boot-version", "300"}, "--boot-version"},
    };
    for (const auto& [args, expected] : cases) {
        SimOptions options;
        std::string error;
        EXPECT_FALSE(ParseSimOptions(args, options, error)) << args.front();
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace quillon::sim
