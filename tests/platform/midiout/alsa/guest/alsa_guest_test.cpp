// Runs inside the test guest (run-guest): the MIDI output service, port
// discovery and SYXTransmitter against the guest kernel's sequencer, with
// what arrives read back from the raw MIDI devices on the far side. The
// guest's init has loaded snd-seq-dummy ("Midi Through"), snd-virmidi (card
// "VirMIDI") and a USB MIDI gadget (its own card "Gadget"; the host side's
// card is "KV-51 Test Interface").
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "midi/port_discovery.h"
#include "midi/port_names.h"
#include "midi/syx_transmitter.h"
#include "platform/midiout/midi_out.h"
#include "tests/support/builtin_image.h"
#include "tests/support/notifications.h"
#include "tests/support/pump_like_dialog.h"

extern char** environ;

// The firmware image the program sends.
std::vector<std::uint8_t> GuestImage();

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::size_t kMaxEventBytes = 256;
constexpr double kWireBytesPerSecond = 3125.0;  // 31,250 baud, 10 bits a byte
// The far side does not see every event equally late (the dummy host
// controller's 1 ms USB frames, the emulator's timers): a first byte 8 ms
// later than a following event has been seen, which makes that event look
// 25 bytes further ahead of the line than it was sent. 20 ms of line is
// allowed for it.
constexpr double kDeliveryJitterBytes = 0.020 * kWireBytesPerSecond;
// A loss or a new port is told within about a second (the figures printed);
// the limit holds in an emulator on a loaded two-core machine and still lies
// well inside the 9.75 s the image is on the line, so waiting that out fails.
constexpr double kToldWithinMs = 3000.0;
const char kUsbPortName[] = "KV-51 Test Interface MIDI 1";
const char kLongPortName[] = "Guest App With A Name Well Beyond Thirty-One Characters";

int CardNumber(const std::string& id)
{
    for (int card = 0; card < 32; ++card) {
        std::ifstream f("/sys/class/sound/card" + std::to_string(card) + "/id");
        std::string line;
        if (f && std::getline(f, line) && line == id)
            return card;
    }
    return -1;
}

std::optional<MidiOutputPort> PortNamed(const std::vector<MidiOutputPort>& ports, const std::string& name)
{
    for (const auto& p : ports)
        if (p.name == name)
            return p;
    return std::nullopt;
}

WORD TechnologyOf(UINT id)
{
    MIDIOUTCAPSA caps{};
    if (midiOutGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR)
        return 0;
    return caps.wTechnology;
}

// Reads a raw MIDI device on its own thread and keeps every byte with the
// kernel's time stamp of its arrival, so that the reader's own delays do not
// count as the sender's.
class RawMidiReader {
public:
    RawMidiReader(int card, int device)
    {
        const std::string name = "hw:" + std::to_string(card) + "," + std::to_string(device);
        if (snd_rawmidi_open(&m_in, nullptr, name.c_str(), SND_RAWMIDI_NONBLOCK) < 0) {
            m_in = nullptr;
            return;
        }
        snd_rawmidi_params_t* params = nullptr;
        snd_rawmidi_params_alloca(&params);
        snd_rawmidi_params_current(m_in, params);
        snd_rawmidi_params_set_buffer_size(m_in, params, 1 << 16);
        snd_rawmidi_params_set_read_mode(m_in, params, SND_RAWMIDI_READ_TSTAMP);
        snd_rawmidi_params_set_clock_type(m_in, params, SND_RAWMIDI_CLOCK_MONOTONIC);
        if (snd_rawmidi_params(m_in, params) < 0) {
            snd_rawmidi_close(m_in);
            m_in = nullptr;
            return;
        }
        // The first read starts the device's input; what arrives before it is dropped.
        ReadAvailable();
        m_thread = std::thread([this] { Run(); });
    }
    ~RawMidiReader()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_in)
            snd_rawmidi_close(m_in);
    }
    bool ok() const { return m_in != nullptr; }

    std::vector<std::uint8_t> bytes() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_bytes.size();
    }
    std::optional<Clock::time_point> lastByteAt() const
    {
        std::lock_guard lock(m_mutex);
        if (m_reads.empty())
            return std::nullopt;
        return m_reads.back().at;
    }
    // Bytes that had arrived by the time.
    std::size_t arrivedBy(Clock::time_point t) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t total = 0;
        for (const Read& r : m_reads)
            if (r.at <= t)
                total = r.total;
        return total;
    }
    // The most that had arrived ahead of a 31,250-baud line started with the first byte.
    double bytesAheadOfWire() const
    {
        std::lock_guard lock(m_mutex);
        double worst = 0;
        if (m_reads.empty())
            return worst;
        const Clock::time_point first = m_reads.front().at;
        for (const Read& r : m_reads) {
            const double carried = std::chrono::duration<double>(r.at - first).count() * kWireBytesPerSecond;
            worst = std::max(worst, static_cast<double>(r.total) - carried);
        }
        return worst;
    }

