// The scripted test device, a MidiBackend like the real systems, so that the
// service's numbering, callback thread and close run exactly as they do over
// ALSA or JACK. Each open output has a worker thread that plays the part of
// the system's own thread: it reports finished blocks and a lost device.
#include "platform/midiout/scripted/scripted_midi.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/midiout/midi_backend.h"
#include "platform/midiout/midi_systems.h"

namespace platform::scripted {
namespace {

using Clock = std::chrono::steady_clock;

class Output;

class Device final : public ScriptedDevice, public std::enable_shared_from_this<Device> {
public:
    Device(std::string name, WORD tech) : m_name(std::move(name)) { technology = tech; }

    const std::string& name() const override { return m_name; }
    std::vector<std::vector<std::uint8_t>> received() const override
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    int openCount() const override
    {
        std::lock_guard lock(m_mutex);
        return m_openCount;
    }
    bool isOpen() const override
    {
        std::lock_guard lock(m_mutex);
        return m_output != nullptr;
    }
    bool holdsBlock() const override;
    bool complete() override;
    void unplug() override;
    bool damage() override;

    bool unplugged() const
    {
        std::lock_guard lock(m_mutex);
        return m_unplugged;
    }
    std::unique_ptr<MidiOutput> open(OutputListener& listener);
    std::function<void()> onGone;  // set once, before the device is shared

    // Called by the output (owner's thread).
    bool takePrepare()
    {
        std::lock_guard lock(m_mutex);
        const int index = m_prepares++;
        return refusePrepareFrom < 0 || index < refusePrepareFrom;
    }
    bool takeLongMessage(const std::uint8_t* data, std::size_t size)
    {
        std::lock_guard lock(m_mutex);
        const int index = m_longMessages++;
        if (m_unplugged || (refuseLongMsgFrom >= 0 && index >= refuseLongMsgFrom))
            return false;
        m_received.emplace_back(data, data + size);
        return true;
    }
    void detach(Output* output)
    {
        std::lock_guard lock(m_mutex);
        if (m_output == output)
            m_output = nullptr;
    }

private:
    const std::string m_name;
    mutable std::mutex m_mutex;  // before an output's mutex, never after
    std::vector<std::vector<std::uint8_t>> m_received;
    int m_openCount = 0;
    int m_prepares = 0;      // prepare requests so far, over all opens
    int m_longMessages = 0;  // long-message requests so far, over all opens
    bool m_unplugged = false;
    Output* m_output = nullptr;
};

class Output final : public MidiOutput {
public:
    Output(std::shared_ptr<Device> device, OutputListener& listener)
        : m_device(std::move(device)), m_listener(listener), m_thread([this] { run(); })
    {
    }

    ~Output() override
    {
        m_device->detach(this);
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    bool send(const std::uint8_t* data, std::size_t size) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_held)
                return false;
        }
        if (!m_device->takeLongMessage(data, size))
            return false;
        const auto completion = m_device->completion;
        const int delay = m_device->delayMs;
        {
            std::lock_guard lock(m_mutex);
            m_tellsPlayed = m_device->tellsBytesPlayed;
            m_sentAt = timeGetTime();
            m_size = size;
            m_held = true;
            m_sent = true;
            m_manual = completion == ScriptedDevice::Completion::Manual;
            m_due = Clock::now();
            if (completion == ScriptedDevice::Completion::AfterDelay)
                m_due += std::chrono::milliseconds(delay);
        }
        m_wake.notify_one();
        return true;
    }

    bool allowPrepare() override { return m_device->takePrepare(); }

    std::int64_t bytesPlayed() const override
    {
        std::lock_guard lock(m_mutex);
        if (!m_tellsPlayed)
            return -1;
        if (!m_held)
            return static_cast<std::int64_t>(m_size);
        // Byte i starts on the line at LineOffsetMicros(i).
        const auto elapsedUs = static_cast<std::int64_t>(static_cast<std::int32_t>(timeGetTime() - m_sentAt)) * 1000;
        if (elapsedUs < 0)
            return 0;
        const std::int64_t started = elapsedUs * 9 / 3200 + 1;
        return std::min<std::int64_t>(started, static_cast<std::int64_t>(m_size));
    }

    bool held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    bool requestComplete()
    {
        std::lock_guard lock(m_mutex);
        if (!m_held)
            return false;
        m_completeNow = true;
        m_wake.notify_one();
        return true;
    }
    bool requestDamaged()
    {
        std::lock_guard lock(m_mutex);
        if (!m_sent)
            return false;
        m_damagedNow = true;
        m_wake.notify_one();
        return true;
    }
    void requestLost()
    {
        std::lock_guard lock(m_mutex);
        m_lostNow = true;
        m_wake.notify_one();
    }

private:
    // The device's own thread.
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_stop)
                return;
            // A damage report pending together with a loss goes first, so
            // that a test can follow one with the other.
            if (m_damagedNow) {
                m_damagedNow = false;
                lock.unlock();
                m_listener.blockDamaged();
                lock.lock();
                continue;
            }
            if (m_lostNow) {
                m_lostNow = false;
                m_held = false;
                lock.unlock();
                m_listener.deviceLost();
                lock.lock();
                continue;
            }
            if (m_held && (m_completeNow || (!m_manual && Clock::now() >= m_due))) {
                m_held = false;
                m_completeNow = false;
                lock.unlock();
                m_listener.blockDone();
                lock.lock();
                continue;
            }
            if (m_held && !m_manual)
                m_wake.wait_until(lock, m_due);
            else
                m_wake.wait(lock);
        }
    }

    const std::shared_ptr<Device> m_device;
    OutputListener& m_listener;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_held = false;
    bool m_manual = false;
    bool m_completeNow = false;
    bool m_lostNow = false;
    bool m_damagedNow = false;
    bool m_sent = false;  // a block was accepted since the open
    bool m_tellsPlayed = false;
    DWORD m_sentAt = 0;
    std::size_t m_size = 0;
    Clock::time_point m_due{};
    std::thread m_thread;  // last: starts once everything above exists
};

