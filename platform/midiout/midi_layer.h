#pragma once
// Inside the MIDI output service: the systems in use and their numbered
// ports (midi_systems.cpp, midi_snapshot.cpp), the open devices
// (midi_handles.cpp) and their callback threads (midi_callback_thread.cpp).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "midi_backend.h"
#include "midi_out.h"
#include "midi_systems.h"

namespace platform::layer {

struct SnapshotEntry {
    MidiBackend* backend = nullptr;
    PortInfo info;
    std::string system;     // "alsa", "jack": the address's qualifier
    std::string claimScope;
    std::string shownName;  // the name, told apart from the snapshot's other entries
};

// The systems the service runs on at one moment.
struct Systems {
    std::vector<MidiSystem> systems;
    bool listedOrder = false;
    std::string claimScope;
};

// The systems in use (the real ones made on first use, which may take a
// moment: never called with a lock of the service held).
Systems CurrentSystems();

// Takes a new snapshot and keeps it.
std::vector<SnapshotEntry> TakeSnapshot();
// The entry the number had in the last snapshot (taking one if none exists).
bool EntryAt(UINT_PTR id, SnapshotEntry& out);
// Drops the current snapshot (the systems changed).
void DropSnapshot();
// The systems that did not answer when the last snapshot was taken.
std::vector<std::string> SilentSystems();
// Called when a snapshot is taken: the port changes so far are seen.
void PortChangesSeen();

// Claims the entry's destination for one sender: the descriptor to close to
// let go, or -1 with errno EADDRINUSE when another sender holds it.
int ClaimPort(const SnapshotEntry& entry);

}  // namespace platform::layer

// One open device.
struct MidiOutHandle final : platform::OutputListener {
    enum class Event { Done, Lost, Damaged };

    MidiOutProcPtr callback = nullptr;
    DWORD_PTR instance = 0;
    int portLock = -1;  // the claim on the destination, held until the close
    std::atomic<bool> closing{false};
    std::thread thread;

    // The owner's calls use the output; a decided loss stops it from the
    // callback thread. Each use takes a reference under outputMutex, so the
    // last one to let go destroys it.
    std::mutex outputMutex;
    std::shared_ptr<platform::MidiOutput> output;  // guarded by outputMutex

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Event> events;     // guarded by mutex
    MIDIHDR* inFlight = nullptr;  // guarded by mutex: the block the backend holds
    MIDIHDR* lastSent = nullptr;  // guarded by mutex: the block handed over last (for a damage report)
    DWORD doneLength = 0;         // guarded by mutex: the length of the block last done, until the next goes
    bool lost = false;            // guarded by mutex: the device is gone or the output stopped
    bool stopping = false;        // guarded by mutex

    // The output goes first: until it is gone a backend thread may still
    // report to this handle.
    ~MidiOutHandle();
    void releasePort();

    // A reference of the caller's own to the output; null once it is dropped.
    std::shared_ptr<platform::MidiOutput> currentOutput();
    // Stops the output for good: nothing more reaches the device. Returns
    // once the output is gone, unless an owner's call still uses it: then
    // that call's end destroys it.
    void dropOutput();
    // A decided loss (any thread but a backend's): the output stops, later
    // blocks are refused, a held block goes back to its owner unplayed.
    void stop();
    bool isLost();

    // On a backend thread.
    void blockDone() override;
    void deviceLost() override;
    void blockDamaged() override;
    void queue(Event e);

    // The callback thread. Holds itself alive, so that a close from inside the
    // callback can let it finish on its own.
    static void run(std::shared_ptr<MidiOutHandle> self);
};
