// Identifying firmware images: the markers, the version number, the System Services check with its
// load header, the receiver match, and loading and guessing a file's type from disk.
//
// Input: a flags byte (bit 0: the user answers Yes to the mismatch question, bit 1: the question is
// pending, bits 2-3: the type to load the file as, bit 4: write the file and load it, bit 5: also
// check the file padded with zeros to near the System Services size limit), the receiver's boot
// version, a name length n (n % 24), n bytes of a file name, then the file's bytes.
//
// Properties: FindImageMarkers agrees with a position-by-position search written here;
// VersionNumber agrees with strtod; CheckSystemServicesImage accepts exactly the images that start
// with a signature and fit, puts the load header in front exactly when the family tag asks for it,
// and changes nothing when run again; the receiver match asks exactly when the hardware code and
// the boot version disagree; LoadImageFile gives the same image as FromFileBytes (DSP: as
// ParseDspText) and DetectFileType the type the in-memory checks give.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "firmware/dsp_hex.h"
#include "firmware/firmware_image.h"
#include "firmware/image_file.h"
#include "firmware/image_loader.h"
#include "platform/user_prompt.h"
#include "firmware/receiver_match.h"
#include "firmware/system_services.h"
#include "fuzz_support.h"

namespace quillon::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- references -----------------------------------------------------------------------------

struct Markers {
    std::string version;
    HardwareCode code = HardwareCode::Unknown;
};

HardwareCode RefTag(std::string_view tag) {
    struct Entry {
        const char* tag;
        HardwareCode code;
    };
    static constexpr Entry kTags[] = {
        {"QRN", HardwareCode::Qrn}, {"VM1", HardwareCode::Vm1}, {"VMX", HardwareCode::Vmx},
        {"VM2", HardwareCode::Vm2}, {"KT2", HardwareCode::Kt2}, {"KT3", HardwareCode::Kt3},
        {"KT4", HardwareCode::Kt4}, {"KT5", HardwareCode::Kt5},
    };
    for (const Entry& e : kTags) {
        if (tag == e.tag) return e.code;
    }
    return HardwareCode::Unknown;
}

bool At(const Bytes& data, size_t pos, std::string_view text) {
    if (pos > data.size() || data.size() - pos < text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (data[pos + i] != static_cast<uint8_t>(text[i])) return false;
    }
    return true;
}

// Every position in turn; the last of each marker counts (a version marker whose text is empty
// included), unknown hardware tags do not.
Markers RefMarkers(const Bytes& data) {
    constexpr std::string_view kVersion = "HIZOLT.THISISTHEAPPVERSION->";
    constexpr std::string_view kHardware = "HARDWAREVRSION->";
    Markers m;
    for (size_t pos = 0; pos < data.size(); ++pos) {
        if (At(data, pos, kVersion)) {
            size_t p = pos + kVersion.size();
            std::string text;
            size_t lead = 2;
            if (p < data.size() && data[p] == '0') {
                ++p;
                lead = 1;
            }
            bool cut = false;
            for (size_t i = 0; i < lead && !cut; ++i, ++p) {
                if (p >= data.size() || data[p] == 0) {
                    cut = true;
                } else {
                    text.push_back(static_cast<char>(data[p]));
                }
            }
            if (!cut) {
                text.push_back('.');
                for (size_t i = 0; i < 32 && p < data.size() && data[p] != 0; ++i, ++p) {
                    text.push_back(static_cast<char>(data[p]));
                }
            }
            m.version = text;
        } else if (At(data, pos, kHardware) && data.size() - pos >= kHardware.size() + 3) {
            const std::string tag(
                data.begin() + static_cast<ptrdiff_t>(pos + kHardware.size()),
                data.begin() + static_cast<ptrdiff_t>(pos + kHardware.size() + 3));
            if (const HardwareCode c = RefTag(tag); c != HardwareCode::Unknown) m.code = c;
        }
    }
    return m;
}

