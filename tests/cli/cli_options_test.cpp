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

// Forms a shell user types: short options joined to their value, options after the file, the last
// of a repeated option winning, and a file name that is not UTF-8 kept byte for byte.
TEST(CliOptions, AcceptsTheUsualSpellings) {
    CliOptions o;
    std::string error;
    bool help = false;
    const std::string latin1Name = "fw-\xe9t\xe9.bin";
    ASSERT_TRUE(ParseCliOptions({"-pCOM7", "verify", latin1Name, "-b", "9600", "--baud=38400", "-yq"},
                                o, error, help))
        << error;
    EXPECT_EQ(o.command, Command::Verify);
    EXPECT_EQ(o.port, "COM7");
    EXPECT_EQ(o.baud, 38400);
    EXPECT_EQ(o.file, latin1Name);
    EXPECT_TRUE(o.yes);
    EXPECT_TRUE(o.quiet);

    CliOptions v;
    ASSERT_TRUE(ParseCliOptions({"--version"}, v, error, help));
    EXPECT_TRUE(v.version);
    EXPECT_EQ(VersionText().rfind("quillon-cli ", 0), 0u);
}

}  // namespace
}  // namespace quillon::cli
