#pragma once
// Deterministic sample firmware for tests, demos and the simulator: pseudo-random bytes from a
// fixed seed with the markers and signatures the loader looks for. Nothing here comes from a real
// product. The same arguments always give the same bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

inline constexpr uint64_t kSampleSeed = 0x5155494C4C4F4E31;  // "QUILLON1"

// Where the markers go in an Application image, when the image is large enough.
inline constexpr size_t kSampleMarkerOffset = 0x200;

// An Application image of `size` bytes (more when the markers need more room) carrying the
// version marker with `versionDigits` and, unless `hardwareTag` is empty, the hardware marker
// with that tag. With a non-empty `processorMarker` (e.g. "KST2") the first 8 bytes are
// 00 00 00 EA and the marker, which selects the flash bases.
std::vector<uint8_t> MakeSampleApplication(size_t size, std::string_view versionDigits,
                                           std::string_view hardwareTag,
                                           std::string_view processorMarker = {},
                                           uint64_t seed = kSampleSeed);

// The same for the second Application: other pseudo-random bytes from the same seed.
std::vector<uint8_t> MakeSampleApplication2(size_t size, std::string_view versionDigits,
                                            std::string_view hardwareTag,
                                            std::string_view processorMarker = {},
                                            uint64_t seed = kSampleSeed);

enum class SampleSystemServicesKind {
    Plain,          // signature 1: a branch over the vectors
    Vectors,        // signature 2 without a family tag: no load header
    BranchVectors,  // signature 3
    Omap,           // signature 2 tagged "OMAP": gets a load header
    Sitara,         // signature 2 tagged "SITA": gets a load header
    Imx,            // signature 5: an i.MX vector table (".imx")
};

// The smallest System Services sample: signature and family tag must fit.
inline constexpr size_t kMinSampleSystemServicesSize = 36;

// A System Services image of `size` bytes (at least kMinSampleSystemServicesSize).
std::vector<uint8_t> MakeSampleSystemServices(SampleSystemServicesKind kind, size_t size,
                                              uint64_t seed = kSampleSeed);

// A DSP file: Intel-style hexadecimal records in capital letters, 16 data bytes each, for
// `dataBytes` pseudo-random bytes, with extended address records every 64 KiB and an end record.
// Lines end in CR LF unless `crlf` is false.
std::string MakeSampleDspHex(size_t dataBytes, bool crlf = true, uint64_t seed = kSampleSeed);

struct SampleSetOptions {
    size_t applicationSize = 1024 * 1024;
    size_t smallApplicationSize = 4096;
    size_t application2Size = 256 * 1024;
    size_t systemServicesSize = 32 * 1024;
    size_t dspDataBytes = 8 * 1024;
    std::string versionDigits = "0348";
    std::string hardwareTag = "KT2";  // what the simulated receiver (boot version 50) expects
    uint64_t seed = kSampleSeed;
};

struct SampleFile {
    std::string name;  // file name inside the folder
    std::string what;  // one line for a person
};

// The files WriteSampleSet writes, in order.
std::vector<SampleFile> SampleSetFiles();

// Writes the sample set into `folder` (created when missing). Returns an empty string on
// success, otherwise a message naming the file and the cause.
std::string WriteSampleSet(const std::filesystem::path& folder, const SampleSetOptions& options);

}  // namespace quillon
