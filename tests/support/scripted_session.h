#pragma once
// What the update dialog's tests run it against, begun in a test's init()
// and ended in its cleanup(): the scripted MIDI system, a hand-set
// millisecond clock, and a resource table whose image is one short message.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/midiout/scripted/scripted_midi.h"
#include "resources/resource_ids.h"
#include "resources/resource_table.h"

namespace dialogtest {

// 6 bytes: 2 ms of line time, so the whole transfer waits 502 ms.
inline constexpr std::uint8_t kImage6[] = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
inline constexpr int kWholeWaitMs = 502;

// What timeGetTime() says while the test clock is set to it.
inline std::atomic<DWORD> g_now{0x10000};

class ScriptedSession {
public:
    void begin()
    {
        g_now = 0x10000;
        platform::scripted::SetTestClock([] { return g_now.load(); });
        m_system = std::make_unique<platform::scripted::ScriptedMidiSystem>();
        useImage(kImage6, sizeof kImage6);
    }
    void end()
    {
        m_resources.reset();
        m_system.reset();
        platform::scripted::SetTestClock(nullptr);
    }

    // The image the dialog loads from now on.
    void useImage(const std::uint8_t* bytes, std::size_t size)
    {
        m_resources.reset();
        m_resources = std::make_unique<resources::ScopedResourceTable>(
            std::vector<resources::ResourceEntry>{{IDR_IMAGE, RT_RCDATA, bytes, size}});
    }
    // A new scripted system, with no ports yet.
    void restartSystem()
    {
        m_system.reset();
        m_system = std::make_unique<platform::scripted::ScriptedMidiSystem>();
    }
    platform::scripted::ScriptedMidiSystem& system() { return *m_system; }

    // A port whose device ends a block only when the test says so.
    std::shared_ptr<platform::scripted::ScriptedDevice> addManualPort(const char* name = "KV Port")
    {
        auto dev = m_system->addPort(name);
        dev->completion = platform::scripted::ScriptedDevice::Completion::Manual;
        return dev;
    }

private:
    std::unique_ptr<platform::scripted::ScriptedMidiSystem> m_system;
    std::unique_ptr<resources::ScopedResourceTable> m_resources;
};

}  // namespace dialogtest
