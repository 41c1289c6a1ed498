#include "firmware/image_loader.h"

#include <array>
#include <cstring>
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
LoadResult Refuse(std::string reason, std::string_view message) {
    return {LoadOutcome::NotOpened, std::move(reason), std::string(message)};
}

// Failed after the previous image was freed: nothing is loaded.
LoadResult Fail(FirmwareImage& image, std::string reason, std::string_view message,
                ImageLoadSink& sink) {
    image.Unload();
    sink.SetStatusText(kProcedureFailedStatus);
    return {LoadOutcome::Failed, std::move(reason), std::string(message)};
}

// The type of a binary file's bytes: System Services when they pass the check (on a copy: the
// check may put a load header in front), Application when they hold a version marker with a
// text, None otherwise.
ProgramType TypeOfBytes(std::span<const uint8_t> bytes) {
    std::optional<FirmwareImage> probe =
        FirmwareImage::FromFileBytes(ProgramType::SystemServices, bytes);
    if (probe && CheckSystemServicesImage(*probe)) return ProgramType::SystemServices;
    return FindImageMarkers(bytes).empty() ? ProgramType::None : ProgramType::Application;
}

// A binary file's bytes in the Application layout (kReservedBytes in front, kSpareBytes of room
// in all); `read` is how many there are.
struct BinaryRead {
    std::vector<uint8_t> buffer;
    size_t read = 0;
    std::string reason;  // empty when read
    FileProblem problem = FileProblem::None;
};

BinaryRead ReadBinaryBytes(ImageFile& file, const std::filesystem::path& path) {
    BinaryRead r;
    const size_t capacity = static_cast<size_t>(file.Size()) + FirmwareImage::kSpareBytes;
    try {
        r.buffer.resize(capacity);
    } catch (const std::bad_alloc&) {
        r.reason = DescribeFileProblem(path, FileProblem::OutOfMemory, 0, capacity);
        r.problem = FileProblem::OutOfMemory;
        return r;
    }
    constexpr size_t offset = FirmwareImage::kReservedBytes;
    // A file that shrank since it was measured gives what is there; one that grew is cut at the
    // buffer's end.
    const std::optional<size_t> read = file.Read(r.buffer.data() + offset, capacity - offset);
    if (!read) {
        r.reason = DescribeFileProblem(path, file.Problem(), file.Error());
        r.problem = file.Problem();
        return r;
    }
    r.read = *read;
    return r;
}

// Takes the bytes read as the image of `type`.
LoadResult AdoptBinary(FirmwareImage& image, BinaryRead bytes, const std::filesystem::path& path,
                       ProgramType type, ImageLoadSink& sink) {
    if (!bytes.reason.empty()) return Fail(image, bytes.reason, bytes.reason, sink);
    // Erasing the area for nothing would leave the receiver without its firmware.
    if (bytes.read == 0) {
        const std::string reason = DescribeFileProblem(path, FileProblem::Empty, 0);
        return Fail(image, reason, reason, sink);
    }
    sink.FileRead({bytes.buffer.data() + FirmwareImage::kReservedBytes, bytes.read});
    if (!IsApplicationType(type)) {
        // The other binary layouts start at the buffer's start.
        std::memmove(bytes.buffer.data(), bytes.buffer.data() + FirmwareImage::kReservedBytes,
                     bytes.read);
    }
    image.Adopt(type, std::move(bytes.buffer), static_cast<uint32_t>(bytes.read));
    HardwareCode code = HardwareCode::Unknown;
    if (IsApplicationType(type)) image.SetVersionText(FindImageMarkers(image.ImageBytes(), &code));
    image.SetHardwareCode(code);
    sink.SetStatusText(kFileLoadedStatus);
    LoadResult loaded{LoadOutcome::Loaded, {}, {}};
    loaded.type = type;
    return loaded;
}

LoadResult ReadDsp(FirmwareImage& image, ImageFile& file, const std::filesystem::path& path,
                   ImageLoadSink& sink) {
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
                return Fail(image, reason, reason, sink);
            }
            if (*read == 0) break;
            sink.FileRead({reinterpret_cast<const uint8_t*>(chunk.data()), *read});
            parser.Feed(std::string_view(chunk.data(), *read));
        }
        parser.Finish();
    } catch (const std::bad_alloc&) {
        const std::string reason =
            DescribeFileProblem(path, FileProblem::OutOfMemory, 0, file.Size());
        return Fail(image, reason, reason, sink);
    }
    if (parser.Rejected()) {
        const std::string reason = "Cannot load " + path.string() + ": line " +
                                   std::to_string(parser.RejectedLine()) + " holds the byte " +
                                   HexByte(parser.RejectedByte()) +
                                   ", which a DSP hex file cannot contain.";
        return Fail(image, reason, kNotDspFileText, sink);
    }
    if (kept.size() > FirmwareImage::kMaxFileBytes) {
        const std::string reason = DescribeFileProblem(path, FileProblem::TooLarge, 0, kept.size());
        return Fail(image, reason, reason, sink);
    }
    if (kept.empty()) {
        const std::string reason = DescribeFileProblem(path, FileProblem::Empty, 0);
        return Fail(image, reason, reason, sink);
    }
    const auto length = static_cast<uint32_t>(kept.size());
    image.Adopt(ProgramType::Dsp, std::move(kept), length);
    image.SetHardwareCode(HardwareCode::Unknown);
    sink.SetStatusText(kDspFileLoadedStatus);
    LoadResult loaded{LoadOutcome::Loaded, {}, {}};
    loaded.type = ProgramType::Dsp;
    return loaded;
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

