#pragma once
// One MIDI system behind the MIDI output service. Each system (ALSA
// sequencer, JACK, the tests' scripted device) implements this in a file of
// its own; midi_snapshot.cpp numbers their ports and midi_handles.cpp drives
// their outputs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "midi_out.h"

namespace platform {

enum class PortKind {
    Hardware,  // a MIDI interface: reported as MOD_MIDIPORT
    Router,    // software routing and application ports: MOD_MAPPER
    Synth,     // a synthesizer: MOD_SWSYNTH, so discovery leaves it out
};

struct PortInfo {
    std::string name;     // the port's whole name as the system shows it (JACK "client:port")
    PortKind kind = PortKind::Router;
    std::string address;  // stable within the system: "20:0", "system:midi_playback_1"
    // Non-empty when this port is another system's device bridged into this one,
    // holding that device's name there: the service then lists the device once.
    std::string bridgedName;
    // The program or device the port belongs to, as the system names it
    // (ALSA client "UM-ONE", JACK client "system"); empty where it has none.
    std::string client;
    // What tells the same device again after it was unplugged and plugged in,
    // where the address does not stay (ALSA: a new client number, the same
    // client and port names). Empty: the address.
    std::string identity{};
};

// What an open output reports. Called on a thread of the backend (never the
// JACK process thread, never from inside send()); each call returns quickly.
class OutputListener {
public:
    virtual void blockDone() = 0;   // the model puts the block's last byte on the wire now
    // The destination or its system went away. Reported also after
    // blockDone (the device rebooting); the service decides what it means.
    virtual void deviceLost() = 0;
    // The system says the block may have reached the destination damaged (a
    // JACK server's xrun from the block's first cycle to ~100 ms after its
    // last). May come after blockDone. Default: nothing to report.
    virtual void blockDamaged() {}
protected:
    ~OutputListener() = default;
};

// Told when ports of a system appear or go. Called on a thread of the
// backend, never from inside a call of the owner's; returns quickly.
class PortsListener {
public:
    virtual void portsChanged() = 0;
protected:
    ~PortsListener() = default;
};

class MidiOutput {
public:
    // Stops output at once. When it returns no listener call is running or
    // will run, and the data of the last send() is no longer touched.
    virtual ~MidiOutput() = default;
    // Sends complete SysEx messages back to back, each message at its time on
    // the line model (10 bits a byte at 28,125 bit/s) counted from this call.
    // At most one block is in flight; false when the system refuses it.
    virtual bool send(const std::uint8_t* data, std::size_t size) = 0;
    // Bytes of the current block handed to the system at their time on the
    // line so far (never more than the block, never going back within one
    // block); -1 when the system cannot tell. Any thread; cheap, no blocking.
    virtual std::int64_t bytesPlayed() const { return -1; }
    // Asked when the owner prepares a block header; false refuses it (no
    // memory for the block). Owner's thread. Default: always allowed.
    virtual bool allowPrepare() { return true; }
};

class MidiBackend {
public:
    virtual ~MidiBackend() = default;
    // Gives up on a server that does not answer within about a second (it
    // then lists nothing), so a caller is never held longer.
    virtual std::vector<PortInfo> listPorts() = 0;
    // Whether the last listPorts() found a server that is there but did not
    // answer in time (stopped, hung, still opening our client): its ports were
    // then left out. Asked on the thread that listed, right after it.
    // Default: a system that always answers.
    virtual bool silentAtLastListing() const { return false; }
    // Null when the address no longer exists or cannot be opened; gives up
    // like listPorts on a server that does not answer.
    virtual std::unique_ptr<MidiOutput> open(const std::string& address, OutputListener& listener) = 0;
    // Reports ports appearing and going to the listener from now on; null
    // stops the reports (when it returns, none is running). Default: none.
    virtual void watchPorts(PortsListener* listener) { (void)listener; }
    // The capability record of a port this backend listed, at each query
    // (the caller's thread): MMSYSERR_NOERROR or the query's failure.
    // Default: the port's name as FillCaps cuts it, and its kind.
    virtual MMRESULT queryCaps(const PortInfo& port, MIDIOUTCAPSA& caps);
    // Which server this backend's addresses belong to, where several can run
    // on one machine (per user, per name): senders exclude one another only
    // for the same port of the same server. Empty: the addresses are the
    // machine's own (the kernel sequencer).
    virtual std::string claimScope() const { return {}; }
};

// Fills a capability record as the service reports a port: the name cut to
// 31 characters (never inside a UTF-8 sequence), the given device kind.
void FillCaps(const std::string& name, WORD technology, MIDIOUTCAPSA& caps);
// The device kind a port's kind is reported as.
WORD TechnologyOf(PortKind kind);

// Line model shared by every backend and the transmitter: 10 bits a byte at
// 28,125 bit/s, 2,812.5 bytes a second.
// Microseconds from the start of a block until byte `offset` starts on the line.
constexpr std::int64_t LineOffsetMicros(std::size_t offset)
{
    return static_cast<std::int64_t>(offset) * 3200 / 9;  // 10 bits / 28,125 bit/s = 355.5... us
}

}  // namespace platform

namespace platform {
// The systems compiled in; each returns null when its system is absent here
// (no sequencer device, no JACK library or server is fine: it lists nothing).
#ifdef REFLASH_HAVE_ALSA
std::unique_ptr<MidiBackend> MakeAlsaSequencerBackend();
#endif
#ifdef REFLASH_HAVE_JACK
std::unique_ptr<MidiBackend> MakeJackBackend();
#endif
}  // namespace platform
