/*
 * Emulates a USB device for tests by answering usbfs ioctls through a umockdev ioctl handler and
 * by adding umockdev-record text for a host controller, its root hub, the device and its
 * interface. Plug builds a UsbDeviceState, which owns two nonblocking pipes and a ModelThread that
 * runs the simulated receiver. A GObject handler type holds a heap shared_ptr to that state, and
 * each ioctl client gets a ClientState stored as object data. Bulk OUT URBs are written to the
 * receiver's input pipe when submitted; bulk IN URBs wait until a reap reads the receiver's output
 * pipe into them. Unplug marks the state gone, removes the records, stops the receiver and drops
 * the handler, while open clients keep the state alive through their own shared_ptr.
 */
#include "usb_receiver_emulation.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/loop_clock.h"
#include "sim/sim_runner.h"

namespace quillon::testing {

namespace {

// Two lowercase hex digits per byte with no separators, so {0x12, 0x01} gives "1201"; used for the
// H: lines of a record.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for two digits plus the null that snprintf always writes.
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

// Little-endian halves for descriptor fields: vendor 0x1209 gives Low 0x09 and High 0x12, written
// in that order.
uint8_t Low(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t High(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}

// Bit 7 set marks the IN direction, which FillInUrbs tests with 0x80 and the control branch of
// Submit masks off with 0x7F.
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
// Written little-endian into both bulk endpoint descriptors in Record.
constexpr uint16_t kBulkPacketSize = 512;  // high speed

// The receiver on a thread of its own, reached through two pipes: the host's bytes go into
// `toModel`, the receiver's come out of `fromModel`. Unpaced: USB has no line rate.
class ModelThread {
  public:
    // Members are built in declaration order, so clock_ exists before model_ and runner_ are given
    // it.
    ModelThread(const sim::ReceiverConfig& config, int readFd, int writeFd)
        : model_(clock_, clock_, config), runner_(model_, clock_, readFd, writeFd, false) {
        // The counter starts at 0 and is watched before the thread starts, so a write from Stop
        // makes the loop call runner_.Stop() on its own thread and Run returns.
        stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        runner_.Watch(stopFd_, [this] { runner_.Stop(); });
        // PowerOn runs inside the thread before the loop, so each new UsbDeviceState starts a
        // freshly powered receiver.
        thread_ = std::thread([this] {
            model_.PowerOn();
            runner_.Run();
        });
    }
    // Stop checks joinable, so the destructor adds nothing when Unplug or ProgrammedImage has
    // already stopped the thread.
    ~ModelThread() { Stop(); }

    void Stop() {
        if (!thread_.joinable()) return;
        const uint64_t one = 1;
        // Writing 1 makes the eventfd readable for the runner's watch; a failed write is reported
        // with perror before the join.
        if (::write(stopFd_, &one, sizeof one) < 0) std::perror("eventfd");
        thread_.join();
        ::close(stopFd_);
    }
    // Only once stopped.
    sim::ReceiverModel& Model() { return model_; }

  private:
    sim::LoopClock clock_;
    sim::ReceiverModel model_;
    sim::SimRunner runner_;
    int stopFd_ = -1;
    std::thread thread_;
};

// One URB the host submitted and has not reaped yet.
struct Urb {
    // Both references come from Resolve and are released by the destructor below.
    UMockdevIoctlData* urb = nullptr;     // the client's struct usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;  // its data buffer
    // Set once status and actual_length hold the result; from then on the URB is in
    // ClientState::completed or has been reaped.
    bool done = false;
    ~Urb() {
        if (buffer != nullptr) g_object_unref(buffer);
        if (urb != nullptr) g_object_unref(urb);
    }
    // Views the client's URB copy in place; what is written here is what the client gets back when
    // the URB is reaped.
    usbdevfs_urb& Fields() { return *reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

// What one open usbfs descriptor holds: its URBs and its claim. The kernel releases both when
// the descriptor is closed; here when umockdev drops the client.
struct ClientState {
    std::shared_ptr<UsbDeviceState> device;
    std::deque<std::unique_ptr<Urb>> urbs;  // in submission order
    // Raw pointers into urbs; an entry leaves urbs only when it is reaped, which is also when it
    // leaves this queue.
    std::deque<Urb*> completed;             // in completion order, for reaping
    // True while this descriptor holds interface 0; the destructor then lowers device->claims, so
    // a dropped client frees the claim.
    bool claimed = false;
    ~ClientState();
};

}  // namespace

// Shared by the receiver object, the ioctl handler and every client; the last owner stops the
// model thread and closes the pipes.
struct UsbDeviceState {
    explicit UsbDeviceState(const EmulatedUsbOptions& options)
        : kernelDriver(options.kernelDriver) {
        // toModel carries host bytes into the model and fromModel carries its output back;
        // nonblocking, so reads return at once when empty and writes report EAGAIN when full.
        int toModel[2], fromModel[2];
        if (::pipe2(toModel, O_NONBLOCK | O_CLOEXEC) != 0 ||
            ::pipe2(fromModel, O_NONBLOCK | O_CLOEXEC) != 0) {
            std::perror("pipe2");
            // Without both pipes there is nothing to connect, so the process aborts rather than
            // leave half-built state.
            std::abort();
        }
        toModelRead = toModel[0];
        toModelWrite = toModel[1];
        fromModelRead = fromModel[0];
        fromModelWrite = fromModel[1];
        // The model gets the read end of toModel and the write end of fromModel; Submit and
        // FillInUrbs use the other two.
        model = std::make_unique<ModelThread>(options.receiver, toModelRead, fromModelWrite);
    }
    ~UsbDeviceState() {
        // The thread is joined before the pipes close, so the runner never uses a closed
        // descriptor.
        model.reset();
        for (int fd : {toModelRead, toModelWrite, fromModelRead, fromModelWrite}) ::close(fd);
    }

    // Set by Unplug; after it HandleRequest serves only reaps and answers everything else with
    // ENODEV.
    std::atomic<bool> gone{false};
    // Set through SetInterfaceTaken to stand for another program's claim; Claim then fails with
    // EBUSY.
    std::atomic<bool> interfaceTaken{false};
    std::atomic<uint64_t> bytesFromHost{0};
    // Raised on each change from bound to unbound (Claim or USBDEVFS_DISCONNECT); attaches counts
    // changes back through USBDEVFS_CONNECT.
    std::atomic<int> detaches{0};
    std::atomic<int> attaches{0};
    // Number of descriptors holding interface 0; Claim refuses a second one, so it stays 0 or 1.
    std::atomic<int> claims{0};
    std::mutex lock;  // guards kernelDriver and driverBound
    std::string kernelDriver;
    bool driverBound = true;  // while kernelDriver is not empty
    std::unique_ptr<ModelThread> model;
    int toModelRead = -1, toModelWrite = -1, fromModelRead = -1, fromModelWrite = -1;
};

// Runs when umockdev drops the client and its object data is destroyed, releasing the claim as
// closing a usbfs descriptor would.
ClientState::~ClientState() {
    if (claimed) --device->claims;
}

namespace {

extern "C" {

// The parent instance comes first so the UMockdevIoctlBase pointer umockdev passes can be cast to
// this struct.
struct QuillonUsbIoctl {
    UMockdevIoctlBase parent_instance;
    // A heap shared_ptr because GObject zero-fills this C struct and runs no C++ constructors;
    // finalize deletes it.
    std::shared_ptr<UsbDeviceState>* state;  // kept alive by every client too
};

struct QuillonUsbIoctlClass {
    UMockdevIoctlBaseClass parent_class;
};

// Defined by G_DEFINE_TYPE below, which registers the type on its first call.
GType quillon_usb_ioctl_get_type();

}  // extern "C"

// Gets or creates the ClientState stored on the client under a fixed key; the destroy notify
// deletes it with the client object. The device argument is used only when the state is created.
ClientState& StateOf(UMockdevIoctlClient* client, const std::shared_ptr<UsbDeviceState>& device) {
    constexpr const char* kKey = "quillon-usbfs";
    auto* state = static_cast<ClientState*>(g_object_get_data(G_OBJECT(client), kKey));
    if (state == nullptr) {
        state = new ClientState;
        state->device = device;
        g_object_set_data_full(G_OBJECT(client), kKey, state,
                               [](gpointer p) { delete static_cast<ClientState*>(p); });
    }
    return *state;
}

// The argument's pointee, `size` bytes of the client's memory; null when it cannot be read.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, size_t offset, size_t size) {
    GError* error = nullptr;
    UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, size, &error);
    // On failure the message is logged and null comes back; callers turn null into EFAULT.
    if (error != nullptr) {
        g_warning("emulated usbfs: %s", error->message);
        g_error_free(error);
    }
    return resolved;
}

// Resolves sizeof(T) bytes at the ioctl argument and returns them typed; the caller owns the
// reference in *holder and must unref it.
template <typename T>
T* Argument(UMockdevIoctlClient* client, UMockdevIoctlData** holder) {
    *holder = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T));
    return *holder != nullptr ? reinterpret_cast<T*>((*holder)->data) : nullptr;
}

// Completes the IN URBs still waiting, oldest first, with what the receiver has sent: a bulk IN
// transfer ends with the short packet that carries what the device had.
void FillInUrbs(ClientState& client) {
    UsbDeviceState& device = *client.device;
    for (auto& urb : client.urbs) {
        // Skips finished URBs, OUT URBs and bufferless IN URBs, which Submit already completed.
        if (urb->done || (urb->Fields().endpoint & 0x80) == 0 || urb->buffer == nullptr) continue;
        const size_t room = static_cast<size_t>(urb->buffer->data_len);
        // One read per URB of at most its buffer size: with 700 bytes waiting and two 512-byte IN
        // URBs, the first gets 512 and the second the remaining 188.
        const ssize_t got = ::read(device.fromModelRead, urb->buffer->data, room);
        // An empty pipe (-1 with EAGAIN) stops the scan, so a later URB never completes ahead of
        // an earlier one still waiting.
        if (got <= 0) return;
        urb->Fields().actual_length = static_cast<int>(got);
        urb->Fields().status = 0;
        urb->done = true;
        client.completed.push_back(urb.get());
    }
}

// Resolves the client's URB and its buffer, completes it at once or leaves it pending by endpoint,
// and queues it; 0, or -1 with error set.
long Submit(ClientState& client, UMockdevIoctlClient* ioctlClient, int& error) {
    UsbDeviceState& device = *client.device;
    auto urb = std::make_unique<Urb>();
    usbdevfs_urb* fields = Argument<usbdevfs_urb>(ioctlClient, &urb->urb);
    // The comma expression sets error and yields -1, the pattern every handler here uses for
    // failures.
    if (fields == nullptr) return error = EFAULT, -1;
    if (fields->buffer_length < 0) return error = EINVAL, -1;
    // The buffer pointer lies at offsetof(usbdevfs_urb, buffer) inside the URB; Resolve follows it
    // and maps buffer_length bytes of client memory.
    urb->buffer = Resolve(urb->urb, offsetof(usbdevfs_urb, buffer),
                          static_cast<size_t>(fields->buffer_length));
    // A zero-length buffer may resolve to null and is still accepted.
    if (urb->buffer == nullptr && fields->buffer_length > 0) return error = EFAULT, -1;

    if (fields->type == USBDEVFS_URB_TYPE_BULK && fields->endpoint == kEndpointOut) {
        // The device takes every byte at once; they reach the receiver in order.
        const auto* bytes =
            urb->buffer != nullptr ? static_cast<const uint8_t*>(urb->buffer->data) : nullptr;
        size_t sent = 0;
        const size_t count = bytes != nullptr ? static_cast<size_t>(fields->buffer_length) : 0;
        // Partial writes are retried; on EAGAIN the pipe is full, so it sleeps 1 ms for the model
        // thread to drain it. Any other error ends the loop with actual_length set to what got
        // through.
        while (sent < count) {
            const ssize_t n = ::write(device.toModelWrite, bytes + sent, count - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                break;
            }
        }
        device.bytesFromHost += sent;
        fields->actual_length = static_cast<int>(sent);
        fields->status = 0;
        urb->done = true;
    } else if (fields->type == USBDEVFS_URB_TYPE_BULK && fields->endpoint == kEndpointIn) {
        // Waits for the receiver's bytes; an empty one has nothing to wait for.
        fields->actual_length = 0;
        fields->status = 0;
        // An IN URB with a buffer stays pending until a reap reads data for it in FillInUrbs.
        urb->done = urb->buffer == nullptr;
    } else if (fields->type == USBDEVFS_URB_TYPE_CONTROL && (fields->endpoint & 0x7F) == 0) {
        // No control requests of its own: the endpoint stalls.
        fields->actual_length = 0;
        fields->status = -EPIPE;
        urb->done = true;
    } else {
        // Other types and endpoints fail with EINVAL, and the URB is freed without being queued.
        return error = EINVAL, -1;
    }
    // Queued for reaping before the move; the pointer stays valid because moving the unique_ptr
    // keeps the same object.
    if (urb->done) client.completed.push_back(urb.get());
    client.urbs.push_back(std::move(urb));
    return 0;
}

// REAPURB and REAPURBNDELAY behave the same: with nothing ready the answer is EAGAIN rather than a
// wait.
long Reap(ClientState& client, UMockdevIoctlClient* ioctlClient, int& error) {
    if (client.device->gone) {
        // The kernel kills the URBs in flight and lets them be reaped, then says ENODEV.
        for (auto& urb : client.urbs) {
            if (urb->done) continue;
            urb->Fields().status = -ESHUTDOWN;
            urb->Fields().actual_length = 0;
            urb->done = true;
            client.completed.push_back(urb.get());
        }
    } else {
        FillInUrbs(client);
    }
    // After unplug, ENODEV comes only once every URB has been reaped.
    if (client.completed.empty()) return error = client.device->gone ? ENODEV : EAGAIN, -1;
    Urb* done = client.completed.front();
    UMockdevIoctlData* pointer =
        Resolve(umockdev_ioctl_client_get_arg(ioctlClient), 0, sizeof(void*));
    if (pointer == nullptr) return error = EFAULT, -1;
    umockdev_ioctl_data_set_ptr(pointer, 0, done->urb);
    g_object_unref(pointer);
    // Popped only after the pointer was stored, so a failed resolve leaves the URB queued for the
    // next reap.
    client.completed.pop_front();
    // Kept until the reply has gone out: the client's URB is written back from it.
    auto it = std::find_if(client.urbs.begin(), client.urbs.end(),
                           [&](const auto& u) { return u.get() == done; });
    // Each completed entry is also in urbs, so the search finds it. Ownership moves to the ioctl
    // client under a fixed key; the next reap replaces the key, and GLib then frees the previous
    // Urb.
    g_object_set_data_full(G_OBJECT(ioctlClient), "quillon-reaped", it->release(),
                           [](gpointer p) { delete static_cast<Urb*>(p); });
    // Removes the slot whose unique_ptr was released just above.
    client.urbs.erase(it);
    return 0;
}

// Cancels a pending URB with -ENOENT so the next reap returns it, matched by the address the
// client submitted it from.
long Discard(ClientState& client, UMockdevIoctlClient* ioctlClient, int& error) {
    // The argument is the URB's address in the client.
    const gulong address =
        *reinterpret_cast<gulong*>(umockdev_ioctl_client_get_arg(ioctlClient)->data);
    for (auto& urb : client.urbs) {
        if (urb->urb->client_addr != address) continue;
        // A URB that has already completed is left alone, and EINVAL results.
        if (urb->done) break;
        urb->Fields().status = -ENOENT;
        urb->Fields().actual_length = 0;
        urb->done = true;
        client.completed.push_back(urb.get());
        return 0;
    }
    // Already complete (or never submitted): nothing to discard.
    return error = EINVAL, -1;
}

// Claims interface 0 for this descriptor: refused while a kernel driver or another program
// holds it.
long Claim(ClientState& client, bool detachDriver, const char* exceptDriver, int& error) {
    UsbDeviceState& device = *client.device;
    // Refused before any driver change, so a test-simulated foreign claim leaves the driver state
    // as it was.
    if (device.interfaceTaken) return error = EBUSY, -1;
    {
        std::lock_guard lock(device.lock);
        // A bound driver blocks the claim unless detaching is allowed and its name differs from
        // exceptDriver: bound "a" with exceptDriver "a" gives EBUSY, while exceptDriver "b"
        // unbinds it and detaches becomes 1.
        if (!device.kernelDriver.empty() && device.driverBound) {
            if (!detachDriver || (exceptDriver != nullptr && device.kernelDriver == exceptDriver))
                return error = EBUSY, -1;
            device.driverBound = false;
            ++device.detaches;
        }
    }
    // A descriptor that already holds the claim succeeds again without counting twice; another
    // descriptor's claim gives EBUSY, after any detach above has already taken place.
    if (client.claimed) return 0;
    if (device.claims > 0) return error = EBUSY, -1;
    client.claimed = true;
    ++device.claims;
    return 0;
}

// Serves one usbfs request for a client; returns the ioctl result, setting error whenever it is
// negative.
long HandleRequest(const std::shared_ptr<UsbDeviceState>& shared, UMockdevIoctlClient* ioctlClient,
                   int& error) {
    UsbDeviceState& device = *shared;
    const gulong request = umockdev_ioctl_client_get_request(ioctlClient);
    // After unplug only reaps are served, so URBs in flight can still be collected.
    if (device.gone) {
        ClientState& client = StateOf(ioctlClient, shared);
        if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
            return Reap(client, ioctlClient, error);
        return error = ENODEV, -1;
    }
    ClientState& client = StateOf(ioctlClient, shared);
    // Set by Argument in the cases that read or fill the argument in place, and released once
    // after the switch.
    UMockdevIoctlData* holder = nullptr;
    long result = 0;
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            auto* caps = Argument<uint32_t>(ioctlClient, &holder);
            if (caps == nullptr) return error = EFAULT, -1;
            *caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                    USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            break;
        }
        case USBDEVFS_CONNECTINFO: {
            auto* info = Argument<usbdevfs_connectinfo>(ioctlClient, &holder);
            if (info == nullptr) return error = EFAULT, -1;
            info->devnum = EmulatedUsbReceiver::kDeviceNumber;
            info->slow = 0;
            break;
        }
        case USBDEVFS_GET_SPEED:
            result = 3;  // USB_SPEED_HIGH
            break;
        case USBDEVFS_SUBMITURB:
            return Submit(client, ioctlClient, error);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return Reap(client, ioctlClient, error);
        case USBDEVFS_DISCARDURB:
            return Discard(client, ioctlClient, error);
        case USBDEVFS_CLAIMINTERFACE: {
            auto* number = Argument<unsigned int>(ioctlClient, &holder);
            if (number == nullptr) return error = EFAULT, -1;
            // Only interface 0 exists; a plain claim never detaches, so a bound driver gives
            // EBUSY.
            result = *number != 0 ? (error = ENOENT, -1) : Claim(client, false, nullptr, error);
            break;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            auto* claim = Argument<usbdevfs_disconnect_claim>(ioctlClient, &holder);
            if (claim == nullptr) return error = EFAULT, -1;
            const bool except = (claim->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0;
            const bool only = (claim->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0;
            if (claim->interface != 0) {
                result = (error = ENOENT, -1);
            } else {
                std::string bound;
                {
                    std::lock_guard lock(device.lock);
                    if (device.driverBound) bound = device.kernelDriver;
                }
                // With IF_DRIVER, detaching is allowed only when the bound name equals
                // claim->driver: bound "a" and driver "b" gives detach false, so Claim answers
                // EBUSY. Without it, whatever is bound may be detached.
                const bool detach = only ? bound == claim->driver : true;
                result = Claim(client, detach, except ? claim->driver : nullptr, error);
            }
            break;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            auto* number = Argument<unsigned int>(ioctlClient, &holder);
            if (number == nullptr) return error = EFAULT, -1;
            // Releasing interface 0 without holding it gives EINVAL, and claims is left unchanged.
            if (*number != 0 || !client.claimed) {
                result = (error = EINVAL, -1);
            } else {
                client.claimed = false;
                --device.claims;
            }
            break;
        }
        case USBDEVFS_GETDRIVER: {
            auto* driver = Argument<usbdevfs_getdriver>(ioctlClient, &holder);
            if (driver == nullptr) return error = EFAULT, -1;
            std::lock_guard lock(device.lock);
            if (driver->interface != 0) {
                result = (error = EINVAL, -1);
            } else if (device.kernelDriver.empty() || !device.driverBound) {
                result = (error = ENODATA, -1);
            } else {
                // snprintf cuts the name to the field's size and always terminates it.
                std::snprintf(driver->driver, sizeof driver->driver, "%s",
                              device.kernelDriver.c_str());
            }
            break;
        }
        case USBDEVFS_IOCTL: {
            auto* command = Argument<usbdevfs_ioctl>(ioctlClient, &holder);
            if (command == nullptr) return error = EFAULT, -1;
            // The lock is held through the whole case, so the bound flag and the counters change
            // together.
            std::lock_guard lock(device.lock);
            if (command->ifno != 0) {
                result = (error = EINVAL, -1);
            } else if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                // Disconnect with no bound driver gives ENODATA; otherwise the driver is unbound
                // and one detach is counted.
                if (device.kernelDriver.empty() || !device.driverBound) {
                    result = (error = ENODATA, -1);
                } else {
                    device.driverBound = false;
                    ++device.detaches;
                }
            } else if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                // The driver binds again unless usbfs holds the interface.
                if (client.claimed || device.claims > 0) {
                    result = (error = EBUSY, -1);
                } else if (!device.kernelDriver.empty() && !device.driverBound) {
                    device.driverBound = true;
                    ++device.attaches;
                }
            } else {
                result = (error = ENOTTY, -1);
            }
            break;
        }
        // Accepted with no effect on the emulated device.
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET:
            break;
        default:
            return error = ENOTTY, -1;
    }
    if (holder != nullptr) g_object_unref(holder);
    return result;
}

gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* ioctlClient) {
    // Takes its own reference to the state for the length of the call; the request is always
    // completed here, and TRUE marks it handled.
    const std::shared_ptr<UsbDeviceState> device = *reinterpret_cast<QuillonUsbIoctl*>(base)->state;
    int error = 0;
    const long result = HandleRequest(device, ioctlClient, error);
    // errno is passed only when the result is negative; successes report 0.
    umockdev_ioctl_client_complete(ioctlClient, result, result < 0 ? error : 0);
    return TRUE;
}

// Defines quillon_usb_ioctl_get_type and quillon_usb_ioctl_parent_class, and needs the class_init
// and init functions below.
G_DEFINE_TYPE(QuillonUsbIoctl, quillon_usb_ioctl, UMOCKDEV_TYPE_IOCTL_BASE)

void quillon_usb_ioctl_finalize(GObject* object) {
    // Drops the handler's reference; clients still holding the state keep it alive.
    delete reinterpret_cast<QuillonUsbIoctl*>(object)->state;
    G_OBJECT_CLASS(quillon_usb_ioctl_parent_class)->finalize(object);
}

void quillon_usb_ioctl_class_init(QuillonUsbIoctlClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = quillon_usb_ioctl_finalize;
    // Routes every ioctl on the attached node to HandleIoctl.
    UMOCKDEV_IOCTL_BASE_CLASS(klass)->handle_ioctl = HandleIoctl;
}

