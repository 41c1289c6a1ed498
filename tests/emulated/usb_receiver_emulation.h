#pragma once
// A USB receiver at the kernel interface: a umockdev device (sysfs attributes and the binary
// "descriptors" file as the kernel shows them, the usbfs node /dev/bus/usb/BBB/DDD) whose usbfs
// ioctls (capabilities, claim and release, kernel driver detach and attach, submit, reap and
// discard of URBs) are answered here. OUT transfers on the bulk OUT endpoint go to a simulated
// receiver (sim::ReceiverModel on a thread of its own), its bytes come back on the bulk IN
// endpoint. libusb in any program of the testbed reaches it as it would the real device.

#include <umockdev.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulated_testbed.h"
#include "sim/receiver_model.h"

namespace quillon::testing {

struct UsbDeviceState;

struct EmulatedUsbOptions {
    uint16_t vendor = 0x1209;
    uint16_t product = 0x0001;
    // A kernel driver bound to the interface (as usbserial_generic binds by id): it has to be
    // detached before the interface can be claimed. Empty: none.
    std::string kernelDriver;
    sim::ReceiverConfig receiver;
};

class EmulatedUsbReceiver {
  public:
    static constexpr int kBus = 1;
    static constexpr int kDeviceNumber = 2;
    static constexpr const char* kSysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    static constexpr const char* kDevNode = "/dev/bus/usb/001/002";
    // How the port layer names the socket it sits in.
    static constexpr const char* kPortPath = "usb:1-1";

    EmulatedUsbReceiver(Testbed& bed, EmulatedUsbOptions options = {});
    ~EmulatedUsbReceiver();
    EmulatedUsbReceiver(const EmulatedUsbReceiver&) = delete;
    EmulatedUsbReceiver& operator=(const EmulatedUsbReceiver&) = delete;

    // Plugs it in: the device appears (with its "add" uevent) and the receiver powers up with
    // an erased flash. "" or why not.
    std::string Plug();
    // Pulls the cable: from now on usbfs answers ENODEV (URBs in flight are given back as the
    // kernel gives them, with -ESHUTDOWN), the "remove" uevent goes out, the device is gone
    // and the receiver stops.
    void Unplug();
    bool Plugged() const { return state_ != nullptr; }

    // The usbfs node, as the testbed holds it (for permission changes).
    std::filesystem::path DevNodeFile() const;
    // Another program has claimed the interface: claims fail with EBUSY.
    void SetInterfaceTaken(bool taken);

    // What happened since the last Plug (nothing while unplugged):
    // bytes the host sent on the bulk OUT endpoint.
    uint64_t BytesFromHost() const;
    // How often the kernel driver was detached and attached again.
    int DriverDetaches() const;
    int DriverAttaches() const;
    // Whether an interface is claimed through usbfs right now.
    bool InterfaceClaimed() const;

    // Stops the receiver (if it runs) and gives its flash; nothing while unplugged.
    std::vector<uint8_t> ProgrammedImage(sim::FlashArea area);

  private:
    static std::string HostRecord();
    std::string Record() const;

    Testbed& bed_;
    EmulatedUsbOptions options_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::shared_ptr<UsbDeviceState> state_;  // shared with the handler and its clients
};

}  // namespace quillon::testing
