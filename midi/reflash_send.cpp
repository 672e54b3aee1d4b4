// reflash-send: the firmware update from a terminal. Sends the built-in
// image (or a file of SysEx messages) to a MIDI output port through
// SYXTransmitter, driven as the update dialog drives it, and shows the same
// progress. See --help and reflash-send(1).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "midi/loop_wakeup.h"
#include "midi/port_discovery.h"
#include "midi/syx_file.h"
#include "midi/syx_transmitter.h"
#include "reflash_version.h"
#include "resources/resource_ids.h"
#include "resources/load_resource.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProgram = "reflash-send";
// The dialog's timer: the longest it waits before it pumps again.
constexpr auto kMaxWait = 300ms;

enum Status { kDone = 0, kFailed = 1, kUsage = 2, kInterrupted = 130 };

const char kHelp[] =
    "Usage: reflash-send [--image FILE] PORT\n"
    "       reflash-send --list\n"
    "       reflash-send --write-image FILE\n"
    "       reflash-send --help | --version\n"
    "\n"
    "Updates the " REFLASH_DEVICE " to version " REFLASH_VERSION
    " from a terminal: sends the firmware image built into\n"
    "this program (or FILE) to the MIDI output port PORT, paced as the MIDI line carries it.\n"
    "\n"
    "  PORT                a device number or a port's whole name, as --list prints them\n"
    "  --image FILE        send FILE instead: SysEx messages only (F0, data bytes, F7,\n"
    "                      repeated), a regular file of at most 1 MiB\n"
    "  --list              print the MIDI output ports, one a line: number, tab, name\n"
    "  --write-image FILE  write the built-in image to FILE (a .syx file for other tools);\n"
    "                      a regular file there is replaced, anything else is refused\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "On a terminal the progress shows as a bar with the time left, otherwise as lines.\n"
    "\n"
    "Exit status:\n"
    "  0    the transfer completed (or the list, help or version was printed, or the\n"
    "       image was written)\n"
    "  1    it failed: no such port, an unusable FILE, or the MIDI output failed\n"
    "  2    the command line is wrong\n"
    "  130  interrupted (SIGINT or SIGTERM): output stopped at once\n";

// --- Interrupts ------------------------------------------------------------
//
// SIGINT and SIGTERM are blocked in every thread (the MIDI systems' threads
// inherit the mask) and taken by one thread of ours with sigwait, which may
// do what a handler may not: wake the transfer loop.

std::atomic<bool> g_interrupted{false};
// The transfer loop's wake-up; null until a transfer starts. Never
// destroyed: the watching thread may use it up to the process's end.
std::atomic<LoopWakeup*> g_wakeup{nullptr};

sigset_t InterruptSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void WatchInterrupts()
{
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                continue;
            // Nothing is being sent yet (listing, opening, reading a file),
            // or a second interrupt: leaving is all there is to do.
            LoopWakeup* wakeup = g_wakeup.load();
            if (g_interrupted.exchange(true) || wakeup == nullptr) {
                static const char kText[] = "\nreflash-send: interrupted\n";
                [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kText, sizeof kText - 1);
                _exit(kInterrupted);
            }
            wakeup->post(WM_TRANSMITTER_NOTIFY, 0, 0);
        }
    }).detach();
}

// --- Progress --------------------------------------------------------------

class ProgressView {
public:
    ProgressView() : m_bTerminal(::isatty(STDOUT_FILENO) == 1) {}

    // `percent` is Pump's value; `msLeft` the transmitter's wait still to come.
    void Show(int percent, int msLeft)
    {
        const int secondsLeft = std::max(0, (msLeft + 999) / 1000);
        if (m_bTerminal) {
            constexpr int kWidth = 30;
            const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
            std::printf("\r[%s%s] %3d%%  %d:%02d left ", std::string(static_cast<std::size_t>(filled), '#').c_str(),
                        std::string(static_cast<std::size_t>(kWidth - filled), '-').c_str(), percent,
                        secondsLeft / 60, secondsLeft % 60);
            m_bLineOpen = true;
        } else {
            // A line for each ten per cent, one for the final wait (99) and
            // one at the end.
            const int step = percent >= 99 ? percent : percent / 10 * 10;
            if (step == m_nLastStep)
                return;
            m_nLastStep = step;
            std::printf("%d%% (%d s left)\n", percent, secondsLeft);
        }
        std::fflush(stdout);
    }
    // Ends a bar before other lines follow.
    void End()
    {
        if (m_bLineOpen) {
            std::printf("\n");
            std::fflush(stdout);
            m_bLineOpen = false;
        }
    }

private:
    bool m_bTerminal;
    bool m_bLineOpen = false;
    int m_nLastStep = -1;
};

