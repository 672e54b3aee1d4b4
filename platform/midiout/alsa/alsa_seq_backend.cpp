// MIDI output through the ALSA sequencer.
//
// The kernel's sequencer never waits for a device: an event bigger than the
// destination's raw MIDI buffer (4 KiB) is dropped, and events sent faster
// than the line fill that buffer and are dropped too. So each SysEx message
// goes as one event (long ones as continuation slices of 256 bytes, the
// kernel's own SysEx size), scheduled on a private queue at its time on the
// line model, and only the next 0.5 s is kept queued. An echo event to our
// own port, due when the block's last byte has gone, reports the block done.
// Send results do not reveal a lost device, so the System Announce port is
// watched for our destination or our connection going.
//
// One sequencer client serves the whole program: it is opened with the
// first listing and kept. It has a port that hears the announcements, and
// each open output adds a port connected to its destination and a queue of
// its own; closing the output removes just those. One thread of ours reads
// the client's input, feeds every output and makes every listener call.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "alsa_seq_rules.h"
#include "platform/midiout/midi_backend.h"
#include "platform/midiout/sysex_schedule.h"

namespace platform {
namespace {

constexpr const char* kSeqDevice = "/dev/snd/seq";
constexpr const char* kClientName = "Reflasher";
constexpr std::size_t kMaxEventBytes = 256;

struct SeqCloser {
    void operator()(snd_seq_t* seq) const { snd_seq_close(seq); }
};
using SeqHandle = std::unique_ptr<snd_seq_t, SeqCloser>;

struct FdCloser {
    int fd = -1;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opening without a kernel sequencer would make libasound print an error;
// a machine without one simply has no ALSA ports.
SeqHandle OpenSeq()
{
    if (::access(kSeqDevice, R_OK | W_OK) != 0)
        return nullptr;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return nullptr;
    SeqHandle handle(seq);
    snd_seq_set_client_name(seq, kClientName);
    return handle;
}

// Sequencer addresses and queue ids are bytes in an event.
unsigned char U8(int v)
{
    return static_cast<unsigned char>(v);
}

// Only an ioctl on the client's file: safe beside the other calls on the
// handle, from any thread.
bool QueueTime(snd_seq_t* seq, int queue, alsa::RealTime& out)
{
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq, queue, status) < 0)
        return false;
    const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
    out = {t->tv_sec, t->tv_nsec};
    return true;
}

class AlsaOutput;

// The program's one sequencer client and the thread that serves it.
class SeqClient {
public:
    static std::unique_ptr<SeqClient> open()
    {
        SeqHandle seq = OpenSeq();
        if (!seq)
            return nullptr;
        // Hears the System Announce port; nobody else may route to it.
        const int port = snd_seq_create_simple_port(seq.get(), kClientName,
                                                    SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0)
            return nullptr;
        if (snd_seq_connect_from(seq.get(), port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0)
            return nullptr;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            return nullptr;
        return std::unique_ptr<SeqClient>(new SeqClient(std::move(seq), wake));
    }

    ~SeqClient()
    {
        m_stop.store(true);
        wake();
        m_thread.join();
    }

    snd_seq_t* seq() const { return m_seq.get(); }
    int id() const { return m_id; }

    // Guards every use of the handle but queue status, the outputs' feeder
    // state and their listener calls.
    std::mutex& mutex() { return m_mutex; }

    // Caller holds mutex().
    void add(AlsaOutput* output) { m_outputs.push_back(output); }
    void remove(AlsaOutput* output) { m_outputs.erase(std::remove(m_outputs.begin(), m_outputs.end(), output), m_outputs.end()); }

    void setPortsListener(PortsListener* listener)
    {
        std::lock_guard lock(m_portsMutex);
        m_portsListener = listener;
    }

    void wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(m_wake.fd, &one, sizeof one);
    }

private:
    SeqClient(SeqHandle seq, int wake) : m_seq(std::move(seq)), m_id(snd_seq_client_id(m_seq.get()))
    {
        m_wake.fd = wake;
        m_thread = std::thread([this] { Run(); });
    }

    void Run();
    int pollTimeoutMs() const;
    bool readInput();

    SeqHandle m_seq;
    const int m_id;
    FdCloser m_wake;
    std::atomic<bool> m_stop{false};

    std::mutex m_mutex;
    std::vector<AlsaOutput*> m_outputs;

    std::mutex m_portsMutex;  // held through a portsChanged call
    PortsListener* m_portsListener = nullptr;

