// reflash-send: the firmware update from a terminal. Sends the built-in
// image (or a file of SysEx messages) to a MIDI output port through
// SYXTransmitter, driven as the update dialog drives it, and shows the same
// progress. See --help and reflash-send(1).
#include <getopt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "midi/loop_wakeup.h"
#include "midi/port_discovery.h"
#include "midi/port_names.h"
#include "send/send_texts.h"
#include "send/syx_file.h"
#include "midi/syx_transmitter.h"
#include "platform/shell/shell_path.h"
#include "reflash_version.h"
#include "resources/resource_ids.h"
#include "resources/load_resource.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kProgram = "reflash-send";
// The dialog's timer: the longest it waits before it pumps again.
constexpr auto kMaxWait = 300ms;

enum Status { kDone = 0, kFailed = 1, kUsage = 2, kInterrupted = 130 };

// The help, with the device's name and the version for its %s.
const char kHelp[] = N_(
    "Usage: reflash-send [--image FILE] [--interval MS] PORT\n"
    "       reflash-send --list\n"
    "       reflash-send --write-image FILE\n"
    "       reflash-send --help | --version\n"
    "\n"
    "Updates the %s to version %s from a terminal: sends the firmware image built into\n"
    "this program (or FILE) to the MIDI output port PORT, paced as the MIDI line carries it.\n"
    "\n"
    "  PORT                 the port as --list prints it: its number, its whole name or\n"
    "                       its address (\"alsa:20:0\" or \"20:0\"; JACK \"client:port\");\n"
    "                       or a client's name (\"UM-ONE\", also \"UM-ONE:0\") or the start\n"
    "                       of a client's or a port's name, if only one port has it\n"
    "      --image FILE     send FILE instead: SysEx messages only (F0, data bytes, F7,\n"
    "                       repeated), a regular file of at most 1 MiB; - reads standard input;\n"
    "                       no message longer than 4096 bytes, what a MIDI interface's\n"
    "                       output buffer takes whole (jackd takes at most 32,720 bytes in\n"
    "                       one event; PipeWire 0.3's JACK library fails from 32,766)\n"
    "  -i, --interval MS    pause MS milliseconds after each SysEx message, for MIDI\n"
    "                       interfaces and devices that cannot take them back to back\n"
    "                       (0 to 60000; the transfer takes that much longer)\n"
    "  -l, --list           print the MIDI output ports, one a line: number, tab, name,\n"
    "                       tab, address (control characters in names are escaped)\n"
    "      --write-image FILE  write the built-in image to FILE (a .syx file for other\n"
    "                       tools), whole or not at all; a regular file there is replaced,\n"
    "                       anything else is refused; - writes to standard output\n"
    "  -h, --help           print this help and exit\n"
    "  -V, --version        print the version and exit\n"
    "\n"
    "Long options may be abbreviated as long as they stay unambiguous (--list as --li).\n"
    "On a terminal the progress shows as a bar with the time left, otherwise as lines.\n"
    "\n"
    "Exit status:\n"
    "  0    the transfer completed (or the list, help or version was printed, or the\n"
    "       image was written)\n"
    "  1    it failed: no such port, a MIDI server that does not answer (also for\n"
    "       --list), an unusable FILE, the MIDI output failed, or the output could\n"
    "       not be written\n"
    "  2    the command line is wrong\n"
    "  130  interrupted (SIGINT or SIGTERM): output stopped at once\n");

// --- Output ----------------------------------------------------------------
//
// Every line goes through Print, which remembers the first failure to write
// standard output; Finish turns it into the exit status and a line on
// standard error, where one can still be written.

int g_nOutError = 0;  // errno of the first failed write to standard output

void NoteOutput(int result)
{
    if (result < 0 && g_nOutError == 0)
        g_nOutError = errno != 0 ? errno : EIO;
}

[[gnu::format(printf, 1, 2)]] void Print(const char* fmt, ...)
{
    std::va_list args;
    va_start(args, fmt);
    errno = 0;
    NoteOutput(std::vprintf(fmt, args));
    va_end(args);
}

