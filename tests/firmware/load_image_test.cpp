/*
 * Tests how `LoadImageFile` places a file's bytes in a `FirmwareImage` for each program type, and
 * what it reads from them. It also covers how it refuses bad paths: missing, folder, FIFO, device,
 * too large, unreadable, or too big to allocate. Each refusal is checked for its outcome, its
 * message box, its reason and whether an earlier image survives. The fixture's `Load` repeats what
 * the view does with a result. The last test covers choosing a type by file name or contents
 * through `DetectFileType` and `LoadImageFileOfItsType`.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "firmware/image_loader.h"
#include "firmware/sample_firmware.h"
#include "firmware/system_services.h"
#include "firmware_test_support.h"

namespace quillon {
namespace {

using testing::Bytes;
using testing::RecordingSink;
using testing::ScriptedPrompt;
using testing::ToBytes;

class LoadImageFileTest : public testing::TempFolderTest {
  protected:
    LoadResult Load(const std::filesystem::path& path, ProgramType type) {
        // As the view does: what the result says goes into a box.
        LoadResult result = LoadImageFile(image_, state_, path, type, sink_);
        if (!result.message.empty()) prompt_.ShowMessage(result.message, {}, PromptIcon::Error);
        return result;
    }

    FirmwareImage image_;
    // `MatchQuestionPending` starts false; the first test expects a successful load to set it.
    MatchState state_{40, false};
    ScriptedPrompt prompt_;
    RecordingSink sink_;
};

// For a 4096-byte file in either Application layout: Length 4096, Capacity 4130 (file + 34), and
// the image starts 16 bytes into the buffer. The version "0348" reads as "3.48".
TEST_F(LoadImageFileTest, ApplicationImagesKeepSixteenBytesInFront) {
    const Bytes file = MakeSampleApplication(4096, "0348", "VM2");
    const auto path = Write("app.bin", file);
    for (const ProgramType type : {ProgramType::Application, ProgramType::Application2}) {
        sink_ = {};
        // Cleared each round so the check below shows this load set it, not the last one.
        state_.MatchQuestionPending = false;
        const LoadResult result = Load(path, type);
        ASSERT_TRUE(result.Loaded()) << result.reason;
        EXPECT_TRUE(result.reason.empty());
        EXPECT_EQ(sink_.statuses,
                  (std::vector<std::string>{"Opened File: " + path.string(), "File Loaded"}));
        EXPECT_EQ(sink_.titles, std::vector<std::string>{path.string()});
        EXPECT_TRUE(state_.MatchQuestionPending);
        EXPECT_TRUE(prompt_.messages.empty());

        EXPECT_EQ(image_.Layout(), type);
        EXPECT_EQ(image_.Length(), file.size());
        EXPECT_EQ(image_.Capacity(), file.size() + 34);
        EXPECT_EQ(image_.ImageBytes().data(), image_.Buffer() + 16);
        EXPECT_EQ(Bytes(image_.ImageBytes().begin(), image_.ImageBytes().end()), file);
        EXPECT_EQ(image_.VersionText(), "3.48");
        EXPECT_EQ(image_.GetHardwareCode(), HardwareCode::Vm2);
    }
}

// Erasing an area for nothing would leave the receiver without firmware: an empty file is
// refused, whatever type it is loaded as.
TEST_F(LoadImageFileTest, EmptyFileIsRefusedForEveryBinaryType) {
    // Written with no bytes, so it exists, opens and reads, and is refused only for being empty.
    const auto path = Write("empty.bin", Bytes());
    for (ProgramType type :
         {ProgramType::Application, ProgramType::Application2, ProgramType::SystemServices}) {
        SCOPED_TRACE(static_cast<int>(type));
        const LoadResult result = Load(path, type);
        EXPECT_EQ(result.outcome, LoadOutcome::Failed);
        EXPECT_NE(result.reason.find("holds no bytes to program"), std::string::npos)
            << result.reason;
        EXPECT_FALSE(image_.IsLoaded());
    }
}

// The same bytes are loaded first as an Application to show their markers are readable. Version
// "1234" reads as "12.34".
TEST_F(LoadImageFileTest, SystemServicesStartAtTheBufferAndAreNotCheckedYet) {
    // A file with markers and no signature still loads; the check belongs to the procedures.
    const Bytes file = MakeSampleApplication(1000, "1234", "KT3");
    ASSERT_TRUE(Load(Write("app.bin", file), ProgramType::Application).Loaded());
    ASSERT_EQ(image_.VersionText(), "12.34");

    const auto path = Write("ss.bin", file);
    ASSERT_TRUE(Load(path, ProgramType::SystemServices).Loaded());
    EXPECT_EQ(image_.Layout(), ProgramType::SystemServices);
    // In this layout the image starts at the buffer itself (offset 0). The capacity stays file +
    // 34, and no version or hardware code is read.
    EXPECT_EQ(image_.ImageBytes().data(), image_.Buffer());
    EXPECT_EQ(Bytes(image_.Buffer(), image_.Buffer() + image_.Length()), file);
    EXPECT_EQ(image_.Capacity(), file.size() + 34);
    EXPECT_EQ(image_.VersionText(), "");
    EXPECT_EQ(image_.GetHardwareCode(), HardwareCode::Unknown);
    EXPECT_FALSE(CheckSystemServicesImage(image_));
}

TEST_F(LoadImageFileTest, InMemoryImagesMatchLoadedOnes) {
    const Bytes file = MakeSampleApplication(3000, "0912", "QRN", "KST2");
    const auto path = Write("app.bin", file);
    for (const ProgramType type : {ProgramType::Application, ProgramType::SystemServices}) {
        ASSERT_TRUE(Load(path, type).Loaded());
        // The dereference assumes a value for these two types; only `ProgramType::None` is
        // expected to give none.
        const FirmwareImage memory = *FirmwareImage::FromFileBytes(type, file);
        EXPECT_EQ(memory.Layout(), image_.Layout());
        EXPECT_EQ(memory.Length(), image_.Length());
        EXPECT_EQ(memory.Capacity(), image_.Capacity());
        EXPECT_TRUE(std::equal(memory.ImageBytes().begin(), memory.ImageBytes().end(),
                               image_.ImageBytes().begin(), image_.ImageBytes().end()));
        EXPECT_EQ(memory.VersionText(), image_.VersionText());
        EXPECT_EQ(memory.GetHardwareCode(), image_.GetHardwareCode());
    }
    EXPECT_FALSE(FirmwareImage::FromFileBytes(ProgramType::None, file).has_value());
}

// Unload frees the buffer (`Buffer()` becomes null) and clears the length and version text, but
// keeps the hardware code "KT2".
TEST_F(LoadImageFileTest, UnloadKeepsOnlyTheHardwareCode) {
    ASSERT_TRUE(
        Load(Write("app.bin", MakeSampleApplication(500, "0348", "KT2")), ProgramType::Application)
            .Loaded());
    image_.Unload();
    EXPECT_FALSE(image_.IsLoaded());
    EXPECT_EQ(image_.Buffer(), nullptr);
    EXPECT_EQ(image_.Length(), 0u);
    EXPECT_EQ(image_.VersionText(), "");
    EXPECT_TRUE(image_.ImageBytes().empty());
    EXPECT_EQ(image_.GetHardwareCode(), HardwareCode::Kt2);
}

// A sparse file of `size` bytes; false when the file system cannot hold one.
bool MakeSparse(const std::filesystem::path& path, uint64_t size) {
    // Creates an empty file, then extends it with truncate, which writes no data. Truncate fails
    // where the file system cannot hold the size.
    std::ofstream(path).close();
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

struct BadInput {
    std::string name;
    std::filesystem::path path;
    LoadOutcome outcome;
    std::string binaryMessage;  // exact message box text for the binary types
    std::string dspMessage;     // and for DSP
    std::string cause;          // part of the reason
};

class BadInputTest : public LoadImageFileTest {
  protected:
    // Builds the cases afresh on each call, creating the folder and FIFO on disk. The too-large
    // case is added only when the sparse file could be made.
    std::vector<BadInput> Cases() {
        std::vector<BadInput> cases;
        const auto missing = dir_ / "missing.bin";
        // Only this case has different texts for the binary and DSP types; every other case uses
        // one text for both.
        cases.push_back({"missing", missing, LoadOutcome::NotOpened, "Could not open file H1.",
                         "Could not open file.", "No such file or directory"});
        const auto folder = dir_ / "folder.bin";
        std::filesystem::create_directory(folder);
        const std::string dirText =
            "Cannot load " + folder.string() + ": it is a directory, not a firmware file.";
        cases.push_back(
            {"directory", folder, LoadOutcome::NotOpened, dirText, dirText, "directory"});
        const auto fifo = dir_ / "fifo.bin";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string fifoText =
            "Cannot load " + fifo.string() + ": it is a named pipe (FIFO), not a firmware file.";
        cases.push_back({"fifo", fifo, LoadOutcome::NotOpened, fifoText, fifoText, "FIFO"});
        const std::string zeroText = "Cannot load /dev/zero: it is a device, not a firmware file.";
        cases.push_back(
            {"device", "/dev/zero", LoadOutcome::NotOpened, zeroText, zeroText, "device"});
        const auto huge = dir_ / "huge.bin";
        // One byte over `kMaxFileBytes`: the expected message shows this size, 4294967262, and the
        // limit itself, 4294967261.
        if (MakeSparse(huge, FirmwareImage::kMaxFileBytes + 1)) {
            const std::string hugeText =
                "Cannot load " + huge.string() +
                ": it is 4294967262 bytes long, more than a firmware image can hold (4294967261 "
                "bytes).";
            cases.push_back(
                {"too large", huge, LoadOutcome::NotOpened, hugeText, hugeText, "bytes long"});
        }
        // A regular file whose reading fails: this process's memory at the unmapped address 0.
        const std::string readText =
            "Cannot load /proc/self/mem: reading failed (Input/output error).";
        // The file opens but the read fails, so the outcome is Failed rather than NotOpened.
        cases.push_back({"read error", "/proc/self/mem", LoadOutcome::Failed, readText, readText,
                         "reading failed"});
        return cases;
    }
};

TEST_F(BadInputTest, RefusedWithAMessageAndNothingLoaded) {
    // Should opening block (a FIFO without writer), the alarm ends the run instead of hanging.
    ::alarm(30);
    // Every case is tried as each of the four types. Image, prompt and sink are reset so each try
    // starts unloaded and with nothing recorded.
    for (const BadInput& c : Cases()) {
        for (const ProgramType type : {ProgramType::Application, ProgramType::Application2,
                                       ProgramType::SystemServices, ProgramType::Dsp}) {
            SCOPED_TRACE(c.name + " as type " + std::to_string(static_cast<int>(type)));
            image_ = FirmwareImage();
            prompt_ = {};
            sink_ = {};
            const LoadResult result = Load(c.path, type);
            EXPECT_EQ(result.outcome, c.outcome);
            EXPECT_FALSE(image_.IsLoaded());
            ASSERT_EQ(prompt_.messages.size(), 1u);
            EXPECT_EQ(prompt_.messages[0].text,
                      type == ProgramType::Dsp ? c.dspMessage : c.binaryMessage);
            EXPECT_NE(result.reason.find(c.path.string()), std::string::npos) << result.reason;
            EXPECT_NE(result.reason.find(c.cause), std::string::npos) << result.reason;
            // A path refused before opening produces no status or title. One that opened and then
            // failed reports the opening and then "Procedure Failed".
            if (c.outcome == LoadOutcome::NotOpened) {
                EXPECT_TRUE(sink_.statuses.empty());
                EXPECT_TRUE(sink_.titles.empty());
            } else {
                const std::string opened =
                    type == ProgramType::Dsp ? "Opened DSP File: " : "Opened File: ";
                EXPECT_EQ(sink_.statuses,
                          (std::vector<std::string>{opened + c.path.string(), "Procedure Failed"}));
            }
            // None of these paths may be detected as any type either.
            EXPECT_EQ(DetectFileType(c.path), ProgramType::None);
        }
    }
    ::alarm(0);
}

// A refusal before opening leaves the previously loaded image intact, version "3.48" included.
// Only the failed read, which had already opened the file, unloads it.
TEST_F(BadInputTest, RefusalBeforeOpeningKeepsTheImageAFailedReadFreesIt) {
    const auto good = Write("good.bin", MakeSampleApplication(2000, "0348", "VM2"));
    for (const BadInput& c : Cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Load(good, ProgramType::Application).Loaded());
        // The result is not checked here; only what happens to the earlier image matters.
        Load(c.path, ProgramType::Application);
        if (c.outcome == LoadOutcome::NotOpened) {
            EXPECT_TRUE(image_.IsLoaded());
            EXPECT_EQ(image_.VersionText(), "3.48");
        } else {
            EXPECT_FALSE(image_.IsLoaded());
        }
    }
}

// `ProgramType::None` is refused before opening: one box mentioning the missing type, and no
// status.
TEST_F(LoadImageFileTest, NoProgramTypeIsRefused) {
    const auto path = Write("app.bin", MakeSampleApplication(100, "0348", "VM2"));
    const LoadResult result = Load(path, ProgramType::None);
    EXPECT_EQ(result.outcome, LoadOutcome::NotOpened);
    EXPECT_FALSE(image_.IsLoaded());
    ASSERT_EQ(prompt_.messages.size(), 1u);
    EXPECT_NE(prompt_.messages[0].text.find("no program type"), std::string::npos);
    EXPECT_TRUE(sink_.statuses.empty());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(LoadImageFileTest, AnImageThatCannotBeAllocatedIsRefused) {
    if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
    // 3 << 30 is 3221225472 bytes (3 GiB), three times the 1 GiB address-space limit set in the
    // child.
    constexpr uint64_t kFileSize = 3ull << 30;
    const auto path = dir_ / "big.bin";
    if (!MakeSparse(path, kFileSize)) GTEST_SKIP() << "no sparse files here";
    for (const ProgramType type : {ProgramType::Application, ProgramType::Dsp}) {
        // The child has too little address space for the buffer.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit limit{1ull << 30, 1ull << 30};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
            const LoadResult result = Load(path, type);
            // The reason must be shown word for word as the box text, and "Procedure Failed" must
            // be the last status.
            const bool ok = result.outcome == LoadOutcome::Failed && !image_.IsLoaded() &&
                            prompt_.messages.size() == 1 &&
                            prompt_.messages[0].text == result.reason &&
                            result.reason.find("not enough memory") != std::string::npos &&
                            sink_.statuses.back() == "Procedure Failed";
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal, such as on a failed allocation that aborts, fails here
        // instead of being read as an exit code.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "type " << static_cast<int>(type);
    }
}

class DetectFileTypeTest : public testing::TempFolderTest {};

// Checks the detected type for each path, then checks that loading a path as its own type agrees
// with that detection.
TEST_F(DetectFileTypeTest, ByNameOrByContents) {
    const Bytes plain = MakeSampleSystemServices(SampleSystemServicesKind::Plain, 4096);
    const Bytes app = MakeSampleApplication(8192, "0348", "VM2");
    Bytes unknown(4096, 0x5A);
    struct Case {
        std::filesystem::path path;
        ProgramType type;
    };
    const Case cases[] = {
        // By name: the file is not opened, it need not even exist.
        {dir_ / "fw.HEX", ProgramType::Dsp},
        {dir_ / "fw.hex.bak", ProgramType::Dsp},
        {dir_ / "fw..hexadecimal", ProgramType::Dsp},
        {dir_ / "dotted.folder" / "fw.hex", ProgramType::Dsp},
        // The second piece decides: a.b.hex is no DSP name, and this one is no image either.
        {Write("a.b.hex", unknown), ProgramType::None},
        {Write("fw.he", unknown), ProgramType::None},
        {Write("hex", unknown), ProgramType::None},
        {dir_ / "missing.bin", ProgramType::None},
        {Write("unknown.bin", unknown), ProgramType::None},
        {Write("empty.bin", Bytes()), ProgramType::None},
        {Write("ss.bin", plain), ProgramType::SystemServices},
        {Write("ss.imx", MakeSampleSystemServices(SampleSystemServicesKind::Imx, 4096)),
         ProgramType::SystemServices},
        {Write("omap.bin", MakeSampleSystemServices(SampleSystemServicesKind::Omap, 65528)),
         ProgramType::SystemServices},
        // Too large once its header is in: not System Services, and no marker.
        {Write("omap-big.bin", MakeSampleSystemServices(SampleSystemServicesKind::Omap, 65529)),
         ProgramType::None},
        {Write("app.bin", app), ProgramType::Application},
        {Write("app2.bin", MakeSampleApplication2(8192, "0102", "")), ProgramType::Application},
        // A version marker whose text is empty does not make an Application.
        {Write("empty-version.bin",
               ToBytes("abc" + std::string(marker::kVersion) + std::string("\0", 1))),
         ProgramType::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DetectFileType(c.path), c.type) << c.path;
    }
    // Loading a file as its own type agrees, from its one read; the bytes read are the file's,
    // and a file of no kind leaves the image as it was.
    for (const auto& c : cases) {
        if (c.type == ProgramType::Dsp) continue;  // those names hold no DSP text
        SCOPED_TRACE(c.path.string());
        // Preloaded with an Application whose version is "3.48". A path of no type must leave that
        // version unchanged, which proves the image was not touched.
        FirmwareImage image = *FirmwareImage::FromFileBytes(ProgramType::Application, app);
        MatchState state{0, false};
        // Collects every byte the loader reports through `FileRead`. These must equal the file's
        // contents, showing the type check and the load share one read.
        struct ReadSink final : ImageLoadSink {
            void SetStatusText(std::string_view) override {}
            void SetTitleForFile(std::string_view) override {}
            void FileRead(std::span<const uint8_t> bytes) override {
                read.insert(read.end(), bytes.begin(), bytes.end());
            }
            Bytes read;
        } sink;
        const LoadResult result = LoadImageFileOfItsType(image, state, c.path, sink);
        if (c.type == ProgramType::None) {
            EXPECT_EQ(result.outcome, LoadOutcome::NotOpened);
            // The message for a path of no type includes the shared text
            // `kUndeterminedCommandLineFileText`.
            EXPECT_NE(result.message.find(kUndeterminedCommandLineFileText), std::string::npos);
            EXPECT_EQ(image.VersionText(), "3.48") << "untouched";
            continue;
        }
        ASSERT_TRUE(result.Loaded()) << result.reason;
        EXPECT_EQ(result.type, c.type);
        EXPECT_EQ(image.Layout(), c.type);
        std::ifstream in(c.path, std::ios::binary);
        // The file is read again independently here, so the comparison does not rely on the
        // loader's own read.
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(sink.read, file);
        EXPECT_EQ(Bytes(image.ImageBytes().begin(), image.ImageBytes().end()), file);
    }
}

}  // namespace
}  // namespace quillon
