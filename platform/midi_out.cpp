// The MIDI output service over the MIDI systems compiled in.
//
// Threads. Every open device has a callback thread of its own, and only that
// thread calls the owner's callback. A backend reports a finished block or a
// lost device from its own thread by queueing an event for the handle; the
// callback thread takes the events one at a time and calls back with no lock
// of ours held, so the callback may call back into the service (the
// transmitter unprepares its header from there).
//
// Closing. midiOutClose first destroys the backend output, which stops
// output and guarantees that no backend thread reports anything more; then it
// tells the callback thread to stop, throws away what is still queued and
// joins it. The handle stays valid until the join has finished, so a callback
// that is running at that moment can still unprepare its header.
#include "midi_out.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "midi_backend.h"
#include "testing/layer_hooks.h"

struct MidiOutHandle final : platform::OutputListener {
    enum class Event { Done, Lost, Damaged };

    MidiOutProcPtr callback = nullptr;
    DWORD_PTR instance = 0;
    // The owner's calls use the output; a decided loss stops it from the
    // callback thread. Each use takes a reference under outputMutex, so the
    // last one to let go destroys it.
    std::mutex outputMutex;
    std::shared_ptr<platform::MidiOutput> output;  // guarded by outputMutex
    int portLock = -1;  // the claim on the destination, held until the close
    std::atomic<bool> closing{false};
    std::thread thread;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Event> events;      // guarded by mutex
    MIDIHDR* inFlight = nullptr;   // guarded by mutex: the block the backend holds
    MIDIHDR* lastSent = nullptr;   // guarded by mutex: the block handed over last (for a damage report)
    bool lost = false;             // guarded by mutex: the backend reported the device gone
    bool stopping = false;         // guarded by mutex

    // The output goes first: until it is gone a backend thread may still
    // report to this handle.
    ~MidiOutHandle()
    {
        output.reset();
        ReleasePort();
    }

    std::shared_ptr<platform::MidiOutput> Output()
    {
        std::lock_guard lock(outputMutex);
        return output;
    }

    // Stops the output for good: nothing more reaches the device. Returns
    // once the output is gone, unless an owner's call still uses it: then
    // that call's end destroys it.
    void DropOutput()
    {
        std::shared_ptr<platform::MidiOutput> dropped;
        {
            std::lock_guard lock(outputMutex);
            dropped = std::move(output);
        }
    }

    // A decided loss (any thread but a backend's): the output stops, later
    // blocks are refused, a held block goes back to its owner unplayed.
    void Stop()
    {
        DropOutput();
        MIDIHDR* held = nullptr;
        {
            std::lock_guard lock(mutex);
            lost = true;
            held = std::exchange(inFlight, nullptr);
        }
        if (held)
            held->dwFlags.fetch_and(~MHDR_INQUEUE, std::memory_order_release);
    }

    void ReleasePort()
    {
        if (portLock >= 0)
            ::close(portLock);
        portLock = -1;
    }

    // On a backend thread.
    void blockDone() override { queue(Event::Done); }
    // On a backend thread.
    void blockDamaged() override { queue(Event::Damaged); }
    // On a backend thread.
    void deviceLost() override
    {
        std::lock_guard lock(mutex);
        lost = true;
        events.push_back(Event::Lost);
        wake.notify_one();
    }

    void queue(Event e)
    {
        std::lock_guard lock(mutex);
        events.push_back(e);
        wake.notify_one();
    }

    bool isLost()
    {
        std::lock_guard lock(mutex);
        return lost;
    }

