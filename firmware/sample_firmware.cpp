/*
 * Builds repeatable sample firmware files from pseudo-random filler. Application images get
 * version and hardware markers, System Services images start with a known signature or a load-PC
 * vector table, and the DSP file is text of hexadecimal records. Each kind draws from its own
 * generator stream seeded by the caller, so one seed always gives the same files. WriteSampleSet
 * pairs the images with SampleSetFiles' names by position and writes the DSP text last, under the
 * final name.
 */
#include "firmware/sample_firmware.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "firmware/firmware_image.h"
#include "firmware/system_services.h"

namespace quillon {

namespace {

// Streams of the pseudo-random generator, so that each kind of sample has bytes of its own.
enum class Stream : uint64_t {
    Application = 1,
    Application2 = 2,
    SystemServices = 3,
    Dsp = 4,
};

// SplitMix64: small, fast and the same on every platform.
class SampleRandom {
  public:
    // The stream number is multiplied by a fixed constant and mixed into the seed, so one seed
    // gives each kind of sample different bytes.
    SampleRandom(uint64_t seed, Stream stream)
        : state_(seed ^ (static_cast<uint64_t>(stream) * 0xD1B54A32D192ED03ull)) {}

    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Fills eight bytes per generator word, lowest byte first. A size that is not a multiple of
    // eight uses only the low bytes of the last word: 10 bytes take one whole word and two bytes
    // of a second.
    void Fill(std::vector<uint8_t>& out) {
        for (size_t i = 0; i < out.size(); i += 8) {
            const uint64_t word = Next();
            for (size_t k = 0; k < 8 && i + k < out.size(); ++k) {
                out[i + k] = static_cast<uint8_t>(word >> (8 * k));
            }
        }
    }

  private:
    uint64_t state_;
};

void Put(std::vector<uint8_t>& out, size_t at, std::string_view text) {
    std::memcpy(out.data() + at, text.data(), text.size());
}

void Put(std::vector<uint8_t>& out, size_t at, const std::array<uint8_t, 8>& bytes) {
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(at));
}

// Grows the buffer to fit the head (fixed word plus processor marker, only when a marker is given)
// and the markers. Random filler is then overwritten with the head at offset 0, and the version
// marker, digits and zero byte followed by the optional hardware marker and tag.
std::vector<uint8_t> MakeApplication(Stream stream, size_t size, std::string_view versionDigits,
                                     std::string_view hardwareTag, std::string_view processorMarker,
                                     uint64_t seed) {
    constexpr std::array<uint8_t, 4> kBranchWord{0x00, 0x00, 0x00, 0xEA};
    const size_t head = processorMarker.empty() ? 0 : kBranchWord.size() + processorMarker.size();
    // Version marker, digits, their zero byte; then hardware marker and tag.
    const size_t versionBytes = marker::kVersion.size() + versionDigits.size() + 1;
    const size_t hardwareBytes =
        hardwareTag.empty() ? 0 : marker::kHardware.size() + hardwareTag.size();
    const size_t needed = versionBytes + hardwareBytes;

    std::vector<uint8_t> out(std::max(size, head + needed));
    SampleRandom(seed, stream).Fill(out);
    if (head != 0) {
        std::copy(kBranchWord.begin(), kBranchWord.end(), out.begin());
        Put(out, kBranchWord.size(), processorMarker);
    }
    // Markers go at kSampleMarkerOffset when they fit there; otherwise they move forward past the
    // head or back so they end at the last byte. Because out.size() is at least head + needed, the
    // lower bound never exceeds the upper one. For example, size 100 and needed 30 with a larger
    // offset give 70.
    const size_t at = std::clamp(kSampleMarkerOffset, head, out.size() - needed);
    Put(out, at, marker::kVersion);
    Put(out, at + marker::kVersion.size(), versionDigits);
    out[at + marker::kVersion.size() + versionDigits.size()] = 0;
    if (!hardwareTag.empty()) {
        Put(out, at + versionBytes, marker::kHardware);
        Put(out, at + versionBytes + marker::kHardware.size(), hardwareTag);
    }
    return out;
}

// Appends `digits` uppercase hex digits, most significant first, and drops higher bits.
// PutHex(out, 0x1A, 4) appends "001A".
void PutHex(std::string& out, uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) out.push_back(kDigits[(value >> (4 * i)) & 0xF]);
}

