// MIDI output over JACK.
//
// One JACK client for the program, opened when the ports are first listed
// and kept for the program's life. An open device is one MIDI output port of
// that client, connected to the destination; closing removes that
// connection. The port is registered once, ahead and off the opener's
// thread, and stays as the client's idle output between transfers; the
// connection is made on the worker once open() has returned, and the block
// waits for it (on jackd2 a registration takes 5-8 ms, a connection 5-12 ms
// when it waits for the next cycle: too long for the window's thread). A server that is
// lost or stops answering drops the client, and the next listing or open
// makes a new one.
//
// Threads:
// - The client's worker (ours) makes every call that may wait for the
//   server: opening and closing the client, activating it, registering
//   ports, connecting, listing. libjack has no time-out, so a caller waits
//   for the worker at most a second; a server that does not answer within it
//   is given up, and the worker (stuck in libjack) is left to finish, or not,
//   on its own.
// - JACK's process thread runs Process() once a cycle: it clears every port
//   of ours and writes each event of an output's block at the frame where its
//   first byte is due on the line model. It also watches its own cycles: a
//   jump in the cycle clock or a wall clock that stood still (a stalled
//   server, a stopped sender) right after events of ours were written
//   damages the block; what had not been written yet is re-timed from where
//   the line is, never sent faster. It never allocates, locks or calls a
//   listener; a block is handed to it by a sequence number (published_ /
//   released_), an output by an atomic pointer.
// - JACK's notification thread runs the shutdown, xrun, registration and
//   connection callbacks: they only count, set flags and post semaphores
//   (a connect notice also looks up which of our ports it names).
// - The client's monitor (ours) turns those into work: it closes the client
//   of a server that has gone, tells the ports listener and wakes the
//   outputs.
// - Each output's watcher (ours) makes that output's listener calls:
//   blockDone() once the block's last byte has left the line and no later
//   evidence can concern it, blockDamaged() when the process thread saw a
//   stall right after events of the block or the server reported an xrun
//   from the block's first cycle to 100 ms after its end, deviceLost() when
//   the server shut down, our connection to the destination went away (or
//   was never confirmed), or no process cycle ran for a second while a
//   block was out (some JACK servers send no shutdown notice at all: their
//   cycles simply stop). From the moment a loss is decided nothing more is
//   written, also when a stalled server wakes up again.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jack_rules.h"
#include "jack_server_watch.h"
#include "platform/midiout/midi_backend.h"
#include "platform/midiout/sysex_schedule.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using jack::FramesSince;
using jack::LineOffsetFrames;

// How long a caller waits for a server to answer.
constexpr auto kAnswerTimeout = 1s;
// How long a send may see no cycle before the server counts as gone.
constexpr auto kCycleTimeout = 1s;
// The watcher looks at its output at least this often.
constexpr auto kWatchInterval = 50ms;
// An xrun notice this long after a block's end may still concern it: on
// jackd2 the notice came up to 43 ms after the damaged cycle.
constexpr auto kDamageWindow = 100ms;
// PipeWire tells of a new connection before it carries data: with many
// clients starting at once, or a busy machine, the first ~80 ms written
// after its notice were lost. A block there starts this long after it.
constexpr auto kPipeWireSettle = 250ms;
// How long a connection may go unconfirmed by the server before the
// destination counts as unreachable.
constexpr auto kConfirmTimeout = 2s;
// Output ports a client may hold at once.
constexpr std::size_t kMaxPorts = 8;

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

// libjack binds a socket named after the client, whatever the server, while
// a client opens: two processes opening clients of one name at once (on two
// servers) break each other's open. The process id keeps ours apart.
std::string ClientName()
{
    return "Reflasher-" + std::to_string(getpid());
}

// The monotonic clock in nanoseconds; safe on JACK's process thread.
std::int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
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

// Waits for a post, at most `delay`, and takes every post made meanwhile.
void WaitAndDrain(sem_t& sem, std::chrono::nanoseconds delay)
{
    const timespec until = MonotonicIn(delay);
    if (sem_clockwait(&sem, CLOCK_MONOTONIC, &until) == 0) {
        while (sem_trywait(&sem) == 0) {
            // one look at the state answers every post
        }
    }
}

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

std::string ClientOf(const std::string& portName)
{
    return portName.substr(0, portName.find(':'));
}

bool IsMidiInput(jack_port_t* port)
{
    return port && (jack_port_flags(port) & JackPortIsInput) &&
           std::strcmp(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE) == 0;
}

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
    std::atomic<jack_nframes_t> frame{0};  // a frame time after it was confirmed
    std::uint32_t noticesBefore = 0;       // the slot's connect notices before it was asked for
};