private:
    struct Read {
        Clock::time_point at;  // arrival of this read's first byte
        std::size_t total;     // bytes received up to and including this read
    };
    void ReadAvailable()
    {
        std::uint8_t buf[4096];
        for (;;) {
            timespec ts{};
            const ssize_t n = snd_rawmidi_tread(m_in, &ts, buf, sizeof buf);
            if (n <= 0)
                return;
            const Clock::time_point at{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
            std::lock_guard lock(m_mutex);
            m_bytes.insert(m_bytes.end(), buf, buf + n);
            // A read holds bytes of one time stamp; count them all as arrived then.
            m_reads.push_back({at, m_bytes.size()});
        }
    }
    void Run()
    {
        std::vector<pollfd> fds(static_cast<std::size_t>(snd_rawmidi_poll_descriptors_count(m_in)));
        snd_rawmidi_poll_descriptors(m_in, fds.data(), static_cast<unsigned>(fds.size()));
        while (!m_stop.load()) {
            if (::poll(fds.data(), fds.size(), 20) > 0)
                ReadAvailable();
        }
    }
    snd_rawmidi_t* m_in = nullptr;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::uint8_t> m_bytes;
    std::vector<Read> m_reads;
    std::thread m_thread;
};

// The window's part: receives the transmitter's notifications from any thread.
using Inbox = testsupport::Notifications;

using testsupport::HeapCopy;
using testsupport::kTransmitterNotify;
using testsupport::Outcome;
using testsupport::Position;
using testsupport::PumpLikeDialog;

// Another sequencer client in a process of its own (this program started
// with --helper-client): an application port, a synthesizer port and a
// port closed to routing, alive until this object goes or stop().
class HelperClient {
public:
    HelperClient()
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        char self[] = "/proc/self/exe";
        char flag[] = "--helper-client";
        char* argv[] = {self, flag, nullptr};
        if (posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_toChild = toChild[1];
        m_fromChild = fromChild[0];
        char ready = 0;
        if (::read(m_fromChild, &ready, 1) != 1)
            ready = 0;
        m_ready = ready == 'R';
    }
    ~HelperClient()
    {
        stop();
        if (m_fromChild >= 0)
            ::close(m_fromChild);
    }
    bool ready() const { return m_ready; }
    void stop()
    {
        if (m_toChild >= 0)
            ::close(m_toChild);  // the helper ends when its input closes
        m_toChild = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    // Deletes "Guest App" and makes a new port of that name and number;
    // returns the SysEx bytes it had received by then.
    long replacePort() { return ask('D'); }
    // SysEx bytes "Guest App" has received so far.
    long received() { return ask('C'); }

    static int Main()
    {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
            return 1;
        snd_seq_set_client_name(seq, "Guest Helper");
        const unsigned caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        const int app = snd_seq_create_simple_port(seq, "Guest App", caps,
                                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        snd_seq_create_simple_port(seq, "Guest Synth", caps,
                                   SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTHESIZER |
                                       SND_SEQ_PORT_TYPE_APPLICATION);
        snd_seq_create_simple_port(seq, "Guest Hidden", caps | SND_SEQ_PORT_CAP_NO_EXPORT,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        // Twice, as two interfaces of one kind name their ports.
        for (int i = 0; i < 2; ++i)
            snd_seq_create_simple_port(seq, kLongPortName, caps,
                                       SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (::write(1, "R", 1) != 1)
            return 1;
        long bytes = 0;
        const int n = snd_seq_poll_descriptors_count(seq, POLLIN);
        std::vector<pollfd> fds(1 + static_cast<std::size_t>(n));
        fds[0] = {0, POLLIN, 0};
        snd_seq_poll_descriptors(seq, fds.data() + 1, static_cast<unsigned>(n), POLLIN);
        for (;;) {
            ::poll(fds.data(), fds.size(), -1);
            snd_seq_event_t* ev = nullptr;
            while (snd_seq_event_input(seq, &ev) >= 0 && ev) {
                if (ev->type == SND_SEQ_EVENT_SYSEX && ev->dest.port == app)
                    bytes += static_cast<long>(ev->data.ext.len);
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP)))
                continue;
            char c = 0;
            if (::read(0, &c, 1) != 1)
                break;
            if (c == 'D') {
                // The port goes and a new one takes its number at once, as
                // when a program restarts its input.
                snd_seq_delete_simple_port(seq, app);
                snd_seq_port_info_t* info = nullptr;
                snd_seq_port_info_alloca(&info);
                snd_seq_port_info_set_port(info, app);
                snd_seq_port_info_set_port_specified(info, 1);
                snd_seq_port_info_set_name(info, "Guest App");
                snd_seq_port_info_set_capability(info, caps);
                snd_seq_port_info_set_type(info, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
                if (snd_seq_create_port(seq, info) < 0)
                    break;
            }
            const std::string line = std::to_string(bytes) + "\n";
            if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                break;
        }
        snd_seq_close(seq);
        return 0;
    }

private:
    long ask(char command)
    {
        if (m_toChild < 0 || ::write(m_toChild, &command, 1) != 1)
            return -1;
        std::string line;
        char c = 0;
        while (::read(m_fromChild, &c, 1) == 1 && c != '\n')
            line += c;
        return line.empty() ? -1 : std::stol(line);
    }

    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    bool m_ready = false;
};

// The image's first messages, at least `bytes` of them, ending where a
// message ends: a short transfer of the real kind.
std::vector<std::uint8_t> ImageHead(std::size_t bytes)
{
    std::vector<std::uint8_t> image = GuestImage();
    std::size_t end = std::min(bytes, image.size());
    while (end < image.size() && image[end - 1] != 0xF7)
        ++end;
    image.resize(end);
    return image;
}

// Our process's sequencer clients named as the program names its own, with
// their ports and the queues they own, as any other client sees them.
struct OurClients {
    std::vector<int> ids;
    int ports = 0;
    int queues = 0;
};
OurClients CountOurClients()
{
    OurClients found;
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0)
        return found;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        if (std::strcmp(snd_seq_client_info_get_name(client), "Reflasher") != 0 ||
            snd_seq_client_info_get_pid(client) != ::getpid())
            continue;
        const int id = snd_seq_client_info_get_client(client);
        found.ids.push_back(id);
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0)
            ++found.ports;
        snd_seq_system_info_t* system = nullptr;
        snd_seq_system_info_alloca(&system);
        snd_seq_queue_info_t* queue = nullptr;
        snd_seq_queue_info_alloca(&queue);
        if (snd_seq_system_info(seq, system) >= 0)
            for (int q = 0; q < snd_seq_system_info_get_queues(system); ++q)
                if (snd_seq_get_queue_info(seq, q, queue) >= 0 && snd_seq_queue_info_get_owner(queue) == id)
                    ++found.queues;
    }
    snd_seq_close(seq);
    return found;
}

