// The emulated-device tests run with umockdev's preload library, which puts a testbed's sysfs,
// device nodes and uevents in place of the machine's own for this process and every program it
// starts. Started without it (ctest, a developer), the binary starts itself again with it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    // (umockdev_in_mock_environment() says yes only once a testbed exists.)
    const char* before = ::getenv("LD_PRELOAD");
    if (before == nullptr ||
        std::string(before).find(QUILLON_UMOCKDEV_PRELOAD) == std::string::npos) {
        std::string preload = QUILLON_UMOCKDEV_PRELOAD;
        if (before != nullptr && *before != '\0') preload += std::string(":") + before;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer wants its runtime first; umockdev's library before it works, and
        // the programs started from here (built with it too) inherit the option.
        std::string asan = "verify_asan_link_order=0";
        if (const char* options = ::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0')
            asan = std::string(options) + ":" + asan;
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
#if defined(__SANITIZE_THREAD__)
        // System libraries not built with ThreadSanitizer (libusb, libudev, umockdev, GLib)
        // hand over between threads in ways it cannot see; tsan-suppressions.txt says which.
        std::string tsan = "suppressions=" QUILLON_TSAN_SUPPRESSIONS;
        if (const char* options = ::getenv("TSAN_OPTIONS"); options != nullptr && *options != '\0')
            tsan = std::string(options) + " " + tsan;
        ::setenv("TSAN_OPTIONS", tsan.c_str(), 1);
#endif
        ::execv("/proc/self/exe", argv);
        std::perror("cannot start again with " QUILLON_UMOCKDEV_PRELOAD);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