// The program's JACK client, its ports and its threads.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Starts opening the client on a worker of its own.
    static std::shared_ptr<Session> Start(std::shared_ptr<PortsNotice> notice)
    {
        auto session = std::shared_ptr<Session>(new Session(std::move(notice)));
        session->worker_.post([s = session.get()] { s->openClient(); });
        // The threads hold the client's state alive: a server that wakes up
        // after we gave up on it still calls into it.
        std::thread([session] { session->worker_.run(); }).detach();
        std::thread([session] { session->monitor(); }).detach();
        return session;
    }

    ~Session() { sem_destroy(&monitorWake_); }

    // True once the client is open; false when it cannot be (no server) or
    // has not opened by the deadline.
    bool waitOpen(Clock::time_point deadline)
    {
        std::unique_lock lock(stateMutex_);
        stateChanged_.wait_until(lock, deadline, [&] { return state_ != State::Opening; });
        return state_ == State::Open;
    }
    bool opening()
    {
        std::lock_guard lock(stateMutex_);
        return state_ == State::Opening;
    }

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
    void abandon()
    {
        abandoned_.store(true);
        sem_post(&monitorWake_);
    }

    // Activates the client behind what is queued now, once: the listing that
    // opened it needs neither the activation nor the port.
    void activateSoon()
    {
        if (!activationPosted_.exchange(true))
            worker_.post([this] { activate(); });
    }

    // Closes the client and ends the threads once the worker gets to it.
    void retire()
    {
        worker_.post([this] { closeClient(); });
        worker_.quit();
    }
    bool waitEnded(Clock::time_point deadline)
    {
        std::unique_lock lock(stateMutex_);
        return stateChanged_.wait_until(lock, deadline, [&] { return ended_; });
    }

    // Whether the server still runs cycles. A cycle within the last two
    // periods answers at once; otherwise this waits for one until the
    // deadline. True while the client is not yet active: a call queued
    // behind the activation then tells.
    bool answering(Clock::time_point deadline)
    {
        if (!active_.load(std::memory_order_acquire))
            return !failed();
        const std::int64_t periodNs =
            static_cast<std::int64_t>(period_.load(std::memory_order_relaxed)) * 1'000'000'000 / rate_;
        if (NowNs() - lastCycleNs_.load(std::memory_order_relaxed) <= 2 * periodNs + 20'000'000)
            return true;
        const std::uint32_t before = cycles_.load(std::memory_order_relaxed);
        while (Clock::now() < deadline && !failed()) {
            if (cycles_.load(std::memory_order_relaxed) != before)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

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
    void post(std::function<void(jack_client_t*)> task)
    {
        worker_.post([this, task = std::move(task)] {
            if (workerClient_)
                task(workerClient_);
        });
    }

    const std::string& name() const { return name_; }
    jack_nframes_t rate() const { return rate_; }
    // Served by PipeWire's JACK library rather than by jackd.
    bool pipeWire() const { return pipeWire_; }
    std::uint32_t cycles() const { return cycles_.load(std::memory_order_relaxed); }
    std::uint32_t xruns() const { return xruns_.load(std::memory_order_acquire); }
    std::uint32_t disconnects() const { return disconnects_.load(std::memory_order_acquire); }

    // The frame time now, for a send; false when the client is closed.
    bool frameTime(jack_nframes_t& frame)
    {
        std::lock_guard lock(clientMutex_);
        if (!client_)
            return false;
        frame = jack_frame_time(client_);
        return true;
    }
    bool connected(jack_port_t* port, const std::string& destination)
    {
        std::lock_guard lock(clientMutex_);
        return client_ && jack_port_connected_to(port, destination.c_str());
    }

    // On the worker: a free output port for a device, or -1.
    int takePort(jack_client_t* client)
    {
        if (!active_.load(std::memory_order_acquire))
            return -1;
        int slot = -1;
        {
            std::lock_guard lock(tableMutex_);
            for (std::size_t i = 0; i < kMaxPorts && slot < 0; ++i) {
                if (slots_[i].port.load(std::memory_order_relaxed) && !slots_[i].taken)
                    slot = static_cast<int>(i);
            }
            if (slot >= 0)
                slots_[static_cast<std::size_t>(slot)].taken = true;
        }
        if (slot < 0) {
            slot = registerPort(client);  // more than one device open at once
            if (slot < 0)
                return -1;
            std::lock_guard lock(tableMutex_);
            slots_[static_cast<std::size_t>(slot)].taken = true;
        }
        return slot;
    }
    // Connects the slot's port to the destination on the worker, after the
    // opener has gone on: on jackd2 a connection waits for the next cycle.
    void connectSoon(int slot, const std::string& destination, std::shared_ptr<Connection> connection)
    {
        post([this, slot, destination, connection](jack_client_t* client) {
            Slot& s = slots_[static_cast<std::size_t>(slot)];
            jack_port_t* port = s.port.load(std::memory_order_relaxed);
            connection->noticesBefore = s.connectNotices.load(std::memory_order_acquire);
            const int rc = jack_connect(client, jack_port_name(port), destination.c_str());
            if (rc != 0 && rc != EEXIST) {
                connection->refused.store(true, std::memory_order_release);
                return;
            }
            connection->made.store(true, std::memory_order_release);
            // Made before: no notice will come for it.
            if (rc == EEXIST)
                confirm(*connection, client);
        });
    }
    // On the output's watcher: true once the connection carries data.
    bool confirmed(int slot, Connection& connection)
    {
        if (connection.confirmed.load(std::memory_order_acquire))
            return true;
        if (!connection.made.load(std::memory_order_acquire) ||
            slots_[static_cast<std::size_t>(slot)].connectNotices.load(std::memory_order_acquire) ==
                connection.noticesBefore)
            return false;
        std::lock_guard lock(clientMutex_);
        if (client_)
            confirm(connection, client_);
        return connection.confirmed.load(std::memory_order_acquire);
    }
    jack_port_t* port(int slot) const
    {
        return slots_[static_cast<std::size_t>(slot)].port.load(std::memory_order_relaxed);
    }

    // On the opener's thread: the process thread starts serving `output`.
    void attach(int slot, JackOutput* output)
    {
        std::lock_guard lock(tableMutex_);
        slots_[static_cast<std::size_t>(slot)].output.store(output);
    }
    // On the closer's thread: when this returns, the process thread no
    // longer looks at the output. The connection goes on the worker.
    void detach(int slot, const std::string& destination)
    {
        {
            std::lock_guard lock(tableMutex_);
            slots_[static_cast<std::size_t>(slot)].output.store(nullptr);
        }
        waitOutOfProcess();
        post([this, slot, destination](jack_client_t* client) {
            jack_port_t* port = slots_[static_cast<std::size_t>(slot)].port.load(std::memory_order_relaxed);
            jack_disconnect(client, jack_port_name(port), destination.c_str());
            std::lock_guard lock(tableMutex_);
            slots_[static_cast<std::size_t>(slot)].taken = false;
        });
    }
    // Paired with Process(): a cycle under way when a flag or pointer was
    // stored has ended, and every later cycle sees the store.
    void waitOutOfProcess() const
    {
        while (inProcess_.load())
            std::this_thread::yield();  // a cycle's work takes microseconds
    }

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

    explicit Session(std::shared_ptr<PortsNotice> notice) : notice_(std::move(notice))
    {
        sem_init(&monitorWake_, 0, 0);
    }

    void setState(State state)
    {
        std::lock_guard lock(stateMutex_);
        state_ = state;
        stateChanged_.notify_all();
    }

    // On the worker.
    void openClient()
    {
        SilenceJack();
        jack_status_t status{};
        jack_client_t* client = jack_client_open(ClientName().c_str(), JackNoStartServer, &status);
        if (!client) {
            failed_.store(true, std::memory_order_release);
            setState(State::Failed);
            return;
        }
        name_ = jack_get_client_name(client);
        OwnClients::get().add(name_);
        rate_ = jack_get_sample_rate(client);
        pipeWire_ = std::strstr(jack_get_version_string(), "PipeWire") != nullptr;
        period_.store(jack_get_buffer_size(client), std::memory_order_relaxed);
        rtClient_ = client;
        jack_set_process_callback(client, &Session::Process, this);
        jack_on_info_shutdown(client, &Session::ShutdownThunk, this);
        jack_set_xrun_callback(client, &Session::XrunThunk, this);
        jack_set_port_connect_callback(client, &Session::ConnectThunk, this);
        jack_set_port_registration_callback(client, &Session::PortRegistrationThunk, this);
        jack_set_client_registration_callback(client, &Session::ClientRegistrationThunk, this);
        {
            std::lock_guard lock(clientMutex_);
            client_ = client;
        }
        workerClient_ = client;
        setState(State::Open);
    }

    // On the worker: the client takes part in cycles, with its first
    // output port ready.
    void activate()
    {
        if (!workerClient_ || jack_activate(workerClient_) != 0) {
            failed_.store(true, std::memory_order_release);
            return;
        }
        active_.store(true, std::memory_order_release);
        registerPort(workerClient_);
    }

    // On the worker: a new output port in a free slot, or -1. No lock is
    // held while the server is asked: the owner's detach() takes it.
    int registerPort(jack_client_t* client)
    {
        std::size_t i = 0;
        {
            std::lock_guard lock(tableMutex_);
            while (i < kMaxPorts && (slots_[i].port.load(std::memory_order_relaxed) || slots_[i].reserved))
                ++i;
            if (i == kMaxPorts)
                return -1;
            slots_[i].reserved = true;
        }
        const std::string name = i == 0 ? std::string("out") : "out-" + std::to_string(i + 1);
        jack_port_t* port = jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        std::lock_guard lock(tableMutex_);
        slots_[i].reserved = false;
        if (!port)
            return -1;
        slots_[i].port.store(port, std::memory_order_release);
        return static_cast<int>(i);
    }

    // On the worker. Closing takes the client out of the graph and ends
    // JACK's threads. (No separate deactivate: libjack cannot deactivate a
    // client whose server is gone.)
    void closeClient()
    {
        jack_client_t* client = nullptr;
        {
            std::lock_guard lock(clientMutex_);
            client = std::exchange(client_, nullptr);
        }
        workerClient_ = nullptr;
        // A client whose server has shut down is left as it is: closing it can
        // wait for good on a lock of libjack's, and then every later client
        // of the process would too. It holds nothing a new server could use.
        if (client && !gone_.load())
            jack_client_close(client);
        if (client)
            OwnClients::get().remove(name_);
        {
            std::lock_guard lock(stateMutex_);
            ended_ = true;
            stateChanged_.notify_all();
        }
        sem_post(&monitorWake_);
    }

    // The monitor thread.
    void monitor()
    {
        bool goneSeen = false;
        std::uint32_t xruns = 0;
        std::uint32_t disconnects = 0;
        for (;;) {
            WaitAndDrain(monitorWake_, 200ms);
            {
                std::lock_guard lock(stateMutex_);
                if (ended_)
                    return;
            }
            bool ports = portsChanged_.exchange(false, std::memory_order_acq_rel);
            if (gone() && !goneSeen) {
                goneSeen = true;
                ports = true;  // every port of that server went with it
                worker_.post([this] { closeClient(); });
            }
            if (ports)
                notice_->changed();
            if (goneSeen || abandoned() || xruns != this->xruns() || disconnects != this->disconnects()) {
                xruns = this->xruns();
                disconnects = this->disconnects();
                wakeOutputs();
            }
        }
    }

    // On JACK's process thread: no allocation, no lock, no listener call.
    static int Process(jack_nframes_t nframes, void* self);

    // On JACK's notification thread (or in a signal handler): only
    // async-signal-safe work here.
    static void ShutdownThunk(jack_status_t, const char*, void* arg)
    {
        auto* self = static_cast<Session*>(arg);
        self->gone_.store(true);
        sem_post(&self->monitorWake_);
    }
    // The callbacks below run on JACK's notification thread.
    static int XrunThunk(void* arg)
    {
        auto* self = static_cast<Session*>(arg);
        self->xruns_.fetch_add(1, std::memory_order_acq_rel);
        sem_post(&self->monitorWake_);
        return 0;
    }
    static void ConnectThunk(jack_port_id_t a, jack_port_id_t b, int connect, void* arg)
    {
        auto* self = static_cast<Session*>(arg);
        if (!connect) {
            self->disconnects_.fetch_add(1, std::memory_order_acq_rel);
            sem_post(&self->monitorWake_);
            return;
        }
        jack_port_t* from = jack_port_by_id(self->rtClient_, a);
        jack_port_t* to = jack_port_by_id(self->rtClient_, b);
        for (Slot& slot : self->slots_) {
            jack_port_t* port = slot.port.load(std::memory_order_acquire);
            if (port && (port == from || port == to))
                slot.connectNotices.fetch_add(1, std::memory_order_acq_rel);
        }
        self->wakeOutputs();
    }
    // The connection carries data from the next cycle that begins after now.
    static void confirm(Connection& connection, jack_client_t* client)
    {
        connection.frame.store(jack_frame_time(client), std::memory_order_relaxed);
        connection.confirmed.store(true, std::memory_order_release);
    }
    static void PortRegistrationThunk(jack_port_id_t id, int, void* arg)
    {
        auto* self = static_cast<Session*>(arg);
        jack_port_t* port = jack_port_by_id(self->rtClient_, id);
        if (!port || !jack_port_is_mine(self->rtClient_, port))
            self->portsMoved();
    }
    static void ClientRegistrationThunk(const char*, int, void* arg) { static_cast<Session*>(arg)->portsMoved(); }
    void portsMoved()
    {
        portsChanged_.store(true, std::memory_order_release);
        sem_post(&monitorWake_);
    }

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
    std::uint64_t rtQuiet_ = 0;  // frames since the last stall

    std::mutex tableMutex_;  // the slots' non-atomic parts, and attach / detach
    std::array<Slot, kMaxPorts> slots_;
};

class JackOutput final : public MidiOutput {
public:
    JackOutput(std::shared_ptr<Session> session, OutputListener& listener, std::string destination, int slot,
               std::shared_ptr<Connection> connection)
        : session_(std::move(session)),
          listener_(listener),
          destination_(std::move(destination)),
          slot_(slot),
          port_(session_->port(slot)),
          rate_(session_->rate()),
          settleFrames_(session_->pipeWire() ? static_cast<jack_nframes_t>(
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(kPipeWireSettle)
                                                       .count() *
                                                   rate_ / 1000)
                                             : 0),
          quietFrames_(static_cast<jack_nframes_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(kDamageWindow).count() * rate_ / 1000)),
          connection_(std::move(connection))
    {
        sem_init(&wake_, 0, 0);
    }

    // On the owner's thread. Fast: nothing here waits for the server.
    ~JackOutput() override
    {
        // No event is written from the next cycle on, and no listener call
        // starts once the watcher has seen stop_.
        stop_.store(true);
        session_->detach(slot_, destination_);
        sem_post(&wake_);
        if (watcher_.joinable())
            watcher_.join();
        sem_destroy(&wake_);
    }

    void start()
    {
        session_->attach(slot_, this);
        watcher_ = std::thread(&JackOutput::watch, this);
    }

    // On the owner's thread.
    bool send(const std::uint8_t* data, std::size_t size) override
    {
        if (lost_.load(std::memory_order_acquire) || session_->failed() || (!data && size))
            return false;
        const std::uint32_t seq = published_.load(std::memory_order_relaxed);
        if (released_.load(std::memory_order_acquire) != seq)
            return false;  // the last block is still going out
        jack_nframes_t now = 0;
        if (!session_->frameTime(now))
            return false;
        // The process thread does not look at block_ until published_ moves.
        block_.data = data;
        block_.size = size;
        // Each message whole in one event: PipeWire's JACK library (1.4)
        // turns every event into MIDI 2.0 packets on its own and drops a
        // continuation event that does not start with F0. A message longer
        // than a device's output buffer is refused before anything is sent.
        std::vector<SysexEvent> events = ScheduleSysex(data, size, size);
        if (std::any_of(events.begin(), events.end(),
                        [](const SysexEvent& e) { return e.size > jack::kMaxEventBytes; }))
            return false;
        block_.events = std::move(events);
        block_.sendFrame = now;
        played_.store(0, std::memory_order_relaxed);
        published_.store(seq + 1, std::memory_order_release);
        return true;
    }

    std::int64_t bytesPlayed() const override { return played_.load(std::memory_order_relaxed); }

    void wake() { sem_post(&wake_); }

    // On JACK's process thread, with the port's buffer cleared for this
    // cycle; `stall` when this cycle does not follow the last one as
    // undisturbed cycles do, `quiet` the frames since the last stall.
    void process(void* buffer, jack_nframes_t nframes, jack_nframes_t cycleStart, bool stall, std::uint64_t quiet)
    {
        if (stop_.load() || lost_.load())
            return;
        if (rtSinceWrite_ <= jack::kStallReach)
            ++rtSinceWrite_;
        const std::uint32_t seq = published_.load(std::memory_order_acquire);
        if (seq != rtSeq_) {
            rtSeq_ = seq;
            rtActive_ = true;
            rtNext_ = 0;
            rtStarted_ = false;
            rtSinceWrite_ = jack::kStallReach + 1;
        }
        if (!rtActive_)
            return;
        if (damagedSeq_.load(std::memory_order_acquire) == seq) {
            rtActive_ = false;
            return;
        }

        if (stall && rtStarted_ && rtSinceWrite_ <= jack::kStallReach) {
            // What the last cycles carried may have been lost, doubled or
            // delayed on the way: nothing more of this block is written.
            rtActive_ = false;
            damagedSeq_.store(seq, std::memory_order_release);
            sem_post(&wake_);
            return;
        }

        if (!rtStarted_) {
            // The block waits for the connection to carry data, and a cycle
            // that began before the server confirmed it may run on a graph
            // without it.
            if (!connection_->confirmed.load(std::memory_order_acquire) ||
                FramesSince(cycleStart, connection_->frame.load(std::memory_order_relaxed)) <=
                    static_cast<std::int32_t>(settleFrames_))
                return;
            // Nor does it start while the server recovers from a stall: the
            // notices about the stalled cycles are still coming.
            if (quiet < quietFrames_)
                return;
            // The line starts at the send, as late as the blocks before it
            // went (so that the owner's spacing between blocks holds), or at
            // this cycle if that moment lies before it (no frame before the
            // cycle can be written).
            const jack_nframes_t wanted = block_.sendFrame + rtLag_;
            rtBase_ = FramesSince(wanted, cycleStart) > 0 ? wanted : cycleStart;
            rtEnd_ = rtBase_ + LineOffsetFrames(block_.size, rate_);
            rtStarted_ = true;
            xrunsAtFirstCycle_.store(session_->xruns(), std::memory_order_relaxed);
            firstCycleSeq_.store(seq, std::memory_order_release);
        }

        jack_nframes_t minOffset = 0;
        bool wrote = false;
        while (rtNext_ < block_.events.size()) {
            const SysexEvent& event = block_.events[rtNext_];
            const std::size_t at = event.offset;
            const jack_nframes_t due = rtBase_ + LineOffsetFrames(at, rate_);
            std::int32_t fromStart = FramesSince(due, cycleStart);
            if (fromStart >= static_cast<std::int32_t>(nframes))
                break;  // due in a later cycle
            if (fromStart < 0) {
                // Due in cycles that never ran here (the sender or the
                // server was held up): the rest of the block moves with this
                // event, so that it goes out no faster than the line.
                const auto late = static_cast<jack_nframes_t>(-fromStart);
                rtBase_ += late;
                rtEnd_ += late;
                fromStart = 0;
            }
            // Events in a buffer stay in time order.
            const jack_nframes_t offset = std::max(static_cast<jack_nframes_t>(fromStart), minOffset);
            const std::size_t n = event.size;
            if (n > jack_midi_max_event_size(buffer) || jack_midi_event_write(buffer, offset, block_.data + at, n) != 0) {
                if (wrote)
                    break;  // the next cycle's empty buffer takes it
                // Not even an empty buffer takes the message: never a part of
                // it without its end.
                rtActive_ = false;
                damagedSeq_.store(seq, std::memory_order_release);
                sem_post(&wake_);
                return;
            }
            wrote = true;
            minOffset = offset;
            played_.store(static_cast<std::int64_t>(at + n), std::memory_order_relaxed);
            ++rtNext_;
        }
        if (wrote)
            rtSinceWrite_ = 0;

        // Done once the cycle holding the last byte has been played out, one
        // period after it was written, and no stall can concern it any more.
        if (rtNext_ == block_.events.size() && FramesSince(cycleStart, rtEnd_ + nframes) >= 0 &&
            rtSinceWrite_ > jack::kStallReach) {
            rtActive_ = false;
            rtLag_ = static_cast<jack_nframes_t>(std::max(FramesSince(rtBase_, block_.sendFrame), 0));
            released_.store(seq, std::memory_order_release);
            sem_post(&wake_);
        }
    }

private:
    struct Block {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::vector<SysexEvent> events;
        jack_nframes_t sendFrame = 0;
    };

    // The watcher thread: every listener call is made here.
    void watch()
    {
        std::uint32_t reported = released_.load(std::memory_order_acquire);
        std::uint32_t lastCycles = session_->cycles();
        std::uint32_t disconnects = session_->disconnects();
        auto lastCycleSeen = Clock::now();
        std::optional<Clock::time_point> madeSeen;
        // The block whose damage is looked for, and until when: its done is
        // told only once that time is over, so that no success is declared
        // before the evidence is in.
        std::uint32_t watched = reported;
        bool damageOpen = false;
        std::optional<Clock::time_point> damageUntil;
        for (;;) {
            auto wait = std::chrono::nanoseconds(kWatchInterval);
            if (damageUntil)
                wait = std::clamp(std::chrono::nanoseconds(*damageUntil - Clock::now()), std::chrono::nanoseconds(1ms),
                                  wait);
            WaitAndDrain(wake_, wait);
            if (stop_.load(std::memory_order_acquire))
                return;

            const std::uint32_t published = published_.load(std::memory_order_acquire);
            if (published != watched) {
                watched = published;
                damageOpen = true;
                damageUntil.reset();
            }
            const std::uint32_t released = released_.load(std::memory_order_acquire);
            if (released != reported) {
                reported = released;
                damageUntil = Clock::now() + kDamageWindow;
            }
            if (damageOpen && (damagedSeq_.load(std::memory_order_acquire) == watched ||
                               (firstCycleSeq_.load(std::memory_order_acquire) == watched &&
                                session_->xruns() != xrunsAtFirstCycle_.load(std::memory_order_relaxed)))) {
                // A damaged block is never told done, and nothing more of it
                // is written.
                damagedSeq_.store(watched, std::memory_order_release);
                damageOpen = false;
                damageUntil.reset();
                listener_.blockDamaged();
            }
            const auto now = Clock::now();
            if (damageUntil && now >= *damageUntil) {
                damageOpen = false;
                damageUntil.reset();
                listener_.blockDone();
            }

            const std::uint32_t cycles = session_->cycles();
            if (cycles != lastCycles) {
                lastCycles = cycles;
                lastCycleSeen = now;
            }
            if (connection_->made.load(std::memory_order_acquire) && !madeSeen)
                madeSeen = now;
            const bool unconfirmed = madeSeen && !session_->confirmed(slot_, *connection_) &&
                                     now - *madeSeen >= kConfirmTimeout;
            const bool sending = published != released;
            const bool silent = sending && now - lastCycleSeen >= kCycleTimeout;
            bool lost = session_->gone() || session_->abandoned() || silent || unconfirmed ||
                        connection_->refused.load(std::memory_order_acquire);
            if (!lost && session_->disconnects() != disconnects &&
                connection_->made.load(std::memory_order_acquire)) {
                disconnects = session_->disconnects();
                lost = !session_->connected(port_, destination_);
            }
            if (lost) {
                if (silent)
                    session_->abandon();
                // Nothing is written from here on, also if a stalled server
                // resumes; a cycle under way finishes before the report.
                lost_.store(true);
                session_->waitOutOfProcess();
                if (!stop_.load(std::memory_order_acquire))
                    listener_.deviceLost();
                return;
            }
        }
    }

    const std::shared_ptr<Session> session_;
    OutputListener& listener_;
    const std::string destination_;
    const int slot_;
    jack_port_t* const port_;
    const jack_nframes_t rate_;
    const jack_nframes_t settleFrames_;  // from the connection's notice to the first event
    const jack_nframes_t quietFrames_;   // undisturbed frames before the first event
    const std::shared_ptr<Connection> connection_;
    sem_t wake_{};
    std::thread watcher_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<std::int64_t> played_{0};
    std::atomic<std::uint32_t> xrunsAtFirstCycle_{0};
    std::atomic<std::uint32_t> firstCycleSeq_{0};
    std::atomic<std::uint32_t> damagedSeq_{0};  // the block the process thread found damaged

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
    std::uint32_t rtSinceWrite_ = jack::kStallReach + 1;  // cycles since one carried an event of ours
    jack_nframes_t rtBase_ = 0;
    jack_nframes_t rtLag_ = 0;  // how much later than sent the last block went
    jack_nframes_t rtEnd_ = 0;
};

