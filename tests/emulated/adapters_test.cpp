// The common USB-serial adapters as a real kernel shows them, emulated at the kernel interface
// with umockdev: their sysfs trees (where the vendor, product, serial number and driver sit, and
// which attributes exist), their /dev/serial/by-id links and their device nodes. Each node is a
// pseudo-terminal whose other side this test bridges to a quillon-sim, and unmodified
// quillon-cli runs against them through umockdev's preloaded library.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firmware/sample_firmware.h"

extern char** environ;

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kUsbRoot = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* kByIdFolder = "/dev/serial/by-id/";

// One adapter as the kernel and udev present it.
struct Adapter {
    const char* tty;           // ttyUSB0, ttyACM0
    const char* usbDevice;     // its USB device's name on the bus: 1-1
    const char* vid;           // idVendor
    const char* pid;           // idProduct
    const char* manufacturer;  // "" when the device has no such string (sysfs has no file)
    const char* product;
    const char* serial;  // "" when it has none
    const char* driver;
    const char* byId;           // udev's link: usb-<vendor>_<product>[_<serial>]-if00[-port0]
    bool acm = false;           // a CDC-ACM device: the tty sits on the interface itself
    bool latencyTimer = false;  // the driver's latency_timer attribute on the tty's device
};

const Adapter kFtdi{"ttyUSB0",  "1-1",      "0403",
                    "6001",     "FTDI",     "FT232R USB UART",
                    "A50285BI", "ftdi_sio", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                    false,      true};
const Adapter kCp210x{"ttyUSB1",
                      "1-2",
                      "10c4",
                      "ea60",
                      "Silicon Labs",
                      "CP2102 USB to UART Bridge Controller",
                      "0001",
                      "cp210x",
                      "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0"};
// Most CH340 parts carry neither a manufacturer string nor a serial number; udev names them by
// the vendor id.
const Adapter kCh341{"ttyUSB2", "1-3",   "1a86",
                     "7523",    "",      "USB Serial",
                     "",        "ch341", "usb-1a86_USB_Serial-if00-port0"};
const Adapter kPl2303{"ttyUSB3",
                      "1-4",
                      "067b",
                      "2303",
                      "Prolific Technology Inc.",
                      "USB-Serial Controller",
                      "",
                      "pl2303",
                      "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0"};
const Adapter kAcm{"ttyACM0",
                   "1-5",
                   "0483",
                   "5740",
                   "STMicroelectronics",
                   "STM32 Virtual ComPort",
                   "8D7A3B7E5649",
                   "cdc_acm",
                   "usb-STMicroelectronics_STM32_Virtual_ComPort_8D7A3B7E5649-if00",
                   true};
const Adapter* const kAdapters[] = {&kFtdi, &kCp210x, &kCh341, &kPl2303, &kAcm};

// Whether umockdev's library is loaded into this process (it is then also into every program
// this test starts).
bool Preloaded() {
    void* lib = dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD);
    if (lib != nullptr) dlclose(lib);
    return lib != nullptr;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string FirstLine(const fs::path& p) {
    std::string line;
    std::ifstream in(p);
    std::getline(in, line);
    return line;
}

