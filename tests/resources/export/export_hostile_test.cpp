// The instructions export against names beside the program that are not
// plain files of its own: links, pipes, sockets, devices, folders. Each is
// made for real in a temporary folder and the real export runs on another
// thread, so that an export that would block can be seen (and released)
// instead of hanging the test.
#include "resources/export/export_instructions.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/folder_watch.h"
#include "resources/resource_table.h"
#include "resources/resource_ids.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::array<const char*, 4> kNames = {"bm_logo.gif", "presetarrowup.gif", "runninglight.gif", "reflash.htm"};

Bytes MakeContent(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 13 + seed) & 0xFF);
    return bytes;
}

using testsupport::ReadFile;
using testsupport::WriteFile;

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The address build's runtime writes to a pipe of its own from any thread,
// to probe memory, so there the thread's count holds more than the export's.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kThreadWritesAreTheExports = false;
#else
constexpr bool kThreadWritesAreTheExports = true;
#endif

// The bytes the calling thread has handed to write() so far, as the kernel
// counts them, whatever kind of file took them; -1 if the count cannot be read.
long long BytesThisThreadWrote()
{
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    return -1;
}

// The four resources in the order the export writes them.
struct Contents {
    std::array<Bytes, 4> files = {MakeContent(1199, 1), MakeContent(3396, 2), MakeContent(5873, 3),
                                  MakeContent(2061, 4)};
    std::vector<resources::ResourceEntry> table() const
    {
        return {{IDR_LOGO_GIF, RT_RCDATA, files[0].data(), files[0].size()},
                {IDR_KEYS_GIF, RT_RCDATA, files[1].data(), files[1].size()},
                {IDR_RUNLIGHT_GIF, RT_RCDATA, files[2].data(), files[2].size()},
                {IDR_INSTRUCTIONS, RT_HTML, files[3].data(), files[3].size()}};
    }
};

using testsupport::TempDir;

enum class Kind {
    LinkToAFileElsewhere,
    DanglingLink,
    PipeWithoutAReader,
    PipeWithAReader,
    Folder,
    Socket,
    DeviceNode,
};

struct HostileCase {
    const char* name;
    Kind kind;
    int file;  // index into kNames: the name that is hostile
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"FirstPictureLinksToAFileElsewhere", Kind::LinkToAFileElsewhere, 0},
    {"PageLinksToAFileElsewhere", Kind::LinkToAFileElsewhere, 3},
    {"ThirdPictureIsADanglingLink", Kind::DanglingLink, 2},
    {"PageIsADanglingLink", Kind::DanglingLink, 3},
    {"PageIsAPipeNobodyReads", Kind::PipeWithoutAReader, 3},
    {"SecondPictureIsAPipeSomeoneReads", Kind::PipeWithAReader, 1},
    {"PageIsAFolder", Kind::Folder, 3},
    {"PageIsASocket", Kind::Socket, 3},
    {"PageIsADeviceNode", Kind::DeviceNode, 3},
};

constexpr const char* kVictimBytes = "the user's own file, not to be touched";

class HostileName : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileName, FailsAtOnceAndLeavesWhatItNamesAlone)
{
    const HostileCase& c = GetParam();
    Contents contents;
    resources::ScopedResourceTable table(contents.table());
    TempDir program;  // the program's folder
    TempDir elsewhere;
    const fs::path hostile = program.path() / kNames[c.file];
    const fs::path victim = elsewhere.path() / "notes.txt";
    const fs::path missing = elsewhere.path() / "created-through-a-link";
    int reader = -1;
    int socket = -1;

