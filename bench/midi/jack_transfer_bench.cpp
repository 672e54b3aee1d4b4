// The built-in image through SYXTransmitter to a JACK receiver in a process
// of its own (reflash-recorder), on a fresh dummy-driver jackd. Prints:
// - Start to Success against the 10,252 ms minimum
//   (27,428 bytes x 10 bits / 28,125 bit/s = 9,752 ms, plus 500 ms);
// - how far the receiver ever ran ahead of a 31,250-baud line, in bytes
//   (with and without the event arriving at that moment);
// - the sender's CPU time (this process: transmitter, MIDI output service,
//   JACK client), against its wall time.
//
//   jack_transfer_bench [--runs N]
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "midi/loop_wakeup.h"
#include "midi/port_discovery.h"
#include "midi/syx_transmitter.h"
#include "resources/resource_ids.h"
#include "resources/load_resource.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr UINT kNotify = WM_USER + 11;
constexpr double kMinimumMs = 10252.0;


double CpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The number after `key` in the recorder's report, or -1.
double Figure(const std::string& report, const std::string& key)
{
    const auto at = report.find(key);
    return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + key.size());
}

struct Run {
    bool ok = false;
    double startToSuccessMs = 0;
    double cpuMs = 0;
    double aheadBytes = 0;
    double aheadBeforeEvent = 0;
    bool match = false;
};

Run OneRun(const std::vector<std::uint8_t>& image)
{
    Run run;
    jacktest::JackServer server;
    const std::string client = jacktest::UniqueClientName("bench-recorder");
    const std::filesystem::path report = std::filesystem::temp_directory_path() / (client + ".txt");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string args[] = {REFLASH_RECORDER, "--name", client, "--expect-image"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    pid_t recorder = -1;
    const int spawned = posix_spawn(&recorder, REFLASH_RECORDER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || !jacktest::WaitForPort(client + ":in", 10s)) {
        std::fprintf(stderr, "the recorder did not start\n");
        return run;
    }

    UINT device = ~0u;
    for (const MidiOutputPort& port : EnumerateMidiOutputPorts()) {
        if (port.name == client + ":in")
            device = port.deviceId;
    }
    auto* data = static_cast<BYTE*>(std::malloc(image.size()));
    std::memcpy(data, image.data(), image.size());

    LoopWakeup wake;
    SYXTransmitter tx;
    tx.SetNotify(&wake, kNotify);
    const double cpuBefore = CpuMs();
    const auto started = Clock::now();
    try {
        tx.Start(device, data, static_cast<DWORD>(image.size()), true);
        for (;;) {
            tx.Pump();
            wake.clear();
            wake.wait(std::chrono::milliseconds(std::clamp(tx.TimeToWait(), 1, 50)));
        }
    } catch (const SYXTransmitter::Success&) {
        run.ok = true;
    } catch (const SYXTransmitter::Except& e) {
        std::fprintf(stderr, "transfer failed: %s (%s)\n", e.m_pszText, e.m_pszCaption);
    }
    run.startToSuccessMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    run.cpuMs = CpuMs() - cpuBefore;
    tx.Close();

    std::this_thread::sleep_for(200ms);  // the last cycle reaches the recorder
    kill(recorder, SIGTERM);
    int status = 0;
    waitpid(recorder, &status, 0);
    const std::string text = ReadFile(report);
    std::filesystem::remove(report);
    run.aheadBytes = Figure(text, "ahead of a 31,250-baud line: ");
    run.aheadBeforeEvent = Figure(text, "bytes (");
    run.match = text.find("match: yes") != std::string::npos;
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    DWORD length = 0;
    BYTE* data = LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
    if (!data) {
        std::fprintf(stderr, "no built-in image\n");
        return 1;
    }
    const std::vector<std::uint8_t> image(data, data + length);
    std::free(data);

    std::printf("image: %zu bytes; line model 9,752 ms, minimum Start to Success %.0f ms\n", image.size(), kMinimumMs);
    std::printf("%4s %12s %10s %14s %14s %10s %8s %6s\n", "run", "start->succ", "over min", "ahead (bytes)",
                "ahead w/o ev", "cpu (ms)", "cpu %", "exact");
    bool allOk = true;
    for (int i = 1; i <= runs; ++i) {
        const Run run = OneRun(image);
        allOk = allOk && run.ok && run.match;
        std::printf("%4d %9.0f ms %7.0f ms %14.1f %14.1f %10.1f %7.2f%% %6s\n", i, run.startToSuccessMs,
                    run.startToSuccessMs - kMinimumMs, run.aheadBytes, run.aheadBeforeEvent, run.cpuMs,
                    100.0 * run.cpuMs / run.startToSuccessMs, run.match ? "yes" : "no");
        std::fflush(stdout);
    }
    return allOk ? 0 : 1;
}