// The umockdev description of one adapter: USB device, interface, USB-serial port (not for
// ACM), tty, with the attributes and links a kernel gives them.
std::string Describe(const Adapter& a, int ttyMinor, int busNumber) {
    const std::string usb = std::string(kUsbRoot) + "/" + a.usbDevice;
    const std::string intf = usb + "/" + a.usbDevice + ":1.0";
    const std::string port = a.acm ? intf : intf + "/" + a.tty;
    const std::string major = a.acm ? "166" : "188";
    std::string d;
    d += "P: " + port + "/tty/" + a.tty + "\nN: " + a.tty + "\nE: DEVNAME=/dev/" + a.tty +
         "\nE: SUBSYSTEM=tty\nA: dev=" + major + ":" + std::to_string(ttyMinor) +
         "\nL: device=../../../" + (a.acm ? std::string(a.usbDevice) + ":1.0" : a.tty) + "\n\n";
    if (!a.acm) {
        d += "P: " + port + "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=" + a.driver +
             "\nA: port_number=0\nL: driver=../../../../../../../bus/usb-serial/drivers/" +
             a.driver + "\n";
        if (a.latencyTimer) d += "A: latency_timer=16\n";
        d += "\n";
    }
    d += "P: " + intf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=" + a.driver +
         "\nA: bInterfaceNumber=00\nA: bInterfaceClass=" + (a.acm ? "02" : "ff") +
         "\nL: driver=../../../../../../bus/usb/drivers/" + a.driver + "\n\n";
    d += "P: " + usb + "\nN: bus/usb/001/00" + std::to_string(busNumber) +
         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nA: idVendor=" + a.vid +
         "\nA: idProduct=" + a.pid + "\nA: product=" + a.product + "\nA: busnum=1\n";
    if (*a.manufacturer != '\0') d += std::string("A: manufacturer=") + a.manufacturer + "\n";
    if (*a.serial != '\0') d += std::string("A: serial=") + a.serial + "\n";
    d += "L: driver=../../../../../bus/usb/drivers/usb\n\n";
    return d;
}

// A built-in UART port; `type` 0 is a legacy slot without a UART behind it.
std::string DescribeUart(int index, int type) {
    const std::string tty = "ttyS" + std::to_string(index);
    const std::string parent = index == 0 ? "/devices/pnp0/00:01" : "/devices/platform/serial8250";
    return "P: " + parent + "/tty/" + tty + "\nN: " + tty + "\nE: DEVNAME=/dev/" + tty +
           "\nE: SUBSYSTEM=tty\nA: dev=4:" + std::to_string(64 + index) +
           "\nA: type=" + std::to_string(type) + "\nL: device=../../../" +
           fs::path(parent).filename().string() + "\n\nP: " + parent +
           "\nE: SUBSYSTEM=" + (index == 0 ? "pnp" : "platform") + "\nL: driver=../../../bus/" +
           (index == 0 ? "pnp/drivers/serial" : "platform/drivers/serial8250") + "\n\n";
}

