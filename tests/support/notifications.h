#pragma once
// A notification target for tests: records what the transmitter and the
// MIDI output layer post, from any thread, and wakes the test's thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/post_message.h"

namespace testsupport {

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted&) const = default;
};

class Notifications final : public NotifyTarget {
public:
    using Clock = std::chrono::steady_clock;

    void post(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        std::lock_guard lock(m_mutex);
        if (lParam == 0 && !m_firstZero)
            m_firstZero = Clock::now();
        m_posted.push_back({message, wParam, lParam});
        m_changed.notify_all();
    }

    // Everything recorded since the last take or wait.
    std::vector<Posted> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_posted, {});
    }

    // Waits, as a window's loop does, for anything posted, at most `limit`;
    // true if something was, and forgets it.
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        const bool got = m_changed.wait_for(lock, limit, [&] { return !m_posted.empty(); });
        m_posted.clear();
        return got;
    }

    // Waits until a post with this lParam is recorded, and takes everything
    // recorded so far. The generous limit only keeps a broken build from
    // hanging.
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

    // When the first post that asks for a Pump at once (lParam 0: a finished
    // block or a loss the layer reports) came, whatever was taken since.
    std::optional<Clock::time_point> firstCompletion() const
    {
        std::lock_guard lock(m_mutex);
        return m_firstZero;
    }
    std::optional<Clock::time_point> waitFirstCompletion(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_firstZero.has_value(); });
        return m_firstZero;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Posted> m_posted;
    std::optional<Clock::time_point> m_firstZero;
};

}  // namespace testsupport
