/*
 * Mirrors the flash to a folder. For each area, "<name>.flash" holds the raw bytes up to the
 * programmed extent and "<name>.bin" holds the programmed image. Load reads back each ".flash"
 * file that exists; an area without one stays as it is. Errors come back as text, and an empty
 * string means success.
 */
#include "sim/flash_store.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace quillon::sim {

namespace fs = std::filesystem;

namespace {

// Writes to "<path>.tmp" first and then renames it over the target. The target is replaced only
// after the whole write succeeded, and the inner block closes the stream before the rename.
std::string WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) return "cannot write " + temporary.string();
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) return "cannot replace " + path.string() + ": " + ec.message();
    return {};
}

}  // namespace

std::string FlashStore::Load(FlashMemory& flash) const {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec) return "cannot create the flash folder " + folder_.string() + ": " + ec.message();
    for (FlashArea area : kAllFlashAreas) {
        const fs::path path = folder_ / (std::string(FlashAreaName(area)) + ".flash");
        // A missing file, or one whose existence cannot be checked, leaves that area as it is.
        if (!fs::exists(path, ec)) continue;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        // Reading to the end sets both eof and fail, so only a failure without eof counts as an
        // error.
        if (!in.eof() && in.fail()) return "cannot read " + path.string();
        if (!flash.Load(area, bytes)) {
            return path.string() + " holds " + std::to_string(bytes.size()) +
                   " bytes, more than the area's " + std::to_string(flash.Size(area)) +
                   "; remove the file or enlarge the area with --area-size";
        }
    }
    return {};
}

std::string FlashStore::Save(const FlashMemory& flash) const {
    for (FlashArea area : kAllFlashAreas) {
        const std::string name(FlashAreaName(area));
        const auto contents = flash.Contents(area);
        std::string error =
            WriteFile(folder_ / (name + ".flash"), contents.data(), flash.ProgrammedExtent(area));
        if (error.empty()) {
            const auto image = flash.ProgrammedImage(area);
            error = WriteFile(folder_ / (name + ".bin"), image.data(), image.size());
        }
        // Stops at the first failing area; the areas before it are already written.
        if (!error.empty()) return error;
    }
    return {};
}

}  // namespace quillon::sim
