/*
 * Checks that LoadResourceData gives the caller a heap block with exactly a resource's bytes, and
 * what the length argument holds when it returns null. The expected bytes mostly come from the
 * resource layer through Stored, so a copy is compared with its source. ScopedResourceTable and
 * ScopedBlockAllocator swap the table and the allocator until their scope ends, so each has to be
 * alive before the load it should affect. The tests release the blocks they get with std::free.
 */
#include "resources/load_resource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resources/resource_ids.h"

using resources::ResourceEntry;
using resources::ScopedResourceTable;

namespace {

// A start value that differs from the sizes expected below, so any write to the length shows.
constexpr DWORD kUntouched = 0xDEADBEEF;

// p must have n readable bytes; as vectors, length and content are compared in one step.
std::vector<BYTE> Copy(const BYTE* p, DWORD n)
{
    return std::vector<BYTE>(p, p + n);
}

// The bytes the layer hands out for a resource, for comparison with a copy.
std::vector<BYTE> Stored(UINT id, UINT type)
{
    HRSRC res = FindResource(nullptr, id, type);
    // A missing resource reads as empty here, so a comparison with Stored alone cannot tell
    // missing from empty.
    if (res == nullptr)
        return {};
    auto* p = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, res)));
    return Copy(p, SizeofResource(nullptr, res));
}

}  // namespace

TEST(LoadResourceData, ResourceMissingForThatTypeLeavesLengthUntouched)
{
    struct Case {
        const char* what;
        UINT id;
        UINT type;
    };
    const Case cases[] = {
        {"the page asked as raw data", IDR_INSTRUCTIONS, RT_RCDATA},
        {"the image asked as a page", IDR_IMAGE, RT_HTML},
        {"a picture asked as a page", IDR_LOGO_GIF, RT_HTML},
        {"an unknown identifier", 999, RT_RCDATA},
        {"the icon, which is not raw data", IDR_MAINFRAME, RT_RCDATA},
    };
    for (const Case& c : cases) {
        // Starting from 0 alone would miss a call that sets the length to 0 on failure; the second
        // start value shows it.
        for (DWORD before : {DWORD{0}, kUntouched}) {
            DWORD length = before;
            EXPECT_EQ(LoadResourceData(c.id, length, c.type), nullptr) << c.what;
            EXPECT_EQ(length, before) << c.what;
        }
    }
}

TEST(LoadResourceData, EveryCallOfTheProgramFindsItsResource)
{
    struct Case {
        UINT id;
        UINT type;
    };
    const Case calls[] = {{IDR_IMAGE, RT_RCDATA},
                          {IDR_LOGO_GIF, RT_RCDATA},
                          {IDR_KEYS_GIF, RT_RCDATA},
                          {IDR_RUNLIGHT_GIF, RT_RCDATA},
                          {IDR_INSTRUCTIONS, RT_HTML}};
    for (const Case& c : calls) {
        DWORD length = 0;
        BYTE* block = LoadResourceData(c.id, length, c.type);
        ASSERT_NE(block, nullptr) << c.id;
        EXPECT_EQ(Copy(block, length), Stored(c.id, c.type)) << c.id;
        // Without this, an empty block and a resource Stored did not find would compare equal.
        EXPECT_GT(length, 0u) << c.id;
        std::free(block);
    }
}

TEST(LoadResourceData, ImageIsCopiedWholeFromStartToEndByte)
{
    DWORD length = 0;
    BYTE* image = LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(length, 27428u);
    EXPECT_EQ(length, SizeofResource(nullptr, FindResource(nullptr, IDR_IMAGE, RT_RCDATA)));
    // The two end bytes show a copy that is shifted or cut short even if the length is right.
    EXPECT_EQ(image[0], 0xF0);
    EXPECT_EQ(image[length - 1], 0xF7);
    std::free(image);
}

TEST(LoadResourceData, TwoCallsGiveIndependentCopies)
{
    DWORD firstLength = 0;
    DWORD secondLength = 0;
    BYTE* first = LoadResourceData(IDR_IMAGE, firstLength, RT_RCDATA);
    BYTE* second = LoadResourceData(IDR_IMAGE, secondLength, RT_RCDATA);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both blocks are still held here, so different addresses mean separate blocks; a block freed
    // earlier could have its address reused.
    EXPECT_NE(first, second);
    ASSERT_EQ(firstLength, secondLength);
    EXPECT_EQ(std::memcmp(first, second, firstLength), 0);

    // A caller may scribble on its copy and release it; the other copy and
    // the resource itself stay as they were.
    const std::vector<BYTE> stored = Stored(IDR_IMAGE, RT_RCDATA);
    // The snapshot has to come before this write: if first were the resource's own memory, a later
    // one would hold the 0x55 bytes too and the checks below would agree.
    std::memset(first, 0x55, firstLength);
    std::free(first);
    EXPECT_EQ(Copy(second, secondLength), stored);
    EXPECT_EQ(Stored(IDR_IMAGE, RT_RCDATA), stored);
    std::free(second);
}