// Plugs the guest's USB MIDI gadget in or out; the write returns once the
// gadget side has been bound or taken away.
bool PlugGadget(bool in)
{
    const char* udc = std::getenv("REFLASH_GADGET_UDC");
    const char* name = std::getenv("REFLASH_GADGET_UDC_NAME");
    if (!udc || !name)
        return false;
    std::ofstream f(udc);
    f << (in ? name : "") << "\n";
    f.flush();
    return static_cast<bool>(f);
}

// Whether a port of that name exists, as a client of the test sees it.
bool SequencerHasPort(const std::string& name)
{
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0)
        return false;
    bool found = false;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    snd_seq_client_info_set_client(client, -1);
    while (!found && snd_seq_query_next_client(seq, client) >= 0) {
        snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
        snd_seq_port_info_set_port(port, -1);
        while (!found && snd_seq_query_next_port(seq, port) >= 0)
            found = name == snd_seq_port_info_get_name(port);
    }
    snd_seq_close(seq);
    return found;
}

// Runs this program again with the arguments and returns what it printed.
std::string RunSelf(std::vector<std::string> args)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), "/proc/self/exe");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n = 0;
    while (spawned && (n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned)
        ::waitpid(pid, nullptr, 0);
    return text;
}

// Another sender in a process of its own: starts a transfer to the port and
// prints what Start said.
int SecondSenderMain(const char* portName)
{
    const auto port = PortNamed(EnumerateMidiOutputPorts(), portName);
    if (!port) {
        std::printf("no such port\n");
        return 1;
    }
    const std::vector<std::uint8_t> image = ImageHead(900);
    SYXTransmitter tx;
    try {
        tx.Start(port->deviceId, HeapCopy(image), static_cast<DWORD>(image.size()), true);
        std::printf("opened\n");
    } catch (const SYXTransmitter::Except& e) {
        std::printf("%s\n", e.m_pszText);
    }
    std::fflush(stdout);
    tx.Close();
    return 0;
}

void PrintFigure(const char* what, double value, const char* unit)
{
    std::printf("figure: %s %.1f %s\n", what, value, unit);
    std::fflush(stdout);
}

std::string VirMidiPortName(int card, int device)
{
    return "VirMIDI " + std::to_string(card) + "-" + std::to_string(device);
}

// Starts a transfer of a copy of the image, as the update dialog hands over its own.
void StartImage(SYXTransmitter& tx, UINT deviceId, const std::vector<std::uint8_t>& image)
{
    tx.Start(deviceId, HeapCopy(image), static_cast<DWORD>(image.size()), true);
}

// Start refused as the dialog would show it; `why` names the port that should not open.
void ExpectOpenRefused(SYXTransmitter& tx, UINT deviceId, const std::vector<std::uint8_t>& image, const char* why)
{
    try {
        StartImage(tx, deviceId, image);
        ADD_FAILURE() << "Start opened " << why;
    } catch (const SYXTransmitter::Except& e) {
        EXPECT_STREQ(e.m_pszText, "Failed to open MIDI output") << why;
        EXPECT_STREQ(e.m_pszCaption, "MIDI Device Error") << why;
    }
    EXPECT_FALSE(tx.IsOpen()) << why;
}

// The listing once it shows the port, waiting up to 10 s for it (the USB
// audio driver takes a while to make the port of a device plugged in).
std::vector<MidiOutputPort> ListingWith(const std::string& name)
{
    std::vector<MidiOutputPort> ports;
    for (int i = 0; i < 100 && !PortNamed(ports = EnumerateMidiOutputPorts(), name); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ports;
}

// Sends the image as the dialog does and, 1.5 s in, cuts the destination off
// by `cut`, between two pumps; `cut` returns the time the loss counts from.
struct CutTransfer {
    Outcome out;
    std::optional<Clock::time_point> cut;
};
CutTransfer SendAndCut(SYXTransmitter& tx, Inbox& inbox, UINT deviceId, const std::vector<std::uint8_t>& image,
                       const std::function<Clock::time_point()>& cut)
{
    CutTransfer result;
    const auto start = Clock::now();
    StartImage(tx, deviceId, image);
    result.out = PumpLikeDialog(tx, inbox, [&] {
        if (!result.cut && Clock::now() - start > std::chrono::milliseconds(1500))
            result.cut = cut();
    });
    return result;
}

}  // namespace

