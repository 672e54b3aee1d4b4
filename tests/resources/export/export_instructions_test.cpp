// The instructions export against real files in a temporary folder. The
// order in which the files are written is read back from the kernel
// (inotify), and failures come from the file system itself.
#include "resources/export/export_instructions.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/folder_watch.h"
#include "resources/resource_table.h"
#include "resources/resource_ids.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const kPictureNames[] = {"bm_logo.gif", "presetarrowup.gif", "runninglight.gif"};

// Content with zero bytes and every byte value, distinct per resource.
Bytes MakeContent(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
    return bytes;
}

using testsupport::ReadFile;
using testsupport::WriteFile;

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A table with the four resources the export reads, plus a decoy of the
// page's id under the wrong type, which must not be taken.
struct Contents {
    Bytes logo = MakeContent(1199, 1);
    Bytes keys = MakeContent(6589, 2);
    Bytes runlight = MakeContent(8321, 3);
    Bytes page = MakeContent(2262, 4);
    Bytes decoy = MakeContent(17, 9);
};

std::vector<resources::ResourceEntry> Table(const Contents& c, bool withKeys = true, bool withPage = true)
{
    std::vector<resources::ResourceEntry> entries = {
        {IDR_LOGO_GIF, RT_RCDATA, c.logo.data(), c.logo.size()},
        {IDR_RUNLIGHT_GIF, RT_RCDATA, c.runlight.data(), c.runlight.size()},
        {IDR_INSTRUCTIONS, RT_RCDATA, c.decoy.data(), c.decoy.size()},
    };
    if (withKeys)
        entries.push_back({IDR_KEYS_GIF, RT_RCDATA, c.keys.data(), c.keys.size()});
    if (withPage)
        entries.push_back({IDR_INSTRUCTIONS, RT_HTML, c.page.data(), c.page.size()});
    return entries;
}

using testsupport::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep a heap of their own, of which mallinfo2() knows nothing
// (it reports 0 there); they count its bytes themselves.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the program holds on the heap now.
std::size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The leak checks below rest on HeapInUse() seeing a kept block of `size`
// bytes; where it cannot, they would check nothing.
void AssertHeapShowsABlockOf(std::size_t size)
{
    const std::size_t before = HeapInUse();
    void* volatile block = std::malloc(size);
    const std::size_t during = HeapInUse();
    std::free(block);
    ASSERT_GE(during, before + size) << "the heap measure does not see a block";
}

