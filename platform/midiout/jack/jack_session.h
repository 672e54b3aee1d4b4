#pragma once
// The program's one JACK client, the session: its worker, its monitor, the
// notification callbacks, the port table and the process callback that
// serves the open outputs (jack_output.h). What each thread may do is told
// at the top of jack_backend.cpp. The small pieces before the session (our
// clients' names, the ports notice, a connection) are shared with the
// backend and the outputs.
#include <jack/jack.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "pipewire_graph.h"
#include "platform/midiout/midi_backend.h"

namespace platform::jack {

using Clock = std::chrono::steady_clock;

// Output ports a client may hold at once.
constexpr std::size_t kMaxPorts = 8;

// The monotonic clock in nanoseconds (PipeWire's clock too); safe on JACK's
// process thread.
std::int64_t NowNs();

// Waits for a post, at most `delay`, and takes every post made meanwhile.
void WaitAndDrain(sem_t& sem, std::chrono::nanoseconds delay);

// Names of the clients this process has open (also ones given up on), so
// that listing skips them.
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

// The ports listener of a backend, shared with its clients (a client given
// up on may outlive the backend).
class PortsNotice {
public:
    void set(PortsListener* listener)
    {
        std::lock_guard lock(mutex_);  // waits for a call under way
        listener_ = listener;
    }
    void changed()
    {
        std::lock_guard lock(mutex_);
        if (listener_)
            listener_->portsChanged();
    }

private:
    // Recursive: the listener may stop the reports from inside its call.
    std::recursive_mutex mutex_;
    PortsListener* listener_ = nullptr;
};

// Runs tasks one at a time on the thread that calls run().
class Worker {
public:
    void post(std::function<void()> task)
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        wake_.notify_one();
    }
    // Runs what is posted until quit() has been posted and reached.
    void run()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            if (!task)
                return;
            task();
        }
    }
    void quit() { post({}); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
};

class JackOutput;

// An output's connection to its destination, made on the worker.
// It carries data only once the server has told us of it: PipeWire makes the
// link after jack_connect() has returned, and tells when it is complete.
struct Connection {
    std::atomic<bool> made{false};
    std::atomic<bool> refused{false};
    std::atomic<bool> confirmed{false};    // the server's connect notice came
    std::uint32_t noticesBefore = 0;       // the slot's connect notices before it was asked for
};

// The program's JACK client, its ports and its threads.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Starts opening the client on a worker of its own.
    static std::shared_ptr<Session> Start(std::shared_ptr<PortsNotice> notice);

    ~Session();

    // True once the client is open; false when it cannot be (no server) or
    // has not opened by the deadline.
    bool waitOpen(Clock::time_point deadline);
    bool opening();

    // The client can no longer be used: its server went, it never opened, or
    // we gave up on it.
    bool failed() const
    {
        return failed_.load(std::memory_order_acquire) || gone_.load(std::memory_order_acquire) ||
               abandoned_.load(std::memory_order_acquire);
    }
    bool gone() const { return gone_.load(std::memory_order_acquire); }
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

    // The server stopped answering: nothing more is written from the next
    // cycle on, and the client is left to the worker, stuck or not.
    void abandon();

    // Activates the client behind what is queued now, once: the listing that
    // opened it needs neither the activation nor the port.
    void activateSoon();

    // Closes the client and ends the threads once the worker gets to it.
    void retire();
    bool waitEnded(Clock::time_point deadline);

    // Whether the server still runs cycles. A cycle within the last two
    // periods answers at once; otherwise this waits for one until the
    // deadline. True while the client is not yet active: a call queued
    // behind the activation then tells.
    bool answering(Clock::time_point deadline);

    // Runs task(client) on the worker and returns its result; nullopt when
    // the worker has not finished it by the deadline (the client is then
    // given up on) or the client has been closed.
    template <class R>
    std::optional<R> call(std::function<std::optional<R>(jack_client_t*)> task, Clock::time_point deadline)
    {
        struct Pending {
            std::mutex mutex;
            std::condition_variable finished;
            bool done = false;
            std::optional<R> result;
        };
        auto pending = std::make_shared<Pending>();
        worker_.post([this, pending, task = std::move(task)] {
            std::optional<R> result;
            if (workerClient_)
                result = task(workerClient_);
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            pending->done = true;
            pending->finished.notify_all();
        });
        std::unique_lock lock(pending->mutex);
        if (!pending->finished.wait_until(lock, deadline, [&] { return pending->done; })) {
            lock.unlock();
            abandon();
            return std::nullopt;
        }
        return std::move(pending->result);
    }
    void post(std::function<void(jack_client_t*)> task);

    const std::string& name() const { return name_; }
    jack_nframes_t rate() const { return rate_; }
    // Served by PipeWire's JACK library rather than by jackd.
    bool pipeWire() const { return pipeWire_; }
    std::uint32_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
    std::uint32_t xruns() const { return xruns_.load(std::memory_order_acquire); }
    std::uint32_t disconnects() const { return disconnects_.load(std::memory_order_acquire); }
    // On PipeWire, the daemon's word on cycles that a client of our graph
    // missed; null on jackd, or where the daemon gives none.
    const PipeWireGraph* graph() const { return graph_.load(std::memory_order_acquire); }
    // The period in nanoseconds, as the last cycle ran.
    std::int64_t periodNs() const;

    bool connected(jack_port_t* port, const std::string& destination);

    // On the worker: a free output port for a device, or -1.
    int takePort(jack_client_t* client);
    // Connects the slot's port to the destination on the worker, after the
    // opener has gone on: on jackd2 a connection waits for the next cycle.
    void connectSoon(int slot, const std::string& destination, std::shared_ptr<Connection> connection);
    // On the output's watcher: true once the connection carries data.
    bool confirmed(int slot, Connection& connection);
    jack_port_t* port(int slot) const
    {
        return slots_[static_cast<std::size_t>(slot)].port.load(std::memory_order_relaxed);
    }

    // On the opener's thread: the process thread starts serving `output`.
    void attach(int slot, JackOutput* output);
    // On the closer's thread: when this returns, the process thread no
    // longer looks at the output. The connection goes on the worker.
    void detach(int slot, const std::string& destination);
    // Paired with Process(): a cycle under way when a flag or pointer was
    // stored has ended, and every later cycle sees the store.
    void waitOutOfProcess() const;

    // Posts each attached output's watcher.
    void wakeOutputs();

