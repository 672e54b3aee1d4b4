#pragma once
// What the scripted test system needs from the MIDI output service beyond
// the MidiBackend interface. Only platform/testing uses this.
#include <functional>
#include <string>
#include <vector>

#include "platform/midi_backend.h"
#include "platform/midi_out.h"

namespace platform::detail {

// A backend that answers capability queries itself, at each query (so a test
// can make a query fail or change a device's kind after the snapshot).
class CapsSource {
public:
    // Called on the caller's thread of midiOutGetDevCapsA.
    virtual MMRESULT queryCaps(const std::string& address, MIDIOUTCAPSA& caps) = 0;

protected:
    ~CapsSource() = default;
};

// While set, the only backend the service sees, its ports numbered in the
// order it lists them. Setting or clearing it drops the current snapshot.
void SetOverrideBackend(MidiBackend* backend);

// Stand-ins for the real systems (ALSA first, then JACK, in that order):
// numbered by the same rules as the real ones. An empty list restores them.
void SetSystemBackends(std::vector<MidiBackend*> backends);

// Replaces the clock behind timeGetTime(); an empty function restores it.
void SetClockOverride(std::function<DWORD()> clock);

}  // namespace platform::detail

namespace platform::detail {
// Fills a capability record as the service reports a port: the name cut to
// 31 characters (never inside a UTF-8 sequence), the given device kind.
void FillCaps(const std::string& name, WORD technology, MIDIOUTCAPSA& caps);
}  // namespace platform::detail
