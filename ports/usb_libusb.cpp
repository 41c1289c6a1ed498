/*
 * Finds and opens USB receivers through libusb and exposes the chosen device's bulk IN and OUT
 * endpoints as UsbPipes. A device is named by a path built from its bus number and port chain, so
 * enumeration, node lookup and opening each start their own libusb context, list the devices and
 * match on that path. Opening picks the first interface with a bulk endpoint pair, claims it, and
 * hands the context, handle and interface to LibusbPipes, whose destructor releases them. Reads
 * and writes run in 100 ms transfer slices so that the cancel flags are checked between them.
 */
#include "ports/usb_libusb.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ports/open_error.h"

namespace quillon {
namespace {

// Bulk transfers wait this long at most, so that a cancel is seen soon.
constexpr std::chrono::milliseconds kTransferSlice{100};
// Landing buffer for bulk IN: a multiple of every bulk packet size.
constexpr size_t kInBufferSize = 4096;
constexpr int kMaxPortDepth = 8;

// Maps libusb error codes to errno values for LinkError and DescribeUsbOpenError; any code not
// listed, a timeout included, becomes EIO.
int ToErrno(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        default:
            return EIO;
    }
}

// interface < 0 marks that no usable interface was found; in and out hold full endpoint addresses,
// direction bit included.
struct BulkPair {
    int interface = -1;
    uint8_t in = 0;
    uint8_t out = 0;
};

// The first interface (alternate setting 0) with a bulk IN and a bulk OUT endpoint.
BulkPair FindBulkPair(libusb_device* device) {
    BulkPair pair;
    libusb_config_descriptor* config = nullptr;
    // When the active configuration cannot be read, the empty pair comes back, so the device is
    // skipped by enumeration and not opened.
    if (libusb_get_active_config_descriptor(device, &config) != 0) return pair;
    // The loop stops at the first interface that yields both endpoints, because pair.interface is
    // then non-negative.
    for (int i = 0; i < config->bNumInterfaces && pair.interface < 0; ++i) {
        if (config->interface[i].num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        uint8_t in = 0, out = 0;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                // Only the first bulk endpoint of each direction is kept. 0 can stand for "none
                // yet" because address 0 is the control endpoint, never a bulk one.
                if (in == 0) in = ep.bEndpointAddress;
            } else if (out == 0) {
                out = ep.bEndpointAddress;
            }
        }
        // An interface with bulk endpoints in only one direction is passed over.
        if (in != 0 && out != 0) pair = {alt.bInterfaceNumber, in, out};
    }
    libusb_free_config_descriptor(config);
    return pair;
}

// Builds "usb:<bus>-<port>.<port>...". For example, bus 1 with ports 2 then 4 gives "usb:1-2.4".
// This string identifies the same device across separate libusb contexts.
std::string PathOf(libusb_device* device) {
    uint8_t ports[kMaxPortDepth];
    // A negative result, an error such as a chain deeper than kMaxPortDepth, skips the loop and
    // leaves only "usb:<bus>".
    const int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
    std::string path(kLibusbPathPrefix);
    path += std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < depth; ++i) {
        path += i == 0 ? '-' : '.';
        path += std::to_string(ports[i]);
    }
    return path;
}

// Owns the context, the open handle and the claimed interface from the moment OpenLibusbReceiver
// hands them over.
class LibusbPipes final : public UsbPipes {
  public:
    LibusbPipes(libusb_context* context, libusb_device_handle* handle, BulkPair pair)
        : context_(context), handle_(handle), pair_(pair), inBuffer_(kInBufferSize) {}
    // The interface is released while the handle is still open, and the context goes last because
    // the handle belongs to it.
    ~LibusbPipes() override {
        libusb_release_interface(handle_, pair_.interface);
        libusb_close(handle_);
        libusb_exit(context_);
    }

