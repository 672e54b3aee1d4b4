#include "platform/midiout/alsa/alsa_seq_rules.h"
#include "platform/midiout/midi_backend.h"
#include "platform/midiout/sysex_schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace alsa = platform::alsa;
using platform::PortKind;

namespace {

// Type and capability words as the kernel reports them for real ports.
constexpr unsigned kUsbInterface = 0x90002;  // MIDI_GENERIC | HARDWARE | PORT
constexpr unsigned kMidiThrough = 0xa0002;   // MIDI_GENERIC | SOFTWARE | PORT (virtual raw MIDI too)
constexpr unsigned kWritable = (1u << 1) | (1u << 6);
constexpr unsigned kReadable = (1u << 0) | (1u << 5);

}  // namespace

TEST(AlsaPortKind, SynthesizerMarksWinThenHardwareThenRouter)
{
    struct Case {
        unsigned type;
        PortKind kind;
    };
    const Case cases[] = {
        {kUsbInterface, PortKind::Hardware},
        {kMidiThrough, PortKind::Router},
        {(1u << 1) | (1u << 20), PortKind::Router},  // an application's input port
        {0, PortKind::Router},
        // A software synthesizer: MIDI_GM | SYNTHESIZER | APPLICATION.
        {(1u << 2) | (1u << 18) | (1u << 20), PortKind::Synth},
        // A sound card's wavetable port is hardware and a synthesizer.
        {(1u << 1) | (1u << 10) | (1u << 16), PortKind::Synth},
        {(1u << 11) | (1u << 16), PortKind::Synth},  // DIRECT_SAMPLE
        {(1u << 12), PortKind::Synth},               // SAMPLE
    };
    for (const Case& c : cases)
        EXPECT_EQ(alsa::KindOfPortType(c.type), c.kind) << std::hex << "type 0x" << c.type;
}

TEST(AlsaPortFilter, OnlyOthersPortsThatTakeSubscribedInput)
{
    struct Case {
        int client;
        unsigned caps;
        bool own;
        bool listed;
    };
    const Case cases[] = {
        {14, kWritable | kReadable, false, true},
        {20, kWritable, false, true},
        {0, kWritable | kReadable, false, false},           // System: timer and announce
        {128, kWritable | kReadable, true, false},          // our own client
        {20, kReadable, false, false},                      // an input-only port
        {20, 1u << 1, false, false},                        // WRITE without SUBS_WRITE
        {20, 1u << 6, false, false},                        // SUBS_WRITE without WRITE
        {129, kWritable | (1u << 7), false, false},         // NO_EXPORT
    };
    for (const Case& c : cases)
        EXPECT_EQ(alsa::IsListedPort(c.client, c.caps, c.own), c.listed)
            << "client " << c.client << " caps 0x" << std::hex << c.caps << " own " << c.own;
}

TEST(AlsaAddress, RoundTripsAndRejectsWhatIsNoSequencerAddress)
{
    EXPECT_EQ(alsa::FormatAddress(20, 0), "20:0");
    const auto a = alsa::ParseAddress("128:3");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->client, 128);
    EXPECT_EQ(a->port, 3);
    for (const char* bad : {"", ":", "20", "20:", ":0", "x:0", "20:0x", "20:0:1", "-1:0", "256:0", "20:-1",
                            " 20:0", "system:midi_playback_1"})
        EXPECT_FALSE(alsa::ParseAddress(bad)) << '"' << bad << '"';
}