// The sequencer's own addresses and client names name its ports as
// reflash-send takes them (aplaymidi's "client:port" and client names).
TEST(GuestDiscovery, PortsAreNamedByAddressAndClientAsTheSequencerShowsThem)
{
    const std::vector<MidiOutputPort> ports = EnumerateMidiOutputPorts();
    const auto through = PortNamed(ports, "Midi Through Port-0");
    const auto usb = PortNamed(ports, kUsbPortName);
    ASSERT_TRUE(through);
    ASSERT_TRUE(usb);
    EXPECT_EQ(through->address, "alsa:14:0");
    EXPECT_EQ(through->client, "Midi Through");
    EXPECT_EQ(usb->client, "KV-51 Test Interface");
    ASSERT_TRUE(usb->address.starts_with("alsa:")) << usb->address;
    const std::string usbAddress = usb->address.substr(5);
    const std::string usbPortNumber = usbAddress.substr(usbAddress.find(':') + 1);
    struct Case {
        std::string arg;
        std::string name;
    };
    const Case cases[] = {
        {"14:0", through->name},
        {"alsa:14:0", through->name},
        {"Midi Through", through->name},
        {"Midi Through:0", through->name},
        {"Midi Thr", through->name},
        {usbAddress, usb->name},
        {"KV-51 Test Interface", usb->name},
        {"KV-51 Test Interface:" + usbPortNumber, usb->name},
    };
    for (const Case& c : cases) {
        const PortChoice choice = FindPort(ports, c.arg);
        ASSERT_NE(choice.port, nullptr) << '"' << c.arg << '"' << " found " << choice.candidates.size() << " candidates";
        EXPECT_EQ(choice.port->name, c.name) << '"' << c.arg << '"';
    }
}

TEST(GuestDiscovery, HardwareFirstThenRoutersWithoutSynthesizersOrOurOwnPorts)
{
    HelperClient helper;
    ASSERT_TRUE(helper.ready());
    // An open output of ours is a sequencer client of this process.
    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kTransmitterNotify);
    auto first = EnumerateMidiOutputPorts();
    const auto through = PortNamed(first, "Midi Through Port-0");
    ASSERT_TRUE(through);
    StartImage(tx, through->deviceId, GuestImage());

    const auto ports = EnumerateMidiOutputPorts();
    for (const auto& p : ports)
        std::printf("port %u: %s (technology %u)\n", p.deviceId, p.name.c_str(), TechnologyOf(p.deviceId));

    const int vm = CardNumber("VirMIDI");
    ASSERT_GE(vm, 0);
    struct Expect {
        std::string name;
        WORD technology;
    };
    const std::vector<Expect> expected = {
        {kUsbPortName, MOD_MIDIPORT},
        {"f_midi", MOD_MIDIPORT},  // the gadget's own side is a USB MIDI device too
        {"Midi Through Port-0", MOD_MAPPER},
        {VirMidiPortName(vm, 0), MOD_MAPPER},
        {VirMidiPortName(vm, 3), MOD_MAPPER},
        {"Guest App", MOD_MAPPER},
    };
    for (const auto& e : expected) {
        const auto p = PortNamed(ports, e.name);
        ASSERT_TRUE(p) << e.name << " is not listed";
        EXPECT_EQ(TechnologyOf(p->deviceId), e.technology) << e.name;
    }
    for (const char* absent : {"Guest Synth", "Guest Hidden", "Reflasher", "Timer", "Announce", "System Timer",
                               "System Announce"})
        EXPECT_FALSE(PortNamed(ports, absent)) << absent << " is listed";
    // Names come whole, however long; two that read the same are told apart.
    std::set<std::string> longNames;
    for (const auto& p : ports)
        if (p.name.rfind(kLongPortName, 0) == 0)
            longNames.insert(p.name);
    for (const auto& n : longNames)
        std::printf("long name: %s\n", n.c_str());
    EXPECT_EQ(longNames.size(), 2u) << kLongPortName << " is not listed whole twice, told apart";

    // Device numbers follow the list, and every hardware port comes before
    // every router-like one, so the default selection is the interface.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i].deviceId, i);
        if (i > 0 && TechnologyOf(ports[i].deviceId) == MOD_MIDIPORT) {
            EXPECT_EQ(TechnologyOf(ports[i - 1].deviceId), MOD_MIDIPORT) << ports[i].name;
        }
    }
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(TechnologyOf(ports.front().deviceId), MOD_MIDIPORT);
    tx.Close();
}

