#pragma once
// One open device: a port of the session's client (jack_session.h) connected
// to the destination. It holds the block in flight, writes it in time on
// JACK's process thread, and its watcher tells the listener of the block's
// end, its damage, or the device's loss.
#include <jack/jack.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jack_rules.h"
#include "jack_session.h"
#include "platform/midiout/midi_backend.h"
#include "platform/midiout/sysex_schedule.h"

namespace platform::jack {

// In words, what made an output of this process end its last damaged block
// (the stall, the late receiver, the xruns, ...) and when; empty before the
// first. The user is told only that the transfer failed; this says on what
// evidence, for a failure to be looked into.
std::string LastDamageEvidence();

class JackOutput final : public MidiOutput {
public:
    JackOutput(std::shared_ptr<Session> session, OutputListener& listener, std::string destination, int slot,
               std::shared_ptr<Connection> connection);

    // On the owner's thread. Fast: nothing here waits for the server.
    ~JackOutput() override;

    void start();

    // On the owner's thread.
    bool send(const std::uint8_t* data, std::size_t size) override;

    std::int64_t bytesPlayed() const override { return played_.load(std::memory_order_relaxed); }

    void wake() { sem_post(&wake_); }

    // On JACK's process thread, with the port's buffer cleared for this
    // cycle; `stall` the gap when this cycle does not follow the last one as
    // undisturbed cycles do, `quiet` the frames since the last stall.
    void process(void* buffer, jack_nframes_t nframes, jack_nframes_t cycleStart, const CycleGap* stall,
                 std::uint64_t quiet);

private:
    struct Block {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::vector<SysexEvent> events;
        std::int64_t sendNs = 0;  // when it was handed over (monotonic)
    };

    // The watcher thread: every listener call is made here.
    void watch();
    // On the watcher: the first of these wake-ups of a late receiver that
    // came in a cycle that carried an event of ours, or in the cycle before
    // one, and when that cycle of ours ran.
    std::optional<std::pair<std::int64_t, std::int64_t>> carriedByWriteCycle(
        const std::vector<std::int64_t>& wakeups) const;

    const std::shared_ptr<Session> session_;
    OutputListener& listener_;
    const std::string destination_;
    const std::string destinationNode_;  // its client's name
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
    std::atomic<std::int64_t> firstWriteNs_{0};  // when the block's first cycle ran; before firstCycleSeq_
    std::atomic<std::int64_t> releaseNs_{0};     // when it was released; before released_
    // When each of the last cycles that carried an event of ours ran (the
    // process call, monotonic ns): a receiver that missed one of these lost
    // what it carried. Written by the process thread, read by the watcher.
    static constexpr std::size_t kWriteCyclesKept = 1024;
    std::array<std::atomic<std::int64_t>, kWriteCyclesKept> writeCycles_{};
    std::atomic<std::uint64_t> writeCycleCount_{0};
    std::atomic<std::uint32_t> damagedSeq_{0};  // the block the process thread found damaged
    // Why the process thread found it damaged.
    enum class Cause { None, Stall, NotStarted, Unwritable };
    struct Finding {
        Cause cause = Cause::None;
        std::int64_t atNs = 0;         // the cycle's process call (monotonic)
        CycleGap gap;                  // a stall's
        std::uint32_t sinceWrite = 0;  // a stall's: cycles since one carried an event of ours
        std::uint64_t quiet = 0;       // a block not started: the quiet frames
        bool confirmed = false;        // a block not started: its connection
        bool settled = false;
        std::size_t offset = 0;  // an unwritable message's
        std::size_t size = 0;
    };
    // The process thread's; written before damagedSeq_ names the block, read
    // by the watcher after.
    Finding rtFinding_;
    // On the process thread: nothing more of the block is written, and the
    // watcher is told why.
    void damaged(std::uint32_t seq, const Finding& finding);
    // On the watcher: the finding in words.
    std::string described(const Finding& finding) const;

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
    std::int64_t rtSeenNs_ = 0;                    // when the process thread first saw the block
    jack_nframes_t rtSendFrame_ = 0;               // the block's send on the cycle clock
    std::optional<jack_nframes_t> rtConfirmedBy_;  // a cycle start after the connection was confirmed
    bool rtSettled_ = false;                       // the connection has carried data long enough
};

}  // namespace platform::jack