    // Serves from inBuffer_ while bytes remain there. Otherwise it runs 100 ms bulk transfers
    // until one brings data, the read is cancelled, or a transfer fails with nothing received. A
    // timeout that still delivered bytes counts as data.
    PipeResult Read(uint8_t* buffer, size_t max) override {
        while (inPos_ == inLen_) {
            if (cancelRead_) return {0, 0, true};
            int got = 0;
            const int r = libusb_bulk_transfer(handle_, pair_.in, inBuffer_.data(),
                                               static_cast<int>(inBuffer_.size()), &got,
                                               static_cast<unsigned>(kTransferSlice.count()));
            inPos_ = 0;
            inLen_ = static_cast<size_t>(std::max(got, 0));
            // A failed transfer that delivered bytes hands them over first; the next call
            // transfers again and meets the error then.
            if (r != 0 && r != LIBUSB_ERROR_TIMEOUT && inLen_ == 0) return {0, ToErrno(r), false};
        }
        // At most max bytes are copied: if 512 bytes landed and max is 100, this call gives 100,
        // and later calls give 100, 100, 100, 100 and 12 without a transfer.
        const size_t take = std::min(max, inLen_ - inPos_);
        std::memcpy(buffer, inBuffer_.data() + inPos_, take);
        inPos_ += take;
        return {take, 0, false};
    }

    // Repeats transfers until every byte is sent, a cancel is seen, or a transfer fails other than
    // by timeout. A timeout with a partial send continues from where it stopped, and result.count
    // tells how much got out in each case.
    PipeResult Write(const uint8_t* bytes, size_t count) override {
        PipeResult result;
        while (result.count < count) {
            if (cancelWrite_) {
                result.cancelled = true;
                break;
            }
            int sent = 0;
            const int r =
                libusb_bulk_transfer(handle_, pair_.out, const_cast<uint8_t*>(bytes + result.count),
                                     static_cast<int>(count - result.count), &sent,
                                     static_cast<unsigned>(kTransferSlice.count()));
            result.count += static_cast<size_t>(std::max(sent, 0));
            if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) {
                result.error = ToErrno(r);
                break;
            }
        }
        return result;
    }

    // Drops the bytes landed in inBuffer_ but not yet handed out, so the next Read starts a
    // transfer.
    void PurgeReceive() override { inPos_ = inLen_ = 0; }
    // Nothing is held on the way out: every write goes to the device at once.
    void PurgeTransmit() override {}
    // The flags are atomic so another thread may set them while a transfer runs. They are never
    // cleared, so after a cancel each later Read returns cancelled once the buffer is empty, and
    // so does each later Write of a nonzero count.
    void CancelRead() override { cancelRead_ = true; }
    void CancelWrite() override { cancelWrite_ = true; }

  private:
    libusb_context* context_;
    libusb_device_handle* handle_;
    BulkPair pair_;
    std::vector<uint8_t> inBuffer_;
    size_t inPos_ = 0;
    size_t inLen_ = 0;
    std::atomic<bool> cancelRead_{false};
    std::atomic<bool> cancelWrite_{false};
};

}  // namespace

// Accepts one to four hex digits, either case, on each side of the first colon, so "403:6001"
// parses as 0x0403:0x6001. An empty side, a second colon or a non-hex character gives false.
bool ParseUsbId(std::string_view text, UsbId& id) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    auto parse = [](std::string_view part, uint16_t& value) {
        // The four-digit cap rejects even a value that would fit, such as "00001".
        if (part.size() > 4) return false;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
        return ec == std::errc() && end == part.data() + part.size();
    };
    return parse(text.substr(0, colon), id.vendor) && parse(text.substr(colon + 1), id.product);
}

// Splits on commas, spaces and tabs, dropping empty items from doubled separators and items that
// do not parse: "0403:6001,,zz 1234:abcd" gives two ids.
std::vector<UsbId> ParseUsbIdList(std::string_view text) {
    std::vector<UsbId> ids;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find_first_of(", \t", at), text.size());
        UsbId id;
        if (end > at && ParseUsbId(text.substr(at, end - at), id)) ids.push_back(id);
        at = end + 1;
    }
    return ids;
}