namespace {

// The whole image to a port whose far side can be read back.
struct FullImageCase {
    const char* test;    // the test's name
    std::string label;   // in what is printed
    const char* card;    // the id of the card with the far side's raw MIDI device
    int device;
    std::string (*portName)(int card);
};

const FullImageCase kFullImageCases[] = {
    {"ToAVirtualRawMidiPortArrivesExactAndPaced", "virtual raw MIDI", "VirMIDI", 1,
     [](int card) { return VirMidiPortName(card, 1); }},
    {"ToTheUsbMidiDeviceArrivesExactAndPaced", "USB MIDI", "Gadget", 0,
     [](int) { return std::string(kUsbPortName); }},
};

void SendFullImage(const FullImageCase& target)
{
    const int card = CardNumber(target.card);
    ASSERT_GE(card, 0) << "no card " << target.card;
    const std::vector<std::uint8_t> image = GuestImage();
    ASSERT_GE(image.size(), 6u) << "no built-in image";
    RawMidiReader reader(card, target.device);
    ASSERT_TRUE(reader.ok()) << "raw MIDI " << card << "," << target.device;
    const std::string portName = target.portName(card);
    const auto port = PortNamed(EnumerateMidiOutputPorts(), portName);
    ASSERT_TRUE(port) << portName;

    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kTransmitterNotify);
    const auto start = Clock::now();
    StartImage(tx, port->deviceId, image);
    std::vector<Position> positions;
    const Outcome out = PumpLikeDialog(tx, inbox, [] {}, &positions);
    ASSERT_EQ(out.kind, Outcome::Success) << out.text;
    EXPECT_EQ(out.text, "Closing MIDI device.");
    EXPECT_EQ(out.caption, "Transmission complete...");
    // The device has every byte by the time the transfer is declared complete.
    const auto received = reader.bytes();
    tx.Close();
    EXPECT_FALSE(tx.IsOpen());
    ASSERT_EQ(received.size(), image.size());
    EXPECT_TRUE(received == image) << "bytes differ from the image";

    const double lineMs = static_cast<double>(LineTimeMs(static_cast<DWORD>(image.size())));
    const auto done = inbox.firstCompletion();
    ASSERT_TRUE(done);
    const double doneMs = Ms(*done - start).count();
    const double successMs = Ms(out.at - start).count();
    const double lastByteMs = Ms(*reader.lastByteAt() - start).count();  // its arrival
    const double ahead = reader.bytesAheadOfWire();
    std::printf("%s: block done at %.0f ms (line model %.0f ms), last bytes arrived at %.0f ms, Success at %.0f ms, "
                "at most %.0f bytes ahead of a 31,250-baud line\n",
                target.label.c_str(), doneMs, lineMs, lastByteMs, successMs, ahead);
    PrintFigure((target.label + " completion").c_str(), doneMs, "ms");

    // The bar follows what has reached the device, and never goes back.
    std::set<int> distinct;
    double worstGap = 0;
    int previous = 0;
    bool backwards = false;
    for (const Position& p : positions) {
        backwards |= p.value < previous;
        previous = p.value;
        distinct.insert(p.value);
        if (p.value >= 99)
            continue;
        const double arrived = 100.0 * static_cast<double>(reader.arrivedBy(p.at)) / static_cast<double>(image.size());
        worstGap = std::max(worstGap, std::abs(p.value - arrived));
    }
    std::printf("%s: %zu distinct progress positions, at most %.1f points from the bytes arrived\n",
                target.label.c_str(), distinct.size(), worstGap);
    PrintFigure((target.label + " progress positions").c_str(), static_cast<double>(distinct.size()), "");
    PrintFigure((target.label + " progress gap").c_str(), worstGap, "points");
    EXPECT_FALSE(backwards);
    EXPECT_GT(distinct.size(), 20u);  // the bar moves at least every 300 ms of a 10 s transfer
    EXPECT_LE(worstGap, 3.0);
    PrintFigure((target.label + " ahead of line").c_str(), ahead, "bytes");
    // Completion comes when the line model has the last byte gone, not before.
    EXPECT_GE(doneMs, lineMs - 1);
    EXPECT_GE(successMs, lineMs + 500);
    EXPECT_LE(ahead, static_cast<double>(kMaxEventBytes) + kDeliveryJitterBytes);
}

class GuestFullImage : public testing::Test {
public:
    explicit GuestFullImage(const FullImageCase& target) : m_target(target) {}
    void TestBody() override { SendFullImage(m_target); }

private:
    const FullImageCase& m_target;
};

// Registered here, where they stand, rather than as parameterised tests,
// which gtest runs after every other: these need the USB device that the
// last test leaves unplugged.
[[maybe_unused]] const bool kFullImageRegistered = [] {
    for (const FullImageCase& target : kFullImageCases)
        testing::RegisterTest("GuestFullImage", target.test, nullptr, nullptr, __FILE__, __LINE__,
                                [&target]() -> GuestFullImage* { return new GuestFullImage(target); });
    return true;
}();

}  // namespace

TEST(GuestCancel, CloseMidTransferStopsOutputAndLeavesTheTransmitterIdle)
{
    const int vm = CardNumber("VirMIDI");
    const std::vector<std::uint8_t> image = GuestImage();
    RawMidiReader reader(vm, 2);
    ASSERT_TRUE(reader.ok());
    const auto port = PortNamed(EnumerateMidiOutputPorts(), VirMidiPortName(vm, 2));
    ASSERT_TRUE(port);

    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kTransmitterNotify);
    StartImage(tx, port->deviceId, image);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_GT(reader.count(), 0u);
    tx.Close();
    const std::size_t atClose = reader.count();
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_EQ(tx.Pump(), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t settled = reader.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::size_t later = reader.count();
    std::printf("cancel: %zu bytes at close, %zu after 200 ms, %zu after 1.2 s\n", atClose, settled, later);
    // What was already on its way when Close returned is at most one event;
    // after that nothing more arrives.
    EXPECT_LE(settled, atClose + kMaxEventBytes);
    EXPECT_EQ(later, settled);
    EXPECT_LT(later, image.size() / 2);
    EXPECT_EQ(tx.Pump(), 0);
}