    // The callback thread. Holds itself alive, so that a close from inside the
    // callback can let it finish on its own.
    static void run(std::shared_ptr<MidiOutHandle> self)
    {
        MidiOutHandle& h = *self;
        bool lostReported = false;
        std::unique_lock lock(h.mutex);
        for (;;) {
            h.wake.wait(lock, [&] { return h.stopping || !h.events.empty(); });
            if (h.stopping)
                return;
            const Event e = h.events.front();
            h.events.pop_front();
            if (lostReported)
                continue;
            UINT msg = MOM_CLOSE;
            MIDIHDR* hdr = nullptr;
            if (e == Event::Damaged) {
                // The block keeps its state: it may already be done.
                hdr = h.lastSent;
                if (hdr == nullptr)
                    continue;
                msg = MOM_DAMAGED;
            } else {
                hdr = std::exchange(h.inFlight, nullptr);
                if (e == Event::Done && hdr == nullptr)
                    continue;  // nothing held: a backend must report each block once, keep it so
                if (e == Event::Done)
                    msg = MOM_DONE;
                lostReported = e == Event::Lost;
            }
            lock.unlock();
            // Nothing more is written once the device is gone, even if its
            // system carries on.
            if (e == Event::Lost)
                h.DropOutput();
            if (msg == MOM_DONE)
                hdr->dwFlags.fetch_or(MHDR_DONE, std::memory_order_relaxed);
            // The header belongs to its owner again from here on.
            if (hdr && msg != MOM_DAMAGED)
                hdr->dwFlags.fetch_and(~MHDR_INQUEUE, std::memory_order_release);
            if (h.callback)
                h.callback(&h, msg, h.instance, reinterpret_cast<DWORD_PTR>(hdr), 0);
            lock.lock();
        }
    }
};

namespace {

using platform::MidiBackend;
using platform::PortInfo;
using platform::PortKind;

struct SnapshotEntry {
    MidiBackend* backend;
    PortInfo info;
    std::string system;     // "alsa", "jack": the address's qualifier
    std::string lockScope;  // tells test systems of different processes apart
    std::string shownName;  // the name, told apart from the snapshot's other entries
};

struct System {
    std::string name;
    MidiBackend* backend;
    std::string lockScope;
};

struct Layer {
    std::mutex mutex;
    MidiBackend* override = nullptr;
    bool realMade = false;
    std::vector<std::unique_ptr<MidiBackend>> real;  // ALSA first, then JACK
    std::vector<std::string> realNames;
    std::vector<MidiBackend*> standIns;              // tests: in place of the real ones
    // Set when a test system is first used; a forked child keeps it, so that
    // it competes with its parent for the same ports.
    long testScope = 0;
    bool haveSnapshot = false;
    std::vector<SnapshotEntry> snapshot;
    std::unordered_map<MidiOutHandle*, std::shared_ptr<MidiOutHandle>> handles;