// Ten times the number the text begins with (after blanks, digits and '.' only), truncated; 0
// when there is none or it does not fit.
int32_t RefVersionNumber(std::string_view text) {
    const size_t end = text.find_first_not_of(".0123456789 ");
    std::string prefix(text.substr(0, end));
    const size_t first = prefix.find_first_not_of(' ');
    if (first == std::string::npos) return 0;
    prefix.erase(0, first);
    char* stop = nullptr;
    const double value = std::strtod(prefix.c_str(), &stop);
    if (stop == prefix.c_str()) return 0;
    const double tenfold = std::trunc(value * 10.0);
    if (!(tenfold >= 0.0) || tenfold > 2147483647.0) return 0;
    return static_cast<int32_t>(tenfold);
}

std::optional<size_t> RefSignature(const Bytes& bytes) {
    for (size_t i = 0; i < kSystemServicesSignatures.size(); ++i) {
        const auto& sig = kSystemServicesSignatures[i];
        if (bytes.size() < sig.offset + sig.bytes.size()) continue;
        if (std::memcmp(bytes.data() + sig.offset, sig.bytes.data(), sig.bytes.size()) == 0) {
            return i;
        }
    }
    return std::nullopt;
}

void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct SystemServicesVerdict {
    bool accepted = false;
    Bytes bytes;  // the image after the check
};

SystemServicesVerdict RefSystemServices(const Bytes& file) {
    SystemServicesVerdict v{false, file};
    const std::optional<size_t> sig = RefSignature(file);
    if (!sig) return v;
    if (*sig == 1 && (At(file, 32, "OMAP") || At(file, 32, "SITA"))) {
        const bool omap = At(file, 32, "OMAP");
        Bytes withHeader;
        const auto size = static_cast<uint32_t>(file.size());
        PutLe32(withHeader, omap ? size : size + 8);
        PutLe32(withHeader, omap ? 0x40200800u : 0x402F0400u);
        withHeader.insert(withHeader.end(), file.begin(), file.end());
        v.bytes = std::move(withHeader);
    }
    v.accepted = v.bytes.size() <= 65536;
    return v;
}

// A file name says DSP when its second non-empty '.'-separated piece begins with "hex", any case.
bool RefNameSaysHex(const std::string& name) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t dot = name.find('.', start);
        const std::string piece = name.substr(start, dot == std::string::npos ? dot : dot - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (pieces.size() < 2 || pieces[1].size() < 3) return false;
    for (size_t i = 0; i < 3; ++i) {
        const char c = pieces[1][i];
        if (c != "hex"[i] && c != "HEX"[i]) return false;
    }
    return true;
}

// ---- doubles ----------------------------------------------------------------------------------

class CountingPrompt final : public UserPrompt {
  public:
    explicit CountingPrompt(bool answer) : answer_(answer) {}
    void ShowMessage(std::string_view text, std::string_view, PromptIcon) override {
        lastMessage = std::string(text);
        ++messages;
    }
    bool AskYesNo(std::string_view, std::string_view, PromptIcon) override {
        ++questions;
        return answer_;
    }
    int messages = 0;
    int questions = 0;
    std::string lastMessage;

  private:
    bool answer_;
};

class LastStatusSink final : public ImageLoadSink {
  public:
    void SetStatusText(std::string_view text) override { status = std::string(text); }
    void SetTitleForFile(std::string_view path) override { title = std::string(path); }
    void FileRead(std::span<const uint8_t> bytes) override {
        read.insert(read.end(), bytes.begin(), bytes.end());
    }
    std::string status;
    std::string title;
    Bytes read;  // every byte the load read from the file
};