int Session::Process(jack_nframes_t nframes, void* arg)
{
    auto* self = static_cast<Session*>(arg);
    // Paired with waitOutOfProcess(): either the waiter sees this cycle under
    // way and waits for it, or this cycle sees what was stored before.
    self->inProcess_.store(true);
    const std::int64_t now = NowNs();
    self->cycles_.fetch_add(1, std::memory_order_relaxed);
    self->lastCycleNs_.store(now, std::memory_order_relaxed);
    self->period_.store(nframes, std::memory_order_relaxed);
    const bool writing = !self->abandoned_.load();
    jack_nframes_t cycleStart = 0;
    jack_time_t usecs = 0;
    jack_time_t nextUsecs = 0;
    float periodUsecs = 0;
    if (jack_get_cycle_times(self->rtClient_, &cycleStart, &usecs, &nextUsecs, &periodUsecs) != 0)
        cycleStart = jack_last_frame_time(self->rtClient_);
    bool stall = false;
    if (self->rtHavePrev_) {
        jack::CycleGap gap;
        gap.frames = FramesSince(cycleStart, self->rtPrevStart_ + self->rtPrevFrames_);
        gap.wallNs = now - self->rtPrevNs_;
        stall = jack::IsStall(gap, self->rtPrevFrames_, self->rate_);
    }
    self->rtQuiet_ = stall ? 0 : self->rtQuiet_ + (self->rtHavePrev_ ? self->rtPrevFrames_ : 0);
    for (Slot& slot : self->slots_) {
        jack_port_t* port = slot.port.load(std::memory_order_acquire);
        if (!port)
            continue;
        // Every cycle, also for a port with no device open: JACK reuses
        // port buffers, and a stale one would be read again.
        void* buffer = jack_port_get_buffer(port, nframes);
        jack_midi_clear_buffer(buffer);
        JackOutput* output = slot.output.load();
        if (writing && output)
            output->process(buffer, nframes, cycleStart, stall, self->rtQuiet_);
    }
    self->rtHavePrev_ = true;
    self->rtPrevStart_ = cycleStart;
    self->rtPrevFrames_ = nframes;
    self->rtPrevNs_ = now;
    self->inProcess_.store(false, std::memory_order_release);
    return 0;
}

