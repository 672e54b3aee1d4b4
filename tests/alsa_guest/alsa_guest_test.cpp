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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "midi/port_discovery.h"
#include "midi/syx_transmitter.h"
#include "platform/midi_out.h"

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
const char kUsbPortName[] = "KV-51 Test Interface MIDI 1";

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
class Inbox final : public NotifyTarget {
public:
    void post(UINT message, WPARAM, LPARAM lParam) override
    {
        std::lock_guard lock(m_mutex);
        if (lParam == 0 && !m_firstZero)
            m_firstZero = Clock::now();
        m_queue.push_back({message, lParam});
        m_wake.notify_one();
    }
    // True when a notification came within the time.
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        const bool got = m_wake.wait_for(lock, limit, [&] { return !m_queue.empty(); });
        m_queue.clear();
        return got;
    }
    std::optional<Clock::time_point> firstCompletion() const
    {
        std::lock_guard lock(m_mutex);
        return m_firstZero;
    }

private:
    struct Note {
        UINT message;
        LPARAM lParam;
    };
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Note> m_queue;
    std::optional<Clock::time_point> m_firstZero;
};

constexpr UINT kNotify = WM_USER + 11;

struct Outcome {
    enum Kind { Success, Failure, Stalled } kind = Stalled;
    std::string text;
    std::string caption;
    Clock::time_point at;
};

// Drives the transmitter the way the update dialog does: on a notification
// (or after 100 ms without one), wait out TimeToWait in steps of at most
// 300 ms, then Pump, until Pump throws. `during` runs on every round.
template <typename During>
Outcome Drive(SYXTransmitter& tx, Inbox& inbox, During during, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = Clock::now() + limit;
    for (;;) {
        if (Clock::now() > end)
            return {Outcome::Stalled, "", "", Clock::now()};
        inbox.wait(std::chrono::milliseconds(100));
        during();
        const int wait = tx.TimeToWait();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 300)));
        try {
            tx.Pump();
        } catch (const SYXTransmitter::Success& s) {
            return {Outcome::Success, s.m_pszText, s.m_pszCaption, Clock::now()};
        } catch (const SYXTransmitter::Except& e) {
            return {Outcome::Failure, e.m_pszText, e.m_pszCaption, Clock::now()};
        }
    }
}

BYTE* HeapCopy(const std::vector<std::uint8_t>& image)
{
    auto* p = static_cast<BYTE*>(std::malloc(image.size()));
    std::memcpy(p, image.data(), image.size());
    return p;
}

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
        char ready = 0;
        if (::read(fromChild[0], &ready, 1) != 1)
            ready = 0;
        ::close(fromChild[0]);
        m_ready = ready == 'R';
    }
    ~HelperClient() { stop(); }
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

    static int Main()
    {
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0)
            return 1;
        snd_seq_set_client_name(seq, "Guest Helper");
        const unsigned caps = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        snd_seq_create_simple_port(seq, "Guest App", caps,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        snd_seq_create_simple_port(seq, "Guest Synth", caps,
                                   SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTHESIZER |
                                       SND_SEQ_PORT_TYPE_APPLICATION);
        snd_seq_create_simple_port(seq, "Guest Hidden", caps | SND_SEQ_PORT_CAP_NO_EXPORT,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (::write(1, "R", 1) != 1)
            return 1;
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        snd_seq_close(seq);
        return 0;
    }

private:
    pid_t m_pid = -1;
    int m_toChild = -1;
    bool m_ready = false;
};

void PrintFigure(const char* what, double value, const char* unit)
{
    std::printf("figure: %s %.1f %s\n", what, value, unit);
    std::fflush(stdout);
}

}  // namespace

TEST(GuestDiscovery, HardwareFirstThenRoutersWithoutSynthesizersOrOurOwnPorts)
{
    HelperClient helper;
    ASSERT_TRUE(helper.ready());
    // An open output of ours is a sequencer client of this process.
    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kNotify);
    auto first = EnumerateMidiOutputPorts();
    const auto through = PortNamed(first, "Midi Through Port-0");
    ASSERT_TRUE(through);
    tx.Start(through->deviceId, HeapCopy(GuestImage()), static_cast<DWORD>(GuestImage().size()), true);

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
        {"VirMIDI " + std::to_string(vm) + "-0", MOD_MAPPER},
        {"VirMIDI " + std::to_string(vm) + "-3", MOD_MAPPER},
        {"Guest App", MOD_MAPPER},
    };
    for (const auto& e : expected) {
        const auto p = PortNamed(ports, e.name);
        ASSERT_TRUE(p) << e.name << " is not listed";
        EXPECT_EQ(TechnologyOf(p->deviceId), e.technology) << e.name;
    }
    for (const char* absent : {"Guest Synth", "Guest Hidden", "Reflasher", "Timer", "Announce"})
        EXPECT_FALSE(PortNamed(ports, absent)) << absent << " is listed";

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

