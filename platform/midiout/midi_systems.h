#pragma once
// Which MIDI systems and which clock the MIDI output service runs on. By
// default: the systems compiled in (ALSA sequencer, then JACK) and the
// monotonic clock. A program that brings systems of its own (a simulated
// device, a system not compiled in) hands them over here.
#include <functional>
#include <string>
#include <vector>

#include "midi_backend.h"
#include "platform/win_types.h"

namespace platform {

struct MidiSystem {
    std::string name;      // qualifies the system's addresses: "alsa", "jack"
    MidiBackend* backend;  // not owned; valid until it is replaced
};

struct MidiSystemsSetup {
    std::vector<MidiSystem> systems;  // empty: the systems compiled in
    // Number the ports as the systems list them, rather than hardware first
    // with a device bridged into a second system listed once.
    bool listedOrder = false;
    // Senders exclude one another per port within one scope; empty: the
    // whole machine.
    std::string claimScope;
};

// Replaces the systems in use; the current snapshot is dropped. Call it
// with no device open.
void UseMidiSystems(MidiSystemsSetup setup);

// Replaces the clock behind timeGetTime(); an empty function restores the
// monotonic clock.
void UseMidiClock(std::function<DWORD()> clock);

}  // namespace platform