bool Device::holdsBlock() const
{
    std::lock_guard lock(m_mutex);
    return m_output != nullptr && m_output->held();
}

bool Device::complete()
{
    std::lock_guard lock(m_mutex);
    return m_output != nullptr && m_output->requestComplete();
}

bool Device::damage()
{
    std::lock_guard lock(m_mutex);
    return m_output != nullptr && m_output->requestDamaged();
}

void Device::unplug()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_unplugged)
            return;
        m_unplugged = true;
        if (m_output)
            m_output->requestLost();
    }
    if (onGone)
        onGone();
}

std::unique_ptr<MidiOutput> Device::open(OutputListener& listener)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_unplugged || failOpen || m_output != nullptr)
            return nullptr;
    }
    auto output = std::make_unique<Output>(shared_from_this(), listener);
    std::lock_guard lock(m_mutex);
    m_output = output.get();
    ++m_openCount;
    return output;
}

class Backend final : public MidiBackend {
public:
    std::shared_ptr<Device> add(const std::string& name, WORD technology, std::size_t position)
    {
        auto device = std::make_shared<Device>(name, technology);
        device->onGone = [this] { reportChange(); };
        {
            std::lock_guard lock(m_mutex);
            m_devices.insert(m_devices.begin() + static_cast<std::ptrdiff_t>(std::min(position, m_devices.size())),
                             {m_nextAddress++, device});
        }
        reportChange();
        return device;
    }

    void watchPorts(platform::PortsListener* listener) override
    {
        std::lock_guard lock(m_listenerMutex);
        m_listener = listener;
    }

    // The device's own thread would report it; the test's call does here,
    // outside any call of the service's owner.
    void reportChange()
    {
        std::lock_guard lock(m_listenerMutex);
        if (m_listener)
            m_listener->portsChanged();
    }

    std::vector<PortInfo> listPorts() override
    {
        std::vector<PortInfo> ports;
        std::lock_guard lock(m_mutex);
        for (const auto& [address, device] : m_devices) {
            const Device& d = *device;
            if (d.unplugged())
                continue;
            PortInfo port;
            port.name = d.name();
            port.kind = d.technology == MOD_MIDIPORT ? PortKind::Hardware
                : d.technology == MOD_MAPPER         ? PortKind::Router
                                                     : PortKind::Synth;
            port.address = std::to_string(address);
            // A port added again under the same name is that device replugged,
            // as ALSA tells it by its client and port names.
            port.identity = d.name();
            ports.push_back(std::move(port));
        }
        return ports;
    }

    std::unique_ptr<MidiOutput> open(const std::string& address, OutputListener& listener) override
    {
        auto device = find(address);
        return device ? device->open(listener) : nullptr;
    }

    MMRESULT queryCaps(const PortInfo& port, MIDIOUTCAPSA& caps) override
    {
        auto device = find(port.address);
        if (!device || device->unplugged())
            return MIDIERR_NODEVICE;
        if (device->failCaps)
            return MMSYSERR_ERROR;
        platform::FillCaps(device->name(), device->technology, caps);
        return MMSYSERR_NOERROR;
    }

private:
    std::shared_ptr<Device> find(const std::string& address)
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [at, device] : m_devices)
            if (std::to_string(at) == address)
                return device;
        return nullptr;
    }

    std::mutex m_mutex;
    // In listing order, each with its address: the order it was added in.
    std::vector<std::pair<std::size_t, std::shared_ptr<Device>>> m_devices;
    std::size_t m_nextAddress = 0;
    std::mutex m_listenerMutex;  // held while a report runs, so that watchPorts(nullptr) waits for it
    platform::PortsListener* m_listener = nullptr;
};

// The one system that exists at a time (the class keeps no members of its own).
Backend* g_backend = nullptr;

}  // namespace

ScriptedMidiSystem::ScriptedMidiSystem()
{
    if (g_backend)
        throw std::logic_error("only one ScriptedMidiSystem at a time");
    g_backend = new Backend;
    // Ports numbered as added. The scope keeps the claims of tests that run
    // side by side apart, and is shared with a child the test forks.
    platform::UseMidiSystems({{{"scripted", g_backend}}, true, "scripted-" + std::to_string(::getpid()) + "/"});
}

ScriptedMidiSystem::~ScriptedMidiSystem()
{
    platform::UseMidiSystems({});
    delete g_backend;
    g_backend = nullptr;
}

std::shared_ptr<ScriptedDevice> ScriptedMidiSystem::addPort(const std::string& name, WORD technology)
{
    return g_backend->add(name, technology, static_cast<std::size_t>(-1));
}

std::shared_ptr<ScriptedDevice> ScriptedMidiSystem::insertPort(std::size_t position, const std::string& name,
                                                               WORD technology)
{
    return g_backend->add(name, technology, position);
}

void SetTestClock(std::function<DWORD()> clock)
{
    platform::UseMidiClock(std::move(clock));
}

}  // namespace platform::scripted
