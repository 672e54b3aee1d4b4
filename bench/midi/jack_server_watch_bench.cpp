// What the JACK backend costs while it has no client and looks for a server,
// and how soon it finds one. Prints:
// - the process's CPU time against the wall time while it looks, with no
//   server at all and with a socket left behind by a server that was killed
//   (goal: at most 0.1 % of a core);
// - how long after a fresh jackd came up the ports listener was told.
//
//   jack_server_watch_bench [--seconds N]
// The test kit gives it a /dev/shm of its own where the kernel allows; run it
// elsewhere in a private one (unshare -m, then mount a tmpfs there).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "jack_server.h"
#include "platform/midiout/midi_backend.h"
#include "tests/support/cpu_time.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::CpuSeconds;

class Told final : public platform::PortsListener {
public:
    void portsChanged() override
    {
        if (!at.load())
            at.store(Clock::now().time_since_epoch().count());
    }
    std::atomic<Clock::rep> at{0};
};

void Idle(const char* what, int seconds)
{
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: %.4f %% of a core over %.0f s\n", what, 100.0 * (CpuSeconds() - cpu) / wall, wall);
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atoi(argv[i + 1]);
    const std::string name = "reflash-watch-" + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");

    jacktest::RefuseAServerAlreadyThere("jack_server_watch_bench");

    auto backend = platform::MakeJackBackend();
    Told told;
    backend->watchPorts(&told);
    // The first listing finds no client and starts the looking.
    if (!backend->listPorts().empty()) {
        std::fprintf(stderr, "a server answers already\n");
        return 1;
    }
    Idle("looking, no server", seconds);

    // A socket a killed server left behind: tried, less and less often.
    const std::string stale = "/dev/shm/jack_" + name + "_" + std::to_string(getuid()) + "_0";
    std::ofstream(stale).put('\n');
    Idle("looking, a stale socket", seconds);
    std::remove(stale.c_str());

    told.at.store(0);
    jacktest::JackServer server;  // sets JACK_DEFAULT_SERVER to its own name
    const auto up = Clock::now();
    while (!told.at.load() && Clock::now() - up < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!told.at.load()) {
        std::printf("server found: not within 10 s\n");
    } else {
        const auto at = Clock::time_point(Clock::duration(told.at.load()));
        std::printf("server found: told %.0f ms after the server was up\n",
                    std::chrono::duration<double, std::milli>(at - up).count());
    }
    std::printf("ports listed then: %zu\n", backend->listPorts().size());
    backend->watchPorts(nullptr);
    return 0;
}