// Loads as a view does: what the result says goes into a box.
LoadResult LoadAsAView(FirmwareImage& image, MatchState& state, const std::filesystem::path& path,
                       ProgramType type, CountingPrompt& prompt, LastStatusSink& sink) {
    LoadResult result = type == ProgramType::None ? LoadImageFileOfItsType(image, state, path, sink)
                                                  : LoadImageFile(image, state, path, type, sink);
    if (!result.message.empty()) prompt.ShowMessage(result.message, {}, PromptIcon::Error);
    return result;
}

// ---- the scratch folder -----------------------------------------------------------------------

std::filesystem::path& Scratch() {
    static std::filesystem::path dir;
    return dir;
}

void RemoveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(Scratch(), ec);
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

Bytes ImageBytesOf(const FirmwareImage& image) {
    const auto span = image.ImageBytes();
    return Bytes(span.begin(), span.end());
}

// ---- the checks ---------------------------------------------------------------------------------

void CheckMarkers(const Bytes& file, const Markers& ref) {
    HardwareCode code = HardwareCode::Unknown;
    FUZZ_CHECK(FindImageMarkers(file, &code) == ref.version);
    FUZZ_CHECK(code == ref.code);
    FUZZ_CHECK(VersionNumber(ref.version) == RefVersionNumber(ref.version));
    const std::string_view head(reinterpret_cast<const char*>(file.data()),
                                file.size() < 48 ? file.size() : 48);
    FUZZ_CHECK(VersionNumber(head) == RefVersionNumber(head));
}

constexpr ProgramType kTypes[] = {ProgramType::Application, ProgramType::Application2,
                                  ProgramType::SystemServices, ProgramType::Dsp};

// The file laid out as each type, in the order of kTypes.
std::vector<FirmwareImage> Layouts(const Bytes& file) {
    std::vector<FirmwareImage> images;
    for (const ProgramType type : kTypes) {
        std::optional<FirmwareImage> image = FirmwareImage::FromFileBytes(type, file);
        FUZZ_CHECK(image.has_value());
        images.push_back(std::move(*image));
    }
    FUZZ_CHECK(!FirmwareImage::FromFileBytes(ProgramType::None, file));
    return images;
}

void CheckLayouts(const std::vector<FirmwareImage>& images, const Bytes& file, const Markers& ref) {
    for (size_t i = 0; i < images.size(); ++i) {
        const FirmwareImage& image = images[i];
        const ProgramType type = kTypes[i];
        FUZZ_CHECK(image.IsLoaded() && image.Layout() == type);
        FUZZ_CHECK(image.Length() == file.size());
        FUZZ_CHECK(ImageBytesOf(image) == file);
        const size_t room = type == ProgramType::Dsp ? 0 : FirmwareImage::kSpareBytes;
        FUZZ_CHECK(image.Capacity() == file.size() + room);
        if (IsApplicationType(type)) {
            FUZZ_CHECK(image.ImageBytes().data() == image.Buffer() + 16);
            FUZZ_CHECK(image.VersionText() == ref.version);
            FUZZ_CHECK(image.GetHardwareCode() == ref.code);
        } else {
            FUZZ_CHECK(image.ImageBytes().data() == image.Buffer());
        }
    }
}

// `image` is the file laid out as System Services.
bool CheckSystemServices(FirmwareImage& image, const Bytes& file) {
    FUZZ_CHECK(MatchSystemServicesSignature(file) == RefSignature(file));
    const SystemServicesVerdict ref = RefSystemServices(file);
    const bool accepted = CheckSystemServicesImage(image);
    FUZZ_CHECK(accepted == ref.accepted);
    FUZZ_CHECK(ImageBytesOf(image) == ref.bytes);
    FUZZ_CHECK(CheckSystemServicesImage(image) == accepted);  // again: nothing changes
    FUZZ_CHECK(ImageBytesOf(image) == ref.bytes);
    return accepted;
}