void quillon_usb_ioctl_init(QuillonUsbIoctl* self) {
    // Null until Plug stores the state right after creating the object.
    self->state = nullptr;
}

}  // namespace

EmulatedUsbReceiver::EmulatedUsbReceiver(Testbed& bed, EmulatedUsbOptions options)
    : bed_(bed), options_(std::move(options)) {}

EmulatedUsbReceiver::~EmulatedUsbReceiver() {
    // Unplugging stops the model thread and releases the handler before the object goes.
    if (Plugged()) Unplug();
}

namespace {

// One device in umockdev-record's text: the sysfs path, the device node, the uevent properties,
// the attributes (each ending in a newline, as the kernel's do) and binary attributes in hex.
struct DeviceRecord {
    std::string path;
    std::string node;
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> binary;

    // Builds P, N, E, A and H lines, then a blank line that ends the record. Each attribute value
    // is followed by the two characters backslash and n, then a line break: {"busnum","1"} gives
    // A: busnum=1\n.
    std::string Text() const {
        std::string text = "P: " + path + "\n";
        if (!node.empty()) text += "N: " + node + "\n";
        for (const auto& [name, value] : properties) text += "E: " + name + "=" + value + "\n";
        for (const auto& [name, value] : attributes) text += "A: " + name + "=" + value + "\\n\n";
        for (const auto& [name, value] : binary) text += "H: " + name + "=" + Hex(value) + "\n";
        return text + "\n";
    }
};

// Shared by the controller record, the hub's path and the prefix of kSysPath.
constexpr const char* kController = "/devices/pci0000:00/0000:00:14.0";

// "/devices/..." for "/sys/devices/...": a record's paths are below /sys.
std::string UnderSys(const char* sysPath) {
    // Drops the leading "/sys", so "/sys/devices/.../1-1" becomes "/devices/.../1-1"; the argument
    // must start with it.
    return std::string(sysPath).substr(std::string_view("/sys").size());
}

// Four lowercase hex digits, zero-padded: 0x0001 gives "0001", as idProduct shows it.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

}  // namespace