    std::atomic<bool> clockSet{false};
    std::mutex clockMutex;
    std::function<DWORD()> clock;
};

// Never destroyed: callback threads and backends may outlive static destruction.
Layer& TheLayer()
{
    static Layer* layer = new Layer;
    return *layer;
}

int KindRank(PortKind kind)
{
    switch (kind) {
    case PortKind::Hardware:
        return 0;
    case PortKind::Router:
        return 1;
    case PortKind::Synth:
        return 2;
    }
    return 2;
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

// Caller holds the layer's mutex.
void MakeRealBackends(Layer& layer)
{
    if (layer.realMade)
        return;
    layer.realMade = true;
#ifdef REFLASH_HAVE_ALSA
    if (auto alsa = platform::MakeAlsaSequencerBackend()) {
        layer.real.push_back(std::move(alsa));
        layer.realNames.push_back("alsa");
    }
#endif
#ifdef REFLASH_HAVE_JACK
    if (auto jack = platform::MakeJackBackend()) {
        layer.real.push_back(std::move(jack));
        layer.realNames.push_back("jack");
    }
#endif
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

std::vector<SnapshotEntry> TakeSnapshot()
{
    Layer& layer = TheLayer();
    std::vector<System> systems;
    bool scripted = false;
    {
        std::lock_guard lock(layer.mutex);
        // Test systems claim their ports among themselves only, per process.
        const std::string testScope = "test-" + std::to_string(layer.testScope) + "/";
        if (layer.override) {
            systems.push_back({"scripted", layer.override, testScope});
            scripted = true;
        } else if (!layer.standIns.empty()) {
            for (std::size_t i = 0; i < layer.standIns.size(); ++i)
                systems.push_back({i == 0 ? "alsa" : i == 1 ? "jack" : "system" + std::to_string(i),
                                   layer.standIns[i], testScope});
        } else {
            MakeRealBackends(layer);
            for (std::size_t i = 0; i < layer.real.size(); ++i)
                systems.push_back({layer.realNames[i], layer.real[i].get(), ""});
        }
    }
    // Listing can take a moment (a JACK client is opened for it): no lock held.
    std::vector<SnapshotEntry> all;
    for (const System& sys : systems)
        for (PortInfo& port : sys.backend->listPorts())
            all.push_back({sys.backend, std::move(port), sys.name, sys.lockScope, {}});

    std::vector<SnapshotEntry> ports;
    if (scripted) {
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
    std::lock_guard lock(layer.mutex);
    layer.snapshot = ports;
    layer.haveSnapshot = true;
    return ports;
}

// The entry the number had in the last snapshot (taking one if none exists).
bool EntryAt(UINT_PTR id, SnapshotEntry& out)
{
    Layer& layer = TheLayer();
    {
        std::lock_guard lock(layer.mutex);
        if (layer.haveSnapshot) {
            if (id >= layer.snapshot.size())
                return false;
            out = layer.snapshot[id];
            return true;
        }
    }
    auto ports = TakeSnapshot();
    if (id >= ports.size())
        return false;
    out = ports[id];
    return true;
}

std::shared_ptr<MidiOutHandle> Find(HMIDIOUT hmo)
{
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mutex);
    auto it = layer.handles.find(hmo);
    return it == layer.handles.end() ? nullptr : it->second;
}

// One sender per destination on the machine: an open claims the port by
// binding a socket in the abstract namespace, named by the port's system
// and address. Another sender of ours, in this process or another, fails to
// bind the same name; the kernel drops the claim with the socket, also when
// the process dies. -1 with errno EADDRINUSE when the port is claimed.
int ClaimPort(const SnapshotEntry& entry)
{
    std::string name = "reflash-port/" + entry.lockScope + entry.system + "/" + entry.info.address;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte stays 0: the abstract namespace.
    if (name.size() > sizeof addr.sun_path - 1) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
        for (unsigned char c : name)
            hash = (hash ^ c) * 1099511628211ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        name = "reflash-port/" + std::string(hex);
    }
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool HeaderOk(const MIDIHDR* pmh, UINT cbmh)
{
    return pmh != nullptr && cbmh >= sizeof(MIDIHDR);
}

}  // namespace

namespace platform::detail {

void SetOverrideBackend(MidiBackend* backend)
{
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mutex);
    if (layer.testScope == 0)
        layer.testScope = static_cast<long>(::getpid());
    layer.override = backend;
    layer.haveSnapshot = false;
    layer.snapshot.clear();
}

void SetSystemBackends(std::vector<MidiBackend*> backends)
{
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mutex);
    if (layer.testScope == 0)
        layer.testScope = static_cast<long>(::getpid());
    layer.standIns = std::move(backends);
    layer.haveSnapshot = false;
    layer.snapshot.clear();
}

void SetClockOverride(std::function<DWORD()> clock)
{
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.clockMutex);
    layer.clock = std::move(clock);
    layer.clockSet.store(static_cast<bool>(layer.clock), std::memory_order_release);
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

}  // namespace platform::detail

// The service's calls report failures by their result, never by throwing:
// the callers are written for plain result codes.

UINT midiOutGetNumDevs()
{
    try {
        return static_cast<UINT>(TakeSnapshot().size());
    } catch (const std::exception&) {
        return 0;
    }
}

