// The device snapshot: the ports of the systems in use, numbered hardware
// first, then router-like ports, then synthesizers; a device that two systems
// both show is counted once, and entries that would read the same are told
// apart. A number keeps its port until the next snapshot.
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "midi_layer.h"

namespace {

using platform::layer::SnapshotEntry;

struct Snapshot {
    std::mutex mutex;
    bool taken = false;
    std::vector<SnapshotEntry> entries;
    std::vector<std::string> silent;  // the systems that did not answer for it
};

// Never destroyed, like the rest of the service's state.
Snapshot& TheSnapshot()
{
    static Snapshot* snapshot = new Snapshot;
    return *snapshot;
}

int KindRank(platform::PortKind kind)
{
    switch (kind) {
    case platform::PortKind::Hardware:
        return 0;
    case platform::PortKind::Router:
        return 1;
    case platform::PortKind::Synth:
        return 2;
    }
    return 2;
}

// Entries that would read the same get their address added, "Name (20:0)";
// whatever still reads the same (one address in two systems), a number.
void NameDistinctly(std::vector<SnapshotEntry>& ports)
{
    auto count = [&](const std::string& name, std::size_t upTo) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < upTo; ++i)
            n += ports[i].shownName == name;
        return n;
    };
    for (SnapshotEntry& e : ports)
        e.shownName = e.info.name;
    std::vector<bool> shared(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i)
        shared[i] = count(ports[i].info.name, ports.size()) > 1;
    for (std::size_t i = 0; i < ports.size(); ++i)
        if (shared[i])
            ports[i].shownName = ports[i].info.name + " (" + ports[i].info.address + ")";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string base = ports[i].shownName;
        for (int n = 2; count(ports[i].shownName, i) > 0; ++n)
            ports[i].shownName = base + " #" + std::to_string(n);
    }
}

}  // namespace

namespace platform {

MMRESULT MidiBackend::queryCaps(const PortInfo& port, MIDIOUTCAPSA& caps)
{
    FillCaps(port.name, TechnologyOf(port.kind), caps);
    return MMSYSERR_NOERROR;
}

void FillCaps(const std::string& name, WORD technology, MIDIOUTCAPSA& caps)
{
    std::memset(&caps, 0, sizeof caps);
    caps.vDriverVersion = 0x0100;
    std::size_t n = std::min<std::size_t>(name.size(), MAXPNAMELEN - 1);
    // Cut before a UTF-8 continuation byte rather than through a character.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(caps.szPname, name.data(), n);
    caps.szPname[n] = '\0';
    caps.wTechnology = technology;
    caps.wChannelMask = 0xFFFF;
}

WORD TechnologyOf(PortKind kind)
{
    switch (kind) {
    case PortKind::Hardware:
        return MOD_MIDIPORT;
    case PortKind::Router:
        return MOD_MAPPER;
    case PortKind::Synth:
        return MOD_SWSYNTH;
    }
    return MOD_SWSYNTH;
}

}  // namespace platform

namespace platform::layer {

std::vector<SnapshotEntry> TakeSnapshot()
{
    // Changes from here on are news to the owner again.
    PortChangesSeen();
    const Systems systems = CurrentSystems();
    // Listing can take a moment (a JACK client is opened for it): no lock held.
    std::vector<SnapshotEntry> all;
    std::vector<std::string> silent;
    for (const MidiSystem& sys : systems.systems) {
        for (PortInfo& port : sys.backend->listPorts())
            all.push_back({sys.backend, std::move(port), sys.name, systems.claimScope + sys.backend->claimScope(), {}});
        if (sys.backend->silentAtLastListing())
            silent.push_back(sys.name);
    }

    std::vector<SnapshotEntry> ports;
    if (systems.listedOrder) {
        ports = std::move(all);
    } else {
        // A device bridged from one system into another is listed once, under
        // its own system.
        for (const SnapshotEntry& e : all) {
            const bool bridged = !e.info.bridgedName.empty()
                && std::any_of(all.begin(), all.end(), [&](const SnapshotEntry& other) {
                       return other.backend != e.backend && other.info.name == e.info.bridgedName;
                   });
            if (!bridged)
                ports.push_back(e);
        }
        // Hardware first, so that the port selected by default is a real
        // interface whenever there is one; within a kind, in system order.
        std::stable_sort(ports.begin(), ports.end(), [](const SnapshotEntry& a, const SnapshotEntry& b) {
            return KindRank(a.info.kind) < KindRank(b.info.kind);
        });
    }
    NameDistinctly(ports);
    Snapshot& snapshot = TheSnapshot();
    std::lock_guard lock(snapshot.mutex);
    snapshot.entries = ports;
    snapshot.silent = std::move(silent);
    snapshot.taken = true;
    return ports;
}

bool EntryAt(UINT_PTR id, SnapshotEntry& out)
{
    Snapshot& snapshot = TheSnapshot();
    {
        std::lock_guard lock(snapshot.mutex);
        if (snapshot.taken) {
            if (id >= snapshot.entries.size())
                return false;
            out = snapshot.entries[id];
            return true;
        }
    }
    auto ports = TakeSnapshot();
    if (id >= ports.size())
        return false;
    out = ports[id];
    return true;
}

void DropSnapshot()
{
    Snapshot& snapshot = TheSnapshot();
    std::lock_guard lock(snapshot.mutex);
    snapshot.taken = false;
    snapshot.entries.clear();
    snapshot.silent.clear();
}

std::vector<std::string> SilentSystems()
{
    Snapshot& snapshot = TheSnapshot();
    std::lock_guard lock(snapshot.mutex);
    return snapshot.silent;
}

}  // namespace platform::layer

// The service's calls report failures by their result, never by throwing:
// the callers are written for plain result codes.

UINT midiOutGetNumDevs()
{
    try {
        return static_cast<UINT>(platform::layer::TakeSnapshot().size());
    } catch (const std::exception&) {
        return 0;
    }
}

MMRESULT midiOutGetDevCapsA(UINT_PTR uDeviceID, MIDIOUTCAPSA* pmoc, UINT cbmoc)
{
    if (pmoc == nullptr || cbmoc < sizeof(MIDIOUTCAPSA))
        return MMSYSERR_INVALPARAM;
    platform::layer::SnapshotEntry entry;
    try {
        if (!platform::layer::EntryAt(uDeviceID, entry))
            return MMSYSERR_BADDEVICEID;
        return entry.backend->queryCaps(entry.info, *pmoc);
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
}

MMRESULT midiOutGetDevInfo(UINT_PTR uDeviceID, MIDIOUTINFO* pInfo)
{
    if (pInfo == nullptr)
        return MMSYSERR_INVALPARAM;
    platform::layer::SnapshotEntry entry;
    try {
        if (!platform::layer::EntryAt(uDeviceID, entry))
            return MMSYSERR_BADDEVICEID;
        pInfo->name = entry.shownName;
        pInfo->address = entry.system + ":" + entry.info.address;
        pInfo->client = entry.info.client;
        pInfo->identity = entry.system + ":" + (entry.info.identity.empty() ? entry.info.address : entry.info.identity);
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

std::vector<std::string> midiOutGetSilentSystems()
{
    try {
        return platform::layer::SilentSystems();
    } catch (const std::exception&) {
        return {};
    }
}