void CheckReceiverMatches(std::vector<FirmwareImage>& images, const Markers& ref, uint8_t flags,
                          uint8_t boot) {
    const bool answerYes = (flags & 1) != 0;
    const bool pending = (flags & 2) != 0;
    for (size_t i = 0; i < images.size(); ++i) {
        FirmwareImage& image = images[i];
        const ProgramType type = kTypes[i];
        image.SetHardwareCode(HardwareCode::Unknown);  // the match reads the markers itself
        MatchState state{boot, pending};
        CountingPrompt prompt(answerYes);
        const bool goOn = CheckReceiverMatch(image, type, state, [&prompt] {
            return prompt.AskYesNo(kMismatchQuestion, kMismatchCaption, PromptIcon::Warning);
        });
        if (!IsApplicationType(type)) {
            FUZZ_CHECK(goOn && prompt.questions == 0 && state.MatchQuestionPending == pending);
            continue;
        }
        FUZZ_CHECK(image.GetHardwareCode() == ref.code);
        const bool mismatch = boot != 0 && ref.code != HardwareCode::Unknown &&
                              ref.code != ExpectedHardwareCode(boot);
        const bool asked = pending && mismatch;
        FUZZ_CHECK(prompt.questions == (asked ? 1 : 0));
        FUZZ_CHECK(goOn == (!asked || !answerYes));
        FUZZ_CHECK(!state.MatchQuestionPending);
        FUZZ_CHECK(prompt.messages == 0);
    }
}

// Loading the file as `type` gives the image FromFileBytes gives (DSP: what ParseDspText keeps).
void CheckLoading(const std::filesystem::path& path, const Bytes& file, ProgramType type) {
    const Bytes previous{'o', 'l', 'd'};
    {
        FirmwareImage image = *FirmwareImage::FromFileBytes(ProgramType::Application, previous);
        MatchState state{0, false};
        CountingPrompt prompt(false);
        LastStatusSink sink;
        const LoadResult result = LoadAsAView(image, state, path, type, prompt, sink);
        FUZZ_CHECK(state.MatchQuestionPending);
        FUZZ_CHECK(sink.title == path.string());
        std::vector<uint8_t> kept;
        if (type == ProgramType::Dsp &&
            !ParseDspText(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
                          kept)) {
            FUZZ_CHECK(result.outcome == LoadOutcome::Failed && !result.reason.empty());
            FUZZ_CHECK(!image.IsLoaded() && prompt.lastMessage == kNotDspFileText);
            FUZZ_CHECK(sink.status == kProcedureFailedStatus);
        } else if (type == ProgramType::Dsp ? kept.empty() : file.empty()) {
            // Nothing to program: refused, and the previous image is gone.
            FUZZ_CHECK(result.outcome == LoadOutcome::Failed && !result.reason.empty());
            FUZZ_CHECK(!image.IsLoaded() && prompt.messages == 1);
            FUZZ_CHECK(sink.status == kProcedureFailedStatus);
        } else {
            FUZZ_CHECK(result.Loaded() && result.reason.empty() && prompt.messages == 0);
            FUZZ_CHECK(image.Layout() == type && result.type == type);
            FUZZ_CHECK(sink.read == file);  // what was loaded came from this one read
            if (type == ProgramType::Dsp) {
                FUZZ_CHECK(ImageBytesOf(image) == kept);
                FUZZ_CHECK(sink.status == kDspFileLoadedStatus);
            } else {
                const FirmwareImage expected = *FirmwareImage::FromFileBytes(type, file);
                FUZZ_CHECK(ImageBytesOf(image) == file);
                FUZZ_CHECK(image.Capacity() == expected.Capacity());
                FUZZ_CHECK(image.VersionText() == expected.VersionText());
                FUZZ_CHECK(image.GetHardwareCode() == expected.GetHardwareCode());
                FUZZ_CHECK(sink.status == kFileLoadedStatus);
            }
        }
    }
    // No type chosen: loaded as the type DetectFileType gives, from the same one read, or refused
    // before anything changes.
    FirmwareImage image = *FirmwareImage::FromFileBytes(ProgramType::Application, previous);
    MatchState state{0, false};
    CountingPrompt prompt(false);
    LastStatusSink sink;
    const LoadResult any = LoadAsAView(image, state, path, ProgramType::None, prompt, sink);
    const ProgramType detected = DetectFileType(path);
    if (detected == ProgramType::None) {
        FUZZ_CHECK(any.outcome == LoadOutcome::NotOpened && any.unknownKind);
        FUZZ_CHECK(prompt.lastMessage == kUndeterminedCommandLineFileText);
        FUZZ_CHECK(ImageBytesOf(image) == previous && !state.MatchQuestionPending);
    } else if (!file.empty()) {
        FUZZ_CHECK(any.Loaded() && any.type == detected && image.Layout() == detected);
        FUZZ_CHECK(ImageBytesOf(image) == file && sink.read == file);
    }
}