// One record: byte count, address, type, data, and the two's-complement checksum of them all.
void PutRecord(std::string& out, uint16_t address, uint8_t type, const uint8_t* data, size_t count,
               std::string_view lineEnd) {
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    out.push_back(':');
    PutHex(out, static_cast<uint32_t>(count), 2);
    PutHex(out, address, 4);
    PutHex(out, type, 2);
    for (size_t i = 0; i < count; ++i) {
        PutHex(out, data[i], 2);
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    // The 8-bit negation makes all record bytes plus the checksum add up to zero modulo 256; a sum
    // of 0x10 gives F0.
    PutHex(out, static_cast<uint8_t>(-sum), 2);
    out.append(lineEnd);
}

// Returns an empty string on success, or a message built from errno otherwise. The stream is
// checked after close() as well, since buffered bytes are written only then.
std::string WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (file) file.close();
    if (!file) {
        return "Cannot write " + path.string() + ": " + std::strerror(errno) +
               " (check that the folder is writable and the disk has room).";
    }
    return {};
}

std::string WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    return WriteFile(path, bytes.data(), bytes.size());
}

}  // namespace

std::vector<uint8_t> MakeSampleApplication(size_t size, std::string_view versionDigits,
                                           std::string_view hardwareTag,
                                           std::string_view processorMarker, uint64_t seed) {
    return MakeApplication(Stream::Application, size, versionDigits, hardwareTag, processorMarker,
                           seed);
}

std::vector<uint8_t> MakeSampleApplication2(size_t size, std::string_view versionDigits,
                                            std::string_view hardwareTag,
                                            std::string_view processorMarker, uint64_t seed) {
    return MakeApplication(Stream::Application2, size, versionDigits, hardwareTag, processorMarker,
                           seed);
}

// Plain, BranchVectors and Imx place signature entries 0, 2 and 4 at the start of random bytes.
// Vectors, Omap and Sitara write the load-PC table instead. The size never falls below
// kMinSampleSystemServicesSize.
std::vector<uint8_t> MakeSampleSystemServices(SampleSystemServicesKind kind, size_t size,
                                              uint64_t seed) {
    constexpr std::array<uint8_t, 4> kLoadPcWord{0x28, 0xF0, 0x9F, 0xE5};
    std::vector<uint8_t> out(std::max(size, kMinSampleSystemServicesSize));
    SampleRandom(seed, Stream::SystemServices).Fill(out);
    const auto& sig = kSystemServicesSignatures;
    switch (kind) {
        case SampleSystemServicesKind::Plain:
            Put(out, 0, sig[0].bytes);
            return out;
        case SampleSystemServicesKind::BranchVectors:
            Put(out, 0, sig[2].bytes);
            return out;
        case SampleSystemServicesKind::Imx:
            Put(out, 0, sig[4].bytes);
            return out;
        case SampleSystemServicesKind::Vectors:
        case SampleSystemServicesKind::Omap:
        case SampleSystemServicesKind::Sitara:
            break;
    }
    // A table of load-PC vector entries up to the family tag's place.
    for (size_t at = 0; at + kLoadPcWord.size() <= LoadHeader::kFamilyTagOffset + 4;
         at += kLoadPcWord.size()) {
        std::copy(kLoadPcWord.begin(), kLoadPcWord.end(), out.begin() + static_cast<ptrdiff_t>(at));
    }
    if (kind == SampleSystemServicesKind::Omap) Put(out, LoadHeader::kFamilyTagOffset, "OMAP");
    if (kind == SampleSystemServicesKind::Sitara) Put(out, LoadHeader::kFamilyTagOffset, "SITA");
    return out;
}

