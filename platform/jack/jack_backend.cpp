// MIDI output over JACK.
//
// An open device is a JACK client of its own with one MIDI output port,
// connected to the destination port. Threads:
// - JACK's process thread runs Process() once a cycle: it writes each event
//   of the block at the frame where its first byte is due on the line model.
//   It never allocates, locks or calls the listener; the block is handed to
//   it by a sequence number (published_ / released_), and it tells the
//   watcher by posting a semaphore.
// - JACK's notification thread runs the shutdown and connection callbacks:
//   they only set an atomic flag and post the semaphore.
// - The watcher thread (ours) makes every listener call: blockDone() once
//   the block's last byte has left the line, deviceLost() when the server
//   shut down, our connection to the destination went away, or no process
//   cycle ran for a second while a block was out (some JACK servers send no
//   shutdown notice at all: their cycles simply stop).
#include <jack/jack.h>
#include <jack/midiport.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jack_rules.h"
#include "platform/midi_backend.h"
#include "platform/sysex_schedule.h"

namespace platform {
namespace {

using jack::FramesSince;
using jack::LineOffsetFrames;

constexpr const char* kPortName = "out";
// The kernel's own SysEx event size; a JACK port buffer may hold less.
constexpr std::size_t kMaxSlice = 256;
// How long a send may see no cycle before the server counts as gone.
constexpr auto kCycleTimeout = std::chrono::seconds(1);
// The watcher looks at the cycle counter at least this often.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

// A missing server is the normal case when listing, and every failure
// reaches the user as a result code: libjack's own messages go nowhere.
void Silent(const char*) {}
void SilenceJack()
{
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(Silent);
        jack_set_info_function(Silent);
    });
}

struct ClientCloser {
    void operator()(jack_client_t* client) const { jack_client_close(client); }
};
using ClientPtr = std::unique_ptr<jack_client_t, ClientCloser>;

// libjack binds a socket named after the client, whatever the server, while
// a client opens: two processes opening clients of one name at once (on two
// servers) break each other's open. The process id keeps ours apart.
std::string ClientName(const char* role)
{
    return std::string("Reflasher") + role + "-" + std::to_string(getpid());
}

ClientPtr OpenClient(const char* role)
{
    SilenceJack();
    jack_status_t status{};
    return ClientPtr(jack_client_open(ClientName(role).c_str(), JackNoStartServer, &status));
}

