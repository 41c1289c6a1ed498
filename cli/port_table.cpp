/*
 * Renders one listed port either as terminal text wrapped to kPortTextWidth or as a single "port"
 * JSON event. PortText builds a first line from the selection marker, the short name padded to the
 * device column and the device node, and appends further words through AddWord, which wraps them
 * onto indented lines. It then adds an indented line of USB ids, driver and serial, and a line
 * with the by-id name. PortJson always writes the fixed fields and adds each identity field only
 * when it is not empty.
 */
#include "cli/port_table.h"

#include <filesystem>

#include "cli/terminal_view.h"

namespace quillon::cli {
namespace {

// Marker and name columns; what follows the name starts here.
constexpr size_t kNameColumn = 2;
// Where the device node starts; wrapped words and the id lines are indented to this column too.
constexpr size_t kDeviceColumn = 10;

std::string Padded(std::string text, size_t width) {
    // Text already at or past the width comes back unchanged, never cut.
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

// Appends `word` to `line` after two blanks when it fits, else ends the line and puts `word` on
// a line of its own, indented.
void AddWord(std::string& text, std::string& line, const std::string& word) {
    if (word.empty()) return;
    // The 2 is the two blanks that go before the word: a 70-character line and an 8-character word
    // make 80, which fits, while a 9-character word wraps.
    if (line.size() + 2 + word.size() <= kPortTextWidth) {
        line += "  " + word;
        return;
    }
    text += line + "\n";
    line = std::string(kDeviceColumn, ' ') + word;
}

}  // namespace

std::string PortText(const ListedPort& port, bool selected, bool mayOpen) {
    const PortIdentity& id = port.identity;
    std::string text;
    std::string line =
        std::string(selected ? "*" : " ") + std::string(kNameColumn - 1, ' ') + port.ShortName();
    // "* COM3" is 6 characters and is padded to 10; a name so long that it leaves no blank before
    // column 10 gets one blank instead, so the device never touches it.
    line = line.size() + 1 <= kDeviceColumn ? Padded(line, kDeviceColumn) : line + " ";
    line += id.node.empty() ? port.device : id.node;
    AddWord(text, line, port.description);
    if (!mayOpen) AddWord(text, line, "(no access)");
    text += line + "\n";

    std::string ids;
    // The pair is written only when a vendor id is known; the product id is taken as it stands.
    if (!id.vendorId.empty()) ids = id.vendorId + ":" + id.productId;
    if (!id.driver.empty()) ids += (ids.empty() ? "driver " : "  driver ") + id.driver;
    if (!id.serial.empty()) ids += (ids.empty() ? "serial " : "  serial ") + id.serial;
    const std::string indent(kDeviceColumn, ' ');
    if (!ids.empty()) text += indent + ids + "\n";
    if (!id.byId.empty()) {
        // Under the device when it fits, else further left: a by-id name is copied whole.
        const std::string byId = "by-id " + std::filesystem::path(id.byId).filename().string();
        // "by-id " plus a 70-character file name is 76 characters: at column 10 that reaches 86,
        // past 80, so it starts at column 2 instead.
        const size_t column =
            kDeviceColumn + byId.size() <= kPortTextWidth ? kDeviceColumn : kNameColumn;
        text += std::string(column, ' ') + byId + "\n";
    }
    return text;
}

QJsonObject PortJson(const ListedPort& port, bool selected, bool mayOpen) {
    QJsonObject event{{"event", "port"},
                      {"schema", kJsonSchemaVersion},
                      {"port", JsonText(port.ShortName())},
                      {"device", JsonText(port.device)},
                      {"name", JsonText(port.name)},
                      {"description", JsonText(port.description)},
                      {"usb", port.onUsb},
                      {"selected", selected},
                      {"access", mayOpen}};
    const PortIdentity& id = port.identity;
    // Empty identity fields leave their key out altogether rather than writing an empty string.
    const auto add = [&event](const char* key, const std::string& value) {
        if (!value.empty()) event.insert(key, JsonText(value));
    };
    add("by_id", id.byId);
    add("vid", id.vendorId);
    add("pid", id.productId);
    add("serial", id.serial);
    add("driver", id.driver);
    return event;
}

}  // namespace quillon::cli
