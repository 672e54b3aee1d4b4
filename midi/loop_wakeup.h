#pragma once
// The notification target of a transmitter driven from a plain loop (the
// command-line sender, tests, benchmarks) instead of a window.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/post_message.h"

class LoopWakeup final : public NotifyTarget {
public:
    // Called on the MIDI output layer's callback thread, or by Pump itself.
    void post(UINT, WPARAM, LPARAM) override
    {
        std::lock_guard lock(m_mutex);
        m_pending = true;
        m_changed.notify_one();
    }
    // Forgets what has been posted so far: the notifications a Pump posts
    // itself only say to come back once TimeToWait allows.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_pending = false;
    }
    // Waits for a notification, at most `limit`; true if one came.
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        const bool came = m_changed.wait_for(lock, limit, [&] { return m_pending; });
        m_pending = false;
        return came;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_pending = false;
};