// The host controller and its root hub, as the kernel shows them; they stay when a device is
// unplugged.
std::string EmulatedUsbReceiver::HostRecord() {
    // Fixed text that does not depend on options_; Plug adds it only when the hub's directory is
    // missing, so it is added once per testbed.
    const DeviceRecord controller{
        kController,
        "",
        {{"DRIVER", "xhci_hcd"}, {"PCI_CLASS", "C0330"}, {"SUBSYSTEM", "pci"}},
        {{"class", "0x0c0330"}, {"vendor", "0x8086"}, {"device", "0xa36d"}},
        {}};
    const DeviceRecord hub{
        std::string(kController) + "/usb1",
        "bus/usb/001/001",
        {{"BUSNUM", "001"},
         {"DEVNAME", "/dev/bus/usb/001/001"},
         {"DEVNUM", "001"},
         {"DEVTYPE", "usb_device"},
         {"DRIVER", "usb"},
         {"MAJOR", "189"},
         {"MINOR", "0"},
         {"PRODUCT", "1d6b/2/601"},
         {"SUBSYSTEM", "usb"},
         {"TYPE", "9/0/1"}},
        {{"busnum", "1"},
         {"devnum", "1"},
         {"devpath", "0"},
         {"idVendor", "1d6b"},
         {"idProduct", "0002"},
         {"bcdDevice", "0601"},
         {"bDeviceClass", "09"},
         {"bConfigurationValue", "1"},
         {"bNumConfigurations", "1"},
         {"bNumInterfaces", " 1"},
         {"bMaxPacketSize0", "64"},
         {"speed", "480"},
         {"version", " 2.00"},
         {"maxchild", "1"},
         {"manufacturer", "Linux xhci-hcd"},
         {"product", "xHCI Host Controller"},
         {"serial", "0000:00:14.0"},
         {"authorized", "1"},
         {"removable", "unknown"}},
        // A hub: one interface with its interrupt endpoint.
        {{"descriptors", {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6B,
                          0x1D, 0x02, 0x00, 0x01, 0x06, 0x03, 0x02, 0x01, 0x01,  //
                          0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,  //
                          0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  //
                          0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C}}}};
    // Controller first, because the hub's path lies beneath it.
    return controller.Text() + hub.Text();
}

