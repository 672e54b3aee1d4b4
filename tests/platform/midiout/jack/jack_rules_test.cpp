#include <gtest/gtest.h>

#include "jack_rules.h"
#include "platform/midiout/midi_backend.h"

namespace {

using platform::jack::BridgedAlsaName;
using platform::jack::FramesSince;
using platform::jack::LineOffsetFrames;

TEST(JackLineFrames, NoByteIsPlacedBeforeItsTimeOnTheLine)
{
    // At 48 kHz a byte takes 17.066... frames of line time.
    struct Case {
        std::size_t offset;
        std::uint32_t rate;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {0, 48000, 0},
        {1, 48000, 18},          // 17.07 rounded up
        {45, 48000, 768},        // 16 ms exactly
        {27428, 48000, 468105},  // the image: 9,752.19 ms
        {27428, 44100, 430072},
        {256, 96000, 8739},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LineOffsetFrames(c.offset, c.rate), c.frames) << c.offset << " bytes at " << c.rate;
        // Never earlier than the microsecond model, and less than a frame later.
        const double micros = static_cast<double>(platform::LineOffsetMicros(c.offset));
        const double frames = static_cast<double>(c.offset) * 10.0 / 28125.0 * c.rate;
        EXPECT_GE(LineOffsetFrames(c.offset, c.rate) + 1e-9, frames);
        EXPECT_LT(LineOffsetFrames(c.offset, c.rate), frames + 1.0);
        EXPECT_NEAR(micros * c.rate / 1e6, frames, 1.0);
    }
}

TEST(JackLineFrames, FrameDistancesSurviveTheCounterWrap)
{
    EXPECT_EQ(FramesSince(10u, 0xFFFFFFF6u), 20);
    EXPECT_EQ(FramesSince(0xFFFFFFF6u, 10u), -20);
    EXPECT_EQ(FramesSince(5000u, 5000u), 0);
}

TEST(JackCycleGaps, OnlyAJumpOfTheCycleClockOrAStandingWallClockIsAStall)
{
    using platform::jack::CycleGap;
    using platform::jack::IsStall;
    // 1,024 frames at 48 kHz: a period of 21.3 ms, so more than 62.7 ms
    // of wall time between two calls is a stall.
    struct Case {
        const char* what;
        CycleGap gap;
        bool stall;
    };
    const Case cases[] = {
        {"the next cycle on time", {0, 21'333'333}, false},
        {"a cycle run back to back to catch up", {0, 0}, false},
        {"a late call within two periods and 20 ms", {0, 62'000'000}, false},
        {"the wall clock stood still (jackd stopped)", {0, 213'000'000}, true},
        {"cycles skipped (PipeWire after a stop)", {10240, 214'000'000}, true},
        {"one cycle skipped", {1024, 42'600'000}, true},
        {"a cycle run again", {-1024, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsStall(c.gap, 1024, 48000), c.stall) << c.what;
}

TEST(JackBridgedNames, AnAlsaDeviceBridgedIntoJackIsKnownByItsAlsaPortName)
{
    struct Case {
        const char* name;
        std::vector<std::string> aliases;
        const char* alsa;
    };
    const Case cases[] = {
        {"a2j:KV-51 [24] (playback): KV-51 MIDI 1", {}, "KV-51 MIDI 1"},
        {"a2j:Midi Through [14] (playback): [0] Midi Through Port-0", {}, "Midi Through Port-0"},
        {"Midi-Bridge:KV-51:(playback_0) KV-51 MIDI 1", {}, "KV-51 MIDI 1"},
        // Known by an alias only.
        {"system:midi_playback_1", {"alsa_pcm:KV-51/midi_playback_1", "a2j:KV-51 [24] (playback): KV-51 MIDI 1"}, "KV-51 MIDI 1"},
        // JACK's own ports and applications stand for no ALSA device.
        {"reflash-recorder:in", {}, ""},
        {"system:midi_playback_1", {"alsa_pcm:KV-51/midi_playback_1"}, ""},
        // Capture sides and names that only look similar.
        {"a2j:KV-51 [24] (capture): KV-51 MIDI 1", {}, ""},
        {"Midi-Bridge:KV-51:(capture_0) KV-51 MIDI 1", {}, ""},
        {"Midi-Bridge:KV-51:(playback_x) KV-51 MIDI 1", {}, ""},
        {"synth:a2j:X [1] (playback): Y", {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BridgedAlsaName(c.name, c.aliases), c.alsa) << c.name;
}

}  // namespace
