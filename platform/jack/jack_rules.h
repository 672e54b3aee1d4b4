#pragma once
// The decisions of the JACK backend that need no server: where an event
// goes in frames, and which ALSA device a bridged port stands for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::jack {

// Frames from the start of a block until byte `offset` starts on the line
// (10 bits a byte at 28,125 bit/s), rounded up so that no byte is early:
// offset x 10 / 28,125 s x rate = offset x rate x 32 / 90,000.
constexpr std::uint32_t LineOffsetFrames(std::size_t offset, std::uint32_t rate)
{
    const std::uint64_t scaled = static_cast<std::uint64_t>(offset) * rate * 32u;
    return static_cast<std::uint32_t>((scaled + 89'999u) / 90'000u);
}

// JACK frame counters wrap at 2^32: the signed distance from `earlier` to `later`.
constexpr std::int32_t FramesSince(std::uint32_t later, std::uint32_t earlier)
{
    return static_cast<std::int32_t>(later - earlier);
}

// The ALSA sequencer port name behind a JACK port that bridges an ALSA
// device into JACK (by its own name or one of its aliases), or empty.
// Understood: "a2j:Client [20] (playback): Port" and
// "Midi-Bridge:Client:(playback_0) Port".
std::string BridgedAlsaName(const std::string& portName, const std::vector<std::string>& aliases);

}  // namespace platform::jack
