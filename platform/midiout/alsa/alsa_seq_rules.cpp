/*
 * Stateless arithmetic and bit tests on the caller's values, so the functions can be called in any
 * order. One group filters and classifies ports and announcements and converts addresses to and
 * from text. The other works in microseconds from a block's start, choosing which events to queue
 * and counting the bytes already due, with RealTime conversions done through 64-bit nanoseconds.
 */
#include "alsa_seq_rules.h"

#include <algorithm>
#include <charconv>

namespace platform::alsa {

bool IsListedPort(int client, unsigned capability, bool ownClient)
{
    if (client == kSystemClient || ownClient)
        return false;
    if (capability & bits::kCapNoExport)
        return false;
    // Both bits must be set: a port with only one of them is left out.
    const unsigned needed = bits::kCapWrite | bits::kCapSubsWrite;
    return (capability & needed) == needed;
}

PortKind KindOfPortType(unsigned type)
{
    const unsigned synth = bits::kTypeSynth | bits::kTypeSynthesizer | bits::kTypeSample | bits::kTypeDirectSample;
    if (type & synth)
        return PortKind::Synth;
    if (type & bits::kTypeHardware)
        return PortKind::Hardware;
    return PortKind::Router;
}

bool ChangesPortList(int eventType, int client, int ownClient)
{
    switch (eventType) {
    case events::kClientStart:
    case events::kClientExit:
    case events::kClientChange:
    case events::kPortStart:
    case events::kPortExit:
    case events::kPortChange:
        return client != ownClient;
    default:
        return false;
    }
}

std::string FormatAddress(int client, int port)
{
    return std::to_string(client) + ":" + std::to_string(port);
}

std::optional<SeqAddress> ParseAddress(const std::string& address)
{
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
        return std::nullopt;
    SeqAddress a{};
    const char* const begin = address.data();
    const char* const end = begin + address.size();
    auto r = std::from_chars(begin, begin + colon, a.client);
    // Parsing stops at the first non-digit, so the end pointer must be checked too: "12x:0" stops
    // at the x and is refused.
    if (r.ec != std::errc() || r.ptr != begin + colon)
        return std::nullopt;
    r = std::from_chars(begin + colon + 1, end, a.port);
    if (r.ec != std::errc() || r.ptr != end)
        return std::nullopt;
    // Client numbers fit a byte, port numbers a byte as well (the kernel's address).
    if (a.client < 0 || a.client > 255 || a.port < 0 || a.port > 255)
        return std::nullopt;
    return a;
}

FeedStep NextFeed(const std::vector<std::int64_t>& due, std::size_t next, std::int64_t elapsed, std::int64_t ahead)
{
    std::size_t end = next;
    // With due {0, 400000, 700000}, next 0, elapsed 0 and ahead 500000, this stops at index 2 and
    // the wake time is 200000.
    while (end < due.size() && due[end] <= elapsed + ahead)
        ++end;
    return {end, end < due.size() ? due[end] - ahead : -1};
}

std::int64_t BytesDue(const std::vector<std::int64_t>& due, const std::vector<std::size_t>& ends, std::int64_t elapsed)
{
    const std::size_t n = std::min(due.size(), ends.size());
    // An event due exactly at elapsed counts as due; the search relies on ascending times.
    const auto last = std::upper_bound(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(n), elapsed);
    const auto count = static_cast<std::size_t>(last - due.begin());
    return count == 0 ? 0 : static_cast<std::int64_t>(ends[count - 1]);
}

RealTime AddMicros(RealTime base, std::int64_t micros)
{
    // Widened before multiplying, as seconds in nanoseconds overflow 32 bits. {1, 999999000} plus
    // 2 µs gives {2, 1000}.
    const std::int64_t ns = static_cast<std::int64_t>(base.sec) * 1'000'000'000 + base.nsec + micros * 1000;
    // A negative sum would wrap in the unsigned fields, so it becomes zero.
    const std::int64_t clamped = ns < 0 ? 0 : ns;
    return {static_cast<std::uint32_t>(clamped / 1'000'000'000), static_cast<std::uint32_t>(clamped % 1'000'000'000)};
}

std::int64_t MicrosBetween(RealTime from, RealTime to)
{
    const std::int64_t a = static_cast<std::int64_t>(from.sec) * 1'000'000'000 + from.nsec;
    const std::int64_t b = static_cast<std::int64_t>(to.sec) * 1'000'000'000 + to.nsec;
    // Negative when to precedes from; fractions of a microsecond are dropped towards zero.
    return (b - a) / 1000;
}

}  // namespace platform::alsa
