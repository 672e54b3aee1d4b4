#pragma once
// A scriptable MIDI output device and clock for tests. Never part of the
// program: only tests and test tools link reflash_platform_testing.
//
// While a ScriptedMidiSystem exists, it is the only MIDI system the output
// service sees (ALSA and JACK are hidden), and its ports are numbered in the
// order they are listed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/midiout/midi_out.h"

namespace platform::scripted {

class ScriptedDevice {
public:
    enum class Completion {
        Immediately,  // completes each accepted block at once, on the callback thread
        AfterDelay,   // completes after delayMs
        Manual,       // completes only on complete()
    };

    // Script (set before or during use; read at each request).
    WORD technology = MOD_MIDIPORT;
    bool failCaps = false;          // midiOutGetDevCapsA fails for this device
    bool failOpen = false;          // midiOutOpen fails
    int refusePrepareFrom = -1;     // prepare requests from this index on (0-based) are refused; -1 none
    int refuseLongMsgFrom = -1;     // long-message requests from this index on are refused; -1 none
    Completion completion = Completion::Immediately;
    int delayMs = 0;
    // Tells what it has played of the block it holds: the bytes whose time on
    // the line model has come by timeGetTime() (the test clock when one is
    // set), counted from the long-message request. Else it cannot tell.
    bool tellsBytesPlayed = false;

    virtual ~ScriptedDevice() = default;
    virtual const std::string& name() const = 0;
    // What reached the device: one entry per accepted long message.
    virtual std::vector<std::vector<std::uint8_t>> received() const = 0;
    virtual int openCount() const = 0;
    virtual bool isOpen() const = 0;
    virtual bool holdsBlock() const = 0;
    // Manual completion of the held block; false if none is held.
    virtual bool complete() = 0;
    // The device vanishes: the held block is returned without completion and
    // MOM_CLOSE reaches the callback; later opens fail.
    virtual void unplug() = 0;
    // The system says the last block may have reached the device damaged
    // (MOM_DAMAGED, also after the block was done); false if nothing was sent.
    virtual bool damage() = 0;
};

class ScriptedMidiSystem {
public:
    ScriptedMidiSystem();
    ~ScriptedMidiSystem();
    ScriptedMidiSystem(const ScriptedMidiSystem&) = delete;
    ScriptedMidiSystem& operator=(const ScriptedMidiSystem&) = delete;

    // A port appears (also while the service runs: it is told), listed last
    // or at `position`. Its address is its number in the order of adding; a
    // port added under the name of one that went is that device replugged.
    // unplug() makes it go.
    std::shared_ptr<ScriptedDevice> addPort(const std::string& name, WORD technology = MOD_MIDIPORT);
    std::shared_ptr<ScriptedDevice> insertPort(std::size_t position, const std::string& name,
                                               WORD technology = MOD_MIDIPORT);
};

// Replaces the clock behind timeGetTime() until reset (nullptr restores the real one).
void SetTestClock(std::function<DWORD()> clock);

}  // namespace platform::scripted
