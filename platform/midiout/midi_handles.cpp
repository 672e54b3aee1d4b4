// Open devices and their block headers: opening claims the destination for
// one sender, a block goes to the backend's output, and closing stops it.
//
// Closing. midiOutClose first destroys the backend output, which stops
// output and guarantees that no backend thread reports anything more; then it
// tells the callback thread to stop, throws away what is still queued and
// joins it. The handle stays valid until the join has finished, so a callback
// that is running at that moment can still unprepare its header.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "midi_layer.h"

MidiOutHandle::~MidiOutHandle()
{
    output.reset();
    releasePort();
}

void MidiOutHandle::releasePort()
{
    if (portLock >= 0)
        ::close(portLock);
    portLock = -1;
}

std::shared_ptr<platform::MidiOutput> MidiOutHandle::currentOutput()
{
    std::lock_guard lock(outputMutex);
    return output;
}

void MidiOutHandle::dropOutput()
{
    std::shared_ptr<platform::MidiOutput> dropped;
    {
        std::lock_guard lock(outputMutex);
        dropped = std::move(output);
    }
}

void MidiOutHandle::stop()
{
    dropOutput();
    MIDIHDR* held = nullptr;
    {
        std::lock_guard lock(mutex);
        lost = true;
        held = std::exchange(inFlight, nullptr);
    }
    if (held)
        held->dwFlags.fetch_and(~MHDR_INQUEUE, std::memory_order_release);
}

bool MidiOutHandle::isLost()
{
    std::lock_guard lock(mutex);
    return lost;
}

namespace platform::layer {

// One sender per destination on the machine: an open claims the port by
// binding a socket in the abstract namespace, named by the port's system
// and address. Another sender of ours, in this process or another, fails to
// bind the same name; the kernel drops the claim with the socket, also when
// the process dies. -1 with errno EADDRINUSE when the port is claimed.
int ClaimPort(const SnapshotEntry& entry)
{
    std::string name = "reflash-port/" + entry.claimScope + entry.system + "/" + entry.info.address;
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

}  // namespace platform::layer

namespace {

struct Handles {
    std::mutex mutex;
    std::unordered_map<MidiOutHandle*, std::shared_ptr<MidiOutHandle>> open;
};

// Never destroyed: callback threads may outlive static destruction.
Handles& TheHandles()
{
    static Handles* handles = new Handles;
    return *handles;
}

std::shared_ptr<MidiOutHandle> Find(HMIDIOUT hmo)
{
    Handles& handles = TheHandles();
    std::lock_guard lock(handles.mutex);
    auto it = handles.open.find(hmo);
    return it == handles.open.end() ? nullptr : it->second;
}

bool HeaderOk(const MIDIHDR* pmh, UINT cbmh)
{
    return pmh != nullptr && cbmh >= sizeof(MIDIHDR);
}

}  // namespace

MMRESULT midiOutOpen(HMIDIOUT* phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen)
{
    if (phmo == nullptr)
        return MMSYSERR_INVALPARAM;
    *phmo = nullptr;
    if (fdwOpen != CALLBACK_FUNCTION && fdwOpen != CALLBACK_NULL)
        return MMSYSERR_INVALFLAG;
    try {
        platform::layer::SnapshotEntry entry;
        if (!platform::layer::EntryAt(uDeviceID, entry))
            return MMSYSERR_BADDEVICEID;

        auto handle = std::make_shared<MidiOutHandle>();
        if (fdwOpen == CALLBACK_FUNCTION)
            handle->callback = reinterpret_cast<MidiOutProcPtr>(dwCallback);
        handle->instance = dwInstance;
        // Where no claim can be made at all (no sockets here), the port opens unclaimed.
        handle->portLock = platform::layer::ClaimPort(entry);
        if (handle->portLock < 0 && errno == EADDRINUSE)
            return MMSYSERR_ALLOCATED;
        handle->output = entry.backend->open(entry.info.address, *handle);
        if (!handle->output)
            return MIDIERR_NODEVICE;
        Handles& handles = TheHandles();
        {
            std::lock_guard lock(handles.mutex);
            handles.open.emplace(handle.get(), handle);
        }
        try {
            handle->thread = std::thread(&MidiOutHandle::run, handle);
        } catch (const std::exception&) {
            std::lock_guard lock(handles.mutex);
            handles.open.erase(handle.get());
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
    const auto output = h->currentOutput();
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
        h->doneLength = 0;
        pmh->dwFlags.fetch_and(~MHDR_DONE);
        pmh->dwFlags.fetch_or(MHDR_INQUEUE);
    }
    bool accepted = false;
    try {
        if (const auto output = h->currentOutput())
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
    h->dropOutput();
    h->releasePort();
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
    Handles& handles = TheHandles();
    std::lock_guard lock(handles.mutex);
    handles.open.erase(hmo);
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetBytesPlayed(HMIDIOUT hmo, DWORD* pcbPlayed)
{
    if (pcbPlayed == nullptr)
        return MMSYSERR_INVALPARAM;
    auto h = Find(hmo);
    if (!h || h->closing.load())
        return MMSYSERR_INVALHANDLE;
    const auto output = h->currentOutput();
    const std::int64_t played = output ? output->bytesPlayed() : -1;
    if (played < 0)
        return MMSYSERR_NOTSUPPORTED;
    DWORD length = 0;
    {
        std::lock_guard lock(h->mutex);
        if (h->inFlight == nullptr) {
            // Nothing held: a block that is done counts whole, also while
            // its report is still on the way to its owner.
            *pcbPlayed = h->doneLength;
            return MMSYSERR_NOERROR;
        }
        length = h->inFlight->dwBufferLength;
    }
    *pcbPlayed = static_cast<DWORD>(std::min<std::int64_t>(played, length));
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutAbort(HMIDIOUT hmo)
{
    auto h = Find(hmo);
    if (!h || h->closing.load())
        return MMSYSERR_INVALHANDLE;
    h->stop();
    return MMSYSERR_NOERROR;
}

