/*
 * Checks that FlashStore writes the areas of a FlashMemory as files in a folder and reads them
 * back into a fresh memory, and that it refuses a file too large for its area. Each test works in
 * its own temporary folder, which is emptied before the test and removed after it.
 */
#include "sim/flash_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sim_test_support.h"

namespace quillon::sim {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing file opens as an empty stream and yields no bytes; the checks on areas that were
    // never programmed rely on this.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FlashStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and separate tests out of each
        // other's folders; removing first clears anything left by a run that was killed.
        dir = fs::temp_directory_path() /
              ("quillon-flash-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(FlashStoreTest, FilesHoldWhatWasProgrammedAndComeBack) {
    FlashMemory flash;
    const Bytes image = testing::Pattern(1000, 11);
    // Only the application is programmed with a transfer header, so its .bin and .flash files must
    // differ by that header.
    const Bytes transfer = testing::WithTransferHeader(image);
    ASSERT_EQ(flash.Program(FlashArea::Application, 0, transfer.data(), transfer.size()),
              FlashMemory::WriteResult::Ok);
    const Bytes services = testing::Pattern(600, 12);
    ASSERT_EQ(flash.Program(FlashArea::SystemServices, 0, services.data(), services.size()),
              FlashMemory::WriteResult::Ok);

    FlashStore store(dir);
    ASSERT_EQ(store.Load(flash), "");  // nothing there yet: creates the folder, keeps the flash
    ASSERT_EQ(store.Save(flash), "");
    EXPECT_EQ(ReadFile(dir / "application.bin"), image);       // cmp with the source file
    EXPECT_EQ(ReadFile(dir / "application.flash"), transfer);  // header included
    EXPECT_EQ(ReadFile(dir / "system-services.bin"), services);
    // Areas that were never programmed must give no data.
    EXPECT_TRUE(ReadFile(dir / "application2.flash").empty());
    EXPECT_TRUE(ReadFile(dir / "dsp.bin").empty());

    FlashMemory again;
    ASSERT_EQ(store.Load(again), "");
    EXPECT_EQ(again.ProgrammedImage(FlashArea::Application), image);
    EXPECT_EQ(again.ProgrammedImage(FlashArea::SystemServices), services);
    // A file with nothing in it loads as an area with no programmed extent.
    EXPECT_EQ(again.ProgrammedExtent(FlashArea::Application2), 0u);
}

TEST_F(FlashStoreTest, FileLargerThanItsAreaIsRefusedWithTheWayOut) {
    fs::create_directories(dir);
    // The test depends on 70000 bytes being more than the system services area holds.
    std::ofstream(dir / "system-services.flash", std::ios::binary) << std::string(70000, 'x');
    FlashMemory flash;
    const std::string error = FlashStore(dir).Load(flash);
    EXPECT_NE(error.find("system-services.flash"), std::string::npos) << error;
    EXPECT_NE(error.find("--area-size"), std::string::npos) << error;
}

}  // namespace
}  // namespace quillon::sim
