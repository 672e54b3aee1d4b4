// The MIDI systems the service runs on, its clock, and the reports of ports
// appearing and going.
#include "midi_systems.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "midi_layer.h"
#include "platform/post_message.h"

namespace {

using platform::MidiBackend;
using platform::MidiSystem;

// Posts the owner's message when ports change, once until the owner has
// taken a new snapshot: a burst of changes is one message.
class PortsWatch final : public platform::PortsListener {
public:
    // On a backend thread.
    void portsChanged() override
    {
        std::lock_guard lock(m_mutex);
        if (m_target == nullptr || m_message == 0 || m_posted)
            return;
        m_posted = true;
        PostMessage(m_target, m_message, 0, 0);
    }
    void setTarget(HWND target, UINT message)
    {
        std::lock_guard lock(m_mutex);
        m_target = target;
        m_message = message;
        m_posted = false;
    }
    bool active()
    {
        std::lock_guard lock(m_mutex);
        return m_target != nullptr;
    }
    void seen()
    {
        std::lock_guard lock(m_mutex);
        m_posted = false;
    }

private:
    std::mutex m_mutex;
    HWND m_target = nullptr;
    UINT m_message = 0;
    bool m_posted = false;
};

struct State {
    // Held while the systems change or are made, and while their watches are
    // set; never by a backend's report.
    std::mutex systemsMutex;
    bool realMade = false;
    std::vector<std::unique_ptr<MidiBackend>> real;  // ALSA first, then JACK
    std::vector<MidiSystem> realSystems;
    bool given = false;  // systems handed over in place of the real ones
    platform::MidiSystemsSetup setup;
    std::vector<MidiBackend*> watched;  // the backends reporting to `watch`

    PortsWatch watch;

    std::atomic<bool> clockSet{false};
    std::mutex clockMutex;
    std::function<DWORD()> clock;
};

// Never destroyed: callback threads and backends may outlive static destruction.
State& TheState()
{
    static State* state = new State;
    return *state;
}

// Caller holds systemsMutex.
void MakeRealBackends(State& state)
{
    if (state.realMade)
        return;
    state.realMade = true;
#ifdef REFLASH_HAVE_ALSA
    if (auto alsa = platform::MakeAlsaSequencerBackend()) {
        state.realSystems.push_back({"alsa", alsa.get()});
        state.real.push_back(std::move(alsa));
    }
#endif
#ifdef REFLASH_HAVE_JACK
    if (auto jack = platform::MakeJackBackend()) {
        state.realSystems.push_back({"jack", jack.get()});
        state.real.push_back(std::move(jack));
    }
#endif
}

// Caller holds systemsMutex. The backends in use report to the watch while
// the owner wants to hear of changes, and no others do.
void UpdateWatches(State& state)
{
    std::vector<MidiBackend*> wanted;
    if (state.watch.active()) {
        const auto& systems = state.given ? state.setup.systems : state.realSystems;
        for (const MidiSystem& s : systems)
            wanted.push_back(s.backend);
    }
    for (MidiBackend* b : state.watched)
        if (std::find(wanted.begin(), wanted.end(), b) == wanted.end())
            b->watchPorts(nullptr);
    for (MidiBackend* b : wanted)
        if (std::find(state.watched.begin(), state.watched.end(), b) == state.watched.end())
            b->watchPorts(&state.watch);
    state.watched = std::move(wanted);
}

}  // namespace

namespace platform {

void UseMidiSystems(MidiSystemsSetup setup)
{
    State& state = TheState();
    {
        std::lock_guard lock(state.systemsMutex);
        state.given = !setup.systems.empty();
        state.setup = std::move(setup);
        UpdateWatches(state);
    }
    layer::DropSnapshot();
}

void UseMidiClock(std::function<DWORD()> clock)
{
    State& state = TheState();
    std::lock_guard lock(state.clockMutex);
    state.clock = std::move(clock);
    state.clockSet.store(static_cast<bool>(state.clock), std::memory_order_release);
}

}  // namespace platform

namespace platform::layer {

Systems CurrentSystems()
{
    State& state = TheState();
    std::lock_guard lock(state.systemsMutex);
    if (state.given)
        return {state.setup.systems, state.setup.listedOrder, state.setup.claimScope};
    if (!state.realMade) {
        MakeRealBackends(state);
        UpdateWatches(state);
    }
    return {state.realSystems, false, {}};
}

void PortChangesSeen()
{
    TheState().watch.seen();
}

}  // namespace platform::layer

void midiOutSetPortsNotify(HWND hWnd, UINT nMsg)
{
    State& state = TheState();
    std::lock_guard lock(state.systemsMutex);
    state.watch.setTarget(hWnd, nMsg);
    UpdateWatches(state);
}

DWORD timeGetTime()
{
    State& state = TheState();
    if (state.clockSet.load(std::memory_order_acquire)) {
        std::function<DWORD()> clock;
        {
            std::lock_guard lock(state.clockMutex);
            clock = state.clock;
        }
        if (clock)
            return clock();
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}