void FlushOut()
{
    errno = 0;
    NoteOutput(std::fflush(stdout) == 0 ? 0 : -1);
}

[[gnu::format(printf, 1, 2)]] void Complain(const char* fmt, ...)
{
    std::fprintf(stderr, "%s: ", kProgram);
    std::va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// The status to exit with, once everything has been printed. `done` tells
// how a failed standard output is worded after a completed transfer.
int Finish(int status, const char* done = nullptr)
{
    FlushOut();
    if (std::ferror(stdout) && g_nOutError == 0)
        g_nOutError = EIO;
    if (g_nOutError != 0) {
        Complain(_("standard output: %s%s"), std::strerror(g_nOutError), done != nullptr ? _(done) : "");
        if (status == kDone)
            status = kFailed;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) {
        if (status == kDone)
            status = kFailed;
    }
    return status;
}

std::string Shown(const std::string& text) { return EscapeForLine(text); }

// --- Interrupts ------------------------------------------------------------
//
// SIGINT and SIGTERM are blocked in every thread (the MIDI systems' threads
// inherit the mask) and taken by one thread of ours with sigwait, which may
// do what a handler may not: wake the transfer loop.

std::atomic<bool> g_interrupted{false};
// The terminal changed its size: the bar is laid out anew.
std::atomic<bool> g_resized{false};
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
    sigset_t set = InterruptSignals();
    sigaddset(&set, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                continue;
            if (signal == SIGWINCH) {
                g_resized.store(true);
                continue;
            }
            // Nothing is being sent yet (listing, opening, reading a file),
            // or a second interrupt: leaving is all there is to do.
            LoopWakeup* wakeup = g_wakeup.load();
            if (g_interrupted.exchange(true) || wakeup == nullptr) {
                const std::string text = Format("\n%s: %s\n", kProgram, _("interrupted"));
                [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
                _exit(kInterrupted);
            }
            wakeup->post(WM_TRANSMITTER_NOTIFY, 0, 0);
        }
    }).detach();
}

// --- Progress --------------------------------------------------------------

class ProgressView {
public:
    ProgressView() : m_bTerminal(::isatty(STDOUT_FILENO) == 1) { m_nColumns = Columns(); }

    // `percent` is Pump's value; `msLeft` the transmitter's wait still to come.
    void Show(int percent, int msLeft)
    {
        const int secondsLeft = std::max(0, (msLeft + 999) / 1000);
        if (m_bTerminal && g_resized.exchange(false))
            m_nColumns = Columns();
        char tail[64];
        std::snprintf(tail, sizeof tail, _("] %3d%%  %d:%02d left "), percent, secondsLeft / 60, secondsLeft % 60);
        const int width = BarWidth(static_cast<int>(std::strlen(tail)));
        if (width > 0) {
            const int filled = std::clamp(percent, 0, 100) * width / 100;
            const std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                                     std::string(static_cast<std::size_t>(width - filled), '-') + tail;
            // A shorter line than the last (a narrower terminal) covers all of it.
            const std::size_t pad = m_nLastLength > line.size() && static_cast<int>(m_nLastLength) < m_nColumns
                ? m_nLastLength - line.size()
                : 0;
            Print("\r%s%s", line.c_str(), std::string(pad, ' ').c_str());
            m_nLastLength = line.size();
            m_bLineOpen = true;
        } else {
            // A line for each ten per cent, one for the final wait (99) and
            // one at the end.
            const int step = percent >= 99 ? percent : percent / 10 * 10;
            if (step == m_nLastStep)
                return;
            End();
            m_nLastStep = step;
            Print(_("%d%% (%d s left)\n"), percent, secondsLeft);
        }
        FlushOut();
    }
    // Ends a bar before other lines follow.
    void End()
    {
        if (m_bLineOpen) {
            Print("\n");
            FlushOut();
            m_bLineOpen = false;
            m_nLastLength = 0;
        }
    }

private:
    static constexpr int kMaxWidth = 30;
    static constexpr int kMinWidth = 10;

