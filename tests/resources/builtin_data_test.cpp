// The built-in data as the program carries it: the firmware image's SysEx
// layout, the instructions page, the pictures' headers and the version values.
#include "resources/load_resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reflash_version.h"
#include "resources/resource_ids.h"
#include "tests/support/builtin_image.h"

namespace {

// What a message is for in the stream. The role is not read from the image but comes from the
// message's position in the expected order.
enum class Role { Opening, Data, ShortSpacer, LongSpacer, Closing };

struct Expected {
    Role role;
    // Whole message in bytes, with the F0 and F7 included.
    std::size_t length;
};

// Opening, short spacer, data, long spacer, 119 x (data, short spacer),
// closing, short spacer.
std::vector<Expected> ExpectedOrder()
{
    // 4 messages here, 2 x 119 in the loop and 2 at the end make 244. Their lengths add up to the
    // image size: 2,618 + 119 x 208 + 58 = 27,428.
    std::vector<Expected> order = {
        {Role::Opening, 9}, {Role::ShortSpacer, 49}, {Role::Data, 159}, {Role::LongSpacer, 2401}};
    for (int i = 0; i < 119; ++i) {
        order.push_back({Role::Data, 159});
        order.push_back({Role::ShortSpacer, 49});
    }
    order.push_back({Role::Closing, 9});
    order.push_back({Role::ShortSpacer, 49});
    return order;
}

}  // namespace

// Works in two passes: first the image is split by its framing bytes alone, then each message is
// compared with the expected role and length at the same index. The function and kind bytes have
// no literal values here; they are taken from sample messages and must then hold for all messages
// of that role.
TEST(FirmwareImage, IsTheDocumentedStreamOfSysexMessages)
{
    const std::vector<BYTE> image = testsupport::ResourceBytes<std::vector<BYTE>>(IDR_IMAGE, RT_RCDATA);
    ASSERT_EQ(image.size(), 27428u);

    // Split into messages: F0, 7-bit bytes, F7, with nothing in between.
    std::vector<std::vector<BYTE>> messages;
    std::size_t pos = 0;
    while (pos < image.size()) {
        ASSERT_EQ(image[pos], 0xF0) << "message " << messages.size() << " at " << pos;
        std::size_t end = pos + 1;
        // Stops at the first byte with its high bit set, whatever it is; the checks below then
        // tell a missing end from a stray status byte.
        while (end < image.size() && image[end] < 0x80)
            ++end;
        // Must be fatal, because the next check reads image[end].
        ASSERT_LT(end, image.size()) << "message at " << pos << " has no end byte";
        ASSERT_EQ(image[end], 0xF7) << "status byte inside the message at " << pos;
        // The end iterator is exclusive, hence the + 1 that keeps the F7 in the message.
        messages.emplace_back(image.begin() + static_cast<long>(pos), image.begin() + static_cast<long>(end) + 1);
        pos = end + 1;
    }

    const std::vector<Expected> order = ExpectedOrder();
    // Both counts are asserted before any indexing, so the fixed positions below and order[i] in
    // the loop stay in range.
    ASSERT_EQ(messages.size(), 244u);
    ASSERT_EQ(order.size(), 244u);

    const std::vector<BYTE>& opening = messages.front();
    // Last but one, since a short spacer follows the closing message.
    const std::vector<BYTE>& closing = messages[messages.size() - 2];
    const std::vector<BYTE>& firstData = messages[2];
    const std::vector<BYTE>& firstSpacer = messages[1];
    // The manufacturer identifier in its three-byte form.
    EXPECT_EQ(opening[1], 0x00);
    const BYTE bodyFunction = firstData[6];
    EXPECT_NE(opening[6], bodyFunction);
    const BYTE dataKind = firstData[7];
    const BYTE spacerKind = firstSpacer[7];
    const BYTE closingKind = closing[7];
    // The three kinds must differ pairwise, or the checks by role below could not tell the
    // messages apart.
    EXPECT_NE(dataKind, spacerKind);
    EXPECT_NE(dataKind, closingKind);
    EXPECT_NE(spacerKind, closingKind);

    std::vector<std::vector<BYTE>> dataBodies;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::vector<BYTE>& m = messages[i];
        const Expected& e = order[i];
        // Fatal, as the indexes and iterators below need at least 9 bytes, the shortest expected
        // length.
        ASSERT_EQ(m.size(), e.length) << "message " << i;
        // Identifier and the two fixed bytes are those of every message.
        EXPECT_TRUE(std::equal(m.begin() + 1, m.begin() + 6, opening.begin() + 1)) << "message " << i;
        // The opening message has a function byte of its own, so only its length and the shared
        // bytes are checked.
        if (e.role == Role::Opening)
            continue;
        EXPECT_EQ(m[6], bodyFunction) << "message " << i;
        // Drops the 8 leading bytes and the F7: a data message of 159 bytes leaves 150, a short
        // spacer of 49 leaves 40, and the closing message leaves an empty body.
        const std::vector<BYTE> body(m.begin() + 8, m.end() - 1);
        switch (e.role) {
        case Role::Data:
            EXPECT_EQ(m[7], dataKind) << "message " << i;
            dataBodies.push_back(body);
            break;
        case Role::ShortSpacer:
        case Role::LongSpacer:
            EXPECT_EQ(m[7], spacerKind) << "message " << i;
            EXPECT_EQ(body, std::vector<BYTE>(body.size(), 0)) << "spacer " << i << " holds more than zeros";
            break;
        case Role::Closing:
            EXPECT_EQ(m[7], closingKind) << "message " << i;
            break;
        // Not reached, because the loop has already moved on for this role; it makes the switch
        // name every enumerator.
        case Role::Opening:
            break;
        }
    }
    // The software itself: 120 bodies, not all alike, and not empty filler.
    ASSERT_EQ(dataBodies.size(), 120u);
    EXPECT_NE(dataBodies[0], dataBodies[1]);
    EXPECT_NE(dataBodies[0], std::vector<BYTE>(150, 0));
}