// Builds the device and interface records from options_: vendor and product go into the
// descriptors, the PRODUCT property and idVendor/idProduct.
std::string EmulatedUsbReceiver::Record() const {
    const uint16_t vendor = options_.vendor, product = options_.product;
    const std::vector<uint8_t> descriptors = {
        // Device: USB 2.0, class per interface, 64-byte control endpoint, one configuration.
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, Low(vendor), High(vendor), Low(product),
        High(product), 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        // Configuration 1: one interface, bus powered, 100 mA; 32 bytes in all.
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
        // Interface 0: vendor specific, two endpoints.
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,
        // Bulk IN 0x81 and bulk OUT 0x02, 512-byte packets.
        0x07, 0x05, kEndpointIn, 0x02, Low(kBulkPacketSize), High(kBulkPacketSize), 0x00,  //
        0x07, 0x05, kEndpointOut, 0x02, Low(kBulkPacketSize), High(kBulkPacketSize), 0x00};
    // Hex without padding: vendor 0x1209 and product 0x0001 give "1209/1/100", unlike the
    // four-digit attributes.
    char productProperty[32];
    std::snprintf(productProperty, sizeof productProperty, "%x/%x/100", vendor, product);

    // The node is given relative to /dev and DEVNAME in full, matching kDevNode.
    const DeviceRecord device{UnderSys(kSysPath),
                              "bus/usb/001/002",
                              {{"BUSNUM", "001"},
                               {"DEVNAME", kDevNode},
                               {"DEVNUM", "002"},
                               {"DEVTYPE", "usb_device"},
                               {"DRIVER", "usb"},
                               {"MAJOR", "189"},
                               {"MINOR", "1"},
                               {"PRODUCT", productProperty},
                               {"SUBSYSTEM", "usb"},
                               {"TYPE", "0/0/0"}},
                              {{"busnum", "1"},
                               {"devnum", "2"},
                               {"devpath", "1"},
                               {"idVendor", Hex4(vendor)},
                               {"idProduct", Hex4(product)},
                               {"bcdDevice", "0100"},
                               {"bDeviceClass", "00"},
                               {"bDeviceSubClass", "00"},
                               {"bDeviceProtocol", "00"},
                               {"bConfigurationValue", "1"},
                               {"bNumConfigurations", "1"},
                               {"bNumInterfaces", " 1"},
                               {"bMaxPacketSize0", "64"},
                               {"bmAttributes", "80"},
                               {"bMaxPower", "100mA"},
                               {"speed", "480"},
                               {"version", " 2.00"},
                               {"maxchild", "0"},
                               {"manufacturer", "Quillon Test"},
                               {"product", "Emulated Receiver"},
                               {"serial", "EMU0001"},
                               {"authorized", "1"},
                               {"removable", "removable"}},
                              {{"descriptors", descriptors}}};
    // The interface lies below the device, named bus-port:configuration.interface.
    DeviceRecord interface {
        UnderSys(kSysPath) + "/1-1:1.0", "",
            {{"DEVTYPE", "usb_interface"},
             {"INTERFACE", "255/0/0"},
             {"PRODUCT", productProperty},
             {"SUBSYSTEM", "usb"},
             {"TYPE", "0/0/0"}},
            {{"bInterfaceNumber", "00"}, {"bAlternateSetting", " 0"},  {"bNumEndpoints", "02"},
             {"bInterfaceClass", "ff"},  {"bInterfaceSubClass", "00"}, {"bInterfaceProtocol", "00"},
             {"authorized", "1"},        {"supports_autosuspend", "1"}},
        {}
    };
    // DRIVER appears only when a kernel driver is configured; later detaches change
    // UsbDeviceState, not this record.
    if (!options_.kernelDriver.empty())
        interface.properties.push_back({"DRIVER", options_.kernelDriver});
    return device.Text() + interface.Text();
}

