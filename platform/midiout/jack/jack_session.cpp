// The program's JACK client and its threads.
#include "jack_session.h"

#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "jack_output.h"
#include "jack_rules.h"

namespace platform::jack {
namespace {

using namespace std::chrono_literals;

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

// How long the activation waits for a PipeWire daemon to say whether it has
// a profiler (a local round trip, normally well under a millisecond).
constexpr auto kGraphConnectTimeout = 1s;

timespec MonotonicIn(std::chrono::nanoseconds delay)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long ns = ts.tv_nsec + delay.count();
    ts.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

}  // namespace

std::int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void WaitAndDrain(sem_t& sem, std::chrono::nanoseconds delay)
{
    const timespec until = MonotonicIn(delay);
    if (sem_clockwait(&sem, CLOCK_MONOTONIC, &until) == 0) {
        while (sem_trywait(&sem) == 0) {
            // one look at the state answers every post
        }
    }
}

std::shared_ptr<Session> Session::Start(std::shared_ptr<PortsNotice> notice)
{
    auto session = std::shared_ptr<Session>(new Session(std::move(notice)));
    session->worker_.post([s = session.get()] { s->openClient(); });
    // The threads hold the client's state alive: a server that wakes up
    // after we gave up on it still calls into it.
    std::thread([session] { session->worker_.run(); }).detach();
    std::thread([session] { session->monitor(); }).detach();
    return session;
}

Session::~Session()
{
    delete graph_.load();
    sem_destroy(&monitorWake_);
}

std::int64_t Session::periodNs() const
{
    return static_cast<std::int64_t>(period_.load(std::memory_order_relaxed)) * 1'000'000'000 / rate_;
}

bool Session::waitOpen(Clock::time_point deadline)
{
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait_until(lock, deadline, [&] { return state_ != State::Opening; });
    return state_ == State::Open;
}

bool Session::opening()
{
    std::lock_guard lock(stateMutex_);
    return state_ == State::Opening;
}

void Session::abandon()
{
    abandoned_.store(true);
    sem_post(&monitorWake_);
}

void Session::activateSoon()
{
    if (!activationPosted_.exchange(true))
        worker_.post([this] { activate(); });
}

void Session::retire()
{
    worker_.post([this] { closeClient(); });
    worker_.quit();
}

bool Session::waitEnded(Clock::time_point deadline)
{
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_until(lock, deadline, [&] { return ended_; });
}

bool Session::answering(Clock::time_point deadline)
{
    if (!active_.load(std::memory_order_acquire))
        return !failed();
    if (NowNs() - lastCycleNs_.load(std::memory_order_relaxed) <= 2 * periodNs() + 20'000'000)
        return true;
    const std::uint32_t before = cycles_.load(std::memory_order_relaxed);
    while (Clock::now() < deadline && !failed()) {
        if (cycles_.load(std::memory_order_relaxed) != before)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

void Session::post(std::function<void(jack_client_t*)> task)
{
    worker_.post([this, task = std::move(task)] {
        if (workerClient_)
            task(workerClient_);
    });
}

bool Session::connected(jack_port_t* port, const std::string& destination)
{
    std::lock_guard lock(clientMutex_);
    return client_ && jack_port_connected_to(port, destination.c_str());
}

int Session::takePort(jack_client_t* client)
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

void Session::connectSoon(int slot, const std::string& destination, std::shared_ptr<Connection> connection)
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
            connection->confirmed.store(true, std::memory_order_release);
    });
}

bool Session::confirmed(int slot, Connection& connection)
{
    if (connection.confirmed.load(std::memory_order_acquire))
        return true;
    if (!connection.made.load(std::memory_order_acquire) ||
        slots_[static_cast<std::size_t>(slot)].connectNotices.load(std::memory_order_acquire) ==
            connection.noticesBefore)
        return false;
    connection.confirmed.store(true, std::memory_order_release);
    return true;
}

void Session::attach(int slot, JackOutput* output)
{
    std::lock_guard lock(tableMutex_);
    slots_[static_cast<std::size_t>(slot)].output.store(output);
}

void Session::detach(int slot, const std::string& destination)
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

void Session::waitOutOfProcess() const
{
    while (inProcess_.load())
        std::this_thread::yield();  // a cycle's work takes microseconds
}

Session::Session(std::shared_ptr<PortsNotice> notice) : notice_(std::move(notice))
{
    sem_init(&monitorWake_, 0, 0);
}

void Session::setState(State state)
{
    std::lock_guard lock(stateMutex_);
    state_ = state;
    stateChanged_.notify_all();
}

void Session::openClient()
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

void Session::activate()
{
    // Before the first cycle of ours, so that the outputs find it there.
    if (pipeWire_ && workerClient_)
        graph_.store(PipeWireGraph::Watch(name_, kGraphConnectTimeout).release(), std::memory_order_release);
    if (!workerClient_ || jack_activate(workerClient_) != 0) {
        failed_.store(true, std::memory_order_release);
        return;
    }
    active_.store(true, std::memory_order_release);
    registerPort(workerClient_);
}

int Session::registerPort(jack_client_t* client)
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

void Session::closeClient()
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

void Session::monitor()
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

void Session::ShutdownThunk(jack_status_t, const char*, void* arg)
{
    auto* self = static_cast<Session*>(arg);
    self->gone_.store(true);
    sem_post(&self->monitorWake_);
}

int Session::XrunThunk(void* arg)
{
    auto* self = static_cast<Session*>(arg);
    self->xruns_.fetch_add(1, std::memory_order_acq_rel);
    sem_post(&self->monitorWake_);
    return 0;
}

void Session::ConnectThunk(jack_port_id_t a, jack_port_id_t b, int connect, void* arg)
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

void Session::PortRegistrationThunk(jack_port_id_t id, int, void* arg)
{
    auto* self = static_cast<Session*>(arg);
    jack_port_t* port = jack_port_by_id(self->rtClient_, id);
    if (!port || !jack_port_is_mine(self->rtClient_, port))
        self->portsMoved();
}

void Session::ClientRegistrationThunk(const char*, int, void* arg) { static_cast<Session*>(arg)->portsMoved(); }

void Session::portsMoved()
{
    portsChanged_.store(true, std::memory_order_release);
    sem_post(&monitorWake_);
}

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
    jack::CycleGap gap;
    if (self->rtHavePrev_) {
        gap.frames = FramesSince(cycleStart, self->rtPrevStart_ + self->rtPrevFrames_);
        gap.wallNs = now - self->rtPrevNs_;
        stall = jack::IsStall(gap, self->rtPrevFrames_, self->rate_);
    }
    self->rtQuiet_ = stall ? 0 : self->rtQuiet_ + (self->rtHavePrev_ ? self->rtPrevFrames_ : 0);
    if (stall)
        self->rtStallNs_ = now;
    // A server recovering from a stall runs the cycles it owes back to back
    // (jackd, and PipeWire after a short stop): their frames are no quiet
    // time on the line, only the wall clock's are.
    std::uint64_t quiet = self->rtQuiet_;
    if (self->rtStallNs_ >= 0)
        quiet = std::min(quiet, static_cast<std::uint64_t>((now - self->rtStallNs_) / 1000) * self->rate_ / 1'000'000);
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
            output->process(buffer, nframes, cycleStart, stall ? &gap : nullptr, quiet);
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

}  // namespace platform::jack