    std::thread m_thread;
};

class AlsaOutput final : public MidiOutput {
public:
    static std::unique_ptr<AlsaOutput> open(SeqClient& client, alsa::SeqAddress dest, OutputListener& listener)
    {
        std::lock_guard lock(client.mutex());
        snd_seq_t* seq = client.seq();
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        if (snd_seq_get_any_port_info(seq, dest.client, dest.port, info) < 0)
            return nullptr;
        if (!alsa::IsListedPort(dest.client, snd_seq_port_info_get_capability(info), dest.client == client.id()))
            return nullptr;

        // Sends to the destination and receives our own echoes; nobody else
        // may route to or from it.
        const int port = snd_seq_create_simple_port(
            seq, kClientName, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0)
            return nullptr;
        const int queue = snd_seq_alloc_named_queue(seq, kClientName);
        if (queue < 0 || snd_seq_connect_to(seq, port, dest.client, dest.port) < 0 ||
            snd_seq_start_queue(seq, queue, nullptr) < 0 || snd_seq_drain_output(seq) < 0) {
            if (queue >= 0)
                snd_seq_free_queue(seq, queue);
            snd_seq_delete_simple_port(seq, port);
            return nullptr;
        }
        auto output = std::unique_ptr<AlsaOutput>(new AlsaOutput(client, port, queue, dest, listener));
        client.add(output.get());
        return output;
    }

    ~AlsaOutput() override
    {
        std::lock_guard lock(m_client.mutex());
        m_client.remove(this);
        drop();
        snd_seq_delete_simple_port(m_client.seq(), m_port);
    }

    bool send(const std::uint8_t* data, std::size_t size) override
    {
        {
            std::lock_guard lock(m_client.mutex());
            if (m_lost || m_inFlight)
                return false;
            alsa::RealTime start{};
            if (!QueueTime(m_client.seq(), m_queue, start))
                return false;
            ++m_serial;
            m_block = data;
            m_events = ScheduleSysex(data, size, kMaxEventBytes);
            m_due.clear();
            for (const SysexEvent& e : m_events)
                m_due.push_back(e.dueMicros);
            m_due.push_back(BlockEndMicros(size));  // the echo
            m_next = 0;
            m_outputBlocked = false;
            m_inFlight = true;
            std::lock_guard planLock(m_planMutex);
            m_start = start;
            m_planDue.assign(m_due.begin(), m_due.end() - 1);
            m_planEnds.clear();
            for (const SysexEvent& e : m_events)
                m_planEnds.push_back(e.offset + e.size);
            m_played.store(0);
        }
        m_client.wake();
        return true;
    }

    std::int64_t bytesPlayed() const override
    {
        std::lock_guard planLock(m_planMutex);
        alsa::RealTime now{};
        // A queue that is gone (after a loss) has played no further.
        if (!m_planDue.empty() && !m_dropped.load() && QueueTime(m_client.seq(), m_queue, now)) {
            const std::int64_t due = alsa::BytesDue(m_planDue, m_planEnds, alsa::MicrosBetween(m_start, now));
            // Never back within a block, whatever the clock did.
            std::int64_t seen = m_played.load();
            while (due > seen && !m_played.compare_exchange_weak(seen, due)) {
            }
        }
        return m_played.load();
    }

    // The rest runs on the client's thread with its mutex held.

    int port() const { return m_port; }

    // Milliseconds until the next event enters the window; -1 waits for input.
    int pollTimeoutMs() const
    {
        if (!m_inFlight || m_lost || m_outputBlocked || m_next >= m_due.size())
            return -1;
        const std::int64_t wait = m_due[m_next] - alsa::kScheduleAheadMicros - Elapsed();
        if (wait <= 0)
            return 0;
        return static_cast<int>((wait + 999) / 1000);
    }
    bool outputBlocked() const { return m_outputBlocked; }

    void OnEcho(unsigned serial)
    {
        if (serial == m_serial && m_inFlight && !m_lost)
            m_done = true;
    }

    // An announcement: marks the output lost when it concerns our
    // destination or our connection to it.
    void OnAnnounce(const snd_seq_event_t& ev)
    {
        switch (ev.type) {
        case SND_SEQ_EVENT_CLIENT_EXIT:
            m_lostSeen |= ev.data.addr.client == m_dest.client;
            break;
        case SND_SEQ_EVENT_PORT_EXIT:
            m_lostSeen |= ev.data.addr.client == m_dest.client && ev.data.addr.port == m_dest.port;
            break;
        case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
            m_lostSeen |= ev.data.connect.sender.client == m_client.id() && ev.data.connect.sender.port == m_port &&
                          ev.data.connect.dest.client == m_dest.client && ev.data.connect.dest.port == m_dest.port;
            break;
        default:
            break;
        }
    }

    // Our input overflowed and an announcement may be among the lost: look
    // at the destination ourselves.
    void checkDestination()
    {
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        if (snd_seq_get_any_port_info(m_client.seq(), m_dest.client, m_dest.port, info) < 0)
            m_lostSeen = true;
    }

