/*
 * Checks the sample-firmware generators. Their output is repeatable for a given seed, and the
 * application, system-services and DSP files they produce carry what the marker search, signature
 * check and hex parser look for. WriteSampleSet writes a folder whose files DetectFileType and the
 * loader recognise, and reports a folder it cannot create. The last test checks the file-dialog
 * filter strings for each program type and how ParseFileDialogFilter splits them.
 */
#include "firmware/sample_firmware.h"

#include <gtest/gtest.h>

#include <string>

#include "firmware/dsp_hex.h"
#include "firmware/file_dialog.h"
#include "firmware/image_loader.h"
#include "firmware/system_services.h"
#include "firmware_test_support.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::FromHex;

// Output depends only on the arguments and the seed. Equal calls give equal bytes, while changing
// the seed to kSampleSeed + 1 or switching to MakeSampleApplication2 changes them.
TEST(SampleFirmware, SameArgumentsSameBytes) {
    EXPECT_EQ(MakeSampleApplication(65536, "0348", "VM2"),
              MakeSampleApplication(65536, "0348", "VM2"));
    EXPECT_NE(MakeSampleApplication(65536, "0348", "VM2"),
              MakeSampleApplication(65536, "0348", "VM2", {}, kSampleSeed + 1));
    EXPECT_NE(MakeSampleApplication(65536, "0348", "VM2"),
              MakeSampleApplication2(65536, "0348", "VM2"));
    EXPECT_EQ(MakeSampleDspHex(5000), MakeSampleDspHex(5000));
    EXPECT_EQ(MakeSampleSystemServices(SampleSystemServicesKind::Omap, 9000),
              MakeSampleSystemServices(SampleSystemServicesKind::Omap, 9000));
}

TEST(SampleFirmware, ApplicationsCarryTheirMarkers) {
    struct Case {
        size_t size;
        std::string digits;
        std::string tag;
        std::string processor;
        std::string text;
        HardwareCode code;
    };
    const Case cases[] = {
        {1024 * 1024, "0348", "VM2", "", "3.48", HardwareCode::Vm2},
        {600, "1234", "KT5", "OMAP", "12.34", HardwareCode::Kt5},
        // Smaller than the markers: the image grows to hold them.
        {10, "05", "", "", "5.", HardwareCode::Unknown},
    };
    // Each image is at least the requested size. Requests of 512 or more are kept exactly, while
    // the 10-byte request grows. With a processor name, the first four bytes are fixed and the
    // name fills bytes 4 to 7.
    for (const auto& c : cases) {
        const Bytes app = MakeSampleApplication(c.size, c.digits, c.tag, c.processor);
        EXPECT_GE(app.size(), c.size);
        if (c.size >= 512) {
            EXPECT_EQ(app.size(), c.size);
        }
        HardwareCode code = HardwareCode::Unknown;
        EXPECT_EQ(FindImageMarkers(app, &code), c.text);
        EXPECT_EQ(code, c.code);
        if (!c.processor.empty()) {
            EXPECT_EQ(Bytes(app.begin(), app.begin() + 4), FromHex("00 00 00 EA"));
            EXPECT_EQ(std::string(app.begin() + 4, app.begin() + 8), c.processor);
        }
    }
}

TEST(SampleFirmware, EachSystemServicesKindIsRecognised) {
    struct Case {
        SampleSystemServicesKind kind;
        size_t signature;  // index into the table
        size_t header;     // bytes added by the check
    };
    // Omap and Sitara give the same signature index as Vectors, and CheckSystemServicesImage adds
    // an 8-byte header for them. The other kinds keep the file length. No kind here gives index 3.
    const Case cases[] = {
        {SampleSystemServicesKind::Plain, 0, 0},         {SampleSystemServicesKind::Vectors, 1, 0},
        {SampleSystemServicesKind::BranchVectors, 2, 0}, {SampleSystemServicesKind::Omap, 1, 8},
        {SampleSystemServicesKind::Sitara, 1, 8},        {SampleSystemServicesKind::Imx, 4, 0},
    };
    for (const auto& c : cases) {
        const Bytes file = MakeSampleSystemServices(c.kind, 20000);
        ASSERT_EQ(file.size(), 20000u);
        EXPECT_EQ(MatchSystemServicesSignature(file), c.signature);
        FirmwareImage image = *FirmwareImage::FromFileBytes(ProgramType::SystemServices, file);
        EXPECT_TRUE(CheckSystemServicesImage(image));
        EXPECT_EQ(image.Length(), file.size() + c.header);
    }
}