void Session::wakeOutputs()
{
    std::lock_guard lock(tableMutex_);
    for (Slot& slot : slots_) {
        if (JackOutput* output = slot.output.load())
            output->wake();
    }
}

class JackBackend final : public MidiBackend {
public:
    ~JackBackend() override
    {
        serverWatch_.stop();
        notice_->set(nullptr);
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            session = std::move(session_);
        }
        if (session) {
            session->retire();
            if (!session->abandoned())
                session->waitEnded(Clock::now() + kAnswerTimeout);
        }
    }

    std::vector<PortInfo> listPorts() override
    {
        const auto deadline = Clock::now() + kAnswerTimeout;
        bool silent = false;
        const std::shared_ptr<Session> session = usableSession(deadline, &silent);
        if (!session) {
            silent_.store(silent);
            serverWatch_.noClient();  // a server that comes later is looked for
            return {};  // no server, or one that does not answer: nothing to list
        }
        const std::set<std::string> own = OwnClients::get().snapshot();
        auto ports = session->call<std::vector<PortInfo>>(
            [own](jack_client_t* client) { return std::optional(List(client, own)); }, deadline);
        session->activateSoon();
        // No list: given up on while listing, or the server went meanwhile.
        silent_.store(!ports && session->abandoned());
        return ports ? std::move(*ports) : std::vector<PortInfo>{};
    }

    bool silentAtLastListing() const override { return silent_.load(); }

    std::unique_ptr<MidiOutput> open(const std::string& address, OutputListener& listener) override
    {
        const auto deadline = Clock::now() + kAnswerTimeout;
        const std::shared_ptr<Session> session = usableSession(deadline);
        if (!session)
            return nullptr;
        struct Connected {
            int slot;
            jack_nframes_t frame;
        };
        session->activateSoon();
        Session* s = session.get();
        const auto slot = session->call<int>(
            [s, address](jack_client_t* client) -> std::optional<int> {
                if (!IsMidiInput(jack_port_by_name(client, address.c_str())))
                    return std::nullopt;  // the port has gone since it was listed
                const int taken = s->takePort(client);
                return taken < 0 ? std::nullopt : std::optional(taken);
            },
            deadline);
        if (!slot)
            return nullptr;
        auto connection = std::make_shared<Connection>();
        session->connectSoon(*slot, address, connection);
        auto output = std::make_unique<JackOutput>(session, listener, address, *slot, std::move(connection));
        output->start();
        return output;
    }

    void watchPorts(PortsListener* listener) override
    {
        notice_->set(listener);
        serverWatch_.setEnabled(listener != nullptr);
    }

    // A JACK server is its user's, under its name; a PipeWire daemon serving
    // JACK clients is found through the user's runtime folder.
    std::string claimScope() const override
    {
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return "uid" + std::to_string(::getuid()) + "/" + (server && *server ? server : "default") + "/"
            + (runtime ? runtime : "") + "/";
    }

