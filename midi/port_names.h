#pragma once
// Ports as users name them on reflash-send's command line, and names as it
// prints them.
#include <string>
#include <vector>

#include "midi/port_discovery.h"

// A name as a terminal line can hold it: control characters (C0, DEL and
// the C1 range written in UTF-8) become escapes ("\n", "\t", "\x1B",
// "\xC2\x9B"), and a backslash is doubled. Printable text is unchanged.
std::string EscapeForLine(const std::string& text);

struct PortChoice {
    const MidiOutputPort* port = nullptr;       // the one port meant; null when none or several
    std::vector<const MidiOutputPort*> candidates;  // with no port: the ports it could mean
};

// The port `arg` names, tried in this order, the first kind that matches
// deciding:
//  1. its whole name (also as EscapeForLine prints it), or its address with
//     or without the system ("alsa:20:0", "20:0", "jack:system:midi_playback_1");
//  2. a device number, as --list prints it;
//  3. an ALSA client's name and a port number ("UM-ONE:0");
//  4. a client's name ("UM-ONE", "system");
//  5. the start of a client's name or of a port's whole name.
// A kind that matches several ports leaves the choice to the user.
PortChoice FindPort(const std::vector<MidiOutputPort>& ports, const std::string& arg);