TEST(SampleFirmware, DspRecordsAreWellFormed) {
    const std::string text = MakeSampleDspHex(70000, false);
    Bytes kept;
    // The parser keeps the text itself, minus its line ends, which the comparison below confirms.
    ASSERT_TRUE(ParseDspText(text, kept));
    // Every line is kept whole: capital hexadecimal records only.
    std::string withoutLineEnds;
    for (const char ch : text) {
        if (ch != '\n') withoutLineEnds.push_back(ch);
    }
    EXPECT_EQ(std::string(kept.begin(), kept.end()), withoutLineEnds);
    // Each record's bytes add up to zero; one extended address record for the second 64 KiB.
    size_t records = 0;
    size_t extended = 0;
    std::string_view rest = text;
    // Each line is taken to start with ':' and end with '\n'; substr(1, lf - 1) drops both.
    // Summing the hex pairs modulo 256 gives zero for a valid Intel HEX record. Characters 6–7
    // hold the record type, after the two-digit count and the four-digit address.
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        const std::string_view line = rest.substr(1, lf - 1);
        rest.remove_prefix(lf + 1);
        uint8_t sum = 0;
        for (size_t i = 0; i < line.size(); i += 2) {
            sum =
                static_cast<uint8_t>(sum + std::stoul(std::string(line.substr(i, 2)), nullptr, 16));
        }
        EXPECT_EQ(sum, 0) << line;
        ++records;
        if (line.substr(6, 2) == "04") ++extended;
    }
    // Worked count: (70000 + 15) / 16 = 4375 data records of 16 bytes, plus one extended record
    // and the end record, gives 4377.
    EXPECT_EQ(records, (70000 + 15) / 16 + extended + 1);
    // 70000 bytes cross the 65536 boundary once, so there is a single 04 record.
    EXPECT_EQ(extended, 1u);
    EXPECT_TRUE(text.ends_with(":00000001FF\n"));
}

class SampleSetTest : public testing::TempFolderTest {};

TEST_F(SampleSetTest, WritesFilesTheLoaderRecognises) {
    SampleSetOptions options;
    options.applicationSize = 200000;
    const auto folder = dir_ / "samples";
    ASSERT_EQ(WriteSampleSet(folder, options), "");
    for (const SampleFile& file : SampleSetFiles()) {
        const auto path = folder / file.name;
        ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
        // application2.bin also starts with "application" and is expected to be detected as
        // Application.
        const ProgramType expected = file.name.starts_with("application") ? ProgramType::Application
                                     : file.name.starts_with("system-services")
                                         ? ProgramType::SystemServices
                                         : ProgramType::Dsp;
        EXPECT_EQ(DetectFileType(path), expected) << path;
    }
    // applicationSize sets the exact size of application.bin.
    EXPECT_EQ(std::filesystem::file_size(folder / "application.bin"), 200000u);

    FirmwareImage image;
    MatchState state;
    testing::ScriptedPrompt prompt;
    testing::RecordingSink sink;
    // The same image and state are reused, so the second load replaces the DSP image.
    ASSERT_TRUE(
        testing::LoadAsView(image, state, folder / "dsp.hex", ProgramType::Dsp, prompt, sink)
            .Loaded());
    // More than 8 * 1024 * 2 = 16384 bytes.
    EXPECT_GT(image.Length(), 8u * 1024 * 2);
    ASSERT_TRUE(testing::LoadAsView(image, state, folder / "application2.bin",
                                    ProgramType::Application2, prompt, sink)
                    .Loaded());
    EXPECT_EQ(image.VersionText(), "3.48");
    EXPECT_EQ(VersionNumber(image.VersionText()), 34);
}

TEST_F(SampleSetTest, AFolderThatCannotBeMadeIsReported) {
    // A regular file stands where a parent folder is needed, so creating blocker/samples fails.
    // The error must name the path.
    const auto blocker = Write("file", "x");
    const std::string error = WriteSampleSet(blocker / "samples", SampleSetOptions{});
    EXPECT_NE(error.find((blocker / "samples").string()), std::string::npos) << error;
}

TEST(FileDialogChoices, FiltersAndInitialNamesByType) {
    EXPECT_EQ(FileDialogChoiceFor(ProgramType::Application).filter,
              "Binary Files (*.bin) | *.bin | All Files | *.* ||");
    // Application2 and None fall back to the same "*.bin" name as Application.
    EXPECT_EQ(FileDialogChoiceFor(ProgramType::Application2).initialName, "*.bin");
    EXPECT_EQ(FileDialogChoiceFor(ProgramType::None).initialName, "*.bin");
    EXPECT_EQ(FileDialogChoiceFor(ProgramType::SystemServices).filter,
              "Binary Files (*.bin, *.imx) | *.bin, *.imx | All Files | *.* ||");
    EXPECT_EQ(FileDialogChoiceFor(ProgramType::SystemServices).initialName, "*.bin; *.imx");
    EXPECT_EQ(FileDialogChoiceFor(ProgramType::Dsp).filter,
              "Hex Files (*.hex) | *.hex | All Files | *.* ||");
    EXPECT_EQ(FileDialogChoiceFor(ProgramType::Dsp).initialName, "*.hex");

    // Entries are separated by " | ", each a name followed by its patterns, and the whole list
    // ends with "||". A pattern list joined by ", " is split into separate strings.
    const auto entries = ParseFileDialogFilter(kSystemServicesFileChoice.filter);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Binary Files (*.bin, *.imx)");
    EXPECT_EQ(entries[0].patterns, (std::vector<std::string>{"*.bin", "*.imx"}));
    EXPECT_EQ(entries[1].name, "All Files");
    EXPECT_EQ(entries[1].patterns, std::vector<std::string>{"*.*"});
}

}  // namespace
}  // namespace quillon
