/*
 * Checks how FindImageMarkers pulls a version text and a hardware code out of raw image bytes, how
 * tags and codes map in both directions, and how VersionNumber turns a version text into an
 * integer. Each test image is filler, then a marker, then the bytes under test, so the search has
 * to skip the filler and read only what follows the marker. The last test changes the process-wide
 * LC_NUMERIC setting and puts it back before checking its results.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "firmware/firmware_image.h"
#include "firmware_test_support.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::ToBytes;

// Filler around the markers, free of 'H' and of zero bytes.
const std::string kFill = "xyz-firmware-bytes-";

// The marker sits after kFill, not at offset zero, so a search that looked only at the start of
// the data would fail every case.
Bytes VersionImage(const std::string& afterMarker) {
    return ToBytes(kFill + std::string(marker::kVersion) + afterMarker);
}

struct VersionCase {
    const char* name;
    std::string afterMarker;  // the bytes that follow the version marker, to the data's end
    // The version text FindImageMarkers must return, or empty when no text is formed.
    std::string text;
};

// Lets gtest print a failing case by its name instead of dumping its strings.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class VersionTextExamples : public ::testing::TestWithParam<VersionCase> {};

// The first two characters form the part before the dot, and a single leading '0' is dropped. The
// dot appears once both of those characters are present, and any further characters follow it. For
// example, "0348" gives "3" + "." + "48", "05" gives "5.", and "4" gives just "4". Letters pass
// through, so the characters are not checked as digits.
TEST_P(VersionTextExamples, FormedFromTheDigits) {
    const auto& c = GetParam();
    const Bytes data = VersionImage(c.afterMarker);
    EXPECT_EQ(FindImageMarkers(data), c.text);
}

// The zero byte and the digits after it are split into two literals because "\01" would be read as
// one octal escape. A zero byte right after the marker, or a lone '0' that gets dropped, leaves an
// empty text.
INSTANTIATE_TEST_SUITE_P(
    Digits, VersionTextExamples,
    ::testing::Values(VersionCase{"LeadingZero", std::string("0348\0tail", 9), "3.48"},
                      VersionCase{"TwoDigits", std::string("1234\0tail", 9), "12.34"},
                      VersionCase{"ZeroThenOneDigit", std::string("05\0tail", 7), "5."},
                      VersionCase{"SingleDigit", std::string("4\0tail", 6), "4"},
                      VersionCase{"Letters", std::string("ABCDEF\0", 7), "AB.CDEF"},
                      VersionCase{"ZeroByteRightAfter",
                                  std::string("\0"
                                              "1234",
                                              5),
                                  ""},
                      VersionCase{"OnlyTheZeroDigit",
                                  std::string("0\0"
                                              "99",
                                              4),
                                  ""},
                      // 32 characters after the dot at most: 2 + 1 + 32 = 35.
                      VersionCase{"CappedAt35", std::string(40, '7') + std::string(1, '\0'),
                                  "77." + std::string(32, '7')},
                      // No zero byte: the end of the data ends the text.
                      VersionCase{"EndsAtDataEnd", "12345", "12.345"},
                      VersionCase{"EndsInsideLead", "1", "1"},
                      VersionCase{"MarkerAtDataEnd", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The second version marker replaces the first. The later tags "XYZ" and "vm1" match no code, so
// they do not overwrite Vm2. In the second image there is no version marker, so the text is empty
// while the later of two known tags, KT4, is still taken.
TEST(FindImageMarkers, LaterMarkersWinAndUnknownTagsAreIgnored) {
    const std::string v = std::string(marker::kVersion);
    const std::string h = std::string(marker::kHardware);
    const Bytes data = ToBytes(kFill + v + std::string("0348\0", 5) + kFill + h + "VM2" + kFill +
                               v + std::string("1234\0", 5) + h + "XYZ" + h + "vm1" + kFill);
    HardwareCode code = HardwareCode::Unknown;
    EXPECT_EQ(FindImageMarkers(data, &code), "12.34");
    EXPECT_EQ(code, HardwareCode::Vm2);

    const Bytes twoTags = ToBytes(h + "VM2" + kFill + h + "KT4");
    EXPECT_EQ(FindImageMarkers(twoTags, &code), "");
    EXPECT_EQ(code, HardwareCode::Kt4);
}

TEST(FindImageMarkers, MarkersMustLieWhollyInsideTheData) {
    // The code starts as Kt5 so the test can see the call reset it to Unknown when no whole tag is
    // found.
    HardwareCode code = HardwareCode::Kt5;
    // A cut version marker is no marker; a hardware tag cut by the data's end is no tag.
    const std::string v = std::string(marker::kVersion);
    // The version marker is fed without its last byte.
    EXPECT_EQ(FindImageMarkers(ToBytes(kFill + v.substr(0, v.size() - 1)), &code), "");
    EXPECT_EQ(code, HardwareCode::Unknown);
    // A tag needs three bytes, and only "VM" follows the marker.
    const Bytes data = ToBytes(kFill + std::string(marker::kHardware) + "VM");
    EXPECT_EQ(FindImageMarkers(data, &code), "");
    EXPECT_EQ(code, HardwareCode::Unknown);
    // The data passed may be a window of a larger buffer: nothing past it is read.
    const Bytes whole = ToBytes(std::string(marker::kHardware) + "QRN");
    // The span leaves out the last byte, so only "QR" lies inside the window. Reading past the
    // span would find the known tag "QRN".
    EXPECT_EQ(FindImageMarkers(std::span(whole).first(whole.size() - 1), &code), "");
    EXPECT_EQ(code, HardwareCode::Unknown);
    EXPECT_EQ(FindImageMarkers(std::span<const uint8_t>(), &code), "");
}

TEST(HardwareCode, TagTable) {
    const std::vector<std::pair<std::string, HardwareCode>> table{
        {"QRN", HardwareCode::Qrn}, {"VM1", HardwareCode::Vm1}, {"VMX", HardwareCode::Vmx},
        {"VM2", HardwareCode::Vm2}, {"KT2", HardwareCode::Kt2}, {"KT3", HardwareCode::Kt3},
        {"KT4", HardwareCode::Kt4}, {"KT5", HardwareCode::Kt5}};
    // The codes skip 4, which no tag maps to. Each tag is found through FindImageMarkers and also
    // turned back into text by HardwareTag, so both directions are checked.
    const std::vector<int> codes{1, 2, 3, 5, 6, 7, 8, 9};
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& [tag, code] = table[i];
        EXPECT_EQ(static_cast<int>(code), codes[i]) << tag;
        HardwareCode found = HardwareCode::Unknown;
        FindImageMarkers(ToBytes(kFill + std::string(marker::kHardware) + tag), &found);
        EXPECT_EQ(found, code) << tag;
        EXPECT_EQ(HardwareTag(code), tag);
    }
    // Lookup is exact: lower case, a near miss and an inner space all give Unknown.
    for (const char* unknown : {"vm2", "KT1", "QRM", "VM 2"}) {
        EXPECT_EQ(HardwareCodeForTag(unknown), HardwareCode::Unknown) << unknown;
    }
    // Boot30s has no tag, so HardwareTag gives empty text for it.
    EXPECT_EQ(HardwareTag(HardwareCode::Boot30s), "");
}

struct NumberCase {
    const char* text;
    int32_t number;
};

class VersionNumbers : public ::testing::TestWithParam<NumberCase> {};

// The result is the digits before the first dot times ten, plus the first digit after it. Later
// digits, a second dot and trailing letters are ignored. For example, "12.34" gives 12 * 10 + 3 =
// 123 and "5.1.2" gives 51. Leading spaces are skipped, but a space inside the text ends it: "3
// .48" gives 30. A result past INT32_MAX gives 0.
TEST_P(VersionNumbers, TenTimesTheDecimalVersion) {
    EXPECT_EQ(VersionNumber(GetParam().text), GetParam().number) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionNumbers,
    ::testing::Values(NumberCase{"3.48", 34}, NumberCase{"12.34", 123}, NumberCase{"5.1.2", 51},
                      NumberCase{"", 0}, NumberCase{"5.", 50}, NumberCase{"4", 40},
                      NumberCase{"AB.CDEF", 0}, NumberCase{"  3.5", 35}, NumberCase{".", 0},
                      NumberCase{".5", 5}, NumberCase{"3.48beta", 34}, NumberCase{"3 .48", 30},
                      NumberCase{"   ", 0},
                      // The largest that fits 32 bits, and the first that does not (gives 0).
                      NumberCase{"214748364.7", 2147483647}, NumberCase{"214748364.8", 0},
                      NumberCase{"99999999999999999999999999999999.99", 0}));

// A desktop front-end sets the C locale from the environment; a decimal comma must not change
// the number. Builds a German locale when none is installed and the tools are at hand.
TEST(VersionNumber, IgnoresADecimalCommaLocale) {
    // Passing nullptr only queries the setting. The name is copied into a string because the next
    // setlocale call may overwrite the returned text.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    std::string built;
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        // mkdtemp replaces the XXXXXX in place, so afterwards built holds the real folder name.
        built = ::testing::TempDir() + "quillon-locale-XXXXXX";
        ASSERT_NE(::mkdtemp(built.data()), nullptr);
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + built + "/de_DE.UTF-8' >/dev/null 2>&1";
        // Whether it worked is what setlocale says next.
        [[maybe_unused]] const int status = std::system(command.c_str());
        ::setenv("LOCPATH", built.c_str(), 1);
        // LOCPATH makes locale lookup search the built folder. If the locale still cannot be set,
        // the folder is removed and the test is skipped rather than failed.
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
            ::unsetenv("LOCPATH");
            std::filesystem::remove_all(built);
            GTEST_SKIP() << "no locale with a decimal comma could be had";
        }
    }
    // Read while the German locale is active, so the EXPECT_TRUE on comma shows that the call
    // below really ran under a decimal comma.
    const bool comma = std::localeconv()->decimal_point[0] == ',';
    const int32_t number = VersionNumber("3.48");
    // The locale is restored and the built folder removed before any expectation, so later tests
    // run under the saved locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!built.empty()) {
        ::unsetenv("LOCPATH");
        std::filesystem::remove_all(built);
    }
    EXPECT_TRUE(comma);
    EXPECT_EQ(number, 34);
}

}  // namespace
}  // namespace quillon
