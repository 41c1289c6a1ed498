/*
 * Checks ParseCliOptions, which fills a CliOptions from the arguments after the program name, and
 * the help texts built alongside it. ParseCliOptions returns false with a non-empty error for
 * input it refuses. For --help it returns true and sets the help flag. Each parse gets a fresh
 * CliOptions, error string and help flag. The help tests check that every page of HelpPages fits
 * 80 columns, that CommandHelpText shows only the options of its own command, and that UsageText
 * covers every exit code in ExitCodes.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

namespace quillon::cli {
namespace {

TEST(CliOptions, ParsesCommandsAndOptions) {
    CliOptions o;
    std::string error;
    bool help = false;
    // A value may follow its option as the next argument or after "=". In "--sim-option=--noise=3"
    // everything after the first "=" is one value, even though it starts with "--". The one bare
    // argument, fw.hex, becomes the file.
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
    // "--form a" is accepted in lower case and leaves loaderFormB false; "--form C" is refused in
    // the next test.
    EXPECT_EQ(o.loaderFormB, false);
    EXPECT_TRUE(o.verifyAfter);
    EXPECT_EQ(o.mismatch, MismatchAnswer::Continue);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.simOptions, (std::vector<std::string>{"--noise=3"}));
}

TEST(CliOptions, RefusesWhatMakesNoSense) {
    // Covers a missing command or file, two files, wrong argument counts, values that do not parse
    // or are out of range (a negative baud, a zero reply timeout), unknown options, an option with
    // no value at the end, and an option that does not belong to its command.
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
        // PrintToString puts the failing argument list into the message, since the loop alone
        // would not say which case failed.
        EXPECT_FALSE(ParseCliOptions(args, o, error, help)) << ::testing::PrintToString(args);
        EXPECT_FALSE(error.empty());
    }
    CliOptions o;
    std::string error;
    bool help = false;
    // --help with no command still succeeds, although an empty argument list is refused above.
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
    // Options come before and after the command. "-b 9600" is overridden by the later
    // "--baud=38400", and "-yq" joins two flag options into one argument.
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
    // rfind at position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(VersionText().rfind("quillon-cli ", 0), 0u);
}

TEST(CliHelp, EveryPageFitsEightyColumnsAndACommandShowsItsOwnOptions) {
    const std::vector<std::string> pages = HelpPages();
    ASSERT_GT(pages.size(), 9u);  // the overview and a page per command
    for (const std::string& page : pages) {
        size_t start = 0;
        // When a page has no final newline, find returns npos and end - start runs substr to the
        // end of the page, so the last line is still measured before the break.
        while (start < page.size()) {
            const size_t end = page.find('\n', start);
            const std::string line = page.substr(start, end - start);
            EXPECT_LE(line.size(), 80u) << line;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    CliOptions o;
    std::string error;
    bool help = false;
    ASSERT_TRUE(ParseCliOptions({"program", "--help"}, o, error, help)) << error;
    EXPECT_TRUE(help);
    EXPECT_TRUE(o.commandHelp);
    EXPECT_EQ(o.command, Command::Program);
    const std::string program = CommandHelpText(Command::Program);
    EXPECT_NE(program.find("Usage: quillon-cli program"), std::string::npos);
    EXPECT_NE(program.find("--in-app"), std::string::npos);
    EXPECT_EQ(program.find("--yes"), std::string::npos) << "erase-all's, not program's";
    EXPECT_EQ(program.find("Exit codes"), std::string::npos);
    const std::string eraseAll = CommandHelpText(Command::EraseAll);
    EXPECT_NE(eraseAll.find("--yes"), std::string::npos);
    EXPECT_EQ(eraseAll.find("--in-app"), std::string::npos);
    // The overview has it all: every command, every option, every exit code.
    const std::string all = UsageText();
    for (const char* option : {"--yes", "--in-app", "--verbose", "--no-settings", "--trace"})
        EXPECT_NE(all.find(option), std::string::npos) << option;
    for (const ExitCodeHelp& e : ExitCodes())
        EXPECT_NE(all.find("  " + std::to_string(e.code) + " "), std::string::npos) << e.code;
    // Assigning {} resets o, so the commandHelp set by "program --help" does not carry into this
    // check.
    EXPECT_TRUE(ParseCliOptions({"--help"}, o = {}, error, help));
    EXPECT_FALSE(o.commandHelp);
    ASSERT_TRUE(ParseCliOptions({"reboot", "-v", "--no-settings"}, o = {}, error, help)) << error;
    EXPECT_TRUE(o.verbose);
    EXPECT_TRUE(o.noSettings);
}

}  // namespace
}  // namespace quillon::cli
