/*
 * Resolves a typed port argument by running ever looser tests over the listed ports and stopping
 * at the first test that matches. Each test collects pointers into the caller's vector, and one
 * shared step turns them into a single port or a list of candidates. The result is therefore valid
 * only while that vector lives unchanged. Escaping is part of the first test too, so a name copied
 * from escaped output still finds its port.
 */
#include "midi/port_names.h"

#include <cstdio>

namespace {

bool AllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The address without its system: "20:0" of "alsa:20:0".
std::string WithinSystem(const std::string& address)
{
    // Only the first colon is cut: "jack:system:midi_playback_1" gives "system:midi_playback_1".
    const std::size_t colon = address.find(':');
    return colon == std::string::npos ? address : address.substr(colon + 1);
}

// No match leaves both the port null and the candidates empty, which tells "unknown" from
// "ambiguous".
PortChoice Choose(std::vector<const MidiOutputPort*> matches)
{
    PortChoice choice;
    if (matches.size() == 1)
        choice.port = matches.front();
    else
        choice.candidates = std::move(matches);
    return choice;
}

}  // namespace

std::string EscapeForLine(const std::string& text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and
        // pass the test for c < 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        char escape[16];
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        } else if (c1) {
            // The increment consumes the second byte, which would otherwise be copied raw on the
            // next round.
            std::snprintf(escape, sizeof escape, "\\xC2\\x%02X", static_cast<unsigned char>(text[++i]));
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

PortChoice FindPort(const std::vector<MidiOutputPort>& ports, const std::string& arg)
{
    if (arg.empty())
        return {};
    std::vector<const MidiOutputPort*> matches;
    for (const MidiOutputPort& p : ports)
        if (p.name == arg || EscapeForLine(p.name) == arg ||
            (!p.address.empty() && (p.address == arg || WithinSystem(p.address) == arg)))
            matches.push_back(&p);
    if (!matches.empty())
        return Choose(std::move(matches));

    // At most nine digits, so stoul cannot overflow. A number that fits no device ends the search:
    // "7" is not tried as the start of a name.
    if (AllDigits(arg) && arg.size() < 10) {
        const unsigned long id = std::stoul(arg);
        for (const MidiOutputPort& p : ports)
            if (p.deviceId == id)
                return Choose({&p});
        return {};
    }

    // "UM-ONE:0": an ALSA address with the client's name for its number.
    if (const std::size_t colon = arg.rfind(':');
        colon != std::string::npos && AllDigits(arg.substr(colon + 1)) && arg.size() - colon <= 4) {
        const std::string client = arg.substr(0, colon);
        const std::string port = arg.substr(colon + 1);
        for (const MidiOutputPort& p : ports) {
            if (!p.address.starts_with("alsa:") || p.client != client)
                continue;
            const std::string within = WithinSystem(p.address);
            const std::size_t at = within.find(':');
            // Compared as numbers, so "UM-ONE:00" also finds port 0; the length test above allows
            // three digits at most.
            if (at != std::string::npos && std::stoul(within.substr(at + 1)) == std::stoul(port))
                matches.push_back(&p);
        }
        if (!matches.empty())
            return Choose(std::move(matches));
    }

    for (const MidiOutputPort& p : ports)
        if (!p.client.empty() && p.client == arg)
            matches.push_back(&p);
    if (!matches.empty())
        return Choose(std::move(matches));

    for (const MidiOutputPort& p : ports)
        if (p.client.starts_with(arg) || p.name.starts_with(arg))
            matches.push_back(&p);
    return Choose(std::move(matches));
}
