/*
 * Splits a block at message boundaries, cuts each message by size, and stamps every piece with the
 * line time of its first byte.
 */
#include "sysex_schedule.h"

#include "midi_backend.h"

namespace platform {

std::vector<SysexEvent> ScheduleSysex(const std::uint8_t* data, std::size_t size, std::size_t maxEventSize)
{
    std::vector<SysexEvent> events;
    if (maxEventSize == 0)
        return events;
    std::size_t start = 0;
    while (start < size) {
        // Find the end of this message: its F7, or the byte before the next F0.
        std::size_t end = start + 1;
        // The F7 stays with the message it ends, while an F0 opens the next one.
        if (data[start] != 0xF7) {
            while (end < size && data[end - 1] != 0xF7 && data[end] != 0xF0)
                ++end;
        }
        // With maxEventSize 256, a 600-byte message becomes pieces of 256, 256 and 88.
        for (std::size_t at = start; at < end; at += maxEventSize) {
            const std::size_t n = end - at < maxEventSize ? end - at : maxEventSize;
            events.push_back({at, n, LineOffsetMicros(at)});
        }
        start = end;
    }
    return events;
}

std::int64_t BlockEndMicros(std::size_t size)
{
    return LineOffsetMicros(size);
}

}  // namespace platform