    switch (c.kind) {
    case Kind::LinkToAFileElsewhere:
        WriteFile(victim, kVictimBytes);
        fs::create_symlink(victim, hostile);
        break;
    case Kind::DanglingLink:
        fs::create_symlink(missing, hostile);
        break;
    case Kind::PipeWithoutAReader:
    case Kind::PipeWithAReader:
        ASSERT_EQ(::mkfifo(hostile.c_str(), 0666), 0);
        if (c.kind == Kind::PipeWithAReader) {
            reader = ::open(hostile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        break;
    case Kind::Folder:
        fs::create_directory(hostile);
        break;
    case Kind::Socket: {
        socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(hostile.string().size(), sizeof address.sun_path);
        hostile.string().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(socket, 1), 0);
        break;
    }
    case Kind::DeviceNode:
        // The null device under another name: it takes any write silently.
        if (::mknod(hostile.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
            GTEST_SKIP() << "cannot make a device node here (needs root)";
        break;
    }
    const fs::path page = program.path() / kNames[3];
    struct Run {
        bool ok;
        long long wrote;
    };
    auto result = std::async(std::launch::async, [&page] {
        const long long before = BytesThisThreadWrote();
        const bool ok = ExportInstructions(page.c_str());
        const long long after = BytesThisThreadWrote();
        return Run{ok, before < 0 || after < 0 ? -1 : after - before};
    });
    // Generous: a blocked export waits forever, a working one takes
    // milliseconds even on a loaded machine.
    const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned) {
        // Release the export so that the test can end: read the pipe.
        const int late = ::open(hostile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char sink[65536];
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            if (late >= 0 && ::read(late, sink, sizeof sink) < 0) {
                // Nothing there yet; the export writes again.
            }
        if (late >= 0)
            ::close(late);
    }
    const Run run = result.get();

    EXPECT_TRUE(returned) << "the export blocked on " << kNames[c.file];
    EXPECT_FALSE(run.ok);
    // Only the files before the hostile one were written: a pipe, a device
    // or a link's target took nothing.
    long long before = 0;
    for (int i = 0; i < c.file; ++i)
        before += static_cast<long long>(contents.files[i].size());
    ASSERT_GE(run.wrote, 0) << "/proc/thread-self/io cannot be read";
    if (kThreadWritesAreTheExports) {
        EXPECT_EQ(run.wrote, before) << "bytes were written through " << kNames[c.file];
    }
    if (reader >= 0) {
        char buffer[16];
        EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "the pipe's reader got bytes";
        ::close(reader);
    }
    if (socket >= 0)
        ::close(socket);
    if (c.kind == Kind::LinkToAFileElsewhere) {
        EXPECT_TRUE(fs::is_symlink(hostile));
        EXPECT_TRUE(ReadFile(victim) == kVictimBytes) << "the link's target was overwritten";
    }
    if (c.kind == Kind::DanglingLink) {
        EXPECT_TRUE(fs::is_symlink(hostile));
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << "the link's target was created";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()),
              c.kind == Kind::LinkToAFileElsewhere ? 1 : 0);
    // The files before the hostile one are written in full, none after it.
    for (int i = 0; i < 4; ++i) {
        const fs::path file = program.path() / kNames[i];
        if (i < c.file) {
            EXPECT_EQ(ReadFile(file), AsString(contents.files[i])) << kNames[i];
        } else if (i > c.file) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << kNames[i] << " written after the failure";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Names, HostileName, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A folder that already holds the four files with the built-in bytes, as an
// install leaves it: nothing is opened for writing, nothing changes, and the
// export succeeds, also where the files and folder are read-only. A file
// that differs is written again, and only that one.
TEST(ExportInstructions, FilesThatAlreadyHoldTheBuiltInBytesAreLeftAlone)
{
    Contents contents;
    resources::ScopedResourceTable table(contents.table());
    TempDir program;
    const fs::path page = program.path() / kNames[3];
    ASSERT_TRUE(ExportInstructions(page.c_str()));
    const auto stamps = [&] {
        std::vector<fs::file_time_type> times;
        for (const char* name : kNames)
            times.push_back(fs::last_write_time(program.path() / name));
        return times;
    };
    const auto written = stamps();
    for (const char* name : kNames)
        fs::permissions(program.path() / name, fs::perms::owner_write, fs::perm_options::remove);
    fs::permissions(program.path(), fs::perms::owner_write, fs::perm_options::remove);

    FolderWatch watch(program.path().string());
    EXPECT_TRUE(ExportInstructions(page.c_str()));
    EXPECT_EQ(watch.written(), std::vector<std::string>{});
    EXPECT_EQ(stamps(), written);

    fs::permissions(program.path(), fs::perms::owner_write, fs::perm_options::add);
    for (const char* name : kNames)
        fs::permissions(program.path() / name, fs::perms::owner_write, fs::perm_options::add);
    Bytes edited = contents.files[1];
    edited[100] ^= 0x01;  // same size, one bit apart
    WriteFile(program.path() / kNames[1], AsString(edited));
    (void)watch.written();  // not the export's
    EXPECT_TRUE(ExportInstructions(page.c_str()));
    EXPECT_EQ(watch.written(), std::vector<std::string>{kNames[1]});
    EXPECT_EQ(ReadFile(program.path() / kNames[1]), AsString(contents.files[1]));
}

// The right bytes do not count behind a link, nor in a file that another
// program holds for itself: those still fail as before.
TEST(ExportInstructions, TheBuiltInBytesBehindALinkOrALockDoNotCount)
{
    Contents contents;
    resources::ScopedResourceTable table(contents.table());
    const std::string pageBytes = AsString(contents.files[3]);
    {
        TempDir program;
        TempDir elsewhere;
        const fs::path page = program.path() / kNames[3];
        WriteFile(elsewhere.path() / "copy.htm", pageBytes);
        fs::create_symlink(elsewhere.path() / "copy.htm", page);
        EXPECT_FALSE(ExportInstructions(page.c_str())) << "through a link";
        EXPECT_TRUE(fs::is_symlink(page));
    }
    {
        TempDir program;
        const fs::path page = program.path() / kNames[3];
        WriteFile(page, pageBytes);
        const int other = ::open(page.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        EXPECT_FALSE(ExportInstructions(page.c_str())) << "locked by another program";
        ::close(other);
        EXPECT_EQ(ReadFile(page), pageBytes);
    }
}

}  // namespace