// Every ioctl on an emulated node runs on the pseudo-terminal itself: umockdev answers the
// ones it has no handler for with ENOTTY, which a tty never does for termios.
gboolean RunOnThePty(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    int error = 0;
    GError* failure = nullptr;
    const int result = umockdev_ioctl_client_execute(client, &error, &failure);
    if (failure != nullptr) g_error_free(failure);
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

// Moves bytes both ways between an emulated node's pseudo-terminal (its master side) and a
// simulator's pseudo-terminal; counts what the host sent, and calls `onHostBytes` when bytes
// from the host arrive.
class Bridge {
  public:
    Bridge(int hostSide, int simSide, std::function<void()> onHostBytes = {})
        : host_(hostSide), sim_(simSide), onHostBytes_(std::move(onHostBytes)) {
        (void)!::pipe2(stop_, O_CLOEXEC | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~Bridge() {
        const char x = 1;
        (void)!::write(stop_[1], &x, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    size_t FromHost() const { return fromHost_.load(); }

  private:
    void Run() {
        std::string toSim;
        std::string toHost;
        for (;;) {
            pollfd fds[3] = {
                {stop_[0], POLLIN, 0},
                {host_, static_cast<short>(toHost.empty() ? POLLIN : POLLIN | POLLOUT), 0},
                {sim_, static_cast<short>(toSim.empty() ? POLLIN : POLLIN | POLLOUT), 0}};
            if (::poll(fds, 3, 100) < 0) continue;
            if (fds[0].revents != 0) return;
            char buffer[4096];
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(host_, buffer, sizeof buffer);
                if (n > 0) {
                    toSim.append(buffer, static_cast<size_t>(n));
                    fromHost_ += static_cast<size_t>(n);
                    if (onHostBytes_) onHostBytes_();
                }
            }
            if (fds[2].revents & POLLIN) {
                const ssize_t n = ::read(sim_, buffer, sizeof buffer);
                // The application's chatter while no program listens is not kept for ever.
                if (n > 0 && toHost.size() < 65536) toHost.append(buffer, static_cast<size_t>(n));
            }
            Flush(sim_, toSim);
            Flush(host_, toHost);
            if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) std::this_thread::sleep_for(5ms);
        }
    }
    static void Flush(int fd, std::string& pending) {
        if (pending.empty()) return;
        const ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n > 0) pending.erase(0, static_cast<size_t>(n));
    }

    int host_;
    int sim_;
    std::function<void()> onHostBytes_;
    int stop_[2] = {-1, -1};
    std::atomic<size_t> fromHost_{0};
    std::thread thread_;
};

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
    bool Has(const std::string& text) const {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

class EmulatedAdapters : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Preloaded()) << "run without " << kPreload;
        char pattern[] = "/tmp/quillon-emulated-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "usb");
        fs::permissions(dir_ / "usb", fs::perms::owner_all);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("QUILLON_USB_ROOT", (dir_ / "usb").c_str(), 1);
        unsetenv("QUILLON_PORT");
        testbed_ = umockdev_testbed_new();
        passThrough_ = umockdev_ioctl_base_new();
        g_signal_connect(passThrough_, "handle-ioctl", G_CALLBACK(RunOnThePty), nullptr);
    }
    void TearDown() override {
        bridges_.clear();
        for (const pid_t pid : sims_) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        for (const auto& [node, fd] : slaves_) ::close(fd);
        for (const int fd : simFds_) ::close(fd);
        if (passThrough_ != nullptr) g_object_unref(passThrough_);
        if (testbed_ != nullptr) g_object_unref(testbed_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path Root() const {
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        fs::path path = root;
        g_free(root);
        return path;
    }
    fs::path SysDevice(const Adapter& a) const {
        const std::string intf = std::string(a.usbDevice) + ":1.0";
        return Root() / ("sys" + std::string(kUsbRoot)) / a.usbDevice / intf / (a.acm ? "" : a.tty);
    }

    // Adds the device and its by-id link; its node answers termios, and is raw from the start
    // (a real adapter does not echo what it receives while no program has it open).
    void Add(const std::string& description, const std::string& tty, const char* byId = "") {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, description.c_str(), &error))
            << (error != nullptr ? error->message : "");
        const std::string node = "/dev/" + tty;
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, node.c_str(), passThrough_, &error))
            << (error != nullptr ? error->message : "");
        if (*byId != '\0') {
            fs::create_directories(Root() / "dev/serial/by-id");
            fs::create_symlink("../../" + tty, Root() / "dev/serial/by-id" / byId);
            // umockdev finds a node's ioctl handler by the path a program opened, links not
            // followed.
            const std::string link = kByIdFolder + std::string(byId);
            ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, link.c_str(), passThrough_, &error))
                << (error != nullptr ? error->message : "");
        }
        // Opened by the pty's own name, which umockdev does not redirect. Held open, so that the
        // master side does not hang up between runs.
        const fs::path pty = fs::read_symlink(Root() / "dev" / tty);
        const int slave = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0) << pty;
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        slaves_[node] = slave;
        const int master = umockdev_testbed_get_dev_fd(testbed_, node.c_str());
        ASSERT_GE(master, 0);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    void AddAdapters() {
        int minor = 0;
        int busNumber = 2;
        for (const Adapter* a : kAdapters) {
            Add(Describe(*a, a->acm ? 0 : minor, busNumber++), a->tty, a->byId);
            if (!a->acm) ++minor;
        }
    }

    // A simulator behind `tty`: its flash in flash/<tty>.
    Bridge& Connect(const std::string& tty, std::function<void()> onHostBytes = {}) {
        const fs::path link = dir_ / ("sim-" + tty);
        const fs::path flash = dir_ / "flash" / tty;
        fs::create_directories(flash);
        sims_.push_back(Spawn({QUILLON_SIM_PATH, "--link", link.string(), "--start", "app",
                               "--pace", "none", "--flash-dir", flash.string()},
                              dir_ / ("sim-" + tty + ".out"), dir_ / ("sim-" + tty + ".err"), false,
                              false));
        for (int i = 0; i < 500 && !fs::exists(link); ++i) std::this_thread::sleep_for(10ms);
        const int sim = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(sim, 0) << link;
        termios tio{};
        tcgetattr(sim, &tio);
        cfmakeraw(&tio);
        tcsetattr(sim, TCSANOW, &tio);
        simFds_.push_back(sim);
        const int master = umockdev_testbed_get_dev_fd(testbed_, ("/dev/" + tty).c_str());
        bridges_.push_back(std::make_unique<Bridge>(master, sim, std::move(onHostBytes)));
        return *bridges_.back();
    }
    // Bytes the host sent to an emulated node that no simulator is behind.
    size_t Unanswered(const std::string& tty) {
        const int master = umockdev_testbed_get_dev_fd(testbed_, ("/dev/" + tty).c_str());
        size_t total = 0;
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            total += static_cast<size_t>(n);
        return total;
    }

    // `plainUser`: without the power to write files that are not writable (root's
    // CAP_DAC_OVERRIDE), as a normal user runs the program.
    static pid_t Spawn(const std::vector<std::string>& args, const fs::path& out,
                       const fs::path& err, bool preload, bool plainUser) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (preload || std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(inFd, STDIN_FILENO);
            dup2(outFd, STDOUT_FILENO);
            dup2(errFd, STDERR_FILENO);
            if (plainUser && geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0)
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(outFd);
        ::close(errFd);
        ::close(inFd);
        return pid;
    }

    CliRun Cli(std::vector<std::string> args, bool plainUser = false,
               std::chrono::seconds limit = 60s) {
        args.insert(args.begin(), QUILLON_CLI_PATH);
        const fs::path out = dir_ / "cli-out.txt";
        const fs::path err = dir_ / "cli-err.txt";
        const pid_t pid = Spawn(args, out, err, true, plainUser);
        CliRun r;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "quillon-cli hung";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    fs::path WriteImage() {
        const std::vector<uint8_t> image = MakeSampleApplication(3000, "0348", "KT2");
        const fs::path file = dir_ / "app.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        return file;
    }
    bool Programmed(const std::string& tty) {
        const std::string image = ReadFile(dir_ / "app.bin");
        const std::string flash = ReadFile(dir_ / "flash" / tty / "application.bin");
        return !image.empty() && flash.size() >= image.size() &&
               flash.compare(0, image.size(), image) == 0;
    }

    fs::path dir_;
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* passThrough_ = nullptr;
    std::map<std::string, int> slaves_;
    std::vector<pid_t> sims_;
    std::vector<int> simFds_;
    std::vector<std::unique_ptr<Bridge>> bridges_;
};

