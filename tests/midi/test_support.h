#pragma once
// Shared by the MIDI tests: a hand-set millisecond clock, and images to send.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/midiout/scripted/scripted_midi.h"

namespace miditest {

// The clock behind timeGetTime() for the life of the object.
class ManualClock {
public:
    explicit ManualClock(DWORD start = 1000) : m_now(start)
    {
        platform::scripted::SetTestClock([this] { return m_now.load(); });
    }
    ~ManualClock() { platform::scripted::SetTestClock(nullptr); }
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
