#include "recorder.h"

#include <jack/midiport.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace jacktest {
namespace {

struct EventHeader {
    std::uint32_t frame;
    std::uint32_t size;
};

// Room for a whole image many times over: a 27 KB image arrives over ten
// seconds, and the reader empties the ring every few milliseconds.
constexpr std::size_t kRingBytes = 4u << 20;

}  // namespace

LineCheck CheckAgainstLine(const std::vector<RecordedEvent>& events, std::uint32_t sampleRate)
{
    LineCheck check;
    if (events.empty() || sampleRate == 0)
        return check;
    const std::uint32_t first = events.front().frame;
    double held = 0;
    double heldBeforeFrame = 0;  // a receiver may get one message as several events of one frame
    std::uint32_t frame = first;
    bool firstCheck = true;
    for (const RecordedEvent& event : events) {
        if (event.frame != frame) {
            frame = event.frame;
            heldBeforeFrame = held;
        }
        const double seconds = static_cast<std::int32_t>(event.frame - first) / static_cast<double>(sampleRate);
        const double line = 3125.0 * seconds;
        const double before = heldBeforeFrame - line;
        held += static_cast<double>(event.bytes.size());
        const double after = held - line;
        if (firstCheck || after > check.aheadBytes)
            check.aheadBytes = after;
        if (firstCheck || before > check.aheadBeforeEvent)
            check.aheadBeforeEvent = before;
        firstCheck = false;
        check.durationMs = seconds * 1000.0;
    }
    // Message by message: each one's first frame, and its length.
    std::vector<std::pair<std::uint32_t, std::size_t>> messages;
    for (const RecordedEvent& event : events) {
        if (!event.bytes.empty() && (event.bytes.front() == 0xF0 || messages.empty()))
            messages.emplace_back(event.frame, 0);
        messages.back().second += event.bytes.size();
    }
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        const double seconds =
            static_cast<std::int32_t>(messages[i + 1].first - messages[i].first) / static_cast<double>(sampleRate);
        const double ahead = static_cast<double>(messages[i].second) - 3125.0 * seconds;
        if (i == 0 || ahead > check.aheadOfNextMessage)
            check.aheadOfNextMessage = ahead;
    }
    return check;
}

Recorder::Recorder(const std::string& clientName)
{
    jack_status_t status{};
    client_ = jack_client_open(clientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (!client_)
        throw std::runtime_error("recorder: cannot open client " + clientName + ", status " + std::to_string(status));
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ring_ = jack_ringbuffer_create(kRingBytes);
    rate_ = jack_get_sample_rate(client_);
    if (!port_ || !ring_) {
        close();
        throw std::runtime_error("recorder: cannot register its port");
    }
    jack_ringbuffer_mlock(ring_);
    jack_set_process_callback(client_, &Recorder::Process, this);
    jack_on_shutdown(client_, &Recorder::Shutdown, this);
    jack_set_xrun_callback(client_, &Recorder::Xrun, this);
    if (jack_activate(client_) != 0) {
        close();
        throw std::runtime_error("recorder: cannot activate");
    }
    active_.store(true);
    reader_ = std::thread(&Recorder::readLoop, this);
}

Recorder::~Recorder()
{
    close();
}

// Whether the server has gone: it sent its shutdown notice, or (a paused
// server aside) no cycle came for a second.
bool Recorder::serverGone() const
{
    if (!active_.load())
        return false;
    if (shutDown_.load())
        return true;
    const std::uint32_t before = cycles_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cycles_.load() != before)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Recorder::close()
{
    bool abandoned = false;
    if (client_) {
        // Closing deactivates; a separate deactivate would crash in libjack
        // when the server has gone.
        if (serverGone())
            abandoned = true;  // left open, with the ring its callback writes to
        else
            jack_client_close(client_);
        client_ = nullptr;
    }
    stop_.store(true);
    if (reader_.joinable())
        reader_.join();
    if (ring_ && abandoned) {
        drain();
        ring_ = nullptr;
    } else if (ring_) {
        drain();
        jack_ringbuffer_free(ring_);
        ring_ = nullptr;
    }
}

std::string Recorder::portName() const
{
    return port_ && client_ ? jack_port_name(port_) : std::string();
}

// On JACK's process thread: copies each event into the ring, or counts it
// as dropped when the ring is full. No allocation, no lock.
int Recorder::Process(jack_nframes_t nframes, void* arg)
{
    auto* self = static_cast<Recorder*>(arg);
    self->cycles_.fetch_add(1);
    void* buffer = jack_port_get_buffer(self->port_, nframes);
    const jack_nframes_t cycleStart = jack_last_frame_time(self->client_);
    // Cycles this client did not run: what the sender wrote in them never
    // came here.
    if (self->havePrev_ && cycleStart != self->prevEnd_)
        self->skips_.fetch_add(1);
    self->havePrev_ = true;
    self->prevEnd_ = cycleStart + nframes;
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0)
            continue;
        const EventHeader header{cycleStart + event.time, static_cast<std::uint32_t>(event.size)};
        if (jack_ringbuffer_write_space(self->ring_) < sizeof header + event.size) {
            self->dropped_.fetch_add(1);
            continue;
        }
        jack_ringbuffer_write(self->ring_, reinterpret_cast<const char*>(&header), sizeof header);
        jack_ringbuffer_write(self->ring_, reinterpret_cast<const char*>(event.buffer), event.size);
    }
    jack_nframes_t frames = 0;
    jack_time_t start = 0, next = 0;
    float period = 0;
    if (jack_get_cycle_times(self->client_, &frames, &start, &next, &period) == 0 && jack_get_time() > next)
        self->late_.fetch_add(1);
    // A receiver held up on its own: its process thread misses the cycles
    // that run meanwhile.
    if (const std::int64_t hold = self->holdMs_.exchange(0); hold > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    return 0;
}

int Recorder::Xrun(void* arg)
{
    static_cast<Recorder*>(arg)->xruns_.fetch_add(1);
    return 0;
}

void Recorder::Shutdown(void* arg)
{
    static_cast<Recorder*>(arg)->shutDown_.store(true);
}

void Recorder::drain()
{
    for (;;) {
        EventHeader header{};
        if (jack_ringbuffer_peek(ring_, reinterpret_cast<char*>(&header), sizeof header) < sizeof header)
            return;
        if (jack_ringbuffer_read_space(ring_) < sizeof header + header.size)
            return;  // the writer is still copying the bytes
        jack_ringbuffer_read_advance(ring_, sizeof header);
        RecordedEvent event{header.frame, std::vector<std::uint8_t>(header.size)};
        jack_ringbuffer_read(ring_, reinterpret_cast<char*>(event.bytes.data()), header.size);
        std::lock_guard lock(mutex_);
        bytes_ += header.size;
        events_.push_back(std::move(event));
    }
}

void Recorder::readLoop()
{
    while (!stop_.load()) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<RecordedEvent> Recorder::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::uint8_t> Recorder::bytes() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> all;
    all.reserve(bytes_);
    for (const RecordedEvent& event : events_)
        all.insert(all.end(), event.bytes.begin(), event.bytes.end());
    return all;
}

std::size_t Recorder::byteCount() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace jacktest