std::string EmulatedUsbReceiver::Plug() {
    // Returns "" on success, otherwise the text explaining why.
    if (Plugged()) return "already plugged in";
    if (!std::filesystem::exists(bed_.Root() / "sys/devices/pci0000:00/0000:00:14.0/usb1")) {
        if (std::string error = bed_.Add(HostRecord()); !error.empty()) return error;
    }
    // usbfs answers before the node appears: a program waiting for the device may open it at
    // once.
    handler_ = static_cast<UMockdevIoctlBase*>(g_object_new(quillon_usb_ioctl_get_type(), nullptr));
    state_ = std::make_shared<UsbDeviceState>(options_);
    // A new heap shared_ptr gives the handler a reference of its own, deleted in finalize; it is
    // set before AttachIoctl, so the first ioctl finds it.
    reinterpret_cast<QuillonUsbIoctl*>(handler_)->state =
        new std::shared_ptr<UsbDeviceState>(state_);
    if (std::string error = bed_.AttachIoctl(kDevNode, handler_); !error.empty()) return error;
    if (std::string error = bed_.Add(Record()); !error.empty()) return error;
    // The uevent is sent only after both records exist, so a listener can read the attributes.
    bed_.Uevent(kSysPath, "add");
    return {};
}

void EmulatedUsbReceiver::Unplug() {
    if (!Plugged()) return;
    // Set first, so ioctls arriving during removal get ENODEV or collect their URBs with
    // -ESHUTDOWN.
    state_->gone = true;
    // The interface goes before its parent device.
    bed_.Remove(std::string(kSysPath) + "/1-1:1.0");
    bed_.Remove(kSysPath);
    // Joins the model thread; the state itself stays until its last owner drops it.
    state_->model->Stop();
    bed_.DetachIoctl(kDevNode);
    // Descriptors still open keep the device state until they close.
    g_object_unref(handler_);
    handler_ = nullptr;
    state_ = nullptr;
}