    // The terminal's width in columns; 0 where it does not tell.
    static int Columns()
    {
        struct winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
            return 0;
        return size.ws_col;
    }
    // Characters of the bar itself; 0 for lines instead. The whole line
    // stays off the last column, so that no terminal wraps it.
    int BarWidth(int tail) const
    {
        if (!m_bTerminal)
            return 0;
        if (m_nColumns <= 0)
            return kMaxWidth;
        const int room = m_nColumns - 1 - 1 - tail;
        return room < kMinWidth ? 0 : std::min(room, kMaxWidth);
    }

    bool m_bTerminal;
    int m_nColumns = 0;
    bool m_bLineOpen = false;
    std::size_t m_nLastLength = 0;
    int m_nLastStep = -1;
};

// --- Command line ----------------------------------------------------------

struct Options {
    bool help = false;
    bool version = false;
    bool list = false;
    const char* image = nullptr;
    const char* writeImage = nullptr;
    int interval = 0;  // milliseconds after each message
    bool intervalGiven = false;
    std::vector<const char*> ports;
};

int UsageError(const std::string& what)
{
    Complain("%s", what.c_str());
    std::fprintf(stderr, _("Try 'reflash-send --help' for more information.\n"));
    return kUsage;
}

enum OptionId { kOptImage = 256, kOptWriteImage };

constexpr struct option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"list", no_argument, nullptr, 'l'},
    {"interval", required_argument, nullptr, 'i'},
    {"image", required_argument, nullptr, kOptImage},
    {"write-image", required_argument, nullptr, kOptWriteImage},
    {nullptr, 0, nullptr, 0},
};

// What getopt_long refused in `arg`, in words.
std::string BadOption(const std::string& arg, int shortOption)
{
    if (!arg.starts_with("--"))
        return Format(_("unknown option -%c"), shortOption != 0 ? shortOption : '?');
    const std::string name = arg.substr(2, arg.find('=') - 2);
    std::vector<std::string> meant;
    for (const option* o = kOptions; o->name != nullptr; ++o)
        if (std::string(o->name) == name) {
            meant = {o->name};
            break;
        } else if (std::string(o->name).starts_with(name)) {
            meant.push_back(o->name);
        }
    if (meant.size() > 1) {
        std::string list;
        for (const std::string& m : meant)
            list += (list.empty() ? "" : ", ") + ("--" + m);
        return Format(_("option --%s is ambiguous: %s"), name.c_str(), list.c_str());
    }
    if (meant.size() == 1 && arg.find('=') != std::string::npos)
        return Format(_("option --%s takes no value"), meant.front().c_str());
    return Format(_("unknown option --%s"), name.c_str());
}

// Empty on success, otherwise what is wrong with the command line.
std::string Parse(int argc, char** argv, Options& o)
{
    opterr = 0;  // the messages are ours, under the program's own name
    optind = 1;
    for (;;) {
        const int previous = optind;
        const int c = getopt_long(argc, argv, ":hVli:", kOptions, nullptr);
        if (c == -1)
            break;
        // The word getopt_long was at when it answered.
        const std::string arg = optind > previous && optind - 1 < argc ? argv[optind - 1] : argv[previous];
        switch (c) {
        case 'h':
            o.help = true;
            break;
        case 'V':
            o.version = true;
            break;
        case 'l':
            o.list = true;
            break;
        case 'i': {
            const std::string value = optarg != nullptr ? optarg : "";
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(value) > 60000)
                return Format(_("option --interval takes milliseconds from 0 to 60000, not '%s'"), Shown(value).c_str());
            if (o.intervalGiven)
                return Format(_("option %s given twice"), "--interval");
            o.interval = std::stoi(value);
            o.intervalGiven = true;
            break;
        }
        case kOptImage:
        case kOptWriteImage: {
            const std::string name = c == kOptImage ? "--image" : "--write-image";
            if (optarg == nullptr || *optarg == '\0')
                return Format(_("option %s needs a file name"), name.c_str());
            const char*& slot = c == kOptImage ? o.image : o.writeImage;
            if (slot != nullptr)
                return Format(_("option %s given twice"), name.c_str());
            slot = optarg;
            break;
        }
        case ':':
            if (optopt == 'i')
                return Format(_("option %s needs a number of milliseconds"), arg.substr(0, arg.find('=')).c_str());
            return Format(_("option %s needs a file name"), arg.substr(0, arg.find('=')).c_str());
        default:
            return BadOption(arg, optopt);
        }
    }
    for (int i = optind; i < argc; ++i)
        o.ports.push_back(argv[i]);
    if (o.help || o.version)
        return {};
    const int modes = (o.list ? 1 : 0) + (o.writeImage ? 1 : 0) + (o.image || !o.ports.empty() ? 1 : 0);
    if (modes == 0)
        return _("no PORT given");
    if (modes > 1)
        return _("--list, --write-image and sending to a PORT go one at a time");
    if (o.intervalGiven && (o.list || o.writeImage))
        return _("--interval goes with sending to a PORT only");
    if (!o.list && !o.writeImage && o.ports.size() != 1)
        return o.ports.empty() ? _("no PORT given") : _("one PORT only");
    return {};
}

