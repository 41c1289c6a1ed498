#include "firmware/image_loader.h"

#include <array>
#include <new>
#include <optional>
#include <vector>

#include "firmware/dsp_hex.h"
#include "firmware/image_file.h"
#include "firmware/system_services.h"

namespace quillon {

namespace {

// DSP text is read in pieces of this size; lines may span pieces.
constexpr size_t kDspReadChunk = 64 * 1024;

std::string HexByte(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
}

// Refused before anything changed.
LoadResult Refuse(std::string reason, std::string_view message, UserPrompt& prompt) {
    prompt.ShowMessage(message, {}, PromptIcon::Error);
    return {LoadOutcome::NotOpened, std::move(reason)};
}

// Failed after the previous image was freed: nothing is loaded.
LoadResult Fail(FirmwareImage& image, std::string reason, std::string_view message,
                UserPrompt& prompt, ImageLoadSink& sink) {
    image.Unload();
    prompt.ShowMessage(message, {}, PromptIcon::Error);
    sink.SetStatusText(kProcedureFailedStatus);
    return {LoadOutcome::Failed, std::move(reason)};
}

LoadResult ReadBinary(FirmwareImage& image, ImageFile& file, const std::filesystem::path& path,
                      ProgramType type, UserPrompt& prompt, ImageLoadSink& sink) {
    const size_t capacity = static_cast<size_t>(file.Size()) + FirmwareImage::kSpareBytes;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(capacity);
    } catch (const std::bad_alloc&) {
        const std::string reason = DescribeFileProblem(path, FileProblem::OutOfMemory, 0, capacity);
        return Fail(image, reason, reason, prompt, sink);
    }
    const size_t offset = IsApplicationType(type) ? FirmwareImage::kReservedBytes : 0;
    // A file that shrank since it was measured gives what is there; one that grew is cut at the
    // buffer's end.
    const std::optional<size_t> read = file.Read(buffer.data() + offset, capacity - offset);
    if (!read) {
        const std::string reason = DescribeFileProblem(path, file.Problem(), file.Error());
        return Fail(image, reason, reason, prompt, sink);
    }
    // Erasing the area for nothing would leave the receiver without its firmware.
    if (*read == 0) {
        const std::string reason = DescribeFileProblem(path, FileProblem::Empty, 0);
        return Fail(image, reason, reason, prompt, sink);
    }
    image.Adopt(type, std::move(buffer), static_cast<uint32_t>(*read));
    HardwareCode code = HardwareCode::Unknown;
    if (IsApplicationType(type)) image.SetVersionText(FindImageMarkers(image.ImageBytes(), &code));
    image.SetHardwareCode(code);
    sink.SetStatusText(kFileLoadedStatus);
    return {LoadOutcome::Loaded, {}};
}

LoadResult ReadDsp(FirmwareImage& image, ImageFile& file, const std::filesystem::path& path,
                   UserPrompt& prompt, ImageLoadSink& sink) {
    std::vector<uint8_t> kept;
    std::vector<char> chunk;
    DspHexParser parser(kept);
    try {
        // Never more characters are kept than the file has bytes.
        kept.reserve(static_cast<size_t>(file.Size()));
        chunk.resize(kDspReadChunk);
        while (!parser.Rejected()) {
            const std::optional<size_t> read =
                file.Read(reinterpret_cast<uint8_t*>(chunk.data()), chunk.size());
            if (!read) {
                const std::string reason = DescribeFileProblem(path, file.Problem(), file.Error());
                return Fail(image, reason, reason, prompt, sink);
            }
            if (*read == 0) break;
            parser.Feed(std::string_view(chunk.data(), *read));
        }
        parser.Finish();
    } catch (const std::bad_alloc&) {
        const std::string reason =
            DescribeFileProblem(path, FileProblem::OutOfMemory, 0, file.Size());
        return Fail(image, reason, reason, prompt, sink);
    }
    if (parser.Rejected()) {
        const std::string reason = "Cannot load " + path.string() + ": line " +
                                   std::to_string(parser.RejectedLine()) + " holds the byte " +
                                   HexByte(parser.RejectedByte()) +
                                   ", which a DSP hex file cannot contain.";
        return Fail(image, reason, kNotDspFileText, prompt, sink);
    }
    if (kept.size() > FirmwareImage::kMaxFileBytes) {
        const std::string reason = DescribeFileProblem(path, FileProblem::TooLarge, 0, kept.size());
        return Fail(image, reason, reason, prompt, sink);
    }
    if (kept.empty()) {
        const std::string reason = DescribeFileProblem(path, FileProblem::Empty, 0);
        return Fail(image, reason, reason, prompt, sink);
    }
    const auto length = static_cast<uint32_t>(kept.size());
    image.Adopt(ProgramType::Dsp, std::move(kept), length);
    image.SetHardwareCode(HardwareCode::Unknown);
    sink.SetStatusText(kDspFileLoadedStatus);
    return {LoadOutcome::Loaded, {}};
}

bool NameSaysHex(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::array<std::string_view, 2> pieces{};
    size_t found = 0;
    std::string_view rest = name;
    while (found < pieces.size() && !rest.empty()) {
        const size_t dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        if (!piece.empty()) pieces[found++] = piece;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (found < 2 || pieces[1].size() < 3) return false;
    for (size_t i = 0; i < 3; ++i) {
        const char c = static_cast<char>(pieces[1][i] | 0x20);  // ASCII letters to small
        if (c != "hex"[i]) return false;
    }
    return true;
}

}  // namespace

LoadResult LoadImageFile(FirmwareImage& image, MatchState& state, const std::filesystem::path& path,
                         ProgramType type, UserPrompt& prompt, ImageLoadSink& sink) {
    if (type == ProgramType::None) {
        std::string reason = "Cannot load " + path.string() +
                             ": no program type is selected; choose the kind of image first.";
        return Refuse(reason, reason, prompt);
    }
    state.MatchQuestionPending = true;
    const bool dsp = type == ProgramType::Dsp;

    ImageFile file = ImageFile::Open(path, FirmwareImage::kMaxFileBytes);
    if (!file.IsOpen()) {
        std::string reason = DescribeFileProblem(path, file.Problem(), file.Error(), file.Size());
        if (file.Problem() == FileProblem::CannotOpen) {
            return Refuse(reason, dsp ? kCouldNotOpenDspFileText : kCouldNotOpenFileText, prompt);
        }
        return Refuse(reason, reason, prompt);
    }

    image.ClearVersionText();
    const std::string shown = path.string();
    if (dsp) {
        sink.SetStatusText(std::string(kOpenedDspFileStatus) + shown);
        image.Unload();
        sink.SetTitleForFile(shown);
        return ReadDsp(image, file, path, prompt, sink);
    }
    sink.SetStatusText(std::string(kOpenedFileStatus) + shown);
    sink.SetTitleForFile(shown);
    image.Unload();
    return ReadBinary(image, file, path, type, prompt, sink);
}

std::string UnreadableFileReason(const std::filesystem::path& path) {
    const ImageFile file = ImageFile::Open(path, FirmwareImage::kMaxFileBytes);
    if (file.IsOpen()) return {};
    return DescribeFileProblem(path, file.Problem(), file.Error(), file.Size());
}

ProgramType DetectFileType(const std::filesystem::path& path) {
    if (NameSaysHex(path)) return ProgramType::Dsp;

    ImageFile file = ImageFile::Open(path, FirmwareImage::kMaxFileBytes);
    if (!file.IsOpen()) return ProgramType::None;
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(static_cast<size_t>(file.Size()) + FirmwareImage::kSpareBytes);
    } catch (const std::bad_alloc&) {
        return ProgramType::None;
    }
    const std::optional<size_t> read = file.Read(buffer.data(), buffer.size());
    if (!read) return ProgramType::None;

    FirmwareImage probe;
    probe.Adopt(ProgramType::SystemServices, std::move(buffer), static_cast<uint32_t>(*read));
    if (CheckSystemServicesImage(probe)) return ProgramType::SystemServices;
    // The check may have put a load header in front; the file's bytes are the last ones.
    const std::span<const uint8_t> fileBytes =
        probe.ImageBytes().subspan(probe.Length() - *read, *read);
    return FindImageMarkers(fileBytes).empty() ? ProgramType::None : ProgramType::Application;
}

}  // namespace quillon