std::filesystem::path EmulatedUsbReceiver::DevNodeFile() const {
    // kDevNode without its leading slash, joined under the testbed root.
    return bed_.Root() / std::string(kDevNode).substr(1);
}

void EmulatedUsbReceiver::SetInterfaceTaken(bool taken) {
    // Ignored while unplugged; each Plug starts with a new state where the flag is false.
    if (state_ != nullptr) state_->interfaceTaken = taken;
}

uint64_t EmulatedUsbReceiver::BytesFromHost() const {
    return state_ != nullptr ? state_->bytesFromHost.load() : 0;
}

int EmulatedUsbReceiver::DriverDetaches() const {
    return state_ != nullptr ? state_->detaches.load() : 0;
}

int EmulatedUsbReceiver::DriverAttaches() const {
    return state_ != nullptr ? state_->attaches.load() : 0;
}

bool EmulatedUsbReceiver::InterfaceClaimed() const {
    // True while any descriptor holds the claim.
    return state_ != nullptr && state_->claims > 0;
}

std::vector<uint8_t> EmulatedUsbReceiver::ProgrammedImage(sim::FlashArea area) {
    if (state_ == nullptr) return {};
    // Model() may be used only once the thread is stopped; the receiver does not run again until
    // the next Plug builds a new state.
    state_->model->Stop();
    return state_->model->Model().Flash().ProgrammedImage(area);
}

}  // namespace quillon::testing
