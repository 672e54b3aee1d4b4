// One open device over JACK: the block in flight, its pacing, its damage
// and the evidence of its end.
#include "jack_output.h"

#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform::jack {
namespace {

using namespace std::chrono_literals;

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
// How long a block may wait for its first event: for the connection, for it
// to settle, and for the server to run quietly. A server that stalls again
// and again would otherwise keep the transfer waiting with its cycles still
// coming, neither done nor failed.
constexpr std::int64_t kStartTimeoutNs = 10'000'000'000;
// How long after a block's end a PipeWire daemon's profiler may take to tell
// of the cycles that carried it (it sends its reports in batches: up to half
// a second apart on an idle machine). A block it never tells of is not done.
constexpr auto kGraphTimeout = 5s;
// The watcher's pace while it waits for the profiler.
constexpr auto kGraphPoll = 5ms;

// What ended the last damaged block, for LastDamageEvidence().
std::mutex evidenceMutex;
std::string evidence;  // guarded by evidenceMutex

void RecordEvidence(std::string text)
{
    std::lock_guard lock(evidenceMutex);
    evidence = std::move(text);
}

template <typename... Args>
std::string Format(const char* format, Args... args)
{
    char text[320];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

double Seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

std::string LastDamageEvidence()
{
    std::lock_guard lock(evidenceMutex);
    return evidence;
}

JackOutput::JackOutput(std::shared_ptr<Session> session, OutputListener& listener, std::string destination, int slot,
                       std::shared_ptr<Connection> connection)
    : session_(std::move(session)),
      listener_(listener),
      destination_(std::move(destination)),
      destinationNode_(ClientOf(destination_)),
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

JackOutput::~JackOutput()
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

void JackOutput::start()
{
    session_->attach(slot_, this);
    watcher_ = std::thread(&JackOutput::watch, this);
}

bool JackOutput::send(const std::uint8_t* data, std::size_t size)
{
    if (lost_.load(std::memory_order_acquire) || session_->failed() || (!data && size))
        return false;
    const std::uint32_t seq = published_.load(std::memory_order_relaxed);
    if (released_.load(std::memory_order_acquire) != seq)
        return false;  // the last block is still going out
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
    block_.sendNs = NowNs();
    played_.store(0, std::memory_order_relaxed);
    published_.store(seq + 1, std::memory_order_release);
    return true;
}

void JackOutput::process(void* buffer, jack_nframes_t nframes, jack_nframes_t cycleStart, const CycleGap* stall,
                         std::uint64_t quiet)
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
        rtSeenNs_ = NowNs();
    }
    if (!rtActive_)
        return;
    if (damagedSeq_.load(std::memory_order_acquire) == seq) {
        rtActive_ = false;
        return;
    }

    const std::int64_t now = NowNs();
    if (stall && rtStarted_ && rtSinceWrite_ <= jack::kStallReach) {
        // What the last cycles carried may have been lost, doubled or
        // delayed on the way: nothing more of this block is written.
        Finding finding;
        finding.cause = Cause::Stall;
        finding.atNs = now;
        finding.gap = *stall;
        finding.sinceWrite = rtSinceWrite_;
        damaged(seq, finding);
        return;
    }

