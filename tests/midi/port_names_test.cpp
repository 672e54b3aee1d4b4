// Ports named as users name them on reflash-send's command line, and names
// printed so that each stays on its line.
#include "midi/port_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "midi/port_discovery.h"
#include "platform/midiout/scripted/scripted_midi.h"

namespace {

// What an ALSA sequencer and a JACK server beside it list on a typical
// machine: two clients with two ports each, one client with a name that
// starts another's, and JACK's "client:port" names.
const std::vector<MidiOutputPort> kPorts = {
    {"UM-ONE MIDI 1", 0, "alsa:20:0", "UM-ONE"},
    {"Midi Through Port-0", 1, "alsa:14:0", "Midi Through"},
    {"MIDISPORT 2x2 Port A", 2, "alsa:24:0", "MIDISPORT 2x2"},
    {"MIDISPORT 2x2 Port B", 3, "alsa:24:1", "MIDISPORT 2x2"},
    {"UM-ONE MIDI 1 (jack)", 4, "jack:a2j:UM-ONE [20] (playback): UM-ONE MIDI 1", "a2j"},
    {"system:midi_playback_1", 5, "jack:system:midi_playback_1", "system"},
    {"system:midi_playback_2", 6, "jack:system:midi_playback_2", "system"},
    {"recorder:in", 7, "jack:recorder:in", "recorder"},
    {"UM-TWO MIDI 1", 8, "alsa:28:0", "UM-TWO"},
};

TEST(PortNames, EachWayOfNamingAPortFindsItOrSaysWhichItCouldBe)
{
    struct Case {
        const char* arg;
        int port;                     // the device number found; -1 for none
        std::vector<int> candidates;  // with none: the ports it could mean
    };
    const Case cases[] = {
        // Whole names and numbers, as --list prints them.
        {"UM-ONE MIDI 1", 0, {}},
        {"recorder:in", 7, {}},
        {"3", 3, {}},
        {"9", -1, {}},
        // Addresses, with or without the system.
        {"alsa:24:1", 3, {}},
        {"24:1", 3, {}},
        {"20:0", 0, {}},
        {"jack:system:midi_playback_2", 6, {}},
        {"99:0", -1, {}},
        // An ALSA client's name with a port number, as aplaymidi -p takes it.
        {"MIDISPORT 2x2:1", 3, {}},
        {"UM-ONE:0", 0, {}},
        {"UM-ONE:5", -1, {}},
        // A client's name: one port, or several to choose from.
        {"UM-ONE", 0, {}},
        {"Midi Through", 1, {}},
        {"MIDISPORT 2x2", -1, {2, 3}},
        {"system", -1, {5, 6}},
        // The start of a client's or a port's name.
        {"Midi", 1, {}},
        {"rec", 7, {}},
        {"MIDISPORT 2x2 Port B", 3, {}},
        {"UM-", -1, {0, 4, 8}},
        {"UM-T", 8, {}},
        {"nothing like it", -1, {}},
        {"", -1, {}},
    };
    for (const Case& c : cases) {
        const PortChoice choice = FindPort(kPorts, c.arg);
        std::vector<int> candidates;
        for (const MidiOutputPort* p : choice.candidates)
            candidates.push_back(static_cast<int>(p->deviceId));
        EXPECT_EQ(choice.port != nullptr ? static_cast<int>(choice.port->deviceId) : -1, c.port) << '"' << c.arg << '"';
        EXPECT_EQ(candidates, c.candidates) << '"' << c.arg << '"';
    }
}

TEST(PortNames, ControlCharactersAreEscapedAndTheEscapedNameStillFindsThePort)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"Plain Name 1", "Plain Name 1"},
        {"two\nlines", "two\\nlines"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
        {"bell\a del\x7f cr\r", "bell\\x07 del\\x7F cr\\r"},
        {"c1 \xc2\x9b" "2J", "c1 \\xC2\\x9B2J"},  // CSI written in UTF-8
        {"back\\slash", "back\\\\slash"},
        {"Grüße, 日本", "Grüße, 日本"},  // printable UTF-8 stays
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeForLine(c.name), c.shown);
        const std::vector<MidiOutputPort> ports = {{"other", 0, "alsa:14:0", "other"}, {c.name, 1, "alsa:20:0", "x"}};
        const PortChoice choice = FindPort(ports, c.shown);
        ASSERT_NE(choice.port, nullptr) << c.shown;
        EXPECT_EQ(choice.port->deviceId, 1u) << c.shown;
    }
}

// The ports of a MIDI system as discovery hands them over carry their
// addresses, which name them as well as their names do.
TEST(PortNames, DiscoveredPortsAreFoundByTheirAddresses)
{
    platform::scripted::ScriptedMidiSystem midi;
    midi.addPort("First Interface");
    midi.addPort("Second Interface");
    const std::vector<MidiOutputPort> ports = EnumerateMidiOutputPorts();
    ASSERT_EQ(ports.size(), 2u);
    for (const MidiOutputPort& p : ports) {
        ASSERT_FALSE(p.address.empty()) << p.name;
        const PortChoice choice = FindPort(ports, p.address);
        ASSERT_NE(choice.port, nullptr) << p.address;
        EXPECT_EQ(choice.port->name, p.name);
    }
    EXPECT_EQ(FindPort(ports, "Sec").port, &ports[1]);
}

}  // namespace
