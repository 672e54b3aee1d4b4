/*
 * Checks the path helpers, which edit a C string in place inside a buffer of fixed size. Two
 * tables of cases drive the extension and last-component helpers through the overloads that take
 * only the array. The tests after them chain the helpers as a caller would, then use the overloads
 * with an explicit capacity to probe the exact limit. A helper reports through its return value
 * whether it did its work, so both the result and the buffer are compared.
 */
#include "platform/shell/shell_path.h"

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Each case is named in the test list (letters, digits and '_' only) and
// printed as its path.
struct RenameCase {
    const char* name;
    const char* path;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// case type.
void PrintTo(const RenameCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class RenameExtension : public testing::TestWithParam<RenameCase> {};

// A dot counts as the start of an extension only after the last separator:
// "/home/u/Setup.files/reflash" gains ".htm" at its end and keeps its folder name whole.
TEST_P(RenameExtension, ReplacesTheExtensionOfTheLastComponentOnly)
{
    char buffer[kPathBufferSize];
    std::strcpy(buffer, GetParam().path);
    EXPECT_TRUE(PathRenameExtension(buffer, ".htm"));
    EXPECT_STREQ(buffer, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RenameExtension,
    testing::Values(
        RenameCase{"FileInAFolder", "/opt/tools/reflash.HLP", "/opt/tools/reflash.htm"},
        RenameCase{"DotInAFolderName", "/home/u/Setup.files/reflash.HLP", "/home/u/Setup.files/reflash.htm"},
        RenameCase{"NoExtensionButADottedFolder", "/home/u/Setup.files/reflash", "/home/u/Setup.files/reflash.htm"},
        RenameCase{"FileInTheRoot", "/reflash.HLP", "/reflash.htm"},
        RenameCase{"SeveralDotsInFolderAndFile", "/a.b/c.d.HLP", "/a.b/c.d.htm"},
        RenameCase{"SpacesInTheNames", "/my tools/re flash.HLP", "/my tools/re flash.htm"},
        RenameCase{"BareFileName", "reflash.HLP", "reflash.htm"},
        RenameCase{"TrailingDot", "/tools/reflash.", "/tools/reflash.htm"}),
    [](const testing::TestParamInfo<RenameCase>& each) { return std::string(each.param.name); });

struct RemoveCase {
    const char* name;
    const char* path;
    const char* expected;
    // FALSE is expected only where the path stays as it was: for the root alone and for the empty
    // path.
    BOOL removed;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class RemoveFileSpec : public testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveFileSpec, DropsTheLastComponentAndKeepsTheRoot)
{
    char buffer[kPathBufferSize];
    std::strcpy(buffer, GetParam().path);
    EXPECT_EQ(PathRemoveFileSpec(buffer), GetParam().removed);
    EXPECT_STREQ(buffer, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RemoveFileSpec,
    testing::Values(RemoveCase{"FileInAFolder", "/opt/tools/reflash.htm", "/opt/tools", TRUE},
                      RemoveCase{"DotInAFolderName", "/home/u/Setup.files/reflash.htm", "/home/u/Setup.files", TRUE},
                      RemoveCase{"FileInTheRootKeepsTheRoot", "/reflash.htm", "/", TRUE},
                      RemoveCase{"TheRootAlone", "/", "/", FALSE},
                      RemoveCase{"BareFileName", "reflash.htm", "", TRUE},
                      RemoveCase{"EmptyPath", "", "", FALSE},
                      RemoveCase{"TrailingSeparator", "/opt/tools/", "/opt/tools", TRUE}),
    [](const testing::TestParamInfo<RemoveCase>& each) { return std::string(each.param.name); });

// Removing the file from "/reflash.htm" leaves "/", as the root keeps its separator. Appending
// text adds no separator and merges none, so the "/" that follows makes two.
TEST(PathBuffers, RootFolderGivesTwoSeparatorsBeforeThePictureName)
{
    char dir[kPathBufferSize] = "/reflash.htm";
    PathRemoveFileSpec(dir);
    ASSERT_TRUE(PathAppendText(dir, "/"));
    ASSERT_TRUE(PathAppendText(dir, "bm_logo.gif"));
    EXPECT_STREQ(dir, "//bm_logo.gif");
}

// Every helper must leave a buffer untouched when the result would not fit,
// and fill it to the last byte when it just fits.
TEST(PathBuffers, ResultsThatDoNotFitLeaveTheBufferAsItWas)
{
    constexpr std::size_t kCap = 16;
    // Guard bytes after the buffer catch a write past its end.
    struct {
        // Two char arrays need no padding between them, so the first byte written past the buffer
        // lands in the guard.
        char buffer[kCap];
        char guard[8];
    } area;
    std::memset(area.guard, 'G', sizeof area.guard);
    // The length is passed explicitly because the guard has no terminating zero.
    auto guardIntact = [&] { return std::string(area.guard, sizeof area.guard) == std::string(8, 'G'); };

    std::strcpy(area.buffer, "/ab/cdefgh.HLP");  // 14 characters
    EXPECT_FALSE(PathRenameExtension(area.buffer, kCap, ".htmlx"));  // would need 16 + 1
    EXPECT_STREQ(area.buffer, "/ab/cdefgh.HLP");
    // This relies on the refused call above having left the 14 characters in place: 10 without the
    // extension, plus 5, plus the zero make 16.
    EXPECT_TRUE(PathRenameExtension(area.buffer, kCap, ".html"));  // exactly 16 with its zero
    EXPECT_STREQ(area.buffer, "/ab/cdefgh.html");

    std::strcpy(area.buffer, "/ab/cdefghijk");  // no extension: appended
    // 13 characters plus 4 plus the zero would need 18 bytes.
    EXPECT_FALSE(PathRenameExtension(area.buffer, kCap, ".htm"));
    EXPECT_STREQ(area.buffer, "/ab/cdefghijk");

    EXPECT_FALSE(PathCopy(area.buffer, kCap, "/0123456789abcde"));  // 16 characters
    EXPECT_STREQ(area.buffer, "/ab/cdefghijk");
    // 15 characters and the zero fill all 16 bytes.
    EXPECT_TRUE(PathCopy(area.buffer, kCap, "/0123456789abcd"));
    EXPECT_STREQ(area.buffer, "/0123456789abcd");

    std::strcpy(area.buffer, "/ab/");
    EXPECT_FALSE(PathAppendText(area.buffer, kCap, "runninglight"));  // 4 + 12 = 16
    EXPECT_STREQ(area.buffer, "/ab/");
    // 4 + 10 characters and the zero take 15 bytes, so one stays free.
    EXPECT_TRUE(PathAppendText(area.buffer, kCap, "runninglig"));
    EXPECT_STREQ(area.buffer, "/ab/runninglig");

    // A buffer holding no terminated string is refused, not read past.
    std::memset(area.buffer, 'x', kCap);
    EXPECT_FALSE(PathRenameExtension(area.buffer, kCap, ".htm"));
    EXPECT_FALSE(PathAppendText(area.buffer, kCap, "a"));

    // Checked once at the end, which covers every call above, since nothing resets the guard in
    // between.
    EXPECT_TRUE(guardIntact());
}

}  // namespace