TEST(ExportInstructions, WritesThePicturesThenThePageWithTheResourcesBytes)
{
    Contents contents;
    resources::ScopedResourceTable table(Table(contents));
    TempDir dir;
    const fs::path page = dir.path() / "reflash.htm";
    FolderWatch watch(dir.path().string());

    ASSERT_TRUE(ExportInstructions(page.c_str()));

    // Each written whole under a name of its own, then put in place.
    EXPECT_EQ(watch.events(), (std::vector<std::string>{
                                  "open ~", "close ~", "put bm_logo.gif",        //
                                  "open ~", "close ~", "put presetarrowup.gif",  //
                                  "open ~", "close ~", "put runninglight.gif",   //
                                  "open ~", "close ~", "put reflash.htm"}));
    EXPECT_EQ(ReadFile(dir.path() / "bm_logo.gif"), AsString(contents.logo));
    EXPECT_EQ(ReadFile(dir.path() / "presetarrowup.gif"), AsString(contents.keys));
    EXPECT_EQ(ReadFile(dir.path() / "runninglight.gif"), AsString(contents.runlight));
    EXPECT_EQ(ReadFile(page), AsString(contents.page));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(ExportInstructions, ASecondRequestOverwritesTheSameFourFiles)
{
    TempDir dir;
    const fs::path page = dir.path() / "reflash.htm";
    {
        Contents first;
        first.page = MakeContent(50000, 5);  // longer than the next page: truncation shows
        resources::ScopedResourceTable table(Table(first));
        ASSERT_TRUE(ExportInstructions(page.c_str()));
    }
    WriteFile(dir.path() / "bm_logo.gif", std::string(70000, 'u'));  // the user's edit is lost
    Contents second;
    second.logo = MakeContent(300, 11);
    resources::ScopedResourceTable table(Table(second));
    ASSERT_TRUE(ExportInstructions(page.c_str()));

    EXPECT_EQ(ReadFile(dir.path() / "bm_logo.gif"), AsString(second.logo));
    EXPECT_EQ(ReadFile(dir.path() / "presetarrowup.gif"), AsString(second.keys));
    EXPECT_EQ(ReadFile(dir.path() / "runninglight.gif"), AsString(second.runlight));
    EXPECT_EQ(ReadFile(page), AsString(second.page));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(ExportInstructions, AMissingResourceLeavesAnEmptyFileAndTheExportSucceeds)
{
    Contents contents;
    resources::ScopedResourceTable table(Table(contents, /*withKeys=*/false, /*withPage=*/false));
    TempDir dir;
    const fs::path page = dir.path() / "reflash.htm";
    // Stale files of an earlier request are emptied too.
    WriteFile(dir.path() / "presetarrowup.gif", "old picture");
    WriteFile(page, "old page");

    ASSERT_TRUE(ExportInstructions(page.c_str()));

    EXPECT_EQ(ReadFile(dir.path() / "bm_logo.gif"), AsString(contents.logo));
    EXPECT_TRUE(fs::exists(dir.path() / "presetarrowup.gif"));
    EXPECT_EQ(fs::file_size(dir.path() / "presetarrowup.gif"), 0u);
    EXPECT_EQ(ReadFile(dir.path() / "runninglight.gif"), AsString(contents.runlight));
    EXPECT_TRUE(fs::exists(page));
    EXPECT_EQ(fs::file_size(page), 0u);  // not the decoy of the wrong type
}

// A page path that does not start at the root names no folder of the
// program's: nothing is written, neither in the current folder nor elsewhere.
TEST(ExportInstructions, APagePathThatIsNotAbsoluteWritesNothing)
{
    Contents contents;
    resources::ScopedResourceTable table(Table(contents));
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    FolderWatch watch(dir.path().string());
    const bool empty = ExportInstructions("");
    const bool bare = ExportInstructions("reflash.htm");
    const bool dotted = ExportInstructions("./lib/reflash.htm");
    const bool htm = ExportInstructions(".htm");
    fs::current_path(before);

    EXPECT_FALSE(empty);
    EXPECT_FALSE(bare);
    EXPECT_FALSE(dotted);
    EXPECT_FALSE(htm);
    EXPECT_EQ(watch.events(), std::vector<std::string>{});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

// One way for each file to fail; what was written before the failure stays,
// and nothing after it is touched.
struct FailureCase {
    const char* name;
    // Prepares the folder; returns the page path to export to.
    fs::path (*prepare)(const fs::path& dir);
    int filesCompleted;  // pictures written in full before the failure
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

fs::path FolderIsARegularFile(const fs::path& dir)
{
    WriteFile(dir / "lib", "not a folder");
    return dir / "lib" / "reflash.htm";
}

fs::path SecondPictureIsAFolder(const fs::path& dir)
{
    fs::create_directory(dir / "presetarrowup.gif");
    return dir / "reflash.htm";
}

fs::path PageIsAFolder(const fs::path& dir)
{
    fs::create_directory(dir / "reflash.htm");
    return dir / "reflash.htm";
}

fs::path PageNameTooLong(const fs::path& dir)
{
    return dir / (std::string(300, 'p') + ".htm");  // longer than a file name may be
}

const FailureCase kFailures[] = {
    {"FolderIsARegularFile", FolderIsARegularFile, 0},
    {"SecondPictureIsAFolder", SecondPictureIsAFolder, 1},
    {"PageIsAFolder", PageIsAFolder, 3},
    {"PageNameTooLong", PageNameTooLong, 3},
};

constexpr const char* kOldPage = "page left by an earlier request";

class ExportFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ExportFailure, StopsAtTheFailingFileAndReportsFalse)
{
    Contents contents;
    resources::ScopedResourceTable table(Table(contents));
    TempDir dir;
    const fs::path page = GetParam().prepare(dir.path());
    const fs::path folder = page.parent_path();

    EXPECT_FALSE(ExportInstructions(page.c_str()));

    const Bytes* pictures[] = {&contents.logo, &contents.keys, &contents.runlight};
    for (int i = 0; i < 3; ++i) {
        const fs::path picture = folder / kPictureNames[i];
        if (i < GetParam().filesCompleted) {
            EXPECT_EQ(ReadFile(picture), AsString(*pictures[i])) << kPictureNames[i];
        } else if (i > GetParam().filesCompleted) {
            EXPECT_FALSE(fs::exists(picture)) << kPictureNames[i] << " written after the failure";
        }
    }
    if (GetParam().filesCompleted < 3) {
        EXPECT_FALSE(fs::exists(page)) << "page written after the failure";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ExportFailure, testing::ValuesIn(kFailures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ExportInstructions, APageLockedByAnotherProgramFailsAfterThePicturesAndKeepsItsContent)
{
    Contents contents;
    resources::ScopedResourceTable table(Table(contents));
    TempDir dir;
    const fs::path page = dir.path() / "reflash.htm";
    WriteFile(page, kOldPage);
    // Another program holding the page open for itself alone.
    const int other = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    const bool ok = ExportInstructions(page.c_str());
    ::close(other);

    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadFile(dir.path() / "bm_logo.gif"), AsString(contents.logo));
    EXPECT_EQ(ReadFile(dir.path() / "presetarrowup.gif"), AsString(contents.keys));
    EXPECT_EQ(ReadFile(dir.path() / "runninglight.gif"), AsString(contents.runlight));
    EXPECT_EQ(ReadFile(page), kOldPage);
}

// A write that the system refuses part-way (the file size limit stands in
// for a full disk): the export fails there, and no loaded block is kept.
TEST(ExportInstructions, AFailedWriteStopsTheExportAndReleasesItsBlock)
{
    Contents contents;
    contents.keys = MakeContent(60000, 2);  // over the limit below; the logo is under it
    resources::ScopedResourceTable table(Table(contents));
    TempDir dir;
    const fs::path page = dir.path() / "reflash.htm";
    AssertHeapShowsABlockOf(contents.keys.size());

    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    const std::size_t heapBefore = HeapInUse();
    const bool ok = ExportInstructions(page.c_str());
    const std::size_t heapAfter = HeapInUse();

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadFile(dir.path() / "bm_logo.gif"), AsString(contents.logo));
    // Not even a part of it under its name, nor a temporary file left behind.
    EXPECT_FALSE(fs::exists(dir.path() / "presetarrowup.gif"));
    EXPECT_FALSE(fs::exists(dir.path() / "runninglight.gif"));
    EXPECT_FALSE(fs::exists(page));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // The 60,000-byte block would still be counted if it had been kept.
    EXPECT_LT(heapAfter, heapBefore + contents.keys.size());
}

TEST(ExportInstructions, EveryPathReleasesTheBlocksItLoaded)
{
    Contents contents;
    contents.logo = MakeContent(40000, 1);
    contents.keys = MakeContent(40000, 2);
    contents.runlight = MakeContent(40000, 3);
    contents.page = MakeContent(40000, 4);
    resources::ScopedResourceTable table(Table(contents));
    TempDir dir;

    // Warm up allocations that belong to the library, not to the export.
    (void)ExportInstructions((dir.path() / "warm.htm").c_str());
    AssertHeapShowsABlockOf(40000);
    const std::size_t heapBefore = HeapInUse();
    for (const FailureCase& failure : kFailures) {
        TempDir each;
        (void)ExportInstructions(failure.prepare(each.path()).c_str());
    }
    (void)ExportInstructions((dir.path() / "reflash.htm").c_str());
    const std::size_t heapAfter = HeapInUse();

    // One kept block would show as 40,000 bytes.
    EXPECT_LT(heapAfter, heapBefore + 40000);
}

}  // namespace
