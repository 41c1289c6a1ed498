#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillon {
namespace {

struct Case {
    std::vector<std::string> args;
    int port;  // expected SelectedPort (starts at 3, the stored port)
    bool connect;
    std::string file;
    std::string devicePath;
};

TEST(CommandLine, FlagsAndPlainArguments) {
    const Case cases[] = {
        {{"-COM2"}, 2, true, "", ""},
        {{"/com:7"}, 7, true, "", ""},
        {{"-COM:12"}, 12, true, "", ""},
        {{"/com5"}, 5, true, "", ""},
        {{"-COM999"}, 999, true, "", ""},
        {{"-COMX"}, 3, true, "", ""},  // not a number: the stored port stays
        {{"-COM:/dev/ttyUSB0"}, 3, true, "", "/dev/ttyUSB0"},
        {{"fw.bin"}, 3, false, "fw.bin", ""},
        {{"a.bin", "b.bin"}, 3, false, "b.bin", ""},
        {{"/home/jane/fw.bin"}, 3, false, "/home/jane/fw.bin", ""},
        {{"/computer.bin"}, 3, false, "/computer.bin", ""},
        {{"-x", "-COM4", "fw.hex"}, 4, true, "fw.hex", ""},
        {{"-COM2", "-COM6"}, 6, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CommandLineInfo info;
        int port = 3;
        for (const auto& a : c.args) ParseArgument(a, info, port);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(info.connectAtStart, c.connect);
        EXPECT_EQ(info.commandLineFile, c.file);
        EXPECT_EQ(info.commandLineFileGiven, !c.file.empty());
        EXPECT_EQ(info.devicePath, c.devicePath);
    }
}

}  // namespace
}  // namespace quillon
