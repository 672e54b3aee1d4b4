#pragma once
#include <string>
#include <vector>

#include "platform/win_types.h"

// One MIDI output port the firmware can be sent to.
struct MidiOutputPort {
    std::string name;   // product name, at most 31 characters
    UINT deviceId = 0;  // device number for midiOutOpen
};

// MIDI ports and routers in device-number order; synthesizers are left out.
std::vector<MidiOutputPort> EnumerateMidiOutputPorts();