// Names of the clients this process has open, so that listing skips them.
class OwnClients {
public:
    static OwnClients& get()
    {
        static OwnClients* clients = new OwnClients;  // outlives static destruction
        return *clients;
    }
    void add(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        names_.insert(name);
    }
    void remove(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        names_.erase(name);
    }
    std::set<std::string> snapshot()
    {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

std::string ClientOf(const std::string& portName)
{
    return portName.substr(0, portName.find(':'));
}

bool IsMidiInput(jack_port_t* port)
{
    return port && (jack_port_flags(port) & JackPortIsInput) &&
           std::strcmp(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE) == 0;
}

timespec MonotonicIn(std::chrono::nanoseconds delay)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long ns = ts.tv_nsec + delay.count();
    ts.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

class JackOutput final : public MidiOutput {
public:
    JackOutput(OutputListener& listener, ClientPtr client, std::string destination)
        : listener_(listener),
          client_(std::move(client)),
          rtClient_(client_.get()),
          destination_(std::move(destination))
    {
        sem_init(&wake_, 0, 0);
        clientName_ = jack_get_client_name(client_.get());
        OwnClients::get().add(clientName_);
    }

    ~JackOutput() override
    {
        // No event is written from the next cycle on, and no listener call
        // starts once the watcher has seen stop_.
        stop_.store(true, std::memory_order_release);
        sem_post(&wake_);
        if (watcher_.joinable())
            watcher_.join();
        // Closing takes the client out of the graph and ends JACK's threads,
        // so the block's data is no longer read. (No separate deactivate:
        // libjack cannot deactivate a client whose server is gone.)
        closeClient();
        OwnClients::get().remove(clientName_);
        sem_destroy(&wake_);
    }

    // On the opener's thread. False when the port cannot be made, the
    // connection fails or the server runs no cycle.
    bool start()
    {
        jack_client_t* client = client_.get();
        port_ = jack_port_register(client, kPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!port_)
            return false;
        rate_ = jack_get_sample_rate(client);
        jack_set_process_callback(client, &JackOutput::ProcessThunk, this);
        jack_on_info_shutdown(client, &JackOutput::ShutdownThunk, this);
        jack_set_port_connect_callback(client, &JackOutput::ConnectThunk, this);
        if (jack_activate(client) != 0)
            return false;
        const int rc = jack_connect(client, jack_port_name(port_), destination_.c_str());
        if (rc != 0 && rc != EEXIST)
            return false;
        // No waiting for a first cycle here: the opener may be the window's
        // thread. A port buffer smaller than a slice is met in the process
        // callback, and a server that runs no cycle is the watcher's to find.
        watcher_ = std::thread(&JackOutput::watch, this);
        return true;
    }

    // On the owner's thread.
    bool send(const std::uint8_t* data, std::size_t size) override
    {
        std::lock_guard lock(clientMutex_);
        if (!client_ || lost_.load(std::memory_order_acquire) || serverGone_.load() || (!data && size))
            return false;
        const std::uint32_t seq = published_.load(std::memory_order_relaxed);
        if (released_.load(std::memory_order_acquire) != seq)
            return false;  // the last block is still going out
        // The process thread does not look at block_ until published_ moves.
        block_.data = data;
        block_.size = size;
        block_.events = ScheduleSysex(data, size, kMaxSlice);
        block_.sendFrame = jack_frame_time(client_.get());
        published_.store(seq + 1, std::memory_order_release);
        return true;
    }

    // On the owner's thread, when the output goes. A client whose server has
    // stopped answering cannot be closed: libjack would wait for that server
    // for good, on what may be the window's thread. Such a client is stopped
    // (nothing more is written, no listener call follows, the block is no
    // longer read) and true is returned: the caller then leaves this object
    // alive, since a server that wakes up again calls back into it.
    bool abandon()
    {
        if (!stalled_.load(std::memory_order_acquire))
            return false;
        stop_.store(true);
        while (inProcess_.load())
            std::this_thread::yield();  // a cycle's work takes microseconds
        sem_post(&wake_);
        if (watcher_.joinable())
            watcher_.join();
        return true;
    }

private:
    void closeClient()
    {
        std::lock_guard lock(clientMutex_);
        client_.reset();
    }

    struct Block {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::vector<SysexEvent> events;
        jack_nframes_t sendFrame = 0;
    };

    static int ProcessThunk(jack_nframes_t nframes, void* self)
    {
        static_cast<JackOutput*>(self)->process(nframes);
        return 0;
    }
    // On JACK's notification thread (or in a signal handler): only
    // async-signal-safe work here.
    static void ShutdownThunk(jack_status_t, const char*, void* arg)
    {
        auto* self = static_cast<JackOutput*>(arg);
        self->serverGone_.store(true);
        sem_post(&self->wake_);
    }
    // On JACK's notification thread.
    static void ConnectThunk(jack_port_id_t, jack_port_id_t, int connect, void* arg)
    {
        auto* self = static_cast<JackOutput*>(arg);
        if (!connect) {
            self->disconnectSeen_.store(true, std::memory_order_release);
            sem_post(&self->wake_);
        }
    }

    // On JACK's process thread: no allocation, no lock, no listener call.
    void process(jack_nframes_t nframes)
    {
        // Paired with abandon(): either it sees this cycle under way and waits
        // for it, or this cycle sees stop_ and leaves the block alone.
        inProcess_.store(true);
        struct Leave {
            std::atomic<bool>& flag;
            ~Leave() { flag.store(false, std::memory_order_release); }
        } leave{inProcess_};
        cycles_.fetch_add(1, std::memory_order_relaxed);
        void* buffer = jack_port_get_buffer(port_, nframes);
        jack_midi_clear_buffer(buffer);
        if (stop_.load())
            return;

        const std::uint32_t seq = published_.load(std::memory_order_acquire);
        if (seq != rtSeq_) {
            rtSeq_ = seq;
            rtActive_ = true;
            rtNext_ = 0;
            rtPartial_ = 0;
            rtStarted_ = false;
        }
        if (!rtActive_)
            return;

        const jack_nframes_t cycleStart = jack_last_frame_time(rtClient_);
        if (!rtStarted_) {
            // The line starts at the send, or at this cycle if the send
            // moment lies before it (no frame before the cycle can be written).
            rtBase_ = FramesSince(block_.sendFrame, cycleStart) > 0 ? block_.sendFrame : cycleStart;
            rtEnd_ = rtBase_ + LineOffsetFrames(block_.size, rate_);
            rtStarted_ = true;
        }

        jack_nframes_t minOffset = 0;
        bool wrote = false;
        while (rtNext_ < block_.events.size()) {
            const SysexEvent& event = block_.events[rtNext_];
            const std::size_t at = event.offset + rtPartial_;
            const jack_nframes_t due = rtBase_ + LineOffsetFrames(at, rate_);
            const std::int32_t fromStart = FramesSince(due, cycleStart);
            if (fromStart >= static_cast<std::int32_t>(nframes))
                break;  // due in a later cycle
            // Late events go at the start; events in a buffer stay in time order.
            jack_nframes_t offset = fromStart < 0 ? 0 : static_cast<jack_nframes_t>(fromStart);
            offset = std::max(offset, minOffset);
            std::size_t n = event.size - rtPartial_;
            const std::size_t room = jack_midi_max_event_size(buffer);
            if (n > room) {
                // Whole events when they fit; a slice only when even an empty
                // buffer could not take the rest.
                if (wrote || room == 0)
                    break;
                n = room;
            }
            if (jack_midi_event_write(buffer, offset, block_.data + at, n) != 0)
                break;
            wrote = true;
            minOffset = offset;
            // A late event moves the end of the line with it.
            const jack_nframes_t pieceEnd = cycleStart + offset + LineOffsetFrames(n, rate_);
            if (FramesSince(pieceEnd, rtEnd_) > 0)
                rtEnd_ = pieceEnd;
            rtPartial_ += n;
            if (rtPartial_ == event.size) {
                ++rtNext_;
                rtPartial_ = 0;
            }
        }

        // Done once the cycle holding the last byte has been played out,
        // one period after it was written.
        if (rtNext_ == block_.events.size() && FramesSince(cycleStart, rtEnd_ + nframes) >= 0) {
            rtActive_ = false;
            released_.store(seq, std::memory_order_release);
            sem_post(&wake_);
        }
    }

    // The watcher thread: every listener call is made here.
    void watch()
    {
        std::uint32_t reported = released_.load(std::memory_order_acquire);
        std::uint32_t lastCycles = cycles_.load(std::memory_order_relaxed);
        auto lastCycleSeen = std::chrono::steady_clock::now();
        for (;;) {
            const timespec until = MonotonicIn(kWatchInterval);
            if (sem_clockwait(&wake_, CLOCK_MONOTONIC, &until) == 0) {
                while (sem_trywait(&wake_) == 0) {
                    // one look at the state answers every post
                }
            }
            if (stop_.load(std::memory_order_acquire))
                return;

            const std::uint32_t released = released_.load(std::memory_order_acquire);
            if (released != reported) {
                reported = released;
                listener_.blockDone();
            }

            const auto now = std::chrono::steady_clock::now();
            const std::uint32_t cycles = cycles_.load(std::memory_order_relaxed);
            if (cycles != lastCycles) {
                lastCycles = cycles;
                lastCycleSeen = now;
            }
            const bool sending = published_.load(std::memory_order_acquire) != released;
            const bool silent = sending && now - lastCycleSeen >= kCycleTimeout;
            bool lost = serverGone_.load() || silent;
            if (!lost && disconnectSeen_.exchange(false, std::memory_order_acq_rel))
                lost = !jack_port_connected_to(port_, destination_.c_str());
            if (lost) {
                if (silent && !serverGone_.load())
                    stalled_.store(true, std::memory_order_release);
                lost_.store(true, std::memory_order_release);
                // A client of a server that is gone is closed at once: a
                // server started later may reuse its shared memory.
                if (serverGone_.load())
                    closeClient();
                if (!stop_.load(std::memory_order_acquire))
                    listener_.deviceLost();
                return;
            }
        }
    }

    OutputListener& listener_;
    ClientPtr client_;
    // The same client for the process thread, which must not read client_
    // while the watcher may be closing it.
    jack_client_t* const rtClient_;
    std::string destination_;
    std::string clientName_;
    std::mutex clientMutex_;  // the watcher may close the client while the owner sends
    jack_port_t* port_ = nullptr;
    jack_nframes_t rate_ = 48000;
    sem_t wake_{};
    std::thread watcher_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> serverGone_{false};
    std::atomic<bool> disconnectSeen_{false};
    std::atomic<bool> lost_{false};
    std::atomic<bool> stalled_{false};  // the server runs no cycles and may never answer again
    std::atomic<bool> inProcess_{false};
    std::atomic<std::uint32_t> cycles_{0};

    // Written by send() while released_ == published_; read by the process
    // thread from the moment published_ moves until it moves released_.
    Block block_;
    std::atomic<std::uint32_t> published_{0};
    std::atomic<std::uint32_t> released_{0};

    // The process thread's own.
    std::uint32_t rtSeq_ = 0;
    bool rtActive_ = false;
    bool rtStarted_ = false;
    std::size_t rtNext_ = 0;
    std::size_t rtPartial_ = 0;
    jack_nframes_t rtBase_ = 0;
    jack_nframes_t rtEnd_ = 0;
};

// What open() hands out.
class JackOutputHandle final : public MidiOutput {
public:
    explicit JackOutputHandle(std::unique_ptr<JackOutput> output) : output_(std::move(output)) {}
    ~JackOutputHandle() override
    {
        if (output_->abandon())
            (void)output_.release();  // left open: see abandon()
    }
    bool send(const std::uint8_t* data, std::size_t size) override { return output_->send(data, size); }

private:
    std::unique_ptr<JackOutput> output_;
};

class JackBackend final : public MidiBackend {
public:
    std::vector<PortInfo> listPorts() override
    {
        std::vector<PortInfo> ports;
        ClientPtr client = OpenClient("-list");
        if (!client)
            return ports;  // no server: nothing to list
        std::set<std::string> own = OwnClients::get().snapshot();
        own.insert(jack_get_client_name(client.get()));
        const char** names = jack_get_ports(client.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        if (!names)
            return ports;
        const int nameSize = jack_port_name_size();
        std::vector<char> alias1(static_cast<std::size_t>(nameSize)), alias2(static_cast<std::size_t>(nameSize));
        for (const char** name = names; *name; ++name) {
            jack_port_t* port = jack_port_by_name(client.get(), *name);
            if (!IsMidiInput(port) || jack_port_is_mine(client.get(), port) || own.count(ClientOf(*name)))
                continue;
            PortInfo info;
            info.name = *name;
            info.address = *name;
            info.kind = (jack_port_flags(port) & JackPortIsPhysical) ? PortKind::Hardware : PortKind::Router;
            char* aliases[2] = {alias1.data(), alias2.data()};
            const int count = jack_port_get_aliases(port, aliases);
            std::vector<std::string> found;
            for (int i = 0; i < count && i < 2; ++i)
                found.emplace_back(aliases[i]);
            info.bridgedName = jack::BridgedAlsaName(info.name, found);
            ports.push_back(std::move(info));
        }
        jack_free(names);
        return ports;
    }

    std::unique_ptr<MidiOutput> open(const std::string& address, OutputListener& listener) override
    {
        ClientPtr client = OpenClient("");
        if (!client)
            return nullptr;
        if (!IsMidiInput(jack_port_by_name(client.get(), address.c_str())))
            return nullptr;  // the port has gone since it was listed
        auto output = std::make_unique<JackOutput>(listener, std::move(client), address);
        if (!output->start())
            return nullptr;
        return std::make_unique<JackOutputHandle>(std::move(output));
    }
};

}  // namespace

std::unique_ptr<MidiBackend> MakeJackBackend()
{
    return std::make_unique<JackBackend>();
}

}  // namespace platform