// Splits random data into 16-byte data records addressed by their low 16 bits. An extended linear
// address record comes before each further 64 KiB block, and an end record closes the text.
std::string MakeSampleDspHex(size_t dataBytes, bool crlf, uint64_t seed) {
    constexpr size_t kRecordBytes = 16;
    constexpr uint8_t kData = 0x00;
    constexpr uint8_t kEnd = 0x01;
    constexpr uint8_t kExtendedLinearAddress = 0x04;
    const std::string_view lineEnd = crlf ? "\r\n" : "\n";

    std::vector<uint8_t> data(dataBytes);
    SampleRandom(seed, Stream::Dsp).Fill(data);
    std::string out;
    out.reserve(dataBytes * 2 + (dataBytes / kRecordBytes + 2) * 16);
    for (size_t at = 0; at < data.size(); at += kRecordBytes) {
        // At 0x10000 the upper part is 1, written as the bytes 00 01. The first block gets no such
        // record.
        if (at != 0 && at % 0x10000 == 0) {
            const uint32_t upper = static_cast<uint32_t>(at >> 16);
            const std::array<uint8_t, 2> high{static_cast<uint8_t>(upper >> 8),
                                              static_cast<uint8_t>(upper)};
            PutRecord(out, 0, kExtendedLinearAddress, high.data(), high.size(), lineEnd);
        }
        // The last record is shorter when dataBytes is not a multiple of 16; 40 bytes give records
        // of 16, 16 and 8.
        PutRecord(out, static_cast<uint16_t>(at & 0xFFFF), kData, data.data() + at,
                  std::min(kRecordBytes, data.size() - at), lineEnd);
    }
    // With count 0, address 0 and type 1 the sum is 1 and the checksum FF, so this line reads
    // ":00000001FF".
    PutRecord(out, 0, kEnd, nullptr, 0, lineEnd);
    return out;
}

// WriteSampleSet depends on this order: the first nine names go with its nine images by index, and
// the last name goes with the DSP file.
std::vector<SampleFile> SampleSetFiles() {
    return {
        {"application.bin", "Application image with version and hardware markers"},
        {"application-small.bin", "small Application image with the same markers"},
        {"application2.bin", "Application 2 image with version and hardware markers"},
        {"system-services-plain.bin", "System Services image, branch signature"},
        {"system-services-vectors.bin", "System Services image, vector-table signature"},
        {"system-services-branch-vectors.bin", "System Services image, branch + vectors"},
        {"system-services-omap.bin", "System Services image for OMAP (gets a load header)"},
        {"system-services-sitara.bin", "System Services image for Sitara (gets a load header)"},
        {"system-services.imx", "System Services image, i.MX vector table"},
        {"dsp.hex", "DSP file of hexadecimal records, CR LF line ends"},
    };
}

std::string WriteSampleSet(const std::filesystem::path& folder, const SampleSetOptions& options) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return "Cannot create the folder " + folder.string() + ": " + ec.message() + ".";
    }
    const auto& o = options;
    using Kind = SampleSystemServicesKind;
    // Must stay in SampleSetFiles' order. No Application sample gets a processor marker, so none
    // has the head.
    const std::vector<std::vector<uint8_t>> images{
        MakeSampleApplication(o.applicationSize, o.versionDigits, o.hardwareTag, {}, o.seed),
        MakeSampleApplication(o.smallApplicationSize, o.versionDigits, o.hardwareTag, {}, o.seed),
        MakeSampleApplication2(o.application2Size, o.versionDigits, o.hardwareTag, {}, o.seed),
        MakeSampleSystemServices(Kind::Plain, o.systemServicesSize, o.seed),
        MakeSampleSystemServices(Kind::Vectors, o.systemServicesSize, o.seed),
        MakeSampleSystemServices(Kind::BranchVectors, o.systemServicesSize, o.seed),
        MakeSampleSystemServices(Kind::Omap, o.systemServicesSize, o.seed),
        MakeSampleSystemServices(Kind::Sitara, o.systemServicesSize, o.seed),
        MakeSampleSystemServices(Kind::Imx, o.systemServicesSize, o.seed),
    };
    const std::vector<SampleFile> files = SampleSetFiles();
    for (size_t i = 0; i < images.size(); ++i) {
        if (std::string error = WriteFile(folder / files[i].name, images[i]); !error.empty()) {
            return error;
        }
    }
    const std::string dsp = MakeSampleDspHex(o.dspDataBytes, true, o.seed);
    return WriteFile(folder / files.back().name, dsp.data(), dsp.size());
}

}  // namespace quillon