    // After the input has been read: reports what happened and feeds.
    void Serve()
    {
        if (m_lost)
            return;
        if (!m_lostSeen && m_inFlight && !m_done && !feed())
            m_lostSeen = true;
        if (m_lostSeen) {
            // Nothing more reaches the destination from here on.
            drop();
            m_lost = true;
            m_listener.deviceLost();
        } else if (m_done) {
            m_done = false;
            m_inFlight = false;
            // The whole block has had its time on the line.
            if (!m_planEnds.empty())
                m_played.store(static_cast<std::int64_t>(m_planEnds.back()));
            m_listener.blockDone();
        }
    }

private:
    AlsaOutput(SeqClient& client, int port, int queue, alsa::SeqAddress dest, OutputListener& listener)
        : m_client(client), m_port(port), m_queue(queue), m_dest(dest), m_listener(listener)
    {
    }

    std::int64_t Elapsed() const
    {
        alsa::RealTime now{};
        if (!QueueTime(m_client.seq(), m_queue, now))
            return 0;
        return alsa::MicrosBetween(m_start, now);
    }

    // Freeing the queue throws away every event still scheduled on it.
    void drop()
    {
        m_inFlight = false;
        m_events.clear();
        // Under the plan's lock, so that bytesPlayed never asks after a
        // queue number that may already be someone else's.
        std::lock_guard planLock(m_planMutex);
        if (!m_dropped.exchange(true))
            snd_seq_free_queue(m_client.seq(), m_queue);
    }

    // Queues what falls within the window, each event written straight to
    // the kernel (nothing waits in a buffer of ours); false when the system
    // refused an event for good.
    bool feed()
    {
        m_outputBlocked = false;
        const alsa::FeedStep step = alsa::NextFeed(m_due, m_next, Elapsed());
        for (; m_next < step.queueEnd; ++m_next) {
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            snd_seq_ev_set_source(&ev, U8(m_port));
            const alsa::RealTime at = alsa::AddMicros(m_start, m_due[m_next]);
            snd_seq_real_time_t when{at.sec, at.nsec};
            snd_seq_ev_schedule_real(&ev, U8(m_queue), 0, &when);
            if (m_next < m_events.size()) {
                const SysexEvent& e = m_events[m_next];
                snd_seq_ev_set_dest(&ev, U8(m_dest.client), U8(m_dest.port));
                snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(e.size), const_cast<std::uint8_t*>(m_block + e.offset));
            } else {
                ev.type = SND_SEQ_EVENT_ECHO;
                snd_seq_ev_set_dest(&ev, U8(m_client.id()), U8(m_port));
                ev.data.raw32.d[0] = m_serial;
            }
            const int r = snd_seq_event_output_direct(m_client.seq(), &ev);
            if (r == -EAGAIN) {
                // The pool is full: go on once the kernel has room.
                m_outputBlocked = true;
                break;
            }
            if (r < 0)
                return false;
        }
        return true;
    }

    SeqClient& m_client;
    const int m_port;
    const int m_queue;
    const alsa::SeqAddress m_dest;
    OutputListener& m_listener;

    // Under the client's mutex.
    const std::uint8_t* m_block = nullptr;
    std::vector<SysexEvent> m_events;
    std::vector<std::int64_t> m_due;  // the events', then the echo's
    std::size_t m_next = 0;
    unsigned m_serial = 0;
    bool m_inFlight = false;
    bool m_outputBlocked = false;
    bool m_done = false;
    bool m_lostSeen = false;
    bool m_lost = false;

    // What bytesPlayed reads, from any thread.
    mutable std::mutex m_planMutex;
    alsa::RealTime m_start{0, 0};
    std::vector<std::int64_t> m_planDue;
    std::vector<std::size_t> m_planEnds;
    mutable std::atomic<std::int64_t> m_played{0};
    std::atomic<bool> m_dropped{false};
};

int SeqClient::pollTimeoutMs() const
{
    int timeout = -1;
    for (const AlsaOutput* o : m_outputs) {
        const int t = o->pollTimeoutMs();
        if (t >= 0 && (timeout < 0 || t < timeout))
            timeout = t;
    }
    return timeout;
}