// Parses, on each call, the string the build defines.
std::vector<UsbId> BuiltInUsbIds() {
    return ParseUsbIdList(QUILLON_BUILT_IN_USB_IDS);
}

// Each call starts and ends its own libusb context. A device is listed only when its id is among
// ids and it has a bulk pair, and the result is sorted by path.
std::vector<UsbReceiverInfo> EnumerateLibusbReceivers(const std::vector<UsbId>& ids) {
    std::vector<UsbReceiverInfo> found;
    if (ids.empty()) return found;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return found;
    libusb_device** list = nullptr;
    // n is negative when listing fails; the loop then runs zero times and there is no list to
    // free.
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        const UsbId id{desc.idVendor, desc.idProduct};
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        if (FindBulkPair(list[i]).interface < 0) continue;
        char name[32];
        std::snprintf(name, sizeof name, "%04x:%04x", id.vendor, id.product);
        const std::string path = PathOf(list[i]);
        found.push_back({path, std::string(name) + " at " + path});
    }
    // Only strings were taken from the devices, so the list and its references can all go here.
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.devicePath < b.devicePath; });
    return found;
}

// Finds the device by path in a fresh list and formats its usbfs node from bus number and address:
// bus 1, address 5 gives /dev/bus/usb/001/005.
std::string LibusbDeviceNode(const std::string& devicePath) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return {};
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    std::string node;
    for (ssize_t i = 0; i < n && node.empty(); ++i) {
        if (PathOf(list[i]) != devicePath) continue;
        char text[32];
        std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(list[i]),
                      libusb_get_device_address(list[i]));
        node = text;
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return node;
}

// Opens in steps: context, device by path, bulk pair, handle, then claim. Each failure undoes the
// earlier steps before it returns, and on success the pipes take over the context and the handle.
std::unique_ptr<UsbPipes> OpenLibusbReceiver(const std::string& devicePath, LinkError& error) {
    const std::string name = "the USB receiver at " + devicePath;
    libusb_context* context = nullptr;
    if (const int r = libusb_init(&context); r != 0) {
        error = {LinkErrorCause::Unsupported, 0,
                 "USB is not available here (" + std::string(libusb_strerror(r)) + "), so " + name +
                     " cannot be opened."};
        return nullptr;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    libusb_device* device = nullptr;
    for (ssize_t i = 0; i < n && device == nullptr; ++i)
        if (PathOf(list[i]) == devicePath) device = libusb_ref_device(list[i]);
    if (n >= 0) libusb_free_device_list(list, 1);
    if (device == nullptr) {
        libusb_exit(context);
        error = {LinkErrorCause::NotFound, ENODEV, DescribeUsbOpenError(name, ENODEV, true)};
        return nullptr;
    }

    const BulkPair pair = FindBulkPair(device);
    libusb_device_handle* handle = nullptr;
    // A device without a bulk pair is reported as LIBUSB_ERROR_NOT_FOUND, which ToErrno turns into
    // ENOENT.
    int r = pair.interface < 0 ? LIBUSB_ERROR_NOT_FOUND : libusb_open(device, &handle);
    // libusb_open keeps its own reference on the device, so the extra one taken above can go now.
    libusb_unref_device(device);
    if (r == 0) {
        // Lets the claim detach a kernel driver bound to the interface and reattach it when the
        // interface is released.
        libusb_set_auto_detach_kernel_driver(handle, 1);
        r = libusb_claim_interface(handle, pair.interface);
        // A failed claim closes the handle here, so only the context is left for the shared
        // failure path below.
        if (r != 0) libusb_close(handle);
    }
    if (r != 0) {
        libusb_exit(context);
        const int err = ToErrno(r);
        error = {LinkErrorCauseFor(err), err, DescribeUsbOpenError(name, err, true)};
        return nullptr;
    }
    return std::make_unique<LibusbPipes>(context, handle, pair);
}

}  // namespace quillon
