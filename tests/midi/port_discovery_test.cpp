// Port discovery over the MIDI output service and the scripted device.
#include "midi/port_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/scripted_midi.h"

using platform::testing::ScriptedMidiSystem;

namespace {

struct Port {
    std::string name;
    WORD technology = MOD_MIDIPORT;
    bool failCaps = false;
};

struct Kept {
    std::string name;
    UINT deviceId;
    bool operator==(const Kept&) const = default;
};

struct Case {
    const char* what;
    std::vector<Port> ports;
    std::vector<Kept> expected;
};

const std::string k31 = "A name of exactly 31 characters";
const std::string k40 = "A longer name of exactly forty characters";

}  // namespace

TEST(PortDiscovery, KeepsPortsAndMappersInDeviceNumberOrder)
{
    const Case cases[] = {
        {"no devices", {}, {}},
        {"a synthesizer between two ports",
         {{"Port One"}, {"Soft Synth", MOD_SWSYNTH}, {"Port Two"}},
         {{"Port One", 0}, {"Port Two", 2}}},
        {"a failing query keeps the gap",
         {{"Port One"}, {"Broken", MOD_MIDIPORT, true}, {"Port Two"}},
         {{"Port One", 0}, {"Port Two", 2}}},
        {"duplicate names are both listed", {{"Same"}, {"Same"}}, {{"Same", 0}, {"Same", 1}}},
        {"a mapper is kept", {{"Router", MOD_MAPPER}}, {{"Router", 0}}},
        {"a 31-character name is kept whole", {{k31}}, {{k31, 0}}},
        {"a longer name is cut to 31 characters", {{k40}}, {{k40.substr(0, 31), 0}}},
        {"a name is not cut inside a character",
         {{std::string(30, 'x') + "\xC3\xA9"}},
         {{std::string(30, 'x'), 0}}},
        {"only synthesizers and unknown kinds",
         {{"S2", MOD_SYNTH}, {"S3", MOD_SQSYNTH}, {"S4", MOD_FMSYNTH}, {"S6", MOD_WAVETABLE}, {"S7", MOD_SWSYNTH},
          {"S0", 0}, {"S8", 8}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedMidiSystem system;
        for (const Port& p : c.ports)
            system.addPort(p.name, p.technology)->failCaps = p.failCaps;
        std::vector<Kept> got;
        for (const MidiOutputPort& port : EnumerateMidiOutputPorts())
            got.push_back({port.name, port.deviceId});
        EXPECT_EQ(got, c.expected);
    }
}
