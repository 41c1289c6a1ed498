#pragma once
// The flash kept in a folder of files, so that it survives a restart of the simulator and a
// person can compare what was programmed with the source file. For every area (names as in
// FlashAreaName: application, application2, system-services, dsp):
//
//   <area>.flash  the area's bytes from its base address up to the last programmed byte
//                 (erased bytes inside included); read back when the simulator starts
//   <area>.bin    what to compare with the source file: for application and application2 the
//                 image bytes behind the 16-byte transfer header, as many as the header's length
//                 (so `cmp application.bin image.bin` works); for system-services the same bytes
//                 as the .flash file (a source file that the host extends with a load header in
//                 front differs by those 8 bytes); for dsp the record characters received, in
//                 line order, with the 'F' padding of the last line
//
// An erased area has two empty files.

#include <filesystem>
#include <string>

#include "sim/flash_memory.h"

namespace quillon::sim {

class FlashStore {
  public:
    explicit FlashStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    const std::filesystem::path& Folder() const { return folder_; }
    // Creates the folder and reads every <area>.flash present into `flash`. Empty text on
    // success, else what went wrong.
    std::string Load(FlashMemory& flash) const;
    // Writes all files (each through a temporary file, so a reader never sees half of one).
    std::string Save(const FlashMemory& flash) const;

  private:
    std::filesystem::path folder_;
};

}  // namespace quillon::sim
