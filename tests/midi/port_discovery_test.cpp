// Port discovery over the MIDI output service and the scripted device.
#include "midi/port_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/midiout/scripted/scripted_midi.h"

using platform::scripted::ScriptedMidiSystem;

namespace {

// Builds a scripted MIDI system, lets EnumerateMidiOutputPorts list it, and compares the name,
// device number and address of what comes back with a table. Device numbers follow the order in
// which ports are added, so a port left out shows as a gap in the numbers. A second test reads the
// same system through the midiOut calls, where long names arrive cut.
struct Port {
    std::string name;
    WORD technology = MOD_MIDIPORT;
    bool failCaps = false;
};

struct Kept {
    std::string name;
    UINT deviceId;
    std::string address;
    bool operator==(const Kept&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Kept;
// without it a failed comparison would print raw bytes.
void PrintTo(const Kept& k, std::ostream* os)
{
    *os << k.deviceId << " \"" << k.name << "\" " << k.address;
}

struct Case {
    const char* what;
    std::vector<Port> ports;
    std::vector<Kept> expected;
};

const std::string k31 = "A name of exactly 31 characters";
const std::string k40 = "A longer name of exactly forty characters";
// This and the next name first differ at the port digit, character 42, so a listing cut to 31
// characters would show them as equal.
const std::string kLong1 = "USB MIDI Interface With A Long Name Port 1:input";
const std::string kLong2 = "USB MIDI Interface With A Long Name Port 2:input";

}  // namespace

TEST(PortDiscovery, KeepsPortsAndMappersInDeviceNumberOrder)
{
    // Expected numbers are the positions in the port list: with a synthesizer at 1, the ports
    // around it stay 0 and 2. In the third naming case "Same (1)" is already given to the second
    // "Same", so the port really called that becomes "Same (1) #2".
    const Case cases[] = {
        {"no devices", {}, {}},
        {"a synthesizer between two ports",
         {{"Port One"}, {"Soft Synth", MOD_SWSYNTH}, {"Port Two"}},
         {{"Port One", 0, "scripted:0"}, {"Port Two", 2, "scripted:2"}}},
        {"a failing query keeps the gap",
         {{"Port One"}, {"Broken", MOD_MIDIPORT, true}, {"Port Two"}},
         {{"Port One", 0, "scripted:0"}, {"Port Two", 2, "scripted:2"}}},
        {"identical names are told apart by their addresses",
         {{"Same"}, {"Same"}, {"Other"}},
         {{"Same (0)", 0, "scripted:0"}, {"Same (1)", 1, "scripted:1"}, {"Other", 2, "scripted:2"}}},
        {"a name that reads like a told-apart one gets a number",
         {{"Same"}, {"Same"}, {"Same (1)"}},
         {{"Same (0)", 0, "scripted:0"}, {"Same (1)", 1, "scripted:1"}, {"Same (1) #2", 2, "scripted:2"}}},
        {"a mapper is kept", {{"Router", MOD_MAPPER}}, {{"Router", 0, "scripted:0"}}},
        {"a 31-character name is kept whole", {{k31}}, {{k31, 0, "scripted:0"}}},
        {"a longer name is kept whole", {{k40}}, {{k40, 0, "scripted:0"}}},
        {"long names sharing their first 31 characters stay distinct",
         {{kLong1}, {kLong2}},
         {{kLong1, 0, "scripted:0"}, {kLong2, 1, "scripted:1"}}},
        {"a name with a character at the 31st byte is kept whole",
         {{std::string(30, 'x') + "\xC3\xA9"}},
         {{std::string(30, 'x') + "\xC3\xA9", 0, "scripted:0"}}},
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
            got.push_back({port.name, port.deviceId, port.address});
        EXPECT_EQ(got, c.expected);
    }
}

TEST(PortDiscovery, TheCapabilityRecordKeepsItsCutName)
{
    // The cut falls between characters: 30 x's and a two-byte character make 32 bytes, and keeping
    // 31 would split the character, so 30 remain.
    const struct {
        std::string name;
        std::string cut;
    } table[] = {{k31, k31}, {k40, k40.substr(0, 31)}, {std::string(30, 'x') + "\xC3\xA9", std::string(30, 'x')}};
    ScriptedMidiSystem system;
    for (const auto& row : table)
        system.addPort(row.name);
    // The loop below indexes the table by device number, so the count must match first.
    ASSERT_EQ(midiOutGetNumDevs(), 3u);
    for (UINT id = 0; id < 3; ++id) {
        MIDIOUTCAPSA caps{};
        ASSERT_EQ(midiOutGetDevCapsA(id, &caps, sizeof caps), MMSYSERR_NOERROR);
        EXPECT_EQ(caps.szPname, table[id].cut);
    }
}
