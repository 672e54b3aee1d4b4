// The instructions export writes each file whole or not at all: on a disk
// that fills up part-way every name holds its earlier file or the new one,
// never a cut one; and a name that is a hard link to another file of the
// user's is replaced, the other file left as it was.
#include "resources/export/export_instructions.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "resources/resource_ids.h"
#include "tests/support/builtin_image.h"
#include "tests/support/files.h"
#include "tests/support/small_tmpfs.h"

namespace fs = std::filesystem;

namespace {

const std::array<const char*, 4> kNames = {"bm_logo.gif", "presetarrowup.gif", "runninglight.gif", "reflash.htm"};

using testsupport::ReadFile;
using testsupport::WriteFile;

std::array<std::string, 4> BuiltIn()
{
    using testsupport::ResourceBytes;
    return {ResourceBytes<std::string>(IDR_LOGO_GIF, RT_RCDATA), ResourceBytes<std::string>(IDR_KEYS_GIF, RT_RCDATA),
            ResourceBytes<std::string>(IDR_RUNLIGHT_GIF, RT_RCDATA), ResourceBytes<std::string>(IDR_INSTRUCTIONS, RT_HTML)};
}

// The export into a folder of a 64 KiB tmpfs filled up to `freeKiB` KiB, with
// or without the files of an earlier request there. The pictures and the
// page take 1, 1, 2 and 1 pages of 4 KiB; a new file needs its pages while
// the old one still holds its own.
TEST(ExportWholeFiles, AFullDiskLeavesEachNameWithItsEarlierFileOrTheNewOne)
{
    const std::array<std::string, 4> fresh = BuiltIn();
    for (const std::string& f : fresh)
        ASSERT_FALSE(f.empty());
    const std::optional<std::string> problems = testsupport::InSmallTmpfs(64, [&](const fs::path& root) {
        std::string found;
        struct Case {
            int freeKiB;
            bool earlier;
            int completed;  // files written anew, in the export's order
        };
        for (const Case c : {Case{0, true, 0}, Case{4, true, 2}, Case{4, false, 1}, Case{8, true, 4}}) {
            const std::string label = std::to_string(c.freeKiB) + " KiB free" + (c.earlier ? ", earlier files" : "") + ": ";
            const fs::path dir = root / "lib";
            fs::remove_all(dir);
            fs::remove(root / "filler");
            fs::create_directory(dir);
            std::array<std::string, 4> old;
            for (std::size_t i = 0; i < 4; ++i) {
                old[i] = "an earlier " + std::string(kNames[i]);
                if (c.earlier)
                    WriteFile(dir / kNames[i], old[i]);
            }
            testsupport::FillUp(root / "filler");
            fs::resize_file(root / "filler", fs::file_size(root / "filler") - std::uintmax_t(c.freeKiB) * 1024);

            const bool ok = ExportInstructions((dir / kNames[3]).c_str());

            if (ok != (c.completed == 4))
                found += label + "the export said " + (ok ? "true" : "false") + "\n";
            for (std::size_t i = 0; i < 4; ++i) {
                const fs::path file = dir / kNames[i];
                const bool anew = static_cast<int>(i) < c.completed;
                if (anew ? ReadFile(file) != fresh[i]
                         : c.earlier ? ReadFile(file) != old[i] : fs::exists(fs::symlink_status(file)))
                    found += label + kNames[i] + " holds " + std::to_string(ReadFile(file).size()) +
                             " bytes, not " + (anew ? "the new file" : c.earlier ? "the earlier one" : "nothing") + "\n";
            }
            const auto entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
            const auto expected = c.earlier ? 4 : c.completed;
            if (entries != expected)
                found += label + std::to_string(entries) + " entries left in the folder, not " +
                         std::to_string(expected) + "\n";
        }
        return found;
    });
    if (!problems)
        GTEST_SKIP() << "no tmpfs of the test's own here (needs root)";
    EXPECT_EQ(*problems, "");
}

TEST(ExportWholeFiles, ANameThatIsAHardLinkIsReplacedAndTheOtherNameKeepsItsBytes)
{
    const testsupport::TempDir temp;
    const fs::path& dir = temp.path();
    const fs::path mine = dir / "mine";
    fs::create_directory(mine);
    const std::array<std::string, 4> fresh = BuiltIn();
    for (const std::size_t i : {std::size_t{0}, std::size_t{3}}) {
        const fs::path other = mine / ("my own " + std::string(kNames[i]));
        WriteFile(other, "the user's own file, not to be written through");
        fs::create_hard_link(other, dir / kNames[i]);
    }

    EXPECT_TRUE(ExportInstructions((dir / kNames[3]).c_str()));

    for (const std::size_t i : {std::size_t{0}, std::size_t{3}}) {
        EXPECT_EQ(ReadFile(mine / ("my own " + std::string(kNames[i]))), "the user's own file, not to be written through")
            << kNames[i];
        EXPECT_EQ(ReadFile(dir / kNames[i]), fresh[i]) << kNames[i];
        EXPECT_EQ(fs::hard_link_count(dir / kNames[i]), 1u) << kNames[i];
    }
}

}  // namespace
