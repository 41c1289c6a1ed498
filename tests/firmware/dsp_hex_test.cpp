/*
 * Exercises DSP hex text at three levels: the class of each byte, the parser that keeps record
 * characters, and loading a file into a `FirmwareImage`. The parser cases show its rules. A line
 * shorter than four characters (line ends not counted) is dropped whatever it holds, while an
 * invalid byte in a longer line rejects the whole text. `DspHexParser` takes the text in pieces
 * through `Feed` and then `Finish`, and must give the same result as `ParseDspText` on the whole.
 * Loading goes through `LoadAsView`, so message boxes and status texts can be checked.
 */
#include "firmware/dsp_hex.h"

#include <gtest/gtest.h>

#include <string>

#include "firmware/image_loader.h"
#include "firmware/sample_firmware.h"
#include "firmware_test_support.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::RecordingSink;
using testing::ScriptedPrompt;

TEST(DspCharClasses, RepresentativeBytes) {
    // Every byte of each string must classify as listed. For example, lower-case a–f are Ignored
    // while upper-case A–F are Record.
    const std::pair<std::string, DspCharClass> table[] = {
        {"0123456789:;<=>?@ABCDEF", DspCharClass::Record},
        {" !\"#$%&'()*+,-./GHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdef", DspCharClass::Ignored},
        {"\r\n", DspCharClass::LineEnd},
        {std::string("\t\v\f\x01\x1A\x1F", 6) + std::string(1, '\0') + "ghqxyz{|}~\x7F",
         DspCharClass::Invalid},
        {"\x80\xA0\xC3\xFF", DspCharClass::Invalid},
    };
    for (const auto& [bytes, cls] : table) {
        for (const char ch : bytes) {
            // The cast to uint8_t keeps bytes of 0x80 and above from turning negative on platforms
            // where char is signed. The `& 0xFF` in the message does the same.
            EXPECT_EQ(ClassifyDspChar(static_cast<uint8_t>(ch)), cls)
                << "byte 0x" << std::hex << (static_cast<int>(ch) & 0xFF);
        }
    }
}

// `accepted` is the expected return of `ParseDspText`; `kept` is compared only when that is true.
struct TextCase {
    const char* name;
    std::string text;
    bool accepted;
    std::string kept;
};

// Lets gtest print a failing case by its name instead of dumping its raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class DspText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DspText, KeptCharacters) {
    const auto& c = GetParam();
    Bytes kept;
    EXPECT_EQ(ParseDspText(c.text, kept), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(std::string(kept.begin(), kept.end()), c.kept);
    }
}

// "12\t34" has five characters and is rejected, while "1\t2" has three and is dropped as a short
// line. ":10aB Cd" keeps ":10BC": lower-case letters and the space count toward the length but are
// not kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, DspText,
    ::testing::Values(
        TextCase{"Empty", "", true, ""},
        TextCase{"ColonAndZeros", ":00000000\n", true, ":00000000"},
        TextCase{"ShortSmallLetters", "ab\n", true, ""},
        TextCase{"SmallLettersDropped", "abcd\n", true, ""},
        TextCase{"MixedCase", ":10aB Cd\n", true, ":10BC"},
        TextCase{"TabInLongLine", "12\t34\n", false, ""},
        TextCase{"TabInShortLine", "1\t2\n:0011\n", true, ":0011"},
        TextCase{"LetterGInLongLine", ":00g0\n", false, ""},
        TextCase{"LetterQInShortLine", "qq\n:0011\n", true, ":0011"},
        TextCase{"LetterQInLongLine", "qqqq\n", false, ""},
        TextCase{"A0InLongLine",
                 ":00\xA0"
                 "0\n",
                 false, ""},
        TextCase{"A0InShortLine", "\xA0\xA0\xA0\n:0011\n", true, ":0011"},
        TextCase{"ThreeCharactersSkipped", "123\n", true, ""},
        TextCase{"FourCharactersKept", "1234\n", true, "1234"},
        // CR LF is a line end like LF alone: "123" stays a short line.
        TextCase{"CrLfShortLine", "123\r\n", true, ""},
        TextCase{"CrLf", ":0011\r\n:0022\r\n", true, ":0011:0022"},
        TextCase{"StrayCrIsSkipped", ":00\r11\n", true, ":0011"},
        TextCase{"LastLineWithoutNewline", ":0011\n:0022", true, ":0011:0022"},
        TextCase{"LastLineInvalidWithoutNewline", ":0011\n:0g22", false, ""},
        TextCase{"EmptyLines", "\n\n\r\n:0011\n\n", true, ":0011"},
        // Later lines are not looked at once one was invalid, and earlier ones do not help.
        TextCase{"InvalidAfterValid", ":0011\n:00\t1\n:0022\n", false, ""},
        TextCase{"NulInLongLine",
                 std::string(":00\0"
                             "11\n",
                             7),
                 false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DspHexParser, PiecesOfAnySizeGiveTheSameResult) {
    // ":0g", "\x80\x80" and the final ":00" are short lines, so the text is accepted. The
    // 100000-character line and the piece sizes 1, 2, 7 and 4096 make pieces split lines and CR LF
    // pairs.
    const std::string text = MakeSampleDspHex(3000, true) + ":0g\r\n1234\r\nabcd\r\n\x80\x80\r\n" +
                             std::string(100000, 'A') + "\r\n:00\r";
    Bytes whole;
    ASSERT_TRUE(ParseDspText(text, whole));
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
        Bytes kept;
        DspHexParser parser(kept);
        for (size_t at = 0; at < text.size(); at += piece) {
            parser.Feed(std::string_view(text).substr(at, piece));
        }
        // The last line ends in a CR with no LF, so `Finish` is needed before `Rejected` and
        // `kept` mean anything.
        parser.Finish();
        EXPECT_FALSE(parser.Rejected()) << "pieces of " << piece;
        EXPECT_EQ(kept, whole) << "pieces of " << piece;
    }
}

