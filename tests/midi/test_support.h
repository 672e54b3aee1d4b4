#pragma once
// Shared by the MIDI tests: a notification target that records what was
// posted, a hand-set millisecond clock, and images to send.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/post_message.h"
#include "platform/midiout/scripted/scripted_midi.h"

namespace miditest {

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted&) const = default;
};

// Records posts from any thread.
class Notifications final : public NotifyTarget {
public:
    void post(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back({message, wParam, lParam});
        m_changed.notify_all();
    }

    std::vector<Posted> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_posted, {});
    }

    // Waits (the test thread only) until a post with this lParam is recorded,
    // and takes everything recorded so far. The generous limit only keeps a
    // broken build from hanging.
    bool waitFor(LPARAM lParam, std::vector<Posted>* taken = nullptr)
    {
        std::unique_lock lock(m_mutex);
        const bool seen = m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const Posted& p : m_posted)
                if (p.lParam == lParam)
                    return true;
            return false;
        });
        auto all = std::exchange(m_posted, {});
        if (taken)
            *taken = std::move(all);
        return seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Posted> m_posted;
};

// The clock behind timeGetTime() for the life of the object.
class ManualClock {
public:
    explicit ManualClock(DWORD start = 1000) : m_now(start)
    {
        platform::testing::SetTestClock([this] { return m_now.load(); });
    }
    ~ManualClock() { platform::testing::SetTestClock(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void set(DWORD now) { m_now.store(now); }
    void advance(DWORD ms) { m_now.fetch_add(ms); }
    DWORD now() const { return m_now.load(); }

private:
    std::atomic<DWORD> m_now;
};

// A heap image (malloc, as the resource loader hands it over) of SysEx
// messages of up to 256 bytes; the caller gives it away or frees it.
inline BYTE* MakeImage(std::size_t n, std::vector<std::uint8_t>* copy = nullptr)
{
    auto* p = static_cast<BYTE*>(std::malloc(n == 0 ? 1 : n));
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<BYTE>(i % 256 == 0 ? 0xF0 : (i % 256 == 255 || i + 1 == n) ? 0xF7 : i % 128);
    if (copy)
        copy->assign(p, p + n);
    return p;
}

}  // namespace miditest