// Opening with a size limit: refused above it, otherwise every byte read back.
void CheckImageFile(const std::filesystem::path& path, const Bytes& file, uint64_t limit) {
    ImageFile opened = ImageFile::Open(path, limit);
    if (file.size() > limit) {
        FUZZ_CHECK(!opened.IsOpen() && opened.Problem() == FileProblem::TooLarge);
        return;
    }
    FUZZ_CHECK(opened.IsOpen() && opened.Size() == file.size());
    Bytes back(file.size() + 1);
    const std::optional<size_t> read = opened.Read(back.data(), back.size());
    FUZZ_CHECK(read == file.size());
    back.resize(file.size());
    FUZZ_CHECK(back == file);
}

}  // namespace
}  // namespace quillon::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using namespace quillon::fuzz;
    // Files go to memory where there is a tmpfs for it: every input writes one.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    std::string pattern =
        std::string(base ? base : std::filesystem::temp_directory_path().c_str()) +
        "/quillon-fuzz-image-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    Scratch() = pattern;
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillon;
    using namespace quillon::fuzz;
    Reader in(data, size);
    const uint8_t flags = in.Byte();
    const uint8_t boot = in.Byte();
    std::string name;
    for (const uint8_t c : in.Bytes(in.Byte() % 24)) {
        if (c != '/' && c != 0) name.push_back(static_cast<char>(c));
    }
    const Bytes file = in.Rest();

    const Markers ref = RefMarkers(file);
    CheckMarkers(file, ref);
    std::vector<FirmwareImage> images = Layouts(file);
    CheckLayouts(images, file, ref);
    CheckReceiverMatches(images, ref, flags, boot);
    const bool systemServices = CheckSystemServices(images[2], file);
    if ((flags & 32) != 0) {
        // Padded to the size limit, where a load header may push an image over it.
        Bytes padded = file;
        padded.resize(std::max(file.size(), size_t{kMaxSystemServicesLength - 16 + boot % 32}));
        FirmwareImage image = *FirmwareImage::FromFileBytes(ProgramType::SystemServices, padded);
        CheckSystemServices(image, padded);
    }

    // The file work is most of the time an input takes; the flags ask for it, so the fuzzer keeps
    // inputs with and without it and the in-memory checks run at several times the rate.
    if ((flags & 16) != 0) {
        const std::filesystem::path path = Scratch() / "image.bin";
        WriteFile(path, file);
        CheckLoading(path, file, static_cast<ProgramType>((flags >> 2) & 3));
        CheckImageFile(path, file, boot);
        const ProgramType expected = systemServices         ? ProgramType::SystemServices
                                     : !ref.version.empty() ? ProgramType::Application
                                                            : ProgramType::None;
        FUZZ_CHECK(DetectFileType(path) == expected);
    }

    // A name that says hex is DSP without the file being opened; any other missing file is none.
    if (!name.empty()) {
        const ProgramType byName = DetectFileType(Scratch() / "missing" / name);
        FUZZ_CHECK(byName == (RefNameSaysHex(name) ? ProgramType::Dsp : ProgramType::None));
    }
    return 0;
}
