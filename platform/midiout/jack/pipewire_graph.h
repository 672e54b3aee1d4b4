#pragma once
// What a PipeWire daemon's profiler tells of the cycles of the graph that
// runs our JACK client. PipeWire's JACK library reports no xrun when a
// client of the graph misses a cycle: the daemon simply starts the next one,
// and what was written for the late client in the cycle it missed is never
// read. The daemon's profiler does see it (the client was woken but had not
// finished when its cycle ended), and tells every listener a moment later.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform::jack {

class PipeWireGraph {
public:
    // Connects to the daemon that PipeWire's JACK library uses and listens to
    // its profiler for the graph whose nodes include `nodeName` (our
    // client's). nullptr when the daemon cannot be reached within `timeout`
    // or has no profiler: then no such evidence is to be had.
    static std::unique_ptr<PipeWireGraph> Watch(const std::string& nodeName, std::chrono::milliseconds timeout);
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // The start (CLOCK_MONOTONIC, ns) of the newest cycle of our graph that
    // the profiler has told of (of any graph while none has shown our node);
    // 0 before the first.
    std::int64_t toldUntil() const;

    // When a node of our graph was woken (CLOCK_MONOTONIC, ns) for a cycle
    // that ended before it had finished it, for wake-ups in [from, to]:
    // `node` when the graph has a node of that name, any node otherwise.
    // What was written for it in that cycle or the next may never be read.
    std::vector<std::int64_t> lateBetween(std::int64_t from, std::int64_t to, const std::string& node) const;


    // On the profiler's thread: one report of the daemon (a Struct of
    // Profiler objects, one a driver's cycle).
    void profile(const void* pod);

private:
    struct Impl;
    explicit PipeWireGraph(std::string nodeName);

    const std::string nodeName_;
    std::unique_ptr<Impl> impl_;

    struct Late {
        std::int64_t signalNs;
        std::string node;
    };
    mutable std::mutex mutex_;
    std::int64_t toldUntil_ = 0;     // guarded by mutex_
    std::int64_t anyToldUntil_ = 0;  // guarded by mutex_: of every driver
    bool oursSeen_ = false;          // guarded by mutex_: a cycle with our node was told
    std::deque<Late> late_;          // guarded by mutex_: the newest late nodes
    std::set<std::string> nodes_;    // guarded by mutex_: the nodes of our graph seen
};

}  // namespace platform::jack
