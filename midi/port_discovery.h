#pragma once
#include <string>
#include <vector>

#include "platform/win_types.h"

// One MIDI output port the firmware can be sent to.
struct MidiOutputPort {
    std::string name;     // the port's whole name, distinct among the ports listed
    UINT deviceId = 0;    // device number for midiOutOpen
    std::string address;  // the port's address in its system ("alsa:20:0"): stable while it exists
    std::string client;   // the program or device it belongs to ("UM-ONE"); may be empty
    std::string identity{};  // the same for the same device after a replug (see MIDIOUTINFO)
};

// MIDI ports and routers in device-number order; synthesizers are left out.
std::vector<MidiOutputPort> EnumerateMidiOutputPorts();
