#pragma once
// Loading a firmware file into the programming view's image, and guessing the kind of a file
// named on the command line. Status texts and the title go to the view through ImageLoadSink;
// what a message box should say comes back in the result, for the view to show.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "firmware/firmware_image.h"
#include "firmware/program_type.h"
#include "firmware/receiver_match.h"

namespace quillon {

// Message boxes.
inline constexpr std::string_view kCouldNotOpenFileText = "Could not open file H1.";
inline constexpr std::string_view kCouldNotOpenDspFileText = "Could not open file.";
inline constexpr std::string_view kNotDspFileText =
    "Loaded File does not appear to be DSP File ... Aborting LOAD Procedure";
// Shown by the view when DetectFileType gives None for the command-line file.
inline constexpr std::string_view kUndeterminedCommandLineFileText =
    "Could not Open or Determine CommandLine File Type\nFile Not Opened";

// Status texts; the two "Opened" texts are followed by the path.
inline constexpr std::string_view kOpenedFileStatus = "Opened File: ";
inline constexpr std::string_view kOpenedDspFileStatus = "Opened DSP File: ";
inline constexpr std::string_view kFileLoadedStatus = "File Loaded";
inline constexpr std::string_view kDspFileLoadedStatus = "DSP File Loaded";
inline constexpr std::string_view kProcedureFailedStatus = "Procedure Failed";

// What the programming view shows while a file loads.
class ImageLoadSink {
  public:
    virtual ~ImageLoadSink() = default;
    virtual void SetStatusText(std::string_view text) = 0;
    // A file was opened: the view titles itself with the path (it knows the port).
    virtual void SetTitleForFile(std::string_view path) = 0;
    // Every byte read from the file, in order, after SetTitleForFile: what is loaded comes from
    // exactly these (a front-end hashes them).
    virtual void FileRead(std::span<const uint8_t> bytes) { (void)bytes; }
};

enum class LoadOutcome {
    NotOpened,  // refused before anything changed: the image and the status are as they were
    Failed,     // opened, then reading failed: no image is loaded, the status is "Procedure Failed"
    Loaded,
};

struct LoadResult {
    LoadOutcome outcome = LoadOutcome::NotOpened;
    // Empty when loaded; otherwise names the file and the cause, for front-ends that print.
    std::string reason;
    // What the view shows in an error box; empty when loaded.
    std::string message;
    // The type the file was loaded as.
    ProgramType type = ProgramType::None;
    // LoadImageFileOfItsType: the file was read, and is of no kind it knows.
    bool unknownKind = false;

    bool Opened() const { return outcome != LoadOutcome::NotOpened; }
    bool Loaded() const { return outcome == LoadOutcome::Loaded; }
};

// Loads `path` as `type` into `image`, replacing what it held. Binary types: the file's bytes in
// the layout of FirmwareImage, Application types with their markers read. DSP: the record
// characters of the text (dsp_hex.h). Sets state.MatchQuestionPending.
//
// Only regular files are read, once; opening never blocks. A file that cannot be opened, is not a
// regular file or is too large is refused before the image is touched. Once opened the previous
// image is freed, so a failure while reading (no memory, a read error, a text that is no DSP
// file, nothing to program) leaves no image loaded.
LoadResult LoadImageFile(FirmwareImage& image, MatchState& state, const std::filesystem::path& path,
                         ProgramType type, ImageLoadSink& sink);

// The same for a file of the type DetectFileType would give, found from the one read of the
// file: a file of no known kind is refused before the image is touched, with
// kUndeterminedCommandLineFileText. The result's type says what it was loaded as.
LoadResult LoadImageFileOfItsType(FirmwareImage& image, MatchState& state,
                                  const std::filesystem::path& path, ImageLoadSink& sink);

// The kind of a file named on the command line: Dsp when the file name's second '.'-separated
// piece begins with "hex" in any case (the file is not opened then), SystemServices when its
// contents pass CheckSystemServicesImage, Application when they hold a version marker with a
// text, None otherwise or when the file cannot be read.
ProgramType DetectFileType(const std::filesystem::path& path);

}  // namespace quillon