TEST(GuestGone, DestinationGoneBetweenDiscoveryAndStartFailsToOpen)
{
    HelperClient helper;
    ASSERT_TRUE(helper.ready());
    const auto port = PortNamed(EnumerateMidiOutputPorts(), "Guest App");
    ASSERT_TRUE(port);
    helper.stop();

    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kTransmitterNotify);
    ExpectOpenRefused(tx, port->deviceId, GuestImage(), "a port that has gone");
}

TEST(GuestClient, ThreeTransfersGoThroughOneClientAndClosingRemovesOnlyTheirPortAndQueue)
{
    const int vm = CardNumber("VirMIDI");
    ASSERT_GE(vm, 0);
    const std::vector<std::uint8_t> image = ImageHead(900);
    const auto port = PortNamed(EnumerateMidiOutputPorts(), VirMidiPortName(vm, 1));
    ASSERT_TRUE(port);
    const OurClients idle = CountOurClients();
    ASSERT_EQ(idle.ids.size(), 1u) << "the listing opens the program's client";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RawMidiReader reader(vm, 1);
        ASSERT_TRUE(reader.ok());
        SYXTransmitter tx;
        Inbox inbox;
        tx.SetNotify(&inbox, kTransmitterNotify);
        const auto beforeStart = Clock::now();
        StartImage(tx, port->deviceId, image);
        const double startMs = Ms(Clock::now() - beforeStart).count();
        const OurClients sending = CountOurClients();
        const Outcome out = PumpLikeDialog(tx, inbox, [] {});
        EXPECT_EQ(out.kind, Outcome::Success) << out.text;
        const auto beforeClose = Clock::now();
        tx.Close();
        const double closeMs = Ms(Clock::now() - beforeClose).count();
        PrintFigure("Start", startMs, "ms");
        PrintFigure("Close", closeMs, "ms");
        const OurClients after = CountOurClients();
        std::printf("transfer %d: client %d with %d ports and %d queues while sending, %d and %d after\n", round,
                    sending.ids.empty() ? -1 : sending.ids.front(), sending.ports, sending.queues, after.ports,
                    after.queues);
        // The one client throughout, with a port and a queue more while sending.
        const struct {
            const char* when;
            const OurClients& seen;
            int more;
        } counts[] = {{"while sending", sending, 1}, {"after Close", after, 0}};
        for (const auto& c : counts) {
            EXPECT_EQ(c.seen.ids, idle.ids) << c.when;
            EXPECT_EQ(c.seen.ports, idle.ports + c.more) << c.when;
            EXPECT_EQ(c.seen.queues, idle.queues + c.more) << c.when;
        }
        EXPECT_TRUE(reader.bytes() == image) << reader.count() << " bytes";
    }
}