std::vector<QJsonObject> JsonLines(const std::string& out) {
    std::vector<QJsonObject> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    return lines;
}

TEST_F(EmulatedAdapters, PortsShowsEachAdapterWithItsIdentity) {
    AddAdapters();
    Add(DescribeUart(0, 4), "ttyS0");

    const CliRun json = Cli({"ports", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
    std::map<std::string, QJsonObject> byNode;
    for (const QJsonObject& e : JsonLines(json.out)) {
        if (e.value("event") != "port") continue;
        const QString name = e.value("name").toString();
        byNode[name.section(" on ", 1).section(" (", 0, 0).toStdString()] = e;
        EXPECT_FALSE(e.value("selected").toBool()) << "nothing remembered marks nothing";
    }
    ASSERT_EQ(byNode.size(), 6u) << json.out;
    for (const Adapter* a : kAdapters) {
        SCOPED_TRACE(a->tty);
        const QJsonObject port = byNode["/dev/" + std::string(a->tty)];
        const std::string byId = kByIdFolder + std::string(a->byId);
        EXPECT_EQ(port.value("by_id").toString().toStdString(), byId);
        EXPECT_EQ(port.value("device").toString().toStdString(), byId) << "kept by its link";
        EXPECT_EQ(port.value("vid").toString().toStdString(), a->vid);
        EXPECT_EQ(port.value("pid").toString().toStdString(), a->pid);
        EXPECT_EQ(port.value("serial").toString().toStdString(), a->serial);
        EXPECT_EQ(port.contains("serial"), *a->serial != '\0');
        EXPECT_EQ(port.value("driver").toString().toStdString(), a->driver);
        EXPECT_TRUE(port.value("usb").toBool());
        EXPECT_TRUE(port.value("description").toString().contains(a->product));
        EXPECT_TRUE(port.value("access").toBool());
    }
    const QJsonObject uart = byNode["/dev/ttyS0"];
    EXPECT_FALSE(uart.value("usb").toBool());
    EXPECT_EQ(uart.value("port").toString(), "COM1");
    EXPECT_EQ(uart.value("driver").toString(), "serial");
    EXPECT_FALSE(uart.contains("vid") || uart.contains("by_id") || uart.contains("serial"));

    const CliRun text = Cli({"ports"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    std::istringstream lines(text.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    for (const Adapter* a : kAdapters) {
        EXPECT_NE(text.out.find(std::string("by-id ") + a->byId), std::string::npos) << text.out;
        const std::string ids = std::string(a->vid) + ":" + a->pid + "  driver " + a->driver +
                                (*a->serial != '\0' ? std::string("  serial ") + a->serial : "");
        EXPECT_NE(text.out.find(ids + "\n"), std::string::npos) << ids << "\n" << text.out;
    }
}

TEST_F(EmulatedAdapters, ProgramsThroughEachAdapterNamedByWhatItIs) {
    AddAdapters();
    const fs::path file = WriteImage();
    const fs::path timer = SysDevice(kFtdi) / "latency_timer";
    ASSERT_EQ(FirstLine(timer), "16");
    // Each named another way: a serial number, a by-id name, a by-id path, a COM number, a node.
    const CliRun listed = Cli({"ports", "--json"});
    std::string pl2303Com;
    for (const QJsonObject& e : JsonLines(listed.out))
        if (e.value("by_id").toString().endsWith(kPl2303.byId))
            pl2303Com = e.value("port").toString().toStdString();
    ASSERT_FALSE(pl2303Com.empty()) << listed.out;
    const std::pair<const Adapter*, std::string> runs[] = {
        {&kFtdi, kFtdi.serial},
        {&kCp210x, kCp210x.byId},
        {&kCh341, kByIdFolder + std::string(kCh341.byId)},
        {&kPl2303, pl2303Com},
        {&kAcm, "/dev/ttyACM0"},
    };
    for (const auto& [adapter, port] : runs) {
        SCOPED_TRACE(adapter->tty);
        std::mutex mutex;
        std::string timerWhileOpen;
        Connect(adapter->tty, [&] {
            std::lock_guard lock(mutex);
            if (timerWhileOpen.empty()) timerWhileOpen = FirstLine(timer);
        });
        const CliRun r = Cli({"program", "--port", port, "--reply-timeout=5", file.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Programmed(adapter->tty));
        std::lock_guard lock(mutex);
        // Lowered while the FTDI port is open, put back when it closes; no other is touched.
        EXPECT_EQ(timerWhileOpen, adapter == &kFtdi ? "1" : "16");
        EXPECT_EQ(FirstLine(timer), "16");
        EXPECT_FALSE(r.Has("latency")) << r.err;
    }
}

TEST_F(EmulatedAdapters, ALatencyTimerThisUserMayNotLowerGivesTheHint) {
    Add(Describe(kFtdi, 0, 2), kFtdi.tty, kFtdi.byId);
    const fs::path file = WriteImage();
    const fs::path timer = SysDevice(kFtdi) / "latency_timer";
    fs::permissions(timer, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    Connect(kFtdi.tty);
    const CliRun r =
        Cli({"program", "--port", kFtdi.byId, "--reply-timeout=5", file.string()}, true);
    if (r.exitCode == 126) GTEST_SKIP() << "cannot run the program without CAP_DAC_OVERRIDE";
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Programmed(kFtdi.tty));
    EXPECT_TRUE(r.Has("holds received bytes up to 16 ms")) << r.err;
    EXPECT_TRUE(r.Has("echo 1 | sudo tee /sys/class/tty/ttyUSB0/device/latency_timer")) << r.err;
    EXPECT_TRUE(r.Has("DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"")) << r.err;
    EXPECT_EQ(FirstLine(timer), "16");
}

TEST_F(EmulatedAdapters, WithNothingRememberedTtyS0IsOpenedOnlyWhenItIsTheOnlyPort) {
    Add(DescribeUart(0, 4), "ttyS0");
    Add(DescribeUart(1, 4), "ttyS1");
    // Two built-in ports: the person is asked to name one, and neither hears a byte.
    CliRun r = Cli({"start"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(r.Has("name one with --port")) << r.err;
    EXPECT_TRUE(r.Has("COM1  /dev/ttyS0")) << r.err;
    EXPECT_EQ(Unanswered("ttyS0"), 0u);
    EXPECT_EQ(Unanswered("ttyS1"), 0u);

    // An adapter besides: it is what was plugged in for the receiver.
    Add(Describe(kFtdi, 0, 2), kFtdi.tty, kFtdi.byId);
    Connect(kFtdi.tty);
    const fs::path file = WriteImage();
    r = Cli({"program", "--reply-timeout=5", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Programmed(kFtdi.tty));
    EXPECT_TRUE(r.Has("--port auto: COM3 (/dev/ttyUSB0), the only port on USB")) << r.err;
    EXPECT_EQ(Unanswered("ttyS0"), 0u);
    EXPECT_EQ(Unanswered("ttyS1"), 0u);
}

TEST_F(EmulatedAdapters, TheOnlyPortIsUsedEvenWhenItIsTtyS0) {
    Add(DescribeUart(0, 4), "ttyS0");
    Add(DescribeUart(1, 0), "ttyS1");  // a slot without a UART is no port
    CliRun r = Cli({"start"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(r.Has("--port auto: COM1 (/dev/ttyS0), the only port")) << r.err;
    EXPECT_GT(Unanswered("ttyS0"), 0u);
    // No USB receiver: said plainly, and the serial ports are not tried instead.
    r = Cli({"start", "--port", "usb"});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_TRUE(r.Has("No USB receiver is plugged in")) << r.err;
    EXPECT_EQ(Unanswered("ttyS0"), 0u);
    EXPECT_EQ(Unanswered("ttyS1"), 0u);
}

}  // namespace
}  // namespace quillon

// The emulation works only with umockdev's library preloaded: without it, the test runs itself
// again with it (as umockdev-wrapper would).
int main(int argc, char** argv) {
    if (!quillon::Preloaded()) {
        const char* old = getenv("LD_PRELOAD");
        std::string preload = quillon::kPreload;
        if (old != nullptr && *old != '\0') preload += std::string(":") + old;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // AddressSanitizer insists on being first among the preloaded libraries; it still
        // works behind this one.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string options = "verify_asan_link_order=0";
        if (asan != nullptr && *asan != '\0') options = std::string(asan) + ":" + options;
        setenv("ASAN_OPTIONS", options.c_str(), 1);
        // ThreadSanitizer sees races in umockdev's own threads (tsan.supp says which).
        const char* tsan = getenv("TSAN_OPTIONS");
        options = "suppressions=" + std::string(QUILLON_TSAN_SUPPRESSIONS);
        if (tsan != nullptr && *tsan != '\0') options = std::string(tsan) + ":" + options;
        setenv("TSAN_OPTIONS", options.c_str(), 1);
        execv("/proc/self/exe", argv);
        perror("cannot run again with the umockdev library preloaded");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