namespace {

// Global because the allocator is handed over as a plain function, which has no other place to
// leave its result.
std::size_t g_lastRequest = 0;

void* RecordingMalloc(std::size_t n)
{
    g_lastRequest = n;
    return std::malloc(n);
}

void* RefusingMalloc(std::size_t)
{
    return nullptr;
}

}  // namespace

TEST(LoadResourceData, PageCopyHasNoTerminatingZero)
{
    resources::ScopedBlockAllocator recording(&RecordingMalloc);
    g_lastRequest = 0;
    DWORD length = 0;
    BYTE* page = LoadResourceData(IDR_INSTRUCTIONS, length, RT_HTML);
    ASSERT_NE(page, nullptr);
    // The block is exactly the page: no room was asked for a zero after it.
    EXPECT_EQ(g_lastRequest, length);
    EXPECT_EQ(Copy(page, length), Stored(IDR_INSTRUCTIONS, RT_HTML));
    // The 9 is the 7 characters of the closing tag plus CR and LF. The length is given explicitly
    // because no zero ends the block.
    const std::string tail(reinterpret_cast<const char*>(page) + length - 9, 9);
    EXPECT_EQ(tail, "</html>\r\n");
    std::free(page);
}

TEST(LoadResourceData, FailuresAfterLookupReportWhatWasLearnt)
{
    // The table entries are given this array's address, so it must outlive the table.
    static const BYTE bytes[] = {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7};
    ScopedResourceTable table({
        {200, RT_RCDATA, bytes, 0},            // empty
        {201, RT_RCDATA, nullptr, 6},          // nothing to load
        {202, RT_RCDATA, bytes, sizeof bytes}, // fine, unless the heap refuses
    });

    struct Case {
        const char* what;
        UINT id;
        bool heapRefuses;
        DWORD lengthAfter;
    };
    const Case cases[] = {
        {"an empty resource gives length 0", 200, false, 0},
        {"a resource that cannot be loaded gives its size", 201, false, 6},
        {"a refused allocation gives the size", 202, true, 6},
    };
    for (const Case& c : cases) {
        resources::ScopedBlockAllocator heap(c.heapRefuses ? &RefusingMalloc : &std::malloc);
        // From this start value both 0 and 6 prove a write, so a caller can tell a failure after
        // the lookup from a resource that was not found, which leaves the length alone.
        DWORD length = kUntouched;
        EXPECT_EQ(LoadResourceData(c.id, length, RT_RCDATA), nullptr) << c.what;
        EXPECT_EQ(length, c.lengthAfter) << c.what;
    }

    // With the heap back, the same resource loads.
    DWORD length = 0;
    BYTE* block = LoadResourceData(202, length, RT_RCDATA);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Copy(block, length), Copy(bytes, sizeof bytes));
    std::free(block);
}

TEST(ResourceLayer, ScopedTableHidesAndRestoresTheBuiltInOne)
{
    static const BYTE outer[] = {1, 2, 3};
    static const BYTE inner[] = {4, 5};
    // The built-in entry must exist first, or hiding and restoring it would prove nothing.
    ASSERT_NE(FindResource(nullptr, IDR_IMAGE, RT_RCDATA), nullptr);
    {
        ScopedResourceTable a({{IDR_IMAGE, RT_RCDATA, outer, sizeof outer}});
        EXPECT_EQ(Stored(IDR_IMAGE, RT_RCDATA), Copy(outer, sizeof outer));
        // The scoped table replaces the built-in one as a whole: an id it does not list is not
        // found, even though the program carries it.
        EXPECT_EQ(FindResource(nullptr, IDR_INSTRUCTIONS, RT_HTML), nullptr);
        {
            ScopedResourceTable b({{IDR_IMAGE, RT_RCDATA, inner, sizeof inner}});
            EXPECT_EQ(Stored(IDR_IMAGE, RT_RCDATA), Copy(inner, sizeof inner));
        }
        // The end of b brings back a's three bytes, not the built-in image; that returns only when
        // a ends too.
        EXPECT_EQ(Stored(IDR_IMAGE, RT_RCDATA), Copy(outer, sizeof outer));
    }
    EXPECT_EQ(Stored(IDR_IMAGE, RT_RCDATA).size(), 27428u);
}

TEST(ResourceLayer, OnlyTheProgramItselfCarriesResources)
{
    // Only its address matters: it serves as a module handle other than null, which the other
    // lookups use for the program.
    static const int other = 0;
    EXPECT_EQ(FindResource(&other, IDR_IMAGE, RT_RCDATA), nullptr);
    EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
    EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
    EXPECT_EQ(LockResource(nullptr), nullptr);
}
