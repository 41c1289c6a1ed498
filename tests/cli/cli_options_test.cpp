#include "cli/cli_options.h"

#include <gtest/gtest.h>

namespace quillon::cli {
namespace {

TEST(CliOptions, ParsesCommandsAndOptions) {
    CliOptions o;
    std::string error;
    bool help = false;
    ASSERT_TRUE(ParseCliOptions({"program",
                                 "--port",
                                 "COM5",
                                 "--baud=115200",
                                 "-t",
                                 "dsp",
                                 "--dsp-sector",
                                 "F1",
                                 "--no-activate-loader",
                                 "--start",
                                 "--no-auto-baud",
                                 "--in-app",
                                 "--form",
                                 "a",
                                 "--verify",
                                 "--mismatch",
                                 "continue",
                                 "--json",
                                 "--sim-option=--noise=3",
                                 "fw.hex"},
                                o, error, help))
        << error;
    EXPECT_EQ(o.command, Command::Program);
    EXPECT_EQ(o.file, "fw.hex");
    EXPECT_EQ(o.port, "COM5");
    EXPECT_EQ(o.baud, 115200);
    EXPECT_EQ(o.type, ProgramType::Dsp);
    EXPECT_EQ(o.dspSector, DspSector::F1);
    EXPECT_FALSE(o.activateLoader);
    EXPECT_TRUE(o.startAfter);
    EXPECT_FALSE(o.autoBaud);
    EXPECT_TRUE(o.inApp);
    EXPECT_EQ(o.loaderFormB, false);
    EXPECT_TRUE(o.verifyAfter);
    EXPECT_EQ(o.mismatch, MismatchAnswer::Continue);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.simOptions, (std::vector<std::string>{"--noise=3"}));
}

TEST(CliOptions, RefusesWhatMakesNoSense) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"flash"},
        {"program"},
        {"program", "a.bin", "b.bin"},
        {"erase"},  // needs --type
        {"ports", "extra"},
        {"program", "--baud", "fast", "a.bin"},
        {"program", "--baud", "-5", "a.bin"},
        {"program", "--type", "exe", "a.bin"},
        {"program", "--dsp-sector", "F2", "a.hex"},
        {"program", "--mismatch", "maybe", "a.bin"},
        {"program", "--reply-timeout", "0", "a.bin"},
        {"program", "--frobnicate", "a.bin"},
        {"program", "a.bin", "--port"},
        {"program", "--form", "C", "a.bin"},
        {"verify", "--verify", "a.bin"},
    };
    for (const auto& args : bad) {
        CliOptions o;
        std::string error;
        bool help = false;
        EXPECT_FALSE(ParseCliOptions(args, o, error, help)) << ::testing::PrintToString(args);
        EXPECT_FALSE(error.empty());
    }
    CliOptions o;
    std::string error;
    bool help = false;
    EXPECT_TRUE(ParseCliOptions({"--help"}, o, error, help));
    EXPECT_TRUE(help);
}

}  // namespace
}  // namespace quillon::cli