    if (!rtStarted_ && now - rtSeenNs_ > kStartTimeoutNs) {
        // Nothing of the block went out, and this line is not one to
        // start it on.
        Finding finding;
        finding.cause = Cause::NotStarted;
        finding.atNs = now;
        finding.quiet = quiet;
        finding.confirmed = connection_->confirmed.load(std::memory_order_relaxed);
        finding.settled = rtSettled_;
        damaged(seq, finding);
        return;
    }
    if (!rtStarted_) {
        // The block waits for the connection to carry data, and a cycle
        // that began before the server confirmed it may run on a graph
        // without it: the next one began after. Counted on the cycle clock
        // alone, as is the send below: PipeWire's JACK library (1.4) was
        // seen to answer 0 for the frame time asked on our other threads.
        if (!rtSettled_) {
            if (!connection_->confirmed.load(std::memory_order_acquire))
                return;
            if (!rtConfirmedBy_)
                rtConfirmedBy_ = cycleStart + nframes;
            if (FramesSince(cycleStart, *rtConfirmedBy_) < static_cast<std::int32_t>(settleFrames_))
                return;
            rtSettled_ = true;
        }
        // Nor does it start while the server recovers from a stall: the
        // notices about the stalled cycles are still coming.
        if (quiet < quietFrames_)
            return;
        // The line starts at the send, as late as the blocks before it
        // went (so that the owner's spacing between blocks holds), or at
        // this cycle if that moment lies before it (no frame before the
        // cycle can be written).
        const auto sinceSendUs = static_cast<std::uint64_t>(std::max<std::int64_t>(now - block_.sendNs, 0) / 1000);
        rtSendFrame_ = cycleStart - static_cast<jack_nframes_t>(sinceSendUs * rate_ / 1'000'000);
        const jack_nframes_t wanted = rtSendFrame_ + rtLag_;
        rtBase_ = FramesSince(wanted, cycleStart) > 0 ? wanted : cycleStart;
        rtEnd_ = rtBase_ + LineOffsetFrames(block_.size, rate_);
        rtStarted_ = true;
        xrunsAtFirstCycle_.store(session_->xruns(), std::memory_order_relaxed);
        firstWriteNs_.store(now, std::memory_order_relaxed);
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
            Finding finding;
            finding.cause = Cause::Unwritable;
            finding.atNs = now;
            finding.offset = at;
            finding.size = n;
            damaged(seq, finding);
            return;
        }
        wrote = true;
        minOffset = offset;
        played_.store(static_cast<std::int64_t>(at + n), std::memory_order_relaxed);
        ++rtNext_;
    }
    if (wrote) {
        rtSinceWrite_ = 0;
        const std::uint64_t n = writeCycleCount_.load(std::memory_order_relaxed);
        writeCycles_[n % kWriteCyclesKept].store(NowNs(), std::memory_order_relaxed);
        writeCycleCount_.store(n + 1, std::memory_order_release);
    }

    // Done once the cycle holding the last byte has been played out, one
    // period after it was written, and no stall can concern it any more.
    if (rtNext_ == block_.events.size() && FramesSince(cycleStart, rtEnd_ + nframes) >= 0 &&
        rtSinceWrite_ > jack::kStallReach) {
        rtActive_ = false;
        rtLag_ = static_cast<jack_nframes_t>(std::max(FramesSince(rtBase_, rtSendFrame_), 0));
        releaseNs_.store(NowNs(), std::memory_order_relaxed);
        released_.store(seq, std::memory_order_release);
        sem_post(&wake_);
    }
}

void JackOutput::damaged(std::uint32_t seq, const Finding& finding)
{
    rtActive_ = false;
    rtFinding_ = finding;
    damagedSeq_.store(seq, std::memory_order_release);
    sem_post(&wake_);
}

std::string JackOutput::described(const Finding& finding) const
{
    const std::int64_t first = firstWriteNs_.load(std::memory_order_relaxed);
    switch (finding.cause) {
    case Cause::Stall:
        return Format("a stall %.3f s after the block's first cycle, %u cycle(s) after one that carried an event: the "
                      "cycle clock %d frames off, %.1f ms of wall time since the cycle before",
                      Seconds(finding.atNs - first), finding.sinceWrite, finding.gap.frames,
                      static_cast<double>(finding.gap.wallNs) / 1e6);
    case Cause::NotStarted:
        return Format("not started %.1f s after it was handed over (connection confirmed: %s, settled: %s; %llu quiet "
                      "frames)",
                      Seconds(finding.atNs - block_.sendNs), finding.confirmed ? "yes" : "no",
                      finding.settled ? "yes" : "no", static_cast<unsigned long long>(finding.quiet));
    case Cause::Unwritable:
        return Format("no port buffer took the %zu-byte message at offset %zu", finding.size, finding.offset);
    case Cause::None:
        break;
    }
    return "damaged";
}

std::optional<std::pair<std::int64_t, std::int64_t>> JackOutput::carriedByWriteCycle(
    const std::vector<std::int64_t>& wakeups) const
{
    if (wakeups.empty())
        return std::nullopt;
    const std::int64_t period = session_->periodNs();
    const std::uint64_t count = writeCycleCount_.load(std::memory_order_acquire);
    const std::uint64_t kept = std::min<std::uint64_t>(count, kWriteCyclesKept);
    for (std::uint64_t i = count - kept; i < count; ++i) {
        const std::int64_t wrote = writeCycles_[i % kWriteCyclesKept].load(std::memory_order_relaxed);
        // The receiver is woken once we have finished the cycle: after our
        // process call, before our next. A receiver late in one cycle may
        // lose what that cycle or the next carried.
        for (const std::int64_t woken : wakeups)
            if (wrote > woken - period && wrote < woken + 3 * period / 2)
                return std::pair(woken, wrote);
    }
    return std::nullopt;
}

