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

// How one process call of ours followed the one before it.
struct CycleGap {
    std::int32_t frames = 0;  // frames from the end of the last cycle to the start of this one
    std::int64_t wallNs = 0;  // wall time between the starts of the two calls
};

// A gap that can have lost, doubled or delayed what the cycles just before
// it carried: the cycle clock jumped (the server skipped cycles, as PipeWire
// does after a stall, or ran one again), or the wall clock stood still for
// more than two periods and 20 ms while the frames went on (jackd after a
// stall). Undisturbed cycles follow one another exactly in frames; a server
// catching up after a late cycle runs them back to back, which is no gap.
constexpr bool IsStall(const CycleGap& gap, std::uint32_t periodFrames, std::uint32_t rate)
{
    const std::int64_t periodNs = rate ? static_cast<std::int64_t>(periodFrames) * 1'000'000'000 / rate : 0;
    return gap.frames != 0 || gap.wallNs > 2 * periodNs + 20'000'000;
}

// An event written this many cycles before a stall (1: in the cycle just
// before it) may not have reached the receiver as written: a receiver reads
// an output in the cycle it was written or the next.
constexpr std::uint32_t kStallReach = 2;

// The longest message sent as one event: on the way to a device, jackd's
// ALSA driver and the kernel's sequencer pass a message whole to the
// interface's output buffer (one page, 4,096 bytes) and drop what does not
// fit.
constexpr std::size_t kMaxEventBytes = 4096;

// The client part of a JACK port name ("client:port"); on PipeWire also the
// name of the client's node.
std::string ClientOf(const std::string& portName);

// The ALSA sequencer port name behind a JACK port that bridges an ALSA
// device into JACK (by its own name or one of its aliases), or empty.
// Understood: "a2j:Client [20] (playback): Port" and
// "Midi-Bridge:Client:(playback_0) Port".
std::string BridgedAlsaName(const std::string& portName, const std::vector<std::string>& aliases);

}  // namespace platform::jack