TEST(InstructionsPage, IsAsciiWithCrLfLinesAndNamesThePictures)
{
    const std::vector<BYTE> page = testsupport::ResourceBytes<std::vector<BYTE>>(IDR_INSTRUCTIONS, RT_HTML);
    // On an empty page the loop below would pass without checking a byte.
    ASSERT_FALSE(page.empty());
    for (std::size_t i = 0; i < page.size(); ++i) {
        const BYTE c = page[i];
        ASSERT_TRUE(c == '\r' || c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << i << " is " << int(c);
        // Checked from both sides: each CR needs an LF after it and each LF a CR before it, so
        // neither can stand alone.
        if (c == '\r') {
            ASSERT_TRUE(i + 1 < page.size() && page[i + 1] == '\n') << "lone CR at " << i;
        }
        if (c == '\n') {
            ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare LF at " << i;
        }
    }
    const std::string text(page.begin(), page.end());
    for (const char* needle : {"src=\"bm_logo.gif\"", "src=\"presetarrowup.gif\"", "src=\"runninglight.gif\"",
                               "<title>KV-51 ", "href=\"" REFLASH_MAKER_URL "\"", "Update"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
    // The maker's site is a reserved example domain.
    EXPECT_EQ(std::string(REFLASH_MAKER_URL).find("https://www.example.com/"), 0u);
    // Six numbered steps.
    const std::size_t list = text.find("<ol>");
    // Without a list the count below would be 0 and hide the real cause.
    ASSERT_NE(list, std::string::npos);
    std::size_t steps = 0;
    // When no further item is found, find returns npos, the largest value, which is not below the
    // position of the closing tag and so ends the loop.
    for (std::size_t at = text.find("<li>", list); at < text.find("</ol>"); at = text.find("<li>", at + 1))
        ++steps;
    EXPECT_EQ(steps, 6u);
}

TEST(Pictures, AreGif89aOfTheirSizeAndPalette)
{
    struct Case {
        UINT id;
        unsigned width;
        unsigned height;
        unsigned colours;
    };
    const Case cases[] = {
        {IDR_LOGO_GIF, 141, 32, 16},
        {IDR_KEYS_GIF, 117, 70, 256},
        {IDR_RUNLIGHT_GIF, 200, 86, 128},
    };
    for (const Case& c : cases) {
        const std::vector<BYTE> gif = testsupport::ResourceBytes<std::vector<BYTE>>(c.id, RT_RCDATA);
        // 6 bytes of signature and 7 of logical screen descriptor; the reads below go up to index
        // 10.
        ASSERT_GE(gif.size(), 13u) << c.id;
        EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a") << c.id;
        // Logical screen descriptor: width, height (little endian), flags.
        EXPECT_EQ(gif[6] | gif[7] << 8, int(c.width)) << c.id;
        EXPECT_EQ(gif[8] | gif[9] << 8, int(c.height)) << c.id;
        const BYTE flags = gif[10];
        ASSERT_TRUE(flags & 0x80) << c.id << " has no global palette";
        // The low three bits hold the palette size as an exponent less one: 3 gives 2 << 3 = 16
        // colours, 6 gives 128 and 7 gives 256.
        EXPECT_EQ(2u << (flags & 0x07), c.colours) << c.id;
        EXPECT_EQ(gif.back(), 0x3B) << c.id << " lacks the trailer";
    }
}

TEST(VersionInformation, ValuesAgreeWithTheVersionLine)
{
    struct Case {
        const char* key;
        const char* value;
        const char* expected;
    };
    // EXPECT_STREQ compares the exact characters, so a value expected as one space fails if it
    // becomes an empty string.
    const Case cases[] = {
        {"version line", REFLASH_VERSION_LINE, "ReflashBrenmark KV-51 Version 1.4"},
        {"ProductName", REFLASH_PRODUCT_NAME, "ReflashBrenmark KV-51"},
        {"OriginalFilename", REFLASH_ORIGINAL_FILENAME, "ReflashBrenmark KV-51.exe"},
        {"FileVersion", REFLASH_VERSION, "1.4"},
        {"ProductVersion", REFLASH_PRODUCT_VERSION, "1.4"},
        {"fixed file version", REFLASH_FILE_VERSION, "1.4.0.0"},
        {"Comments", REFLASH_COMMENTS, "Application software update for KV-51"},
        {"FileDescription", REFLASH_FILE_DESCRIPTION, "Reflash MFC Application (KV-51)"},
        {"InternalName", REFLASH_INTERNAL_NAME, "Reflash"},
        {"LegalTrademarks", REFLASH_LEGAL_TRADEMARKS, " "},
        {"PrivateBuild", REFLASH_PRIVATE_BUILD, " "},
        {"SpecialBuild", REFLASH_SPECIAL_BUILD, " "},
        {"program name", REFLASH_PROGRAM_NAME, "Reflasher"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.value, c.expected) << c.key;
    // The numeric parts are separate macros, so they are compared on their own to keep them in
    // step with the "1.4" strings above.
    EXPECT_EQ(REFLASH_VERSION_MAJOR, 1);
    EXPECT_EQ(REFLASH_VERSION_MINOR, 4);
    EXPECT_NE(std::string(REFLASH_LEGAL_COPYRIGHT).find(REFLASH_COMPANY_NAME), std::string::npos);
}