// --- Ports -----------------------------------------------------------------

void PrintPort(const MidiOutputPort& p, const char* indent = "")
{
    Print("%s%u\t%s\t%s\n", indent, p.deviceId, Shown(p.name).c_str(), Shown(p.address).c_str());
}

// Whether the JACK server is there but did not answer at the last listing,
// so that its ports are missing from it (the only system with a server).
bool JackSilent()
{
    const auto silent = midiOutGetSilentSystems();
    return std::find(silent.begin(), silent.end(), "jack") != silent.end();
}

// Where no port is listed at all: which MIDI systems are missing or silent.
std::string WhyNoPorts()
{
    const bool jackSilent = JackSilent();
    if (::access("/dev/snd/seq", F_OK) != 0)
        return jackSilent ? _("there is no ALSA sequencer (/dev/snd/seq) and the JACK server does not answer")
                          : _("there is no ALSA sequencer (/dev/snd/seq) and no JACK server with a MIDI input answered");
    return jackSilent ? _("the ALSA sequencer lists none, and the JACK server does not answer")
                      : _("the ALSA sequencer lists none, and no JACK server with a MIDI input answered");
}

int List()
{
    const std::vector<MidiOutputPort> ports = EnumerateMidiOutputPorts();
    for (const MidiOutputPort& p : ports)
        PrintPort(p);
    const bool silent = JackSilent();
    // Standard output stays empty, as a script expects of no ports.
    if (ports.empty())
        Complain(_("no MIDI output ports: %s"), WhyNoPorts().c_str());
    else if (silent)
        Complain("%s", _("the JACK server does not answer: its ports are not listed"));
    // A listing that misses a silent server's ports is no complete answer.
    return Finish(silent ? kFailed : kDone);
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
        Complain("%s: %s", _("Internal error"), _("Failed to load application image."));
        return nullptr;
    }
    return image;
}