private:
    // The client, opened if there is none; null when the server is absent or
    // does not answer by the deadline. A client kept from before whose
    // cycles have stopped is given half the time: its server may have gone
    // without a word (PipeWire's JACK library 0.3 sends none), and a new client
    // may find a server that answers. `silent`, where given, is set when
    // the server is there but did not answer (also: our client still opening).
    std::shared_ptr<Session> usableSession(Clock::time_point deadline, bool* silent = nullptr)
    {
        std::shared_ptr<Session> session;
        bool fresh = false;
        {
            std::lock_guard lock(mutex_);
            if (session_ && session_->failed()) {
                session_->retire();
                session_.reset();
            }
            if (!session_) {
                session_ = Session::Start(notice_);
                fresh = true;
            }
            session = session_;
        }
        if (!session->waitOpen(deadline)) {
            // A client still opening is waited for again by the next call,
            // rather than a second one stuck beside it.
            if (!session->opening())
                drop(session);
            else if (silent)
                *silent = true;
            return nullptr;
        }
        const auto half = Clock::now() + (deadline - Clock::now()) / 2;
        if (!session->answering(fresh ? deadline : half)) {
            session->abandon();
            drop(session);
            if (fresh && silent)
                *silent = true;
            return fresh ? nullptr : usableSession(deadline, silent);
        }
        return session;
    }

    void drop(const std::shared_ptr<Session>& session)
    {
        std::lock_guard lock(mutex_);
        if (session_ == session) {
            session_->retire();
            session_.reset();
        }
    }

    // On the worker.
    static std::vector<PortInfo> List(jack_client_t* client, const std::set<std::string>& own)
    {
        std::vector<PortInfo> ports;
        const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        if (!names)
            return ports;
        const int nameSize = jack_port_name_size();
        std::vector<char> alias1(static_cast<std::size_t>(nameSize)), alias2(static_cast<std::size_t>(nameSize));
        for (const char** name = names; *name; ++name) {
            jack_port_t* port = jack_port_by_name(client, *name);
            if (!IsMidiInput(port) || jack_port_is_mine(client, port) || own.count(ClientOf(*name)))
                continue;
            PortInfo info;
            info.name = *name;
            info.address = *name;
            info.client = ClientOf(*name);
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

    // On the server watch's thread: a client, if a server answers now.
    jack::ServerLook lookForServer()
    {
        if (usableSession(Clock::now() + kAnswerTimeout))
            return jack::ServerLook::Open;
        std::lock_guard lock(mutex_);
        return session_ && session_->opening() ? jack::ServerLook::Opening : jack::ServerLook::None;
    }

    const std::shared_ptr<PortsNotice> notice_ = std::make_shared<PortsNotice>();
    std::mutex mutex_;
    std::shared_ptr<Session> session_;  // guarded by mutex_
    std::atomic<bool> silent_{false};   // the last listing's server did not answer
    // Looks for a server while there is no client; last, so that it goes first.
    jack::ServerWatch serverWatch_{[this] { return lookForServer(); }, [this] { notice_->changed(); }};
};

}  // namespace

std::unique_ptr<MidiBackend> MakeJackBackend()
{
    return std::make_unique<JackBackend>();
}

}  // namespace platform
