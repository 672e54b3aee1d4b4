#pragma once
// A JACK client that finishes one cycle late on request, as a client of a
// busy machine does: on jackd2 the server then sends its xrun notice to
// every client. It also notes when each xrun notice reached it.
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace jacktest {

class LateClient {
public:
    // Throws std::runtime_error when it cannot open or activate.
    explicit LateClient(std::chrono::milliseconds lateness = std::chrono::milliseconds(30));
    ~LateClient();
    LateClient(const LateClient&) = delete;
    LateClient& operator=(const LateClient&) = delete;

    // The next cycle's process callback returns `lateness` late.
    void beLateOnce() { late_.store(true); }
    // When the xrun notices arrived (steady clock).
    std::vector<std::chrono::steady_clock::time_point> xruns() const;

private:
    static int Process(jack_nframes_t nframes, void* self);
    static int Xrun(void* self);

    jack_client_t* client_ = nullptr;
    const std::chrono::milliseconds lateness_;
    std::atomic<bool> late_{false};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> xruns_;
};

}  // namespace jacktest
