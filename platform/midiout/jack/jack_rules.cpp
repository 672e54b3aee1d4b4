/*
 * Parses JACK port names by plain text matching and keeps no state. A name goes through one parser
 * per bridge format, and an empty result means no match, which sends the search on to the next
 * format and then the next alias.
 */
#include "jack_rules.h"

namespace platform::jack {
namespace {

bool StartsWith(const std::string& s, const std::string& prefix)
{
    // compare() clamps the length, so a name shorter than the prefix simply fails to match.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "a2j:Client [20] (playback): Port", the port part sometimes led by "[0] ".
std::string FromA2j(const std::string& name)
{
    if (!StartsWith(name, "a2j:"))
        return {};
    const std::string mark = " (playback): ";
    const std::size_t at = name.find(mark);
    if (at == std::string::npos)
        return {};
    std::string port = name.substr(at + mark.size());
    if (port.size() > 2 && port[0] == '[') {
        std::size_t i = 1;
        while (i < port.size() && port[i] >= '0' && port[i] <= '9')
            ++i;
        // "[0] Out" stops at i = 2 and loses four characters, leaving "Out"; "[A] Out" has no
        // digits and stays whole.
        if (i > 1 && i + 1 < port.size() && port[i] == ']' && port[i + 1] == ' ')
            port.erase(0, i + 2);
    }
    return port;
}

// "Midi-Bridge:Client:(playback_0) Port"
std::string FromMidiBridge(const std::string& name)
{
    if (!StartsWith(name, "Midi-Bridge:"))
        return {};
    const std::string mark = ":(playback_";
    const std::size_t at = name.find(mark);
    if (at == std::string::npos)
        return {};
    const std::size_t close = name.find(") ", at + mark.size());
    if (close == std::string::npos)
        return {};
    // A non-digit before the closing parenthesis, as in "(playback_x) ", rejects the name.
    for (std::size_t i = at + mark.size(); i < close; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return {};
    }
    return name.substr(close + 2);
}

std::string FromAny(const std::string& name)
{
    std::string alsa = FromA2j(name);
    if (alsa.empty())
        alsa = FromMidiBridge(name);
    return alsa;
}

}  // namespace

std::string ClientOf(const std::string& portName)
{
    // Without a colon, find() gives npos and the whole name is returned.
    return portName.substr(0, portName.find(':'));
}

std::string BridgedAlsaName(const std::string& portName, const std::vector<std::string>& aliases)
{
    std::string alsa = FromAny(portName);
    // The port's own name wins; otherwise the first alias that parses does.
    for (std::size_t i = 0; alsa.empty() && i < aliases.size(); ++i)
        alsa = FromAny(aliases[i]);
    return alsa;
}

}  // namespace platform::jack