void JackOutput::watch()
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
    // On PipeWire: the end of the released block (monotonic ns), until the
    // daemon's profiler has told of the cycles up to it, and how long that
    // may take.
    std::optional<std::int64_t> graphUntil;
    std::optional<Clock::time_point> graphDeadline;
    bool leftAfterBlock = false;  // the destination went while the block's evidence was coming
    for (;;) {
        auto wait = std::chrono::nanoseconds(kWatchInterval);
        if (damageUntil && *damageUntil > Clock::now())
            wait = std::clamp(std::chrono::nanoseconds(*damageUntil - Clock::now()), std::chrono::nanoseconds(1ms),
                              wait);
        else if (damageUntil)
            wait = kGraphPoll;
        WaitAndDrain(wake_, wait);
        if (stop_.load(std::memory_order_acquire))
            return;

        const std::uint32_t published = published_.load(std::memory_order_acquire);
        if (published != watched) {
            watched = published;
            damageOpen = true;
            damageUntil.reset();
            graphUntil.reset();
        }
        const PipeWireGraph* graph = session_->graph();
        const std::uint32_t released = released_.load(std::memory_order_acquire);
        if (released != reported) {
            reported = released;
            damageUntil = Clock::now() + kDamageWindow;
            if (graph) {
                graphUntil = releaseNs_.load(std::memory_order_relaxed);
                graphDeadline = Clock::now() + kGraphTimeout;
            }
        }
        const bool started = firstCycleSeq_.load(std::memory_order_acquire) == watched;
        // A cycle of the block's that a client (the destination, where the
        // daemon names it) missed: what was written for it then was never
        // read.
        const std::int64_t first = firstWriteNs_.load(std::memory_order_relaxed);
        const auto missed = graph && damageOpen && started
                                ? carriedByWriteCycle(graph->lateBetween(first - session_->periodNs() / 2,
                                                                         graphUntil.value_or(INT64_MAX), destinationNode_))
                                : std::nullopt;
        const std::uint32_t xruns = session_->xruns() - xrunsAtFirstCycle_.load(std::memory_order_relaxed);
        const bool found = damageOpen && damagedSeq_.load(std::memory_order_acquire) == watched;
        if (damageOpen && (found || missed || (started && xruns != 0))) {
            if (found)
                RecordEvidence(described(rtFinding_));
            else if (missed)
                RecordEvidence(Format("the daemon's profiler told of a receiver woken %.3f s after the block's first "
                                      "cycle that missed its cycle; one of ours that carried an event ran at %.3f s",
                                      Seconds(missed->first - first), Seconds(missed->second - first)));
            else
                RecordEvidence(Format("the server told of %u xrun(s) since the block's first cycle", xruns));
            // A damaged block is never told done, and nothing more of it
            // is written.
            damagedSeq_.store(watched, std::memory_order_release);
            damageOpen = false;
            damageUntil.reset();
            graphUntil.reset();
            listener_.blockDamaged();
        }
        const auto now = Clock::now();
        if (damageUntil && now >= *damageUntil) {
            // The daemon has told of the cycles up to the block's end: the
            // last ones that carried it lie three cycles before that.
            const bool told = !graphUntil || graph->toldUntil() >= *graphUntil - session_->periodNs();
            if (told || now >= *graphDeadline) {
                const std::int64_t until = graphUntil.value_or(0);
                damageOpen = false;
                damageUntil.reset();
                graphUntil.reset();
                if (told) {
                    listener_.blockDone();
                } else {
                    // No word on the cycles that carried the block: no
                    // success on a guess.
                    RecordEvidence(Format("the daemon's profiler had told of no cycle in the last %.3f s of the "
                                          "block after %lld s",
                                          Seconds(until - graph->toldUntil()),
                                          static_cast<long long>(kGraphTimeout.count())));
                    damagedSeq_.store(watched, std::memory_order_release);
                    listener_.blockDamaged();
                }
            }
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
        bool lost = leftAfterBlock || session_->gone() || session_->abandoned() || silent || unconfirmed ||
                    connection_->refused.load(std::memory_order_acquire);
        if (!lost && session_->disconnects() != disconnects &&
            connection_->made.load(std::memory_order_acquire)) {
            disconnects = session_->disconnects();
            lost = !session_->connected(port_, destination_);
        }
        // A destination that leaves once the whole block has gone out (a
        // device rebooting into its new software) loses nothing of it: the
        // block's end is told first, on the evidence still coming, then the
        // loss. Nothing more is written meanwhile.
        const bool tellLater = lost && !sending && damageUntil.has_value() && !silent && !unconfirmed &&
                               !session_->gone() && !session_->abandoned() &&
                               !connection_->refused.load(std::memory_order_acquire);
        if (tellLater && !leftAfterBlock) {
            leftAfterBlock = true;
            lost_.store(true);
            session_->waitOutOfProcess();
        } else if (lost && !tellLater) {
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

}  // namespace platform::jack
