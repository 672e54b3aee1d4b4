/*
 * Checks how a block of SysEx bytes is cut into events, each with an offset, a size and a due time
 * in microseconds. An event is due once the bytes before it have gone over the line, so offset and
 * time are tested together. The blocks include one with a missing end byte and one with no bytes
 * at all.
 */
#include "platform/midiout/sysex_schedule.h"
#include "platform/midiout/midi_backend.h"

#include <gtest/gtest.h>

#include <vector>

using platform::ScheduleSysex;
using platform::SysexEvent;

namespace {

// n must be at least 2 so that the start and end bytes have places of their own; on an empty
// vector front() and back() are undefined.
std::vector<std::uint8_t> Message(std::size_t n)
{
    std::vector<std::uint8_t> m(n, 0x00);
    m.front() = 0xF0;
    m.back() = 0xF7;
    return m;
}

}  // namespace

TEST(SysexSchedule, EachMessageIsOneEventDueAtItsFirstByte)
{
    std::vector<std::uint8_t> block = Message(9);
    auto second = Message(159);
    block.insert(block.end(), second.begin(), second.end());

    auto events = ScheduleSysex(block.data(), block.size());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].offset, 0u);
    EXPECT_EQ(events[0].size, 9u);
    EXPECT_EQ(events[0].dueMicros, 0);
    EXPECT_EQ(events[1].offset, 9u);
    EXPECT_EQ(events[1].size, 159u);
    // 9 bytes x 10 bits / 28,125 bit/s = 3,200 us.
    EXPECT_EQ(events[1].dueMicros, 3200);
}

TEST(SysexSchedule, LongMessageGoesAsContinuationSlices)
{
    auto block = Message(2401);
    auto events = ScheduleSysex(block.data(), block.size(), 256);
    ASSERT_EQ(events.size(), 10u);  // 9 x 256 + 97
    std::size_t total = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].offset, total);
        // The due time must match the running byte total, so rounding cannot pile up from slice to
        // slice.
        EXPECT_EQ(events[i].dueMicros, platform::LineOffsetMicros(total));
        EXPECT_LE(events[i].size, 256u);
        total += events[i].size;
    }
    EXPECT_EQ(total, block.size());
    EXPECT_EQ(block[events.front().offset], 0xF0);
    EXPECT_EQ(block[events.back().offset + events.back().size - 1], 0xF7);
}

TEST(SysexSchedule, MessageWithoutEndByteEndsAtTheNextStart)
{
    const std::vector<std::uint8_t> block = {0xF0, 0x01, 0x02, 0xF0, 0x03, 0xF7};
    auto events = ScheduleSysex(block.data(), block.size());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].size, 3u);
    EXPECT_EQ(events[1].offset, 3u);
    EXPECT_EQ(events[1].size, 3u);
}

TEST(SysexSchedule, EmptyBlockHasNoEvents)
{
    EXPECT_TRUE(ScheduleSysex(nullptr, 0).empty());
}

// The exact figure is 9,752,177.78 us; the expected value drops the fraction.
TEST(SysexSchedule, FullImageEndsAtItsLineTime)
{
    // 27,428 bytes x 10 bits / 28,125 bit/s = 9,752.18 ms.
    EXPECT_EQ(platform::BlockEndMicros(27428), 9752177);
}
