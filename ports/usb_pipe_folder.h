#pragma once
// USB receivers published as folders: a receiver is a sub-folder of the class folder holding
// two FIFOs (or character devices), "0" carrying bytes from the receiver and "1" bytes to it.
//
// The receiver's side keeps "0" open for writing and "1" open for reading while it is present
// (opening both read-write is the easy way not to block). It is gone once every writer of "0"
// has closed it.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_folder.h"
#include "ports/usb_pipes.h"

namespace quillon {

// The receiver's USB interface class; the class folder carries this name.
inline constexpr std::string_view kUsbInterfaceClass = "{A4FFC924-7E5A-4E1F-9B01-359C713EEA77}";
// Environment variable naming the class folder itself, in place of the default.
inline constexpr const char* kUsbRootVariable = "QUILLON_USB_ROOT";
// Pipe names inside a receiver folder.
inline constexpr const char* kPipeFromReceiver = "0";
inline constexpr const char* kPipeToReceiver = "1";

// The class folder: `usbRoot` when set and not empty; else <runtimeDir>/quillon/<class>; with
// no runtime dir, /tmp/quillon-<uid>/<class>.
std::filesystem::path UsbClassFolder(const char* usbRoot, const char* runtimeDir, unsigned uid);
// The same, from QUILLON_USB_ROOT, XDG_RUNTIME_DIR and the user id of this process.
std::filesystem::path DefaultUsbClassFolder();

// A class folder or a receiver folder left out: another user made it or could change it, and
// could then stand in for a receiver and take what is sent to it.
struct IgnoredUsbFolder {
    std::string folder;  // what was left out
    FolderFault fault;   // why, and the folder or file at fault
    std::string text;    // for a person: the folder, the cause and the way out
};

struct PipeFolderScan {
    std::vector<UsbReceiverInfo> receivers;
    std::vector<IgnoredUsbFolder> ignored;
};

// The receivers in the class folder (sub-folders holding both pipes), sorted by name. They
// count only when the class folder is private to user `uid` (CheckPrivateFolder) and the
// receiver folder and its pipes are that user's too; what is not is reported in `ignored`. A
// missing folder means none.
PipeFolderScan EnumeratePipeFolderReceivers(const std::filesystem::path& classFolder, uid_t uid);

// Opens the two pipes of the receiver folder at devicePath, held to the rule above for the
// user of this process.
std::unique_ptr<UsbPipes> OpenPipeFolder(const std::string& devicePath, LinkError& error);

}  // namespace quillon
