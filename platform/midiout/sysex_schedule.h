#pragma once
// Cuts a long message (complete SysEx messages back to back) into the events
// a MIDI system can carry, each due at its time on the line model.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

struct SysexEvent {
    std::size_t offset;       // first byte within the block
    std::size_t size;         // bytes in this event
    std::int64_t dueMicros;   // when its first byte starts on the line, from the block's start
};

// One event per SysEx message; a message longer than maxEventSize goes as
// continuation events of at most maxEventSize bytes (the first starts with
// F0, the last ends with F7). A message ends at its F7, or at a following F0
// or the end of the block when its F7 is missing.
std::vector<SysexEvent> ScheduleSysex(const std::uint8_t* data, std::size_t size, std::size_t maxEventSize = 256);

// When the block's last byte has left the line, from the block's start.
std::int64_t BlockEndMicros(std::size_t size);

}  // namespace platform
