/*
 * Walks the device numbers below midiOutGetNumDevs and keeps MIDI ports and mappers; skipped
 * devices leave gaps, so an entry's index can differ from its deviceId.
 */
#include "port_discovery.h"

#include "platform/midiout/midi_out.h"

std::vector<MidiOutputPort> EnumerateMidiOutputPorts()
{
    std::vector<MidiOutputPort> ports;
    const UINT count = midiOutGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        MIDIOUTCAPSA caps{};
        if (midiOutGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR)
            continue;  // a device that cannot be queried is left out
        if (caps.wTechnology != MOD_MIDIPORT && caps.wTechnology != MOD_MAPPER)
            continue;
        MIDIOUTINFO info;
        if (midiOutGetDevInfo(id, &info) == MMSYSERR_NOERROR) {
            ports.push_back({info.name, id, info.address, info.client, info.identity});
        } else {
            // The fallback knows only the caps name, terminated here so that reading it stays
            // inside szPname.
            caps.szPname[MAXPNAMELEN - 1] = '\0';
            ports.push_back({caps.szPname, id, {}, {}});
        }
    }
    return ports;
}