TEST(GuestProgress, BytesPlayedFollowTheLineUpToTheWholeBlock)
{
    const int vm = CardNumber("VirMIDI");
    const std::vector<std::uint8_t> image = ImageHead(9000);
    RawMidiReader reader(vm, 3);
    ASSERT_TRUE(reader.ok());
    const auto port = PortNamed(EnumerateMidiOutputPorts(), VirMidiPortName(vm, 3));
    ASSERT_TRUE(port);
    HMIDIOUT hmo = nullptr;
    ASSERT_EQ(midiOutOpen(&hmo, port->deviceId, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::vector<char> data(image.begin(), image.end());
    MIDIHDR hdr;
    hdr.lpData = data.data();
    hdr.dwBufferLength = static_cast<DWORD>(data.size());
    ASSERT_EQ(midiOutPrepareHeader(hmo, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(hmo, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    const auto start = Clock::now();

    DWORD last = 0;
    std::set<DWORD> distinct;
    bool backwards = false;
    // Each count with the times just before and just after it was asked
    // for: what had arrived before the call is the least it may show, what
    // had arrived after it the most, however long the call or the thread was
    // held up on a loaded machine.
    struct Sample {
        Clock::time_point before, after;
        DWORD played;
    };
    std::vector<Sample> samples;
    while (!(hdr.dwFlags.load() & MHDR_DONE) && Clock::now() - start < std::chrono::seconds(20)) {
        DWORD played = 0;
        const auto before = Clock::now();
        ASSERT_EQ(midiOutGetBytesPlayed(hmo, &played), MMSYSERR_NOERROR);
        samples.push_back({before, Clock::now(), played});
        backwards |= played < last;
        last = played;
        distinct.insert(played);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(hdr.dwFlags.load() & MHDR_DONE);
    // Against the kernel's arrival times, once every byte is in: a late
    // reader thread does not count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double ahead = 0;   // played beyond what had arrived
    double behind = 0;  // arrived beyond what was played
    for (const Sample& sample : samples) {
        const double played = static_cast<double>(sample.played);
        ahead = std::max(ahead, played - static_cast<double>(reader.arrivedBy(sample.after)));
        behind = std::max(behind, static_cast<double>(reader.arrivedBy(sample.before)) - played);
    }
    EXPECT_FALSE(backwards);
    // The last message's time had come before the block was done.
    EXPECT_GE(last + 2 * kMaxEventBytes, image.size());
    EXPECT_LE(last, image.size());
    std::printf("progress: %zu distinct values over %zu bytes, played at most %.0f bytes beyond the arrived, "
                "at most %.0f behind\n",
                distinct.size(), image.size(), ahead, behind);
    PrintFigure("bytes played beyond the arrived", ahead, "bytes");
    PrintFigure("bytes arrived beyond the played", behind, "bytes");
    // One value per message or so: about 80 messages in 3.2 s, sampled every 20 ms.
    EXPECT_GT(distinct.size(), 40u);
    // An event is counted when it is due; its bytes reach the far side right after.
    EXPECT_LE(ahead, static_cast<double>(kMaxEventBytes) + kDeliveryJitterBytes);
    EXPECT_LE(behind, kDeliveryJitterBytes);
    midiOutUnprepareHeader(hmo, &hdr, sizeof hdr);
    EXPECT_EQ(midiOutClose(hmo), MMSYSERR_NOERROR);
}

TEST(GuestLoss, OnceTheDestinationHasGoneNothingMoreReachesItsAddress)
{
    HelperClient helper;
    ASSERT_TRUE(helper.ready());
    const std::vector<std::uint8_t> image = GuestImage();
    const auto port = PortNamed(EnumerateMidiOutputPorts(), "Guest App");
    ASSERT_TRUE(port);
    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kTransmitterNotify);
    long atCut = -1;
    const auto [out, cut] = SendAndCut(tx, inbox, port->deviceId, image, [&] {
        // Whatever is still scheduled for the address would reach the port
        // that took it over.
        atCut = helper.replacePort();
        return Clock::now();
    });
    ASSERT_TRUE(cut);
    EXPECT_EQ(out.kind, Outcome::Failure);
    EXPECT_EQ(out.text, "Failed to transmit MIDI data");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long later = helper.received();
    std::printf("port replaced: %ld bytes before, %ld more at its address in the next 1 s, failure told after %.0f ms\n", atCut,
                later - atCut, Ms(out.at - *cut).count());
    PrintFigure("bytes after the port was replaced", static_cast<double>(later - atCut), "bytes");
    ASSERT_GT(atCut, 0);
    EXPECT_LT(Ms(out.at - *cut).count(), kToldWithinMs);
    // What was due while the loss was being noticed, not the 0.5 s queued ahead.
    EXPECT_LE(later - atCut, static_cast<long>(kMaxEventBytes));
}

TEST(GuestTwoSenders, ASecondSenderToOnePortFailsToOpenHereAndInAnotherProcess)
{
    const int vm = CardNumber("VirMIDI");
    const std::string name = VirMidiPortName(vm, 0);
    const std::vector<std::uint8_t> image = ImageHead(3000);
    RawMidiReader reader(vm, 0);
    ASSERT_TRUE(reader.ok());
    const auto port = PortNamed(EnumerateMidiOutputPorts(), name);
    ASSERT_TRUE(port);
    SYXTransmitter first;
    Inbox inbox;
    first.SetNotify(&inbox, kTransmitterNotify);
    StartImage(first, port->deviceId, image);

    SYXTransmitter second;
    ExpectOpenRefused(second, port->deviceId, image, "a port another sender has open");
    second.Close();
    EXPECT_EQ(RunSelf({"--second-sender", name}), "Failed to open MIDI output\n");

    const Outcome out = PumpLikeDialog(first, inbox, [] {});
    EXPECT_EQ(out.kind, Outcome::Success) << out.text;
    first.Close();
    EXPECT_TRUE(reader.bytes() == image) << reader.count() << " bytes arrived";
    // Free again once the first sender has closed.
    EXPECT_EQ(RunSelf({"--second-sender", name}), "opened\n");
}

TEST(GuestHotPlug, TheUsbDeviceUnpluggedAndPluggedInWhileIdleIsReportedAndListed)
{
    ASSERT_TRUE(PortNamed(EnumerateMidiOutputPorts(), kUsbPortName));
    Inbox changes;
    constexpr UINT kPortsChanged = WM_USER + 12;
    midiOutSetPortsNotify(&changes, kPortsChanged);

    // Out: a burst of changes. The gadget's own side goes while the write
    // runs, the host's USB device a moment later; a listing on each message,
    // as the dialog makes, must end without the port once the burst has
    // been told.
    ASSERT_TRUE(PlugGadget(false));
    const auto out = Clock::now();
    const bool toldOut = changes.wait(std::chrono::milliseconds(1000));
    const double outMs = Ms(Clock::now() - out).count();
    EXPECT_TRUE(toldOut) << "no message within 1 s of the unplug";
    const bool listedOnFirst = static_cast<bool>(PortNamed(EnumerateMidiOutputPorts(), kUsbPortName));
    bool listedOnLast = listedOnFirst;
    int messages = toldOut ? 1 : 0;
    while (messages < 50 && changes.wait(std::chrono::milliseconds(500))) {
        ++messages;
        listedOnLast = static_cast<bool>(PortNamed(EnumerateMidiOutputPorts(), kUsbPortName));
    }
    std::printf("hot-plug: unplug told in %d message(s); the port still listed on the first: %s\n", messages,
                listedOnFirst ? "yes" : "no");
    EXPECT_FALSE(listedOnLast) << "the port is still listed after the last message of the unplug";

    // In: the USB audio driver takes a while to make the port. A listing on
    // each message must show it no later than 1 s after a client of the test
    // that looks every 50 ms saw it.
    ASSERT_TRUE(PlugGadget(true));
    const auto in = Clock::now();
    std::optional<Clock::time_point> polled;
    std::optional<Clock::time_point> reported;
    std::vector<MidiOutputPort> ports;
    while ((!polled || !reported) && Clock::now() - in < std::chrono::seconds(30)) {
        if (changes.wait(std::chrono::milliseconds(50)) && !reported) {
            ports = EnumerateMidiOutputPorts();
            if (PortNamed(ports, kUsbPortName))
                reported = Clock::now();
        }
        if (!polled && SequencerHasPort(kUsbPortName))
            polled = Clock::now();
    }
    midiOutSetPortsNotify(nullptr, 0);
    ASSERT_TRUE(polled) << "the USB MIDI device did not come back";
    ASSERT_TRUE(reported) << "the USB MIDI device came back without a message";
    const double lateMs = Ms(*reported - *polled).count();
    std::printf("hot-plug: unplug told after %.0f ms; port back %.0f ms after plugging in, listed on a message %.0f ms "
                "after the test saw it\n",
                outMs, Ms(*polled - in).count(), lateMs);
    PrintFigure("unplug to message", outMs, "ms");
    PrintFigure("port seen to listed on a message", lateMs, "ms");
    EXPECT_LT(lateMs, kToldWithinMs);

    // Back among the hardware, ahead of Midi Through.
    const auto usb = PortNamed(ports, kUsbPortName);
    const auto through = PortNamed(ports, "Midi Through Port-0");
    ASSERT_TRUE(usb);
    ASSERT_TRUE(through);
    EXPECT_EQ(TechnologyOf(usb->deviceId), MOD_MIDIPORT);
    EXPECT_LT(usb->deviceId, through->deviceId);
}

TEST(GuestUnplug, UsbDeviceUnpluggedJustAfterTheBlockWasDoneStillSucceeds)
{
    // The device rebooting into its new firmware right after the last byte.
    const std::vector<std::uint8_t> image = ImageHead(2000);
    const auto port = PortNamed(ListingWith(kUsbPortName), kUsbPortName);
    ASSERT_TRUE(port);
    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kTransmitterNotify);
    StartImage(tx, port->deviceId, image);
    // Out as soon as the block is reported done, while the transmitter
    // still waits out the last bytes' time on the line.
    std::optional<Clock::time_point> done;
    std::optional<Clock::time_point> unplugged;
    std::thread unplugger([&] {
        done = inbox.waitFirstCompletion(std::chrono::seconds(20));
        if (done) {
            PlugGadget(false);
            unplugged = Clock::now();
        }
    });
    const Outcome out = PumpLikeDialog(tx, inbox, [] {});
    unplugger.join();
    ASSERT_TRUE(unplugged);
    std::printf("unplug after done: out %.0f ms after the block was done, the transfer ended %.0f ms after that\n",
                Ms(*unplugged - *done).count(), Ms(out.at - *unplugged).count());
    EXPECT_GT(out.at, *unplugged) << "the device was not unplugged within the final wait";
    EXPECT_EQ(out.kind, Outcome::Success) << out.text;
    EXPECT_EQ(out.text, "Closing MIDI device.");
    EXPECT_EQ(out.caption, "Transmission complete...");
    tx.Close();
    // Back for the tests that follow.
    ASSERT_TRUE(PlugGadget(true));
    ASSERT_TRUE(PortNamed(ListingWith(kUsbPortName), kUsbPortName));
}

// Last: the USB device stays unplugged afterwards.
TEST(GuestUnplug, UsbDeviceUnpluggedMidTransferFailsWithinASecond)
{
    const char* udc = std::getenv("REFLASH_GADGET_UDC");
    ASSERT_NE(udc, nullptr);
    const std::vector<std::uint8_t> image = GuestImage();
    RawMidiReader reader(CardNumber("Gadget"), 0);
    ASSERT_TRUE(reader.ok());
    const auto port = PortNamed(EnumerateMidiOutputPorts(), kUsbPortName);
    ASSERT_TRUE(port);

    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kTransmitterNotify);
    const auto [out, unplugged] = SendAndCut(tx, inbox, port->deviceId, image, [&] {
        // The write returns only once the device has been taken away.
        const auto at = Clock::now();
        std::ofstream(udc) << "\n";
        return at;
    });
    ASSERT_TRUE(unplugged);
    ASSERT_EQ(out.kind, Outcome::Failure) << "the transfer did not fail";
    EXPECT_EQ(out.text, "Failed to transmit MIDI data");
    EXPECT_EQ(out.caption, "MIDI Device Error");
    const double toldMs = Ms(out.at - *unplugged).count();
    const auto notified = inbox.firstCompletion();  // the layer's report of the loss
    std::printf("unplug: the layer told after %.0f ms, Pump failed after %.0f ms, %zu bytes had arrived\n",
                notified ? Ms(*notified - *unplugged).count() : -1.0, toldMs, reader.count());
    PrintFigure("unplug to failure", toldMs, "ms");
    EXPECT_LT(toldMs, kToldWithinMs);
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_LT(reader.count(), image.size());

    // The number it had in the last listing now opens nothing.
    ExpectOpenRefused(tx, port->deviceId, image, "the unplugged device");
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--helper-client") == 0)
        return HelperClient::Main();
    if (argc > 2 && std::strcmp(argv[1], "--second-sender") == 0)
        return SecondSenderMain(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const auto* unit = testing::UnitTest::GetInstance();
    // The line the host side reads from the serial console.
    std::printf("%d passed, %d failed\n", unit->successful_test_count(), unit->failed_test_count());
    std::fflush(stdout);
    return status;
}
