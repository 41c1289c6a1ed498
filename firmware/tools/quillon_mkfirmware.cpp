// quillon-mkfirmware: writes the deterministic sample firmware set into a folder.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "firmware/firmware_image.h"
#include "firmware/sample_firmware.h"

namespace {

// Exit status is 0 after writing the set or printing help, 1 when writing fails, and 2 for any
// fault in the command line.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintUsage(std::FILE* out) {
    std::fputs(
        "usage: quillon-mkfirmware [options] FOLDER\n"
        "Writes sample Application, Application 2, System Services and DSP files into FOLDER\n"
        "(created when missing). The same options always give the same bytes.\n"
        "\n"
        "  --app-size SIZE    size of application.bin (default 1M); K and M suffixes allowed\n"
        "  --small-size SIZE  size of application-small.bin (default 4K)\n"
        "  --app2-size SIZE   size of application2.bin (default 256K)\n"
        "  --ss-size SIZE     size of the System Services images (default 32K, at most 64K)\n"
        "  --dsp-bytes SIZE   data bytes in dsp.hex (default 8K)\n"
        "  --version DIGITS   digits after the version marker (default 0348, shown as 3.48)\n"
        "  --hardware TAG     hardware tag, QRN VM1 VMX VM2 KT2 KT3 KT4 KT5 (default KT2)\n"
        "  --seed N           seed of the pseudo-random bytes\n"
        "  -h, --help         this text\n",
        out);
}

// Accepts a decimal number with an optional K or M suffix in either case, multiplying by 1024 or
// 1048576: "4K" gives 4096 and "1m" gives 1048576. A bare suffix leaves nothing to parse and is
// refused, as are signs, spaces or trailing characters.
bool ParseNumber(std::string_view text, uint64_t& value) {
    uint64_t multiplier = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) multiplier = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) multiplier = 1024 * 1024;
    if (multiplier != 1) text.remove_suffix(1);
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return false;
    // Refuses a value whose product would wrap around 64 bits instead of storing the wrapped
    // result.
    if (value > UINT64_MAX / multiplier) return false;
    value *= multiplier;
    return true;
}

}  // namespace

// Walks the arguments once. Each option takes its value from the next argument, and anything not
// starting with "--" is the single folder. The first fault ends the program with a message, and
// the set is written only after the whole line was read.
int main(int argc, char** argv) {
    quillon::SampleSetOptions options;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            PrintUsage(stdout);
            return kExitOk;
        }
        if (arg.starts_with("--")) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quillon-mkfirmware: %s needs a value\n", argv[i]);
                return kExitUsage;
            }
            // The value is consumed here, so an option never reads its value from a "name=value"
            // form.
            const std::string_view value = argv[++i];
            uint64_t number = 0;
            // This is parsed for every option, but the result only matters for the size options
            // and --seed.
            const bool numeric = ParseNumber(value, number);
            const bool sizeOption = arg == "--app-size" || arg == "--small-size" ||
                                    arg == "--app2-size" || arg == "--ss-size" ||
                                    arg == "--dsp-bytes" || arg == "--seed";
            // Sizes are capped at FirmwareImage::kMaxFileBytes, while the seed may take any 64-bit
            // value.
            if (sizeOption &&
                (!numeric || (arg != "--seed" && number > quillon::FirmwareImage::kMaxFileBytes))) {
                std::fprintf(stderr, "quillon-mkfirmware: %s takes a number, not \"%s\"\n",
                             argv[i - 1], argv[i]);
                return kExitUsage;
            }
            if (arg == "--app-size") {
                options.applicationSize = number;
            } else if (arg == "--small-size") {
                options.smallApplicationSize = number;
            } else if (arg == "--app2-size") {
                options.application2Size = number;
            } else if (arg == "--ss-size") {
                options.systemServicesSize = number;
            } else if (arg == "--dsp-bytes") {
                options.dspDataBytes = number;
            } else if (arg == "--seed") {
                options.seed = number;
            } else if (arg == "--version") {
                // An empty value is refused, but the characters themselves are not checked to be
                // digits.
                if (value.find('\0') != std::string_view::npos || value.empty()) {
                    std::fputs("quillon-mkfirmware: --version needs digits\n", stderr);
                    return kExitUsage;
                }
                options.versionDigits = value;
            } else if (arg == "--hardware") {
                // The tag must map to a known hardware code through HardwareCodeForTag, so only
                // such tags reach the sample set.
                if (quillon::HardwareCodeForTag(value) == quillon::HardwareCode::Unknown) {
                    std::fprintf(stderr,
                                 "quillon-mkfirmware: unknown hardware tag \"%s\"; use one of "
                                 "QRN VM1 VMX VM2 KT2 KT3 KT4 KT5\n",
                                 argv[i]);
                    return kExitUsage;
                }
                options.hardwareTag = value;
            } else {
                std::fprintf(stderr, "quillon-mkfirmware: unknown option %s (see --help)\n",
                             argv[i - 1]);
                return kExitUsage;
            }
            continue;
        }
        // A second non-option argument is refused rather than overriding the first.
        if (!folder.empty()) {
            std::fputs("quillon-mkfirmware: give one folder (see --help)\n", stderr);
            return kExitUsage;
        }
        folder = arg;
    }
    // Without a folder, the usage text goes to stderr with the usage status.
    if (folder.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (const std::string error = quillon::WriteSampleSet(folder, options); !error.empty()) {
        std::fprintf(stderr, "quillon-mkfirmware: %s\n", error.c_str());
        return kExitFailed;
    }
    // The names come from SampleSetFiles, the files WriteSampleSet writes, and are printed only
    // after it reported success.
    for (const auto& file : quillon::SampleSetFiles()) {
        std::printf("%s/%s  %s\n", folder.c_str(), file.name.c_str(), file.what.c_str());
    }
    return kExitOk;
}