// Hands what arrived to the outputs; true when ports or clients came or went.
bool SeqClient::readInput()
{
    bool portsChanged = false;
    for (;;) {
        snd_seq_event_t* ev = nullptr;
        const int r = snd_seq_event_input(m_seq.get(), &ev);
        if (r == -ENOSPC) {
            for (AlsaOutput* o : m_outputs)
                o->checkDestination();
            portsChanged = true;
            continue;
        }
        if (r < 0 || !ev)
            break;
        if (ev->type == SND_SEQ_EVENT_ECHO) {
            if (ev->source.client == m_id)
                for (AlsaOutput* o : m_outputs)
                    if (o->port() == ev->dest.port)
                        o->OnEcho(ev->data.raw32.d[0]);
            continue;
        }
        portsChanged |= alsa::ChangesPortList(ev->type, ev->data.addr.client, m_id);
        for (AlsaOutput* o : m_outputs)
            o->OnAnnounce(*ev);
    }
    return portsChanged;
}

void SeqClient::Run()
{
    const int seqFds = snd_seq_poll_descriptors_count(m_seq.get(), POLLIN | POLLOUT);
    std::vector<pollfd> fds(1 + static_cast<std::size_t>(seqFds > 0 ? seqFds : 0));
    for (;;) {
        int timeout = -1;
        bool blocked = false;
        {
            std::lock_guard lock(m_mutex);
            timeout = pollTimeoutMs();
            for (const AlsaOutput* o : m_outputs)
                blocked |= o->outputBlocked();
        }
        fds[0] = {m_wake.fd, POLLIN, 0};
        const int n = snd_seq_poll_descriptors(m_seq.get(), fds.data() + 1, static_cast<unsigned>(fds.size() - 1),
                                               static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)));
        ::poll(fds.data(), 1 + static_cast<nfds_t>(n > 0 ? n : 0), timeout);
        if (m_stop.load())
            break;
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(m_wake.fd, &count, sizeof count);

        bool portsChanged = false;
        {
            std::lock_guard lock(m_mutex);
            portsChanged = readInput();
            for (AlsaOutput* o : m_outputs)
                o->Serve();
        }
        if (portsChanged) {
            std::lock_guard lock(m_portsMutex);
            if (m_portsListener)
                m_portsListener->portsChanged();
        }
    }
}

class AlsaSequencerBackend final : public MidiBackend {
public:
    std::vector<PortInfo> listPorts() override
    {
        std::vector<PortInfo> ports;
        SeqClient* client = sharedClient();
        if (!client)
            return ports;
        std::lock_guard lock(client->mutex());
        snd_seq_t* seq = client->seq();
        const int pid = static_cast<int>(::getpid());

        snd_seq_client_info_t* clientInfo = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca(&clientInfo);
        snd_seq_port_info_alloca(&port);
        snd_seq_client_info_set_client(clientInfo, -1);
        while (snd_seq_query_next_client(seq, clientInfo) >= 0) {
            const int id = snd_seq_client_info_get_client(clientInfo);
            // Other clients of this process are ours as well.
            const bool own = id == client->id() || snd_seq_client_info_get_pid(clientInfo) == pid;
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq, port) >= 0) {
                if (!alsa::IsListedPort(id, snd_seq_port_info_get_capability(port), own))
                    continue;
                PortInfo info;
                info.name = snd_seq_port_info_get_name(port);
                info.kind = alsa::KindOfPortType(snd_seq_port_info_get_type(port));
                info.address = alsa::FormatAddress(id, snd_seq_port_info_get_port(port));
                info.client = snd_seq_client_info_get_name(clientInfo);
                // A replugged interface comes back as a new client of the same name.
                info.identity = std::string(snd_seq_client_info_get_name(clientInfo)) + "/" + info.name;
                ports.push_back(std::move(info));
            }
        }
        return ports;
    }

    std::unique_ptr<MidiOutput> open(const std::string& address, OutputListener& listener) override
    {
        const auto dest = alsa::ParseAddress(address);
        if (!dest)
            return nullptr;
        SeqClient* client = sharedClient();
        if (!client)
            return nullptr;
        return AlsaOutput::open(*client, *dest, listener);
    }

    void watchPorts(PortsListener* listener) override
    {
        // Reports need the client's announcements: it opens now if not yet.
        if (listener)
            sharedClient();
        std::lock_guard lock(m_mutex);
        m_portsListener = listener;
        if (m_client)
            m_client->setPortsListener(listener);
    }

private:
    // Opened on first use and kept; outputs refer to it until they close.
    SeqClient* sharedClient()
    {
        std::lock_guard lock(m_mutex);
        if (!m_client) {
            m_client = SeqClient::open();
            if (m_client)
                m_client->setPortsListener(m_portsListener);
        }
        return m_client.get();
    }

    std::mutex m_mutex;
    std::unique_ptr<SeqClient> m_client;
    PortsListener* m_portsListener = nullptr;
};

}  // namespace

std::unique_ptr<MidiBackend> MakeAlsaSequencerBackend()
{
    return std::make_unique<AlsaSequencerBackend>();
}

}  // namespace platform