// --- Command line ----------------------------------------------------------

struct Options {
    bool help = false;
    bool version = false;
    bool list = false;
    const char* image = nullptr;
    const char* writeImage = nullptr;
    std::vector<const char*> ports;
};

int UsageError(const std::string& what)
{
    std::fprintf(stderr, "%s: %s\nTry 'reflash-send --help' for more information.\n", kProgram, what.c_str());
    return kUsage;
}

// Empty on success, otherwise what is wrong with the command line.
std::string Parse(int argc, char** argv, Options& o)
{
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
            o.ports.push_back(argv[i]);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--list") {
            o.list = true;
        } else if (arg == "--image" || arg == "--write-image" || arg.starts_with("--image=") ||
                   arg.starts_with("--write-image=")) {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            const char* value = nullptr;
            if (eq != std::string::npos)
                value = argv[i] + eq + 1;
            else if (i + 1 < argc)
                value = argv[++i];
            if (value == nullptr || *value == '\0')
                return "option " + name + " needs a file name";
            const char*& slot = name == "--image" ? o.image : o.writeImage;
            if (slot != nullptr)
                return "option " + name + " given twice";
            slot = value;
        } else {
            return "unknown option " + arg;
        }
    }
    if (o.help || o.version)
        return {};
    const int modes = (o.list ? 1 : 0) + (o.writeImage ? 1 : 0) + (o.image || !o.ports.empty() ? 1 : 0);
    if (modes == 0)
        return "no PORT given";
    if (modes > 1)
        return "--list, --write-image and sending to a PORT go one at a time";
    if (!o.list && !o.writeImage && o.ports.size() != 1)
        return o.ports.empty() ? "no PORT given" : "one PORT only";
    return {};
}

// --- Ports -----------------------------------------------------------------

bool FindPort(const std::vector<MidiOutputPort>& ports, const std::string& arg, MidiOutputPort& found)
{
    for (const MidiOutputPort& p : ports)
        if (p.name == arg) {
            found = p;
            return true;
        }
    if (!arg.empty() && arg.size() < 10 && arg.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long id = std::strtoul(arg.c_str(), nullptr, 10);
        for (const MidiOutputPort& p : ports)
            if (p.deviceId == id) {
                found = p;
                return true;
            }
    }
    return false;
}

int List()
{
    for (const MidiOutputPort& p : EnumerateMidiOutputPorts())
        std::printf("%u\t%s\n", p.deviceId, p.name.c_str());
    return std::fflush(stdout) == 0 ? kDone : kFailed;
}

// --- Images ----------------------------------------------------------------

// The built-in image in a malloc'd block, as the dialog takes it; null
// after the message has been printed.
BYTE* LoadBuiltInImage(DWORD& length)
{
    length = 0;
    BYTE* image = LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
    if (image == nullptr || length < 6) {
        std::free(image);
        std::fprintf(stderr, "%s: Internal error: Failed to load application image.\n", kProgram);
        return nullptr;
    }
    return image;
}

int WriteImage(const char* path)
{
    DWORD length = 0;
    BYTE* image = LoadBuiltInImage(length);
    if (image == nullptr)
        return kFailed;
    const std::string problem = WriteSysExFile(path, image, length);
    std::free(image);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, path, problem.c_str());
        return kFailed;
    }
    std::printf("Wrote the built-in image (%u bytes) to %s\n", length, path);
    return kDone;
}

BYTE* LoadFileImage(const char* path, DWORD& length)
{
    std::vector<std::uint8_t> bytes;
    const std::string problem = ReadSysExFile(path, bytes);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, path, problem.c_str());
        return nullptr;
    }
    auto* image = static_cast<BYTE*>(std::malloc(bytes.size()));
    if (image == nullptr) {
        std::fprintf(stderr, "%s: %s: out of memory\n", kProgram, path);
        return nullptr;
    }
    std::memcpy(image, bytes.data(), bytes.size());
    length = static_cast<DWORD>(bytes.size());
    return image;
}

