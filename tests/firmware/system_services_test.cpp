/*
 * Checks MatchSystemServicesSignature and CheckSystemServicesImage on system-services images built
 * from filler bytes, with signatures and family tags placed at chosen offsets. The signature table
 * is tried in order, each entry at a fixed offset. Behind signature 2, a four-byte tag at offset
 * 32 makes the check put an 8-byte load header in front of the image. The 65536-byte limit applies
 * to the length after that header.
 */
#include "firmware/system_services.h"

#include <gtest/gtest.h>

#include <string>

#include "firmware_test_support.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::FromHex;

// Bytes that match no signature anywhere.
Bytes Filler(size_t size) {
    Bytes out(size);
    // Values cycle through 0x40 to 0x56, repeating every 23 bytes.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(0x40 + i % 23);
    return out;
}

// The part must fit: at + part.size() may not exceed bytes.size(). bytes is taken by value, so
// calls can nest and the caller's copy is unchanged.
Bytes WithAt(Bytes bytes, size_t at, const Bytes& part) {
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
    return bytes;
}

Bytes WithText(Bytes bytes, size_t at, std::string_view text) {
    return WithAt(std::move(bytes), at, Bytes(text.begin(), text.end()));
}

// The result of FromFileBytes is dereferenced, so every file given here must load.
FirmwareImage SystemServices(const Bytes& file) {
    return *FirmwareImage::FromFileBytes(ProgramType::SystemServices, file);
}

const Bytes kSig1 = FromHex("0E 00 00 EA 01 F6 8F E2");
const Bytes kSig2 = FromHex("28 F0 9F E5 28 F0 9F E5");
const Bytes kSig3 = FromHex("12 00 00 EA 28 F0 9F E5");
const Bytes kSig5 = FromHex("D1 00 20 40 00 00 80 87");

