// MIDI output through the ALSA sequencer.
//
// The kernel's sequencer never waits for a device: an event bigger than the
// destination's raw MIDI buffer (4 KiB) is dropped, and events sent faster
// than the line fill that buffer and are dropped too. So each SysEx message
// goes as one event (long ones as continuation slices of 256 bytes, the
// kernel's own SysEx size), scheduled on a private queue at its time on the
// line model, and a thread of ours keeps only the next 0.5 s queued. An echo
// event to our own port, due when the block's last byte has gone, reports
// the block done. Send results do not reveal a lost device, so the System
// Announce port is watched for our destination or our connection going.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "alsa_seq_rules.h"
#include "platform/midi_backend.h"
#include "platform/sysex_schedule.h"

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
SeqHandle OpenSeq(int streams, int mode)
{
    if (::access(kSeqDevice, R_OK | W_OK) != 0)
        return nullptr;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", streams, mode) < 0)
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

alsa::RealTime QueueTime(snd_seq_t* seq, int queue)
{
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq, queue, status) < 0)
        return {0, 0};
    const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
    return {t->tv_sec, t->tv_nsec};
}

class AlsaOutput final : public MidiOutput {
public:
    static std::unique_ptr<AlsaOutput> Open(alsa::SeqAddress dest, OutputListener& listener)
    {
        SeqHandle seq = OpenSeq(SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        if (!seq)
            return nullptr;
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        if (snd_seq_get_any_port_info(seq.get(), dest.client, dest.port, info) < 0)
            return nullptr;
        const unsigned caps = snd_seq_port_info_get_capability(info);
        if (!alsa::IsListedPort(dest.client, caps, false))
            return nullptr;

        // One port: it sends to the destination, receives our echoes and the
        // announcements; nobody else may route to or from it.
        const int port = snd_seq_create_simple_port(
            seq.get(), kClientName,
            SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0)
            return nullptr;
        if (snd_seq_connect_to(seq.get(), port, dest.client, dest.port) < 0)
            return nullptr;
        if (snd_seq_connect_from(seq.get(), port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0)
            return nullptr;
        const int queue = snd_seq_alloc_named_queue(seq.get(), kClientName);
        if (queue < 0)
            return nullptr;
        if (snd_seq_start_queue(seq.get(), queue, nullptr) < 0 || snd_seq_drain_output(seq.get()) < 0)
            return nullptr;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            return nullptr;
        return std::unique_ptr<AlsaOutput>(new AlsaOutput(std::move(seq), port, queue, dest, wake, listener));
    }

    ~AlsaOutput() override
    {
        m_stop.store(true);
        Wake();
        m_thread.join();
        // The thread dropped the queued events on its way out; nothing of
        // the last block is read any more.
    }

    bool send(const std::uint8_t* data, std::size_t size) override
    {
        if (m_lost.load() || m_busy.load())
            return false;
        m_busy.store(true);  // before the feeder can see the block, which may end at once
        {
            std::lock_guard lock(m_mutex);
            m_pending = {data, size};
            m_hasPending = true;
        }
        Wake();
        return true;
    }

private:
    struct Block {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    AlsaOutput(SeqHandle seq, int port, int queue, alsa::SeqAddress dest, int wake, OutputListener& listener)
        : m_seq(std::move(seq)),
          m_client(snd_seq_client_id(m_seq.get())),
          m_port(port),
          m_queue(queue),
          m_dest(dest),
          m_listener(listener)
    {
        m_wake.fd = wake;
        m_thread = std::thread([this] { Run(); });
    }

    void Wake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(m_wake.fd, &one, sizeof one);
    }

    // The feeder. On this thread only: every use of the sequencer handle
    // once the output is open, and every listener call.
    void Run()
    {
        const int seqFds = snd_seq_poll_descriptors_count(m_seq.get(), POLLIN | POLLOUT);
        std::vector<pollfd> fds(1 + static_cast<std::size_t>(seqFds > 0 ? seqFds : 0));
        for (;;) {
            fds[0] = {m_wake.fd, POLLIN, 0};
            const int n = snd_seq_poll_descriptors(m_seq.get(), fds.data() + 1, static_cast<unsigned>(fds.size() - 1),
                                                   static_cast<short>(POLLIN | (m_outputBlocked ? POLLOUT : 0)));
            ::poll(fds.data(), 1 + static_cast<nfds_t>(n > 0 ? n : 0), PollTimeoutMs());
            if (m_stop.load())
                break;
            std::uint64_t count = 0;
            [[maybe_unused]] auto r = ::read(m_wake.fd, &count, sizeof count);

            TakePendingBlock();
            bool done = false;
            bool lost = ReadInput(done);
            if (!lost && !done && m_inFlight)
                lost = !Feed();
            if (lost && !m_lost.load()) {
                Drop();
                m_lost.store(true);
                m_busy.store(false);
                m_listener.deviceLost();
            } else if (done) {
                m_busy.store(false);
                m_listener.blockDone();
            }
        }
        Drop();
    }

    void Drop()
    {
        m_inFlight = false;
        m_events.clear();
        snd_seq_drop_output(m_seq.get());
        snd_seq_stop_queue(m_seq.get(), m_queue, nullptr);
        snd_seq_drain_output(m_seq.get());
    }

    void TakePendingBlock()
    {
        Block block;
        {
            std::lock_guard lock(m_mutex);
            if (!m_hasPending)
                return;
            block = m_pending;
            m_hasPending = false;
        }
        if (m_lost.load())
            return;
        ++m_serial;
        m_block = block;
        m_events = ScheduleSysex(block.data, block.size, kMaxEventBytes);
        m_due.clear();
        for (const SysexEvent& e : m_events)
            m_due.push_back(e.dueMicros);
        m_due.push_back(BlockEndMicros(block.size));  // the echo
        m_next = 0;
        m_start = QueueTime(m_seq.get(), m_queue);
        m_inFlight = true;
    }

    // Milliseconds until the next event enters the window; -1 waits for input.
    int PollTimeoutMs() const
    {
        if (!m_inFlight || m_outputBlocked || m_next >= m_due.size())
            return -1;
        const std::int64_t wait = m_due[m_next] - alsa::kScheduleAheadMicros - Elapsed();
        if (wait <= 0)
            return 0;
        return static_cast<int>((wait + 999) / 1000);
    }

    std::int64_t Elapsed() const { return alsa::MicrosBetween(m_start, QueueTime(m_seq.get(), m_queue)); }

    // Queues what falls within the window; false when the system refused an
    // event for good.
    bool Feed()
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
                snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(e.size), const_cast<std::uint8_t*>(m_block.data + e.offset));
            } else {
                ev.type = SND_SEQ_EVENT_ECHO;
                snd_seq_ev_set_dest(&ev, U8(m_client), U8(m_port));
                ev.data.raw32.d[0] = m_serial;
            }
            const int r = snd_seq_event_output(m_seq.get(), &ev);
            if (r == -EAGAIN) {
                m_outputBlocked = true;
                break;
            }
            if (r < 0)
                return false;
        }
        const int r = snd_seq_drain_output(m_seq.get());
        if (r == -EAGAIN || r > 0)
            m_outputBlocked = true;
        else if (r < 0)
            return false;
        return true;
    }

    // Handles what arrived; true when the destination or our connection to
    // it went away.
    bool ReadInput(bool& done)
    {
        bool lost = false;
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            const int r = snd_seq_event_input(m_seq.get(), &ev);
            if (r == -ENOSPC) {
                // Our input overflowed and an announcement may be among the
                // lost: look at the destination ourselves.
                snd_seq_port_info_t* info = nullptr;
                snd_seq_port_info_alloca(&info);
                if (snd_seq_get_any_port_info(m_seq.get(), m_dest.client, m_dest.port, info) < 0)
                    lost = true;
                continue;
            }
            if (r < 0 || !ev)
                break;
            switch (ev->type) {
            case SND_SEQ_EVENT_ECHO:
                if (ev->source.client == m_client && ev->data.raw32.d[0] == m_serial && m_inFlight) {
                    m_inFlight = false;
                    done = true;
                }
                break;
            case SND_SEQ_EVENT_CLIENT_EXIT:
                lost |= ev->data.addr.client == m_dest.client;
                break;
            case SND_SEQ_EVENT_PORT_EXIT:
                lost |= ev->data.addr.client == m_dest.client && ev->data.addr.port == m_dest.port;
                break;
            case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
                lost |= ev->data.connect.sender.client == m_client && ev->data.connect.sender.port == m_port &&
                        ev->data.connect.dest.client == m_dest.client && ev->data.connect.dest.port == m_dest.port;
                break;
            default:
                break;
            }
        }
        if (lost)
            done = false;
        return lost;
    }

    SeqHandle m_seq;
    const int m_client;
    const int m_port;
    const int m_queue;
    const alsa::SeqAddress m_dest;
    OutputListener& m_listener;
    FdCloser m_wake;

    // Crosses from send() to the feeder.
    std::mutex m_mutex;
    Block m_pending;
    bool m_hasPending = false;
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_stop{false};

    // The feeder's own.
    Block m_block;
    std::vector<SysexEvent> m_events;
    std::vector<std::int64_t> m_due;  // the events', then the echo's
    std::size_t m_next = 0;
    alsa::RealTime m_start{0, 0};
    unsigned m_serial = 0;
    bool m_inFlight = false;
    bool m_outputBlocked = false;

    std::thread m_thread;
};

class AlsaSequencerBackend final : public MidiBackend {
public:
    std::vector<PortInfo> listPorts() override
    {
        std::vector<PortInfo> ports;
        SeqHandle seq = OpenSeq(SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
        if (!seq)
            return ports;
        const int self = snd_seq_client_id(seq.get());
        const int pid = static_cast<int>(::getpid());

        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq.get(), client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            // Our open outputs are clients of this process as well.
            const bool own = id == self || snd_seq_client_info_get_pid(client) == pid;
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq.get(), port) >= 0) {
                if (!alsa::IsListedPort(id, snd_seq_port_info_get_capability(port), own))
                    continue;
                PortInfo info;
                info.name = snd_seq_port_info_get_name(port);
                info.kind = alsa::KindOfPortType(snd_seq_port_info_get_type(port));
                info.address = alsa::FormatAddress(id, snd_seq_port_info_get_port(port));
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
        return AlsaOutput::Open(*dest, listener);
    }
};

}  // namespace

std::unique_ptr<MidiBackend> MakeAlsaSequencerBackend()
{
    return std::make_unique<AlsaSequencerBackend>();
}

}  // namespace platform
