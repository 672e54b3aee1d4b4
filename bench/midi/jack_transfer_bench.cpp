// The built-in image through SYXTransmitter to a JACK receiver in a process
// of its own (reflash-recorder), on a fresh dummy-driver jackd. Prints:
// - Start to Success against the 10,252 ms minimum
//   (27,428 bytes x 10 bits / 28,125 bit/s = 9,752 ms, plus 500 ms);
// - how far the receiver ever ran ahead of a 31,250-baud line, in bytes
//   (with and without the event arriving at that moment);
// - the sender's CPU time (this process: transmitter, MIDI output service,
//   JACK client), against its wall time;
// - Start and Close on the calling thread (the window's thread in the
//   program; goal at most 5 ms each);
// - the progress of a full transfer: the distinct positions Pump returned,
//   and the largest difference in percentage points between the bar and the
//   share of the image that had reached the receiver at that moment;
// - how long after the server was killed or stopped mid-transfer the
//   failure was told, and how long Start took to give up on a server that
//   does not answer;
// - with --false-alarms N: N transfers on a machine left as it is, then N
//   with a busy loop on every core, and how many the server's xrun notices
//   failed although the receiver got the image byte for byte.
//
//   jack_transfer_bench [--runs N] [--false-alarms N [--loaded-only]]
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "recorder.h"
#include "midi/loop_wakeup.h"
#include "midi/port_discovery.h"
#include "midi/syx_transmitter.h"
#include "tests/support/builtin_image.h"
#include "tests/support/cpu_time.h"
#include "tests/support/files.h"
#include "tests/support/listed_port.h"
#include "tests/support/pump_like_dialog.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::DeviceNamed;
using testsupport::kTransmitterNotify;
constexpr double kMinimumMs = 10252.0;


double CpuMs() { return testsupport::CpuSeconds() * 1000.0; }

// The number after `key` in the recorder's report, or -1.
double Figure(const std::string& report, const std::string& key)
{
    const auto at = report.find(key);
    return at == std::string::npos ? -1.0 : std::atof(report.c_str() + at + key.size());
}

double MsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Run {
    bool ok = false;
    double startMs = 0;
    double closeMs = 0;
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
    BYTE* data = testsupport::HeapCopy(image);
    // The first listing opens the client; its activation and its output port
    // follow in the background, as the dialog is shown. A user's click comes
    // well after that.
    std::this_thread::sleep_for(300ms);

    LoopWakeup wake;
    SYXTransmitter tx;
    tx.SetNotify(&wake, kTransmitterNotify);
    const double cpuBefore = CpuMs();
    const auto started = Clock::now();
    try {
        tx.Start(device, data, static_cast<DWORD>(image.size()), true);
        run.startMs = MsSince(started);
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
    const auto closing = Clock::now();
    tx.Close();
    run.closeMs = MsSince(closing);

    std::this_thread::sleep_for(200ms);  // the last cycle reaches the recorder
    kill(recorder, SIGTERM);
    int status = 0;
    waitpid(recorder, &status, 0);
    const std::string text = testsupport::ReadFile(report);
    std::filesystem::remove(report);
    run.aheadBytes = Figure(text, "ahead of a 31,250-baud line: ");
    run.aheadBeforeEvent = Figure(text, "bytes (");
    run.match = text.find("match: yes") != std::string::npos;
    return run;
}

struct Watched {
    bool success = false;
    bool exact = false;
    bool exactPrefix = false;  // what arrived is the image's start, nothing lost or doubled
    std::set<int> positions;
    double largestGap = 0;  // percentage points between the bar and the receiver
};

// One transfer to a recorder in this process, pumped as the dialog does,
// comparing each position with what had reached the receiver.
Watched WatchedTransfer(const std::vector<std::uint8_t>& image)
{
    Watched watched;
    jacktest::JackServer server;
    jacktest::Recorder recorder(jacktest::UniqueClientName("bench-recorder"));
    const auto device = DeviceNamed(recorder.portName());
    if (!device)
        return watched;
    BYTE* data = testsupport::HeapCopy(image);
    LoopWakeup wake;
    SYXTransmitter tx;
    tx.SetNotify(&wake, kTransmitterNotify);
    try {
        tx.Start(*device, data, static_cast<DWORD>(image.size()), true);
        for (;;) {
            const int position = tx.Pump();
            const double received = 100.0 * static_cast<double>(recorder.byteCount()) / static_cast<double>(image.size());
            watched.positions.insert(position);
            watched.largestGap = std::max(watched.largestGap, std::fabs(position - received));
            wake.clear();
            wake.wait(std::chrono::milliseconds(std::clamp(tx.TimeToWait(), 1, 300)));
        }
    } catch (const SYXTransmitter::Success&) {
        watched.success = true;
    } catch (const SYXTransmitter::Except&) {
    }
    tx.Close();
    std::this_thread::sleep_for(100ms);
    recorder.close();
    const auto bytes = recorder.bytes();
    watched.exact = bytes == image;
    watched.exactPrefix = bytes.size() <= image.size() && std::equal(bytes.begin(), bytes.end(), image.begin());
    return watched;
}

// How long after the server was lost mid-transfer (killed or stopped, once
// 3,000 bytes have arrived) Pump, driven as the dialog drives it, told the
// failure; -1 when it did not tell one.
double LossToldMs(const std::vector<std::uint8_t>& image, bool killed)
{
    jacktest::JackServer server;
    auto recorder = std::make_unique<jacktest::Recorder>(jacktest::UniqueClientName("bench-recorder"));
    const auto device = DeviceNamed(recorder->portName());
    if (!device)
        return -1;
    BYTE* data = testsupport::HeapCopy(image);
    LoopWakeup wake;
    SYXTransmitter tx;
    tx.SetNotify(&wake, kTransmitterNotify);
    try {
        tx.Start(*device, data, static_cast<DWORD>(image.size()), true);
    } catch (const SYXTransmitter::Except&) {
        return -1;
    }
    std::optional<Clock::time_point> lostAt;
    const testsupport::Outcome outcome = testsupport::PumpLikeDialog(tx, wake, [&] {
        if (!lostAt && recorder->byteCount() >= 3000) {
            lostAt = Clock::now();
            if (killed)
                server.kill();
            else
                server.pause();
        }
    });
    tx.Close();
    const double told = outcome.kind == testsupport::Outcome::Failure && lostAt
                            ? std::chrono::duration<double, std::milli>(outcome.at - *lostAt).count()
                            : -1;
    if (killed) {
        recorder.reset();
        server.reap();
    } else {
        server.resume();  // the recorder's client closes only on a server that answers
    }
    return told;
}

// How long Start took to give up on a listed port whose server does not
// answer; -1 when it opened.
double OpenGiveUpMs(const std::vector<std::uint8_t>& image)
{
    jacktest::JackServer server;
    jacktest::Recorder recorder(jacktest::UniqueClientName("bench-recorder"));
    const auto device = DeviceNamed(recorder.portName());
    if (!device)
        return -1;
    server.pause();
    std::this_thread::sleep_for(300ms);
    BYTE* data = testsupport::HeapCopy(image);
    SYXTransmitter tx;
    const auto started = Clock::now();
    double took = -1;
    try {
        tx.Start(*device, data, static_cast<DWORD>(image.size()), true);
        tx.Close();
    } catch (const SYXTransmitter::Except&) {
        took = MsSince(started);
    }
    // libjack holds a lock of the process while a client opens: the
    // recorder's close waits for the opening given up on.
    server.resume();
    return took;
}

// A busy loop on every core, in processes of their own, for as long as it lives.
class BusyLoops {
public:
    BusyLoops()
    {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a benchmark that was killed
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

double LoadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void FalseAlarms(const std::vector<std::uint8_t>& image, int transfers, bool loaded)
{
    std::unique_ptr<BusyLoops> busy;
    if (loaded)
        busy = std::make_unique<BusyLoops>();
    // A failed transfer is cut short: it counts as a false alarm when what had
    // arrived by then is the image's start byte for byte.
    int failedExact = 0, failedDamaged = 0, succeeded = 0, succeededNotExact = 0;
    for (int i = 0; i < transfers; ++i) {
        const Watched w = WatchedTransfer(image);
        if (w.success)
            (w.exact ? succeeded : succeededNotExact) += 1;
        else
            (w.exactPrefix ? failedExact : failedDamaged) += 1;
    }
    std::printf("%s (%zu busy loops, load average %.1f): %d transfers: %d succeeded byte-exact, %d failed with an "
                "exact prefix arrived (false alarms), %d failed with damage arrived, %d succeeded but not exact\n",
                loaded ? "loaded" : "as it is", busy ? busy->count() : 0, LoadAverage(), transfers, succeeded,
                failedExact, failedDamaged, succeededNotExact);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 1;
    int falseAlarmRuns = 0;
    bool loadedOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--false-alarms") == 0 && i + 1 < argc)
            falseAlarmRuns = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--loaded-only") == 0)
            loadedOnly = true;
    }
    jacktest::RefuseAServerAlreadyThere("jack_transfer_bench");
    const std::vector<std::uint8_t> image = testsupport::BuiltInImage();
    if (image.empty()) {
        std::fprintf(stderr, "no built-in image\n");
        return 1;
    }

    std::printf("image: %zu bytes; line model 9,752 ms, minimum Start to Success %.0f ms\n", image.size(), kMinimumMs);
    std::printf("%4s %12s %10s %14s %14s %10s %8s %6s %9s %9s\n", "run", "start->succ", "over min", "ahead (bytes)",
                "ahead w/o ev", "cpu (ms)", "cpu %", "exact", "Start", "Close");
    bool allOk = true;
    for (int i = 1; i <= runs; ++i) {
        const Run run = OneRun(image);
        allOk = allOk && run.ok && run.match;
        std::printf("%4d %9.0f ms %7.0f ms %14.1f %14.1f %10.1f %7.2f%% %6s %6.2f ms %6.2f ms\n", i,
                    run.startToSuccessMs, run.startToSuccessMs - kMinimumMs, run.aheadBytes, run.aheadBeforeEvent,
                    run.cpuMs, 100.0 * run.cpuMs / run.startToSuccessMs, run.match ? "yes" : "no", run.startMs,
                    run.closeMs);
        std::fflush(stdout);
    }

    const Watched progress = WatchedTransfer(image);
    std::printf("progress of a full transfer: %zu distinct positions (", progress.positions.size());
    for (int position : progress.positions)
        std::printf(position == *progress.positions.begin() ? "%d" : " %d", position);
    std::printf("); largest difference between the bar and the bytes received: %.1f percentage points; %s\n",
                progress.largestGap, progress.success && progress.exact ? "success, byte-exact" : "NOT a clean success");

    std::printf("failure told after the server was lost at 3,000 bytes: killed %.0f ms (goal: at once, plus a "
                "pumping round of up to 300 ms), stopped %.0f ms (goal: about a second)\n",
                LossToldMs(image, true), LossToldMs(image, false));
    std::printf("Start on a listed port whose server does not answer gave up after %.0f ms (goal: about a second)\n",
                OpenGiveUpMs(image));
    std::fflush(stdout);

    if (falseAlarmRuns > 0) {
        std::printf("false alarms of the xrun notice (jackd -R -S, dummy driver, period 1024):\n");
        if (!loadedOnly)
            FalseAlarms(image, falseAlarmRuns, false);
        FalseAlarms(image, falseAlarmRuns, true);
    }
    return allOk ? 0 : 1;
}