private:
    enum class State { Opening, Open, Failed };

    struct Slot {
        std::atomic<jack_port_t*> port{nullptr};  // written by the worker
        std::atomic<JackOutput*> output{nullptr};
        std::atomic<std::uint32_t> connectNotices{0};  // the server told of a connection of this port
        bool taken = false;     // guarded by tableMutex_: a device uses the port
        bool reserved = false;  // guarded by tableMutex_: the port is being registered
    };

    explicit Session(std::shared_ptr<PortsNotice> notice);

    void setState(State state);

    // On the worker.
    void openClient();

    // On the worker: the client takes part in cycles, with its first
    // output port ready.
    void activate();

    // On the worker: a new output port in a free slot, or -1. No lock is
    // held while the server is asked: the owner's detach() takes it.
    int registerPort(jack_client_t* client);

    // On the worker. Closing takes the client out of the graph and ends
    // JACK's threads. (No separate deactivate: libjack cannot deactivate a
    // client whose server is gone.)
    void closeClient();

    // The monitor thread.
    void monitor();

    // On JACK's process thread: no allocation, no lock, no listener call.
    static int Process(jack_nframes_t nframes, void* self);

    // On JACK's notification thread (or in a signal handler): only
    // async-signal-safe work here.
    static void ShutdownThunk(jack_status_t, const char*, void* arg);
    // The callbacks below run on JACK's notification thread.
    static int XrunThunk(void* arg);
    static void ConnectThunk(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
    static void PortRegistrationThunk(jack_port_id_t id, int, void* arg);
    static void ClientRegistrationThunk(const char*, int, void* arg);
    void portsMoved();

    const std::shared_ptr<PortsNotice> notice_;
    Worker worker_;
    std::string name_;                        // set by the worker before the state says Open
    jack_nframes_t rate_ = 48000;             // likewise
    bool pipeWire_ = false;                   // likewise
    jack_client_t* rtClient_ = nullptr;       // for the process thread: set before activation
    jack_client_t* workerClient_ = nullptr;   // the worker's own view of the client
    std::mutex clientMutex_;                  // others' view: closing waits for a send under way
    jack_client_t* client_ = nullptr;

    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    State state_ = State::Opening;  // guarded by stateMutex_
    bool ended_ = false;            // guarded by stateMutex_: the client is closed

    std::atomic<bool> failed_{false};
    std::atomic<bool> gone_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> activationPosted_{false};
    std::atomic<bool> portsChanged_{false};
    std::atomic<std::uint32_t> xruns_{0};
    std::atomic<std::uint32_t> disconnects_{0};
    std::atomic<PipeWireGraph*> graph_{nullptr};  // owned; set by the worker before the activation
    sem_t monitorWake_{};

    std::atomic<bool> inProcess_{false};
    std::atomic<std::uint32_t> cycles_{0};
    std::atomic<std::int64_t> lastCycleNs_{0};
    std::atomic<jack_nframes_t> period_{1024};
    // The process thread's own: the call before this one.
    bool rtHavePrev_ = false;
    jack_nframes_t rtPrevStart_ = 0;
    jack_nframes_t rtPrevFrames_ = 0;
    std::int64_t rtPrevNs_ = 0;
    std::uint64_t rtQuiet_ = 0;     // frames since the last stall
    std::int64_t rtStallNs_ = -1;  // when the last stall was seen, -1 before the first

    std::mutex tableMutex_;  // the slots' non-atomic parts, and attach / detach
    std::array<Slot, kMaxPorts> slots_;
};

}  // namespace platform::jack