// --- The transfer ----------------------------------------------------------

// Waits for the next notification; the progress line is redrawn meanwhile.
// False on an interrupt.
bool AwaitNotification(LoopWakeup& wakeup, SYXTransmitter& tx, ProgressView& view, int shown)
{
    while (!wakeup.wait(kMaxWait)) {
        if (g_interrupted.load())
            return false;
        view.Show(shown, tx.TimeToWait());
    }
    return !g_interrupted.load();
}

// As the dialog's timer: while line time remains, wait at most 300 ms, then
// pump. A notification meanwhile changes nothing (the pump answers it); an
// interrupt ends the wait. False on an interrupt.
bool AwaitTimer(LoopWakeup& wakeup, SYXTransmitter& tx)
{
    const int w = tx.TimeToWait();
    if (w <= 0)
        return !g_interrupted.load();
    const auto until = Clock::now() + std::min<std::chrono::milliseconds>(std::chrono::milliseconds(w), kMaxWait);
    while (!g_interrupted.load()) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        wakeup.wait(std::chrono::ceil<std::chrono::milliseconds>(until - now));
    }
    return false;
}

int Send(const MidiOutputPort& port, BYTE* image, DWORD length)
{
    LoopWakeup& wakeup = *new LoopWakeup;
    SYXTransmitter tx;
    tx.SetNotify(&wakeup, WM_TRANSMITTER_NOTIFY);
    ProgressView view;
    std::printf("Sending %u bytes to %u \"%s\"\n", length, port.deviceId, port.name.c_str());
    std::fflush(stdout);

    // From here an interrupt wakes the loop below, which closes the device.
    g_wakeup.store(&wakeup);
    const auto started = Clock::now();
    int shown = 0;
    try {
        tx.Start(port.deviceId, image, length, true);
        view.Show(shown, tx.TimeToWait());
        for (;;) {
            if (!AwaitNotification(wakeup, tx, view, shown) || !AwaitTimer(wakeup, tx)) {
                // Output stops here: nothing more reaches the device.
                tx.Close();
                view.End();
                std::fprintf(stderr, "%s: interrupted: the device got part of the image only; send it again\n",
                             kProgram);
                return kInterrupted;
            }
            shown = tx.Pump();
            view.Show(shown, tx.TimeToWait());
        }
    } catch (const SYXTransmitter::Success& done) {
        tx.Close();
        view.Show(100, 0);
        view.End();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        std::printf("%s %s (%lld ms)\n", done.m_pszCaption, done.m_pszText, static_cast<long long>(ms.count()));
        std::printf("Please wait until the %s has rebooted. If this has not happened in 1 minute, the update "
                    "failed and you will have to retry.\n",
                    REFLASH_DEVICE);
        return kDone;
    } catch (const SYXTransmitter::Except& failed) {
        // The transmitter has closed itself.
        view.End();
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, failed.m_pszCaption, failed.m_pszText);
        return kFailed;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Before any other thread exists, so that every thread inherits the mask.
    WatchInterrupts();

    Options o;
    if (const std::string problem = Parse(argc, argv, o); !problem.empty())
        return UsageError(problem);
    if (o.help) {
        std::fputs(kHelp, stdout);
        return kDone;
    }
    if (o.version) {
        std::printf("%s %s\n", kProgram, REFLASH_VERSION);
        return kDone;
    }
    if (o.list)
        return List();
    if (o.writeImage != nullptr)
        return WriteImage(o.writeImage);

    // The image first: a bad file is told without touching any MIDI system.
    DWORD length = 0;
    BYTE* image = o.image != nullptr ? LoadFileImage(o.image, length) : LoadBuiltInImage(length);
    if (image == nullptr)
        return kFailed;
    MidiOutputPort port;
    if (!FindPort(EnumerateMidiOutputPorts(), o.ports.front(), port)) {
        std::free(image);
        std::fprintf(stderr, "%s: no MIDI output port \"%s\" (see reflash-send --list)\n", kProgram, o.ports.front());
        return kFailed;
    }
    return Send(port, image, length);
}