TEST(SystemServicesSignatures, TableInOrder) {
    struct Case {
        Bytes image;
        std::optional<size_t> match;
    };
    // Index 3 is signature 2 placed at offset 8, so the same eight bytes appear twice in the table
    // with different offsets. Filler(15) leaves only 7 bytes from offset 8, too few for a whole
    // signature.
    const Case cases[] = {
        {WithAt(Filler(64), 0, kSig1), 0},
        {WithAt(Filler(64), 0, kSig2), 1},
        {WithAt(Filler(64), 0, kSig3), 2},
        {WithAt(Filler(64), 8, kSig2), 3},
        {WithAt(Filler(64), 0, kSig5), 4},
        // The first in table order wins: signature 2 at 0 and at 8.
        {WithAt(WithAt(Filler(64), 0, kSig2), 8, kSig2), 1},
        {Filler(64), std::nullopt},
        // A signature at another offset does not count.
        {WithAt(Filler(64), 1, kSig1), std::nullopt},
        // A signature cut by the image's end does not match.
        {Bytes(kSig1.begin(), kSig1.end() - 1), std::nullopt},
        {WithAt(Filler(15), 8, Bytes(kSig2.begin(), kSig2.end() - 1)), std::nullopt},
        {Bytes(), std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(MatchSystemServicesSignature(cases[i].image), cases[i].match) << "case " << i;
        FirmwareImage image = SystemServices(cases[i].image);
        // Acceptance equals whether a signature matched.
        EXPECT_EQ(CheckSystemServicesImage(image), cases[i].match.has_value()) << "case " << i;
        // No family tag: nothing is added.
        EXPECT_EQ(image.Length(), cases[i].image.size()) << "case " << i;
    }
}

TEST(SystemServicesImage, OmapAndSitaraGetTheirLoadHeaders) {
    const Bytes omapFile = WithText(WithAt(Filler(1000), 0, kSig2), 32, "OMAP");
    const Bytes sitaraFile = WithText(WithAt(Filler(1000), 0, kSig2), 32, "SITA");

    FirmwareImage omap = SystemServices(omapFile);
    ASSERT_TRUE(CheckSystemServicesImage(omap));
    ASSERT_EQ(omap.Length(), 1008u);
    // Eight header bytes come first, then the file bytes unchanged. The OMAP and Sitara headers
    // differ.
    EXPECT_EQ(Bytes(omap.Buffer(), omap.Buffer() + 8), FromHex("E8 03 00 00 00 08 20 40"));
    EXPECT_EQ(Bytes(omap.Buffer() + 8, omap.Buffer() + 1008), omapFile);

    FirmwareImage sitara = SystemServices(sitaraFile);
    ASSERT_TRUE(CheckSystemServicesImage(sitara));
    ASSERT_EQ(sitara.Length(), 1008u);
    EXPECT_EQ(Bytes(sitara.Buffer(), sitara.Buffer() + 8), FromHex("F0 03 00 00 00 04 2F 40"));
    EXPECT_EQ(Bytes(sitara.Buffer() + 8, sitara.Buffer() + 1008), sitaraFile);

    // The tag counts only behind signature 2, and only when all four bytes are in the image.
    FirmwareImage tagWithSig1 = SystemServices(WithText(WithAt(Filler(100), 0, kSig1), 32, "OMAP"));
    EXPECT_TRUE(CheckSystemServicesImage(tagWithSig1));
    EXPECT_EQ(tagWithSig1.Length(), 100u);
    // Thirty-six bytes put "OMAP" at 32 to 35. Dropping the last byte leaves "OMA", so no header
    // is added and the length stays 35.
    Bytes cut = WithText(WithAt(Filler(36), 0, kSig2), 32, "OMAP");
    cut.pop_back();
    FirmwareImage cutTag = SystemServices(cut);
    EXPECT_TRUE(CheckSystemServicesImage(cutTag));
    EXPECT_EQ(cutTag.Length(), 35u);
}

TEST(SystemServicesImage, PreparingTwiceChangesNothing) {
    FirmwareImage image = SystemServices(WithText(WithAt(Filler(500), 0, kSig2), 32, "OMAP"));
    ASSERT_TRUE(CheckSystemServicesImage(image));
    const Bytes once(image.Buffer(), image.Buffer() + image.Length());
    // A second check on the prepared image adds no second header: the length stays 500 + 8 = 508.
    ASSERT_TRUE(CheckSystemServicesImage(image));
    EXPECT_EQ(Bytes(image.Buffer(), image.Buffer() + image.Length()), once);
    EXPECT_EQ(image.Length(), 508u);
}

TEST(SystemServicesImage, SizeLimitIncludesTheHeader) {
    struct Case {
        const char* name;
        Bytes signature;
        const char* tag;  // nullptr: none
        size_t fileSize;
        bool accepted;
        uint32_t lengthAfter;
    };
    // The header is added before the size test and stays when the image is rejected. OMAP 65528 +
    // 8 = 65536 passes, but 65529 + 8 = 65537 is rejected with length 65537.
    const Case cases[] = {
        {"plain 65536", kSig1, nullptr, 65536, true, 65536},
        {"plain 65537", kSig1, nullptr, 65537, false, 65537},
        {"i.MX 65536", kSig5, nullptr, 65536, true, 65536},
        {"OMAP 65528", kSig2, "OMAP", 65528, true, 65536},
        {"OMAP 65529", kSig2, "OMAP", 65529, false, 65537},
        {"Sitara 65528", kSig2, "SITA", 65528, true, 65536},
        {"Sitara 65529", kSig2, "SITA", 65529, false, 65537},
    };
    for (const auto& c : cases) {
        Bytes file = WithAt(Filler(c.fileSize), 0, c.signature);
        if (c.tag != nullptr) file = WithText(file, 32, c.tag);
        FirmwareImage image = SystemServices(file);
        EXPECT_EQ(CheckSystemServicesImage(image), c.accepted) << c.name;
        EXPECT_EQ(image.Length(), c.lengthAfter) << c.name;
    }
}

TEST(SystemServicesImage, NotLoadedIsNotAcceptable) {
    // A default image has nothing loaded, so it is rejected.
    FirmwareImage image;
    EXPECT_FALSE(CheckSystemServicesImage(image));
}

}  // namespace
}  // namespace quillon
