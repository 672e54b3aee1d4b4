#pragma once
// A JACK client of our own with one MIDI input that keeps every event
// whole, with the frame at which it arrived. The process callback hands the
// events to a reader thread through a lock-free ring; the reader collects
// them for the test.
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jacktest {

struct RecordedEvent {
    std::uint32_t frame;  // JACK frame time of the event
    std::vector<std::uint8_t> bytes;
};

// How the arrivals compare with a 31,250-baud line (3,125 bytes a second)
// that started with the first byte: `aheadBytes` is the most the receiver
// ever held beyond what that line could have carried, counting the event
// that just arrived; `aheadBeforeEvent` the same without that event and
// the others of its frame, which arrived with it (at most 0 for a sender
// that keeps to the line).
struct LineCheck {
    double aheadBytes = 0;
    double aheadBeforeEvent = 0;
    double durationMs = 0;  // first event to last
    // The most a message ran ahead of the next one: its length less what
    // the line carries from its first byte to the next message's (at most 0
    // for a sender that keeps to the line between every two messages, also
    // after it was held up; a burst shows as nearly its whole length).
    double aheadOfNextMessage = 0;
};
LineCheck CheckAgainstLine(const std::vector<RecordedEvent>& events, std::uint32_t sampleRate);

class Recorder {
public:
    // Opens the client (never starts a server) and registers "<client>:in";
    // throws std::runtime_error when it cannot.
    explicit Recorder(const std::string& clientName = "reflash-recorder");
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::string portName() const;
    std::uint32_t sampleRate() const { return rate_; }
    jack_client_t* client() const { return client_; }

    // What has arrived so far (with at most a few milliseconds' delay).
    std::vector<RecordedEvent> events() const;
    std::vector<std::uint8_t> bytes() const;
    std::size_t byteCount() const;
    // Events the ring had no room for (lost here, not on the way).
    std::uint64_t dropped() const { return dropped_.load(); }
    // The server's xrun notices so far (jackd sends them; PipeWire does not).
    std::uint64_t xruns() const { return xruns_.load(); }
    // Times its own cycle clock jumped: cycles it missed.
    std::uint64_t skips() const { return skips_.load(); }
    // Cycles it finished after the next one was due: the server went on
    // without it (PipeWire's profiler tells of it, its JACK library does not).
    std::uint64_t lateCycles() const { return late_.load(); }
    // The process thread stops for `hold` at the end of its next cycle, as a
    // receiver the machine does not schedule in time: the cycles that run
    // meanwhile go by without it.
    void holdNextCycle(std::chrono::milliseconds hold) { holdMs_.store(hold.count()); }
    // Stops recording: no event is taken after this returns. A client whose
    // server has gone is left open: PipeWire's JACK library (1.4) frees the
    // client's buffers twice when one whose daemon died is closed.
    void close();

private:
    static int Process(jack_nframes_t nframes, void* self);
    static void Shutdown(void* self);
    static int Xrun(void* self);
    bool serverGone() const;
    void drain();
    void readLoop();

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
    std::uint32_t rate_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> xruns_{0};
    std::atomic<std::uint64_t> skips_{0};
    std::atomic<std::uint64_t> late_{0};
    std::atomic<std::int64_t> holdMs_{0};
    bool havePrev_ = false;         // the process thread's own
    jack_nframes_t prevEnd_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> shutDown_{false};
    std::atomic<std::uint32_t> cycles_{0};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    std::size_t bytes_ = 0;
};

}  // namespace jacktest
