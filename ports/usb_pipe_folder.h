#pragma once
// USB receivers published as folders: a receiver is a sub-folder of the class folder holding
// two FIFOs (or character devices), "0" carrying bytes from the receiver and "1" bytes to it.
//
// The receiver's side keeps "0" open for writing and "1" open for reading while it is present
// (opening both read-write is the easy way not to block). It is gone once every writer of "0"
// has closed it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The receivers in the class folder (sub-folders holding both pipes), sorted by name. A
// missing folder means none.
std::vector<UsbReceiverInfo> EnumeratePipeFolderReceivers(const std::filesystem::path& classFolder);

// Opens the two pipes of the receiver folder at devicePath.
std::unique_ptr<UsbPipes> OpenPipeFolder(const std::string& devicePath, LinkError& error);

}  // namespace quillon