TEST(AlsaFeed, KeepsHalfASecondQueuedAndWakesWhenTheNextEventEntersTheWindow)
{
    // Four events and the echo; the window is 500 ms ahead of the queue clock.
    const std::vector<std::int64_t> due = {0, 200'000, 500'000, 700'000, 1'200'000};
    struct Case {
        std::size_t next;
        std::int64_t elapsed;
        std::size_t queueEnd;
        std::int64_t wake;
    };
    const Case cases[] = {
        {0, 0, 3, 200'000},         // at the start: events due up to 500 ms inclusive
        {3, 100'000, 3, 200'000},   // woken early: nothing new, same wake-up
        {3, 200'000, 4, 700'000},   // the fourth enters the window
        {4, 650'000, 4, 700'000},
        {4, 900'000, 5, -1},        // late: the echo goes too, nothing is left
        {5, 2'000'000, 5, -1},
        {0, 5'000'000, 5, -1},      // far behind: everything at once, in order
    };
    for (const Case& c : cases) {
        const auto step = alsa::NextFeed(due, c.next, c.elapsed);
        EXPECT_EQ(step.queueEnd, c.queueEnd) << "next " << c.next << " at " << c.elapsed;
        EXPECT_EQ(step.wakeMicros, c.wake) << "next " << c.next << " at " << c.elapsed;
    }
    EXPECT_EQ(alsa::NextFeed({}, 0, 0).queueEnd, 0u);
    EXPECT_EQ(alsa::NextFeed({}, 0, 0).wakeMicros, -1);
}

TEST(AlsaFeed, TheFullImageNeverHasMoreThanHalfASecondOfLineQueued)
{
    // Messages as the firmware image holds them: many short ones and one
    // long spacer that goes as continuation slices.
    std::vector<std::uint8_t> block;
    auto add = [&block](std::size_t n) {
        block.push_back(0xF0);
        block.insert(block.end(), n - 2, 0x11);
        block.push_back(0xF7);
    };
    for (int i = 0; i < 120; ++i)
        add(112);
    add(2401);
    for (int i = 0; i < 120; ++i)
        add(109);
    const auto events = platform::ScheduleSysex(block.data(), block.size(), 256);
    std::vector<std::int64_t> due;
    for (const auto& e : events)
        due.push_back(e.dueMicros);
    due.push_back(platform::BlockEndMicros(block.size()));

    // Walk the feeder as the thread does: wake when told, queue what is due.
    std::size_t next = 0;
    std::int64_t now = 0;
    std::size_t wakes = 0;
    while (next < due.size()) {
        const auto step = alsa::NextFeed(due, next, now);
        // Nothing queued is due more than 0.5 s (1,406 bytes of line) ahead.
        for (std::size_t i = next; i < step.queueEnd; ++i)
            EXPECT_LE(due[i] - now, alsa::kScheduleAheadMicros);
        next = step.queueEnd;
        if (step.wakeMicros >= 0) {
            EXPECT_GT(step.wakeMicros, now);
            now = step.wakeMicros;
        }
        ++wakes;
    }
    EXPECT_EQ(next, due.size());
    EXPECT_GT(wakes, 20u);  // it really was fed in steps, not all at once
}

TEST(AlsaBytesPlayed, CountsTheEventsWhoseTimeHasCome)
{
    // Three events of 100, 300 and 50 bytes, due at 0, 35,555 and 142,222 us.
    const std::vector<std::int64_t> due = {0, 35'555, 142'222};
    const std::vector<std::size_t> ends = {100, 400, 450};
    struct Case {
        std::int64_t elapsed;
        std::int64_t played;
    };
    const Case cases[] = {
        {-1, 0},  // the queue's clock has not reached the block's start
        {0, 100}, {35'554, 100}, {35'555, 400}, {142'221, 400}, {142'222, 450}, {10'000'000, 450},
    };
    for (const Case& c : cases)
        EXPECT_EQ(alsa::BytesDue(due, ends, c.elapsed), c.played) << "at " << c.elapsed;
    EXPECT_EQ(alsa::BytesDue({}, {}, 1'000'000), 0);
}

TEST(AlsaAnnounce, ClientsAndPortsOfOthersComingGoingOrChangingChangeTheList)
{
    namespace ev = alsa::events;
    struct Case {
        int type;
        int client;
        bool changes;
    };
    const Case cases[] = {
        {ev::kClientStart, 20, true}, {ev::kClientExit, 20, true},  {ev::kClientChange, 130, true},
        {ev::kPortStart, 20, true},   {ev::kPortExit, 129, true},   {ev::kPortChange, 14, true},
        {ev::kPortStart, 128, false},  // our own output's port
        {ev::kPortExit, 128, false},
        {66, 20, false},  // a subscription
        {67, 20, false},  // an unsubscription
        {50, 20, false},  // an echo
    };
    for (const Case& c : cases)
        EXPECT_EQ(alsa::ChangesPortList(c.type, c.client, 128), c.changes) << "type " << c.type << " client " << c.client;
}

TEST(AlsaRealTime, CarriesNanosecondsIntoSeconds)
{
    const alsa::RealTime base{3, 999'900'000};
    const auto t = alsa::AddMicros(base, 9'752'177);
    EXPECT_EQ(t.sec, 13u);
    EXPECT_EQ(t.nsec, 752'077'000u);
    EXPECT_EQ(alsa::MicrosBetween(base, t), 9'752'177);
    EXPECT_EQ(alsa::MicrosBetween(t, base), -9'752'177);
}

TEST(AlsaBackend, WithoutAKernelSequencerListsNothingAndSaysNothing)
{
    if (::access("/dev/snd/seq", F_OK) == 0)
        GTEST_SKIP() << "this machine has a kernel sequencer";
    struct Listener : platform::OutputListener {
        void blockDone() override {}
        void deviceLost() override {}
    } listener;
    testing::internal::CaptureStderr();
    auto backend = platform::MakeAlsaSequencerBackend();
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->listPorts().empty());
    EXPECT_EQ(backend->open("14:0", listener), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