struct FullImageCase {
    std::string label;
    std::string portName;
    int card;  // the far side's raw MIDI device
    int device;
};

void SendFullImage(const FullImageCase& target)
{
    const std::vector<std::uint8_t> image = GuestImage();
    ASSERT_GE(image.size(), 6u) << "no built-in image";
    RawMidiReader reader(target.card, target.device);
    ASSERT_TRUE(reader.ok()) << "raw MIDI " << target.card << "," << target.device;
    const auto port = PortNamed(EnumerateMidiOutputPorts(), target.portName);
    ASSERT_TRUE(port) << target.portName;

    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kNotify);
    const auto start = Clock::now();
    tx.Start(port->deviceId, HeapCopy(image), static_cast<DWORD>(image.size()), true);
    const Outcome out = Drive(tx, inbox, [] {});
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
    PrintFigure((target.label + " ahead of line").c_str(), ahead, "bytes");
    // Completion comes when the line model has the last byte gone, not before.
    EXPECT_GE(doneMs, lineMs - 1);
    EXPECT_GE(successMs, lineMs + 500);
    EXPECT_LE(ahead, static_cast<double>(kMaxEventBytes) + kDeliveryJitterBytes);
}

TEST(GuestFullImage, ToAVirtualRawMidiPortArrivesExactAndPaced)
{
    const int vm = CardNumber("VirMIDI");
    ASSERT_GE(vm, 0);
    SendFullImage({"virtual raw MIDI", "VirMIDI " + std::to_string(vm) + "-1", vm, 1});
}

TEST(GuestFullImage, ToTheUsbMidiDeviceArrivesExactAndPaced)
{
    const int gadget = CardNumber("Gadget");
    ASSERT_GE(gadget, 0);
    SendFullImage({"USB MIDI", kUsbPortName, gadget, 0});
}

TEST(GuestCancel, CloseMidTransferStopsOutputAndLeavesTheTransmitterIdle)
{
    const int vm = CardNumber("VirMIDI");
    const std::vector<std::uint8_t> image = GuestImage();
    RawMidiReader reader(vm, 2);
    ASSERT_TRUE(reader.ok());
    const auto port = PortNamed(EnumerateMidiOutputPorts(), "VirMIDI " + std::to_string(vm) + "-2");
    ASSERT_TRUE(port);

    SYXTransmitter tx;
    Inbox inbox;
    tx.SetNotify(&inbox, kNotify);
    tx.Start(port->deviceId, HeapCopy(image), static_cast<DWORD>(image.size()), true);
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
    tx.SetNotify(&inbox, kNotify);
    const std::vector<std::uint8_t> image = GuestImage();
    try {
        tx.Start(port->deviceId, HeapCopy(image), static_cast<DWORD>(image.size()), true);
        ADD_FAILURE() << "Start opened a port that has gone";
    } catch (const SYXTransmitter::Except& e) {
        EXPECT_STREQ(e.m_pszText, "Failed to open MIDI output");
        EXPECT_STREQ(e.m_pszCaption, "MIDI Device Error");
    }
    EXPECT_FALSE(tx.IsOpen());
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
    tx.SetNotify(&inbox, kNotify);
    const auto start = Clock::now();
    tx.Start(port->deviceId, HeapCopy(image), static_cast<DWORD>(image.size()), true);
    std::optional<Clock::time_point> unplugged;
    const Outcome out = Drive(tx, inbox, [&] {
        if (!unplugged && Clock::now() - start > std::chrono::milliseconds(1500)) {
            // The write returns only once the device has been taken away.
            unplugged = Clock::now();
            std::ofstream(udc) << "\n";
        }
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
    EXPECT_LT(toldMs, 1000.0);
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_LT(reader.count(), image.size());

    // The number it had in the last listing now opens nothing.
    try {
        tx.Start(port->deviceId, HeapCopy(image), static_cast<DWORD>(image.size()), true);
        ADD_FAILURE() << "Start opened the unplugged device";
    } catch (const SYXTransmitter::Except& e) {
        EXPECT_STREQ(e.m_pszText, "Failed to open MIDI output");
    }
    EXPECT_FALSE(tx.IsOpen());
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--helper-client") == 0)
        return HelperClient::Main();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const auto* unit = ::testing::UnitTest::GetInstance();
    // The line the host side reads from the serial console.
    std::printf("%d passed, %d failed\n", unit->successful_test_count(), unit->failed_test_count());
    std::fflush(stdout);
    return status;
}
