#pragma once
// The decisions of the ALSA sequencer backend that need no kernel: which
// ports are listed and as what, how addresses are written, and how far
// ahead of the line the private queue is filled.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/midiout/midi_backend.h"

namespace platform::alsa {

// Port type and capability bits as the kernel reports them.
namespace bits {
constexpr unsigned kCapWrite = 1u << 1;
constexpr unsigned kCapSubsWrite = 1u << 6;
constexpr unsigned kCapNoExport = 1u << 7;
constexpr unsigned kTypeSynth = 1u << 10;
constexpr unsigned kTypeDirectSample = 1u << 11;
constexpr unsigned kTypeSample = 1u << 12;
constexpr unsigned kTypeHardware = 1u << 16;
constexpr unsigned kTypeSoftware = 1u << 17;
constexpr unsigned kTypeSynthesizer = 1u << 18;
constexpr unsigned kTypePort = 1u << 19;
constexpr unsigned kTypeApplication = 1u << 20;
}  // namespace bits

// Announcement event types.
namespace events {
constexpr int kClientStart = 60;
constexpr int kClientExit = 61;
constexpr int kClientChange = 62;
constexpr int kPortStart = 63;
constexpr int kPortExit = 64;
constexpr int kPortChange = 65;
}  // namespace events

constexpr int kSystemClient = 0;

// A port another client may send to and subscribe to, outside the kernel's
// System client and outside our own process.
bool IsListedPort(int client, unsigned capability, bool ownClient);

// Synthesizer marks win over the hardware mark (a sound card's wavetable
// port is both); everything else (Midi Through, virtual raw MIDI,
// applications) is router-like.
PortKind KindOfPortType(unsigned type);

// An announcement of a client or port appearing, going or changing its name
// or kind, of a client other than ours (our own ports are never listed).
bool ChangesPortList(int eventType, int client, int ownClient);

std::string FormatAddress(int client, int port);
struct SeqAddress {
    int client;
    int port;
};
// "client:port" with both parts decimal and in the sequencer's range.
std::optional<SeqAddress> ParseAddress(const std::string& address);

// The private queue holds the events due within this much of the queue's
// clock: 0.5 s is 1,406 bytes of line time, a few dozen pool cells, and
// what a cancel has to drop.
constexpr std::int64_t kScheduleAheadMicros = 500'000;

struct FeedStep {
    std::size_t queueEnd;     // events [next, queueEnd) are to be queued now
    std::int64_t wakeMicros;  // block time at which the next event enters the window; -1 when none is left
};
// `due` holds each event's time from the block's start, in order; `elapsed`
// is the block time now.
FeedStep NextFeed(const std::vector<std::int64_t>& due, std::size_t next, std::int64_t elapsed,
                  std::int64_t ahead = kScheduleAheadMicros);

// Bytes of a block whose events are due by `elapsed`: `due` holds each
// event's time from the block's start, `ends` the offset just past each
// event, both in order.
std::int64_t BytesDue(const std::vector<std::int64_t>& due, const std::vector<std::size_t>& ends,
                      std::int64_t elapsed);

// A queue time (seconds, nanoseconds) plus microseconds, carried correctly.
struct RealTime {
    std::uint32_t sec;
    std::uint32_t nsec;
};
RealTime AddMicros(RealTime base, std::int64_t micros);
std::int64_t MicrosBetween(RealTime from, RealTime to);

}  // namespace platform::alsa