namespace {

// The refusal (nothing changed) for a file that did not open for loading; nullopt when it did.
std::optional<LoadResult> RefusalFor(const ImageFile& file, const std::filesystem::path& path,
                                     bool dsp) {
    if (file.IsOpen()) return std::nullopt;
    std::string reason = DescribeFileProblem(path, file.Problem(), file.Error(), file.Size());
    if (file.Problem() == FileProblem::CannotOpen)
        return Refuse(reason, dsp ? kCouldNotOpenDspFileText : kCouldNotOpenFileText);
    return Refuse(reason, reason);
}

// The file is open: the view says so, and the previous image goes.
void BeginLoading(FirmwareImage& image, MatchState& state, const std::filesystem::path& path,
                  bool dsp, ImageLoadSink& sink) {
    state.MatchQuestionPending = true;
    image.ClearVersionText();
    const std::string shown = path.string();
    sink.SetStatusText(std::string(dsp ? kOpenedDspFileStatus : kOpenedFileStatus) + shown);
    sink.SetTitleForFile(shown);
    image.Unload();
}

}  // namespace

LoadResult LoadImageFile(FirmwareImage& image, MatchState& state, const std::filesystem::path& path,
                         ProgramType type, ImageLoadSink& sink) {
    if (type == ProgramType::None) {
        std::string reason = "Cannot load " + path.string() +
                             ": no program type is selected; choose the kind of image first.";
        return Refuse(reason, reason);
    }
    state.MatchQuestionPending = true;
    const bool dsp = type == ProgramType::Dsp;
    ImageFile file = ImageFile::Open(path, FirmwareImage::kMaxFileBytes);
    if (auto refused = RefusalFor(file, path, dsp)) return std::move(*refused);
    BeginLoading(image, state, path, dsp, sink);
    if (dsp) return ReadDsp(image, file, path, sink);
    return AdoptBinary(image, ReadBinaryBytes(file, path), path, type, sink);
}

LoadResult LoadImageFileOfItsType(FirmwareImage& image, MatchState& state,
                                  const std::filesystem::path& path, ImageLoadSink& sink) {
    if (NameSaysHex(path)) return LoadImageFile(image, state, path, ProgramType::Dsp, sink);
    ImageFile file = ImageFile::Open(path, FirmwareImage::kMaxFileBytes);
    if (!file.IsOpen()) {
        // A file that cannot be read says why, after the general text.
        std::string reason = DescribeFileProblem(path, file.Problem(), file.Error(), file.Size());
        return Refuse(reason, std::string(kUndeterminedCommandLineFileText) + "\n" + reason);
    }
    BinaryRead bytes = ReadBinaryBytes(file, path);
    ProgramType type = ProgramType::None;
    if (bytes.reason.empty()) {
        type = TypeOfBytes({bytes.buffer.data() + FirmwareImage::kReservedBytes, bytes.read});
    }
    if (type == ProgramType::None) {
        // Nothing changed: a file of no known kind is not loaded as anything.
        std::string reason = bytes.reason.empty()
                                 ? "Cannot load " + path.string() +
                                       ": it is neither an Application image with a version "
                                       "marker nor System Services; choose its type first."
                                 : bytes.reason;
        std::string message(kUndeterminedCommandLineFileText);
        if (!bytes.reason.empty()) message += "\n" + bytes.reason;
        LoadResult refused = Refuse(std::move(reason), message);
        refused.unknownKind = bytes.reason.empty();
        return refused;
    }
    BeginLoading(image, state, path, false, sink);
    return AdoptBinary(image, std::move(bytes), path, type, sink);
}

ProgramType DetectFileType(const std::filesystem::path& path) {
    if (NameSaysHex(path)) return ProgramType::Dsp;
    ImageFile file = ImageFile::Open(path, FirmwareImage::kMaxFileBytes);
    if (!file.IsOpen()) return ProgramType::None;
    const BinaryRead bytes = ReadBinaryBytes(file, path);
    if (!bytes.reason.empty()) return ProgramType::None;
    return TypeOfBytes({bytes.buffer.data() + FirmwareImage::kReservedBytes, bytes.read});
}

}  // namespace quillon