// The whole image to standard output, for a pipe or a redirection.
std::string WriteToStandardOutput(const BYTE* image, DWORD length)
{
    FlushOut();
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(STDOUT_FILENO, image + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

int WriteImage(const char* path)
{
    DWORD length = 0;
    BYTE* image = LoadBuiltInImage(length);
    if (image == nullptr)
        return Finish(kFailed);
    const bool toOutput = NamesStandardOutput(path);
    const std::string problem = toOutput ? WriteToStandardOutput(image, length) : WriteSysExFile(path, image, length);
    std::free(image);
    if (!problem.empty()) {
        Complain("%s: %s", toOutput ? _("standard output") : Shown(path).c_str(), problem.c_str());
        return Finish(kFailed);
    }
    // Standard output carries the image itself: nothing else goes there.
    if (!toOutput)
        Print(_("Wrote the built-in image (%u bytes) to %s\n"), length, Shown(path).c_str());
    return Finish(kDone);
}

BYTE* LoadFileImage(const char* path, DWORD& length)
{
    std::vector<std::uint8_t> bytes;
    const bool fromInput = NamesStandardInput(path);
    const std::string problem = fromInput ? ReadSysExStream(STDIN_FILENO, bytes) : ReadSysExFile(path, bytes);
    if (!problem.empty()) {
        Complain("%s: %s", fromInput ? _("standard input") : Shown(path).c_str(), problem.c_str());
        return nullptr;
    }
    auto* image = static_cast<BYTE*>(std::malloc(bytes.size()));
    if (image == nullptr) {
        Complain(_("%s: out of memory"), Shown(path).c_str());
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
        view.Show(shown, tx.TimeLeft());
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

// After "Failed to open MIDI output": why, where the MIDI output service
// can tell, asked again with a second open.
std::string WhyNotOpened(const SYXTransmitter::Except& failed, UINT deviceId)
{
    if (std::strcmp(failed.m_pszText, "Failed to open MIDI output") != 0)
        return {};
    HMIDIOUT hmo = nullptr;
    const MMRESULT result = midiOutOpen(&hmo, deviceId, 0, 0, CALLBACK_NULL);
    if (result == MMSYSERR_NOERROR)
        midiOutClose(hmo);
    switch (result) {
    case MMSYSERR_ALLOCATED:
        return _(": another sender (reflash-send or Reflasher) is using the port");
    case MIDIERR_NODEVICE:
    case MMSYSERR_BADDEVICEID:
        return _(": the port has gone, or its MIDI system does not answer");
    default:
        return {};
    }
}

int Send(const MidiOutputPort& port, BYTE* image, DWORD length, int interval)
{
    LoopWakeup& wakeup = *new LoopWakeup;
    SYXTransmitter tx;
    tx.SetNotify(&wakeup, WM_TRANSMITTER_NOTIFY);
    tx.SetMessagePause(interval);
    ProgressView view;
    Print(_("Sending %u bytes to %u \"%s\" (%s)"), length, port.deviceId, Shown(port.name).c_str(),
          Shown(port.address).c_str());
    if (interval > 0)
        Print(_(", pausing %d ms after each message"), interval);
    Print("\n");
    FlushOut();

    // From here an interrupt wakes the loop below, which closes the device.
    g_wakeup.store(&wakeup);
    const auto started = Clock::now();
    int shown = 0;
    try {
        tx.Start(port.deviceId, image, length, true);
        view.Show(shown, tx.TimeLeft());
        for (;;) {
            if (!AwaitNotification(wakeup, tx, view, shown) || !AwaitTimer(wakeup, tx)) {
                // Output stops here: nothing more reaches the device.
                tx.Close();
                view.End();
                Complain(_("interrupted: the device got part of the image only; send it again"));
                return Finish(kInterrupted);
            }
            shown = tx.Pump();
            view.Show(shown, tx.TimeLeft());
        }
    } catch (const SYXTransmitter::Success& done) {
        tx.Close();
        view.Show(100, 0);
        view.End();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        Print("%s %s (%lld ms)\n", _(done.m_pszCaption), _(done.m_pszText), static_cast<long long>(ms.count()));
        Print(_("Please wait until the %s has rebooted. If this has not happened in 1 minute, the update "
                "failed and you will have to retry.\n"),
              REFLASH_DEVICE);
        return Finish(kDone, N_("; the transfer itself completed"));
    } catch (const SYXTransmitter::Except& failed) {
        // The transmitter has closed itself.
        view.End();
        Complain("%s: %s%s", _(failed.m_pszCaption), _(failed.m_pszText), WhyNotOpened(failed, port.deviceId).c_str());
        return Finish(kFailed);
    }
}

// --- Language --------------------------------------------------------------

// The folder of the program's catalogues: share/locale beside the folder the
// program lies in (bin/ installed, send/ in the build tree).
std::string CatalogueFolder()
{
    const std::string path = ExecutablePath();
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash) + "/../share/locale";
}

// The locale's name the user asked for messages in, as gettext reads it.
std::string AskedLocale()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            return value;
    return {};
}

// Texts in the user's language, chosen by gettext's rules (LANGUAGE, then
// LC_ALL, LC_MESSAGES, LANG). Only messages and characters follow the
// locale: numbers are printed and read as always.
void UseUsersLanguage()
{
    const bool characters = std::setlocale(LC_CTYPE, "") != nullptr;
    if (std::setlocale(LC_MESSAGES, "") == nullptr) {
        // The language's locale is not installed (no locale-gen for it), and
        // gettext would stay English: take the catalogue by the asked name
        // all the same, its texts in UTF-8, as a Qt program does.
        const std::string asked = AskedLocale();
        const bool plain = asked.empty() || asked == "C" || asked == "POSIX" || asked.starts_with("C.");
        if (!plain && std::setlocale(LC_MESSAGES, "C.UTF-8") != nullptr) {
            if (!characters)
                std::setlocale(LC_CTYPE, "C.UTF-8");
            const char* languages = std::getenv("LANGUAGE");
            if (languages == nullptr || *languages == '\0')
                setenv("LANGUAGE", asked.c_str(), 1);
        }
    }
    if (const std::string folder = CatalogueFolder(); !folder.empty())
        bindtextdomain(kProgram, folder.c_str());
    textdomain(kProgram);
}

}  // namespace

static int Run(int argc, char** argv)
{
    // Before any other thread exists: the locale and the environment are
    // set once, and every thread inherits the signal mask.
    UseUsersLanguage();
    WatchInterrupts();

    Options o;
    if (const std::string problem = Parse(argc, argv, o); !problem.empty())
        return Finish(UsageError(problem));
    if (o.help) {
        Print(_(kHelp), REFLASH_DEVICE, REFLASH_VERSION);
        return Finish(kDone);
    }
    if (o.version) {
        Print("%s %s\n", kProgram, REFLASH_VERSION);
        return Finish(kDone);
    }
    if (o.list)
        return List();
    if (o.writeImage != nullptr)
        return WriteImage(o.writeImage);

    // The image first: a bad file is told without touching any MIDI system.
    DWORD length = 0;
    BYTE* image = o.image != nullptr ? LoadFileImage(o.image, length) : LoadBuiltInImage(length);
    if (image == nullptr)
        return Finish(kFailed);
    const std::vector<MidiOutputPort> ports = EnumerateMidiOutputPorts();
    const PortChoice choice = FindPort(ports, o.ports.front());
    if (choice.port == nullptr) {
        std::free(image);
        const std::string arg = Shown(o.ports.front());
        if (choice.candidates.empty() && JackSilent()) {
            // The port may well exist: its server is what fails.
            Complain(_("no MIDI output port \"%s\": the JACK server does not answer"), arg.c_str());
        } else if (ports.empty()) {
            Complain(_("no MIDI output port \"%s\": no MIDI output ports at all: %s"), arg.c_str(), WhyNoPorts().c_str());
        } else if (choice.candidates.empty()) {
            Complain(_("no MIDI output port \"%s\" (see reflash-send --list)"), arg.c_str());
        } else {
            Complain(_("MIDI output port \"%s\" is ambiguous; name one of these by its number, name or address:"),
                     arg.c_str());
            for (const MidiOutputPort* p : choice.candidates)
                std::fprintf(stderr, "  %u\t%s\t%s\n", p->deviceId, Shown(p->name).c_str(), Shown(p->address).c_str());
        }
        return Finish(kFailed);
    }
    return Send(*choice.port, image, length, o.interval);
}

int main(int argc, char** argv)
{
    const int status = Run(argc, argv);
    // Everything has been said and flushed. The MIDI systems' threads may
    // still be at work (a JACK client that closes goes on its own thread),
    // and exit's destructors would tear the libraries they run in down under
    // them: PipeWire's JACK library then crashes the process after the
    // transfer's end was told. So the process ends here, at once.
    std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
    __lsan_do_leak_check();
#endif
    _exit(status);
}
