// reflash-send: sends the built-in firmware image (or a file of SysEx
// messages) to a MIDI output port through SYXTransmitter, from the command
// line. For tests and benchmarks; the program itself never runs it.
//
//   reflash-send --list                   one line per usable port: number, tab, name
//   reflash-send [--image FILE] PORT      PORT is a device number or an exact name
//
// Exit status 0 only after the transfer completed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "midi/loop_wakeup.h"
#include "midi/port_discovery.h"
#include "midi/syx_transmitter.h"
#include "resource.h"
#include "resources/load_resource.h"

namespace {

constexpr UINT kNotify = WM_USER + 11;

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int)
{
    g_interrupted.store(true);
}


int Usage()
{
    std::fprintf(stderr, "usage: reflash-send --list\n       reflash-send [--image FILE] PORT\n");
    return 2;
}

BYTE* ReadFile(const char* path, DWORD& length)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (block == nullptr)
        return nullptr;
    std::memcpy(block, bytes.data(), bytes.size());
    length = static_cast<DWORD>(bytes.size());
    return block;
}

bool FindPort(const std::vector<MidiOutputPort>& ports, const std::string& arg, MidiOutputPort& found)
{
    for (const MidiOutputPort& p : ports)
        if (p.name == arg) {
            found = p;
            return true;
        }
    if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long id = std::strtoul(arg.c_str(), nullptr, 10);
        for (const MidiOutputPort& p : ports)
            if (p.deviceId == id) {
                found = p;
                return true;
            }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--list") {
        for (const MidiOutputPort& p : EnumerateMidiOutputPorts())
            std::printf("%u\t%s\n", p.deviceId, p.name.c_str());
        return 0;
    }
    const char* imagePath = nullptr;
    if (args.size() == 3 && args[0] == "--image") {
        imagePath = argv[2];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-')
        return Usage();

    MidiOutputPort port;
    if (!FindPort(EnumerateMidiOutputPorts(), args[0], port)) {
        std::fprintf(stderr, "reflash-send: no MIDI output port \"%s\" (see --list)\n", args[0].c_str());
        return 1;
    }
    DWORD length = 0;
    BYTE* image = imagePath ? ReadFile(imagePath, length) : LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
    if (image == nullptr) {
        std::fprintf(stderr, "reflash-send: cannot read the image%s%s\n", imagePath ? " " : "", imagePath ? imagePath : "");
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    LoopWakeup wakeup;
    SYXTransmitter tx;
    tx.SetNotify(&wakeup, kNotify);
    std::printf("Sending %u bytes to %u \"%s\"\n", length, port.deviceId, port.name.c_str());
    std::fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    int shown = -1;
    try {
        tx.Start(port.deviceId, image, length, true);
        for (;;) {
            // As the dialog does: after each notification, wait out the line
            // time in steps of at most 300 ms, then pump.
            while (!wakeup.wait(std::chrono::milliseconds(100)))
                if (g_interrupted.load())
                    break;
            int w;
            while (!g_interrupted.load() && (w = tx.TimeToWait()) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(w < 300 ? w : 300));
            if (g_interrupted.load()) {
                tx.Close();
                std::printf("Cancelled\n");
                return 1;
            }
            const int progress = tx.Pump();
            if (progress != shown) {
                shown = progress;
                std::printf("%d%%\n", progress);
                std::fflush(stdout);
            }
        }
    } catch (const SYXTransmitter::Success& done) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        tx.Close();
        std::printf("%s %s (%lld ms)\n", done.m_pszCaption, done.m_pszText, static_cast<long long>(ms.count()));
        return 0;
    } catch (const SYXTransmitter::Except& failed) {
        std::printf("%s: %s\n", failed.m_pszCaption, failed.m_pszText);
        return 1;
    }
}