MMRESULT midiOutGetDevCapsA(UINT_PTR uDeviceID, MIDIOUTCAPSA* pmoc, UINT cbmoc)
{
    if (pmoc == nullptr || cbmoc < sizeof(MIDIOUTCAPSA))
        return MMSYSERR_INVALPARAM;
    SnapshotEntry entry;
    try {
        if (!EntryAt(uDeviceID, entry))
            return MMSYSERR_BADDEVICEID;
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
    if (auto* source = dynamic_cast<platform::detail::CapsSource*>(entry.backend))
        return source->queryCaps(entry.info.address, *pmoc);
    platform::detail::FillCaps(entry.info.name, TechnologyOf(entry.info.kind), *pmoc);
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutOpen(HMIDIOUT* phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen)
{
    if (phmo == nullptr)
        return MMSYSERR_INVALPARAM;
    *phmo = nullptr;
    if (fdwOpen != CALLBACK_FUNCTION && fdwOpen != CALLBACK_NULL)
        return MMSYSERR_INVALFLAG;
    try {
        SnapshotEntry entry;
        if (!EntryAt(uDeviceID, entry))
            return MMSYSERR_BADDEVICEID;

        auto handle = std::make_shared<MidiOutHandle>();
        if (fdwOpen == CALLBACK_FUNCTION)
            handle->callback = reinterpret_cast<MidiOutProcPtr>(dwCallback);
        handle->instance = dwInstance;
        // Where no claim can be made at all, the port opens unclaimed, as before.
        handle->portLock = ClaimPort(entry);
        if (handle->portLock < 0 && errno == EADDRINUSE)
            return MMSYSERR_ALLOCATED;
        handle->output = entry.backend->open(entry.info.address, *handle);
        if (!handle->output)
            return MIDIERR_NODEVICE;
        Layer& layer = TheLayer();
        {
            std::lock_guard lock(layer.mutex);
            layer.handles.emplace(handle.get(), handle);
        }
        try {
            handle->thread = std::thread(&MidiOutHandle::run, handle);
        } catch (const std::exception&) {
            std::lock_guard lock(layer.mutex);
            layer.handles.erase(handle.get());
            throw;
        }
        *phmo = handle.get();
        return MMSYSERR_NOERROR;
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;  // no memory or no thread: nothing is left open
    }
}

MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh)
{
    auto h = Find(hmo);
    if (!h || h->closing.load())
        return MMSYSERR_INVALHANDLE;
    if (!HeaderOk(pmh, cbmh))
        return MMSYSERR_INVALPARAM;
    if (pmh->dwFlags.load(std::memory_order_acquire) & MHDR_INQUEUE)
        return MIDIERR_STILLPLAYING;
    if (h->isLost())
        return MIDIERR_NODEVICE;
    const auto output = h->Output();
    if (!output)
        return MIDIERR_NODEVICE;
    if (!output->allowPrepare())
        return MMSYSERR_NOMEM;
    pmh->dwFlags.fetch_or(MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutLongMsg(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh)
{
    auto h = Find(hmo);
    if (!h || h->closing.load())
        return MMSYSERR_INVALHANDLE;
    if (!HeaderOk(pmh, cbmh))
        return MMSYSERR_INVALPARAM;
    const DWORD flags = pmh->dwFlags.load(std::memory_order_acquire);
    if (!(flags & MHDR_PREPARED))
        return MIDIERR_UNPREPARED;
    if (flags & MHDR_INQUEUE)
        return MIDIERR_STILLPLAYING;
    if (pmh->lpData == nullptr || pmh->dwBufferLength == 0)
        return MMSYSERR_INVALPARAM;
    {
        std::lock_guard lock(h->mutex);
        if (h->lost)
            return MIDIERR_NODEVICE;
        if (h->inFlight)
            return MIDIERR_STILLPLAYING;  // one block at a time
        h->inFlight = pmh;
        h->lastSent = pmh;
        pmh->dwFlags.fetch_and(~MHDR_DONE);
        pmh->dwFlags.fetch_or(MHDR_INQUEUE);
    }
    bool accepted = false;
    try {
        if (const auto output = h->Output())
            accepted = output->send(reinterpret_cast<const std::uint8_t*>(pmh->lpData), pmh->dwBufferLength);
    } catch (const std::exception&) {
    }
    if (!accepted) {
        {
            std::lock_guard lock(h->mutex);
            if (h->inFlight == pmh)
                h->inFlight = nullptr;
            if (h->lastSent == pmh)
                h->lastSent = nullptr;
        }
        pmh->dwFlags.fetch_and(~MHDR_INQUEUE, std::memory_order_release);
        return MIDIERR_NOTREADY;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh)
{
    // Also called from the callback thread, possibly while midiOutClose waits
    // for that thread: takes no lock that close holds while it waits.
    auto h = Find(hmo);
    if (!h)
        return MMSYSERR_INVALHANDLE;
    if (!HeaderOk(pmh, cbmh))
        return MMSYSERR_INVALPARAM;
    if (pmh->dwFlags.load(std::memory_order_acquire) & MHDR_INQUEUE)
        return MIDIERR_STILLPLAYING;
    pmh->dwFlags.fetch_and(~MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT hmo)
{
    auto h = Find(hmo);
    if (!h || h->closing.exchange(true))
        return MMSYSERR_INVALHANDLE;
    // Stops output; afterwards no backend thread reports anything (the owner
    // makes no other call meanwhile, so this is the output's last reference).
    h->DropOutput();
    h->ReleasePort();
    MIDIHDR* returned = nullptr;
    {
        std::lock_guard lock(h->mutex);
        h->stopping = true;
        h->events.clear();
        returned = std::exchange(h->inFlight, nullptr);
        h->wake.notify_one();
    }
    if (h->thread.get_id() == std::this_thread::get_id())
        h->thread.detach();  // closed from inside the callback: it ends when the callback returns
    else
        h->thread.join();
    // A block still held is handed back unplayed, without a completion report.
    if (returned)
        returned->dwFlags.fetch_and(~MHDR_INQUEUE, std::memory_order_release);
    Layer& layer = TheLayer();
    std::lock_guard lock(layer.mutex);
    layer.handles.erase(hmo);
    return MMSYSERR_NOERROR;
}

DWORD timeGetTime()
{
    Layer& layer = TheLayer();
    if (layer.clockSet.load(std::memory_order_acquire)) {
        std::function<DWORD()> clock;
        {
            std::lock_guard lock(layer.clockMutex);
            clock = layer.clock;
        }
        if (clock)
            return clock();
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

MMRESULT midiOutGetBytesPlayed(HMIDIOUT hmo, DWORD* pcbPlayed)
{
    if (pcbPlayed == nullptr)
        return MMSYSERR_INVALPARAM;
    auto h = Find(hmo);
    if (!h || h->closing.load())
        return MMSYSERR_INVALHANDLE;
    const auto output = h->Output();
    const std::int64_t played = output ? output->bytesPlayed() : -1;
    if (played < 0)
        return MMSYSERR_NOTSUPPORTED;
    MIDIHDR* held = nullptr;
    {
        std::lock_guard lock(h->mutex);
        held = h->inFlight;
    }
    if (held == nullptr) {
        *pcbPlayed = 0;
        return MMSYSERR_NOERROR;
    }
    *pcbPlayed = static_cast<DWORD>(std::min<std::int64_t>(played, held->dwBufferLength));
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutAbort(HMIDIOUT hmo)
{
    auto h = Find(hmo);
    if (!h || h->closing.load())
        return MMSYSERR_INVALHANDLE;
    h->Stop();
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetDevInfo(UINT_PTR uDeviceID, MIDIOUTINFO* pInfo)
{
    if (pInfo == nullptr)
        return MMSYSERR_INVALPARAM;
    SnapshotEntry entry;
    try {
        if (!EntryAt(uDeviceID, entry))
            return MMSYSERR_BADDEVICEID;
        pInfo->name = entry.shownName;
        pInfo->address = entry.system + ":" + entry.info.address;
    } catch (const std::exception&) {
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

void midiOutSetPortsNotify(HWND, UINT)
{
}