TEST(DspHexParser, NamesTheFirstInvalidLine) {
    Bytes kept;
    DspHexParser parser(kept);
    parser.Feed(":0011\r\nab\r\n:00\t11\r\n:00g\r\n");
    parser.Finish();
    ASSERT_TRUE(parser.Rejected());
    EXPECT_EQ(parser.RejectedLine(), 3u);
    EXPECT_EQ(parser.RejectedByte(), '\t');
}

// Loads as DSP the way the view does, recording boxes in `prompt_` and status texts and titles in
// `sink_`.
class DspLoadTest : public testing::TempFolderTest {
  protected:
    LoadResult Load(const std::filesystem::path& path) {
        return testing::LoadAsView(image_, state_, path, ProgramType::Dsp, prompt_, sink_);
    }

    FirmwareImage image_;
    MatchState state_;
    ScriptedPrompt prompt_;
    RecordingSink sink_;
};

TEST_F(DspLoadTest, LoadsTheKeptCharacters) {
    // Set beforehand to show that a DSP load clears both the hardware code and the version text.
    image_.SetHardwareCode(HardwareCode::Vm2);
    image_.SetVersionText("3.48");
    // One line far longer than a read piece, then CR LF records.
    const std::string longLine(200000, 'C');
    const auto path = dir_ / "fw.hex";
    const std::string text = longLine + "\n" + MakeSampleDspHex(1000, true);
    Write("fw.hex", text);
    const LoadResult result = Load(path);
    ASSERT_TRUE(result.Loaded()) << result.reason;
    EXPECT_EQ(sink_.statuses,
              (std::vector<std::string>{"Opened DSP File: " + path.string(), "DSP File Loaded"}));
    EXPECT_EQ(sink_.titles, std::vector<std::string>{path.string()});
    EXPECT_TRUE(prompt_.messages.empty());

    Bytes expected;
    // The expected bytes come from the whole-text parser on the same text. The long line is 200000
    // record characters, so they are the image's first 200000 bytes.
    ASSERT_TRUE(ParseDspText(text, expected));
    ASSERT_EQ(image_.Length(), expected.size());
    EXPECT_EQ(Bytes(image_.Buffer(), image_.Buffer() + image_.Length()), expected);
    EXPECT_EQ(std::string(expected.begin(), expected.begin() + 200000), longLine);
    EXPECT_EQ(image_.Layout(), ProgramType::Dsp);
    EXPECT_EQ(image_.VersionText(), "");
    EXPECT_EQ(image_.GetHardwareCode(), HardwareCode::Unknown);
}

TEST_F(DspLoadTest, CrLfAndLfFilesGiveTheSameImage) {
    ASSERT_TRUE(Load(Write("crlf.hex", MakeSampleDspHex(500, true))).Loaded());
    const Bytes crlf(image_.Buffer(), image_.Buffer() + image_.Length());
    ASSERT_TRUE(Load(Write("lf.hex", MakeSampleDspHex(500, false))).Loaded());
    EXPECT_EQ(Bytes(image_.Buffer(), image_.Buffer() + image_.Length()), crlf);
    // The non-empty check keeps the equality from passing on two empty images.
    EXPECT_FALSE(crlf.empty());
}

TEST_F(DspLoadTest, AFileWithoutDataLinesIsRefused) {
    // The parser accepts both texts, but neither leaves a byte, so the load must fail.
    for (const char* text : {"", "\r\n\r\n"}) {
        const LoadResult result = Load(Write("empty.hex", text));
        EXPECT_EQ(result.outcome, LoadOutcome::Failed);
        EXPECT_NE(result.reason.find("holds no bytes to program"), std::string::npos)
            << result.reason;
        EXPECT_FALSE(image_.IsLoaded());
    }
}

TEST_F(DspLoadTest, AnInvalidFileLeavesNoImage) {
    // A good load comes first, so the failing load has to discard an existing image. `sink_` is
    // then cleared so that only the second load's statuses are checked.
    ASSERT_TRUE(Load(Write("good.hex", MakeSampleDspHex(100))).Loaded());
    const auto path = Write("bad.hex", MakeSampleDspHex(100) + ":00\t00\r\n");
    sink_ = {};
    const LoadResult result = Load(path);
    EXPECT_EQ(result.outcome, LoadOutcome::Failed);
    EXPECT_TRUE(result.Opened());
    EXPECT_FALSE(image_.IsLoaded());
    EXPECT_EQ(image_.Length(), 0u);
    ASSERT_EQ(prompt_.messages.size(), 1u);
    EXPECT_EQ(prompt_.messages[0].text,
              "Loaded File does not appear to be DSP File ... Aborting LOAD Procedure");
    EXPECT_EQ(sink_.statuses,
              (std::vector<std::string>{"Opened DSP File: " + path.string(), "Procedure Failed"}));
    EXPECT_EQ(result.reason, "Cannot load " + path.string() +
                                 ": line 9 holds the byte 0x09, which a DSP hex file cannot "
                                 "contain.");
}

}  // namespace
}  // namespace quillon
