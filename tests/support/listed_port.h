#pragma once
// Finding a port in the listing, as the user picks it by name.
#include <cstdio>
#include <optional>
#include <string>

#include "midi/port_discovery.h"

namespace testsupport {

// The device number the listing gives the port of that name; when it is not
// listed, says which ports were.
inline std::optional<UINT> DeviceNamed(const std::string& name)
{
    const auto ports = EnumerateMidiOutputPorts();
    for (const MidiOutputPort& port : ports) {
        if (port.name == name)
            return port.deviceId;
    }
    std::string listed;
    for (const MidiOutputPort& port : ports)
        listed += " \"" + port.name + "\"";
    std::printf("%s is not among the ports listed:%s\n", name.c_str(), listed.c_str());
    return std::nullopt;
}

}  // namespace testsupport
