// The callback thread of an open device. A backend reports a finished block,
// a damaged one or a lost device from its own thread by queueing an event
// for the handle; the callback thread takes the events one at a time and
// calls the owner back with no lock of ours held, so the callback may call
// back into the service (the transmitter unprepares its header from there).
// Only this thread calls the owner's callback.
#include <utility>

#include "midi_layer.h"

void MidiOutHandle::blockDone()
{
    queue(Event::Done);
}

void MidiOutHandle::blockDamaged()
{
    queue(Event::Damaged);
}

void MidiOutHandle::deviceLost()
{
    std::lock_guard lock(mutex);
    lost = true;
    events.push_back(Event::Lost);
    wake.notify_one();
}

void MidiOutHandle::queue(Event e)
{
    std::lock_guard lock(mutex);
    events.push_back(e);
    wake.notify_one();
}

void MidiOutHandle::run(std::shared_ptr<MidiOutHandle> self)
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
            // Its owner may ask what was played before the report reaches it:
            // all of it, not nothing.
            h.doneLength = e == Event::Done ? hdr->dwBufferLength : 0;
            if (e == Event::Done)
                msg = MOM_DONE;
            lostReported = e == Event::Lost;
        }
        lock.unlock();
        // Nothing more is written once the device is gone, even if its
        // system carries on.
        if (e == Event::Lost)
            h.dropOutput();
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
