// Whole transfers of the built-in image through SYXTransmitter, the MIDI
// output service and the JACK backend, against a fresh jackd per test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "midi/loop_wakeup.h"
#include "midi/port_discovery.h"
#include "midi/syx_transmitter.h"
#include "recorder.h"
#include "resources/resource_ids.h"
#include "resources/load_resource.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using jacktest::JackServer;
using jacktest::Recorder;
using jacktest::UniqueClientName;

constexpr UINT kNotify = WM_USER + 11;


struct Outcome {
    bool ended = false;  // Pump threw
    bool success = false;
    std::string text;
    std::string caption;
    Clock::time_point at;
};

// Pumps as the dialog does: after each notification, once TimeToWait
// allows. `step` runs between pumps and may end the drive by returning false.
Outcome Drive(SYXTransmitter& tx, LoopWakeup& wake, const std::function<bool(int)>& step = {},
              std::chrono::seconds limit = 30s)
{
    Outcome outcome;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int progress = 0;
        try {
            progress = tx.Pump();
            wake.clear();
        } catch (const SYXTransmitter::Success& s) {
            outcome = {true, true, s.m_pszText, s.m_pszCaption, Clock::now()};
            return outcome;
        } catch (const SYXTransmitter::Except& e) {
            outcome = {true, false, e.m_pszText, e.m_pszCaption, Clock::now()};
            return outcome;
        }
        if (step && !step(progress))
            return outcome;
        const int wait = tx.TimeToWait();
        wake.wait(std::chrono::milliseconds(std::clamp(wait, 1, 20)));
    }
    return outcome;
}

struct Image {
    Image()
    {
        DWORD length = 0;
        BYTE* data = LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
        if (data) {
            bytes.assign(data, data + length);
            std::free(data);
        }
    }
    // A fresh heap copy for Start to own.
    BYTE* copy() const
    {
        auto* data = static_cast<BYTE*>(std::malloc(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), data);
        return data;
    }
    DWORD size() const { return static_cast<DWORD>(bytes.size()); }
    std::vector<std::uint8_t> bytes;
};

std::optional<UINT> DeviceNamed(const std::string& name)
{
    const auto ports = EnumerateMidiOutputPorts();
    for (const MidiOutputPort& port : ports) {
        if (port.name == name)
            return port.deviceId;
    }
    std::string listed;
    for (const MidiOutputPort& port : ports)
        listed += " \"" + port.name + "\"";
    std::printf("%s is not among the ports listed:%s\n", name.c_str(), listed.c_str());
    return std::nullopt;
}

bool WaitForBytes(const Recorder& recorder, std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (recorder.byteCount() < count) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Debian's jack_midi_dump as an independent receiver: one line per event,
// "time: f0 .. f7". It suits paced senders only (it keeps ~127 events a
// wake-up and skips events over 4,096 bytes).
class MidiDump {
public:
    MidiDump() : client_(UniqueClientName("dump")), out_(std::filesystem::temp_directory_path() / (client_ + ".txt"))
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string args[] = {"jack_midi_dump", "-a", client_};
        char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
        if (posix_spawnp(&pid_, "jack_midi_dump", &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~MidiDump()
    {
        stop();
        std::error_code ec;
        std::filesystem::remove(out_, ec);
    }
    std::string portName() const { return client_ + ":input"; }
    // Stops it and reads what it printed.
    std::vector<std::uint8_t> stopAndRead()
    {
        stop();
        std::vector<std::uint8_t> bytes;
        std::ifstream in(out_);
        std::string line;
        while (std::getline(in, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::istringstream hex(line.substr(colon + 1));
            unsigned value = 0;
            while (hex >> std::hex >> value)
                bytes.push_back(static_cast<std::uint8_t>(value));
        }
        return bytes;
    }
    bool running() const { return pid_ > 0; }

private:
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);  // closes its client; after SIGTERM the server waits for it
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    std::string client_;
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

enum class Receiver { Recorder, MidiDump };

class JackTransfer : public testing::TestWithParam<Receiver> {};

TEST_P(JackTransfer, TheWholeImageArrivesByteExactPacedByTheLineAndSucceedsAfterItsLineTime)
{
    const Image image;
    ASSERT_EQ(image.size(), 27428u);
    const auto server = jacktest::StartTestServer();
    std::optional<Recorder> recorder;
    std::optional<MidiDump> dump;
    std::string port;
    if (GetParam() == Receiver::Recorder) {
        recorder.emplace(UniqueClientName("recorder"));
        port = recorder->portName();
    } else {
        dump.emplace();
        ASSERT_TRUE(dump->running());
        port = dump->portName();
        ASSERT_TRUE(jacktest::WaitForPort(port, 10s));
    }
    const auto device = DeviceNamed(port);
    ASSERT_TRUE(device) << port << " is not listed";

    LoopWakeup wake;
    SYXTransmitter tx;
    tx.SetNotify(&wake, kNotify);
    const auto started = Clock::now();
    tx.Start(*device, image.copy(), image.size(), true);
    const Outcome outcome = Drive(tx, wake);
    ASSERT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.success) << outcome.text;
    EXPECT_STREQ(outcome.text.c_str(), "Closing MIDI device.");
    EXPECT_STREQ(outcome.caption.c_str(), "Transmission complete...");
    // 27,428 bytes x 10 bits / 28,125 bit/s = 9,752 ms, plus 500 ms.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.at - started);
    EXPECT_GE(took.count(), 10252);
    std::printf("Start to Success: %lld ms\n", static_cast<long long>(took.count()));
    tx.Close();

    if (recorder) {
        ASSERT_TRUE(WaitForBytes(*recorder, image.bytes.size(), 2s));
        recorder->close();
        EXPECT_EQ(recorder->bytes(), image.bytes);
        EXPECT_EQ(recorder->dropped(), 0u);
        const auto events = recorder->events();
        // No event carries the bytes of two messages (a receiver may still
        // cut one message into several events).
        EXPECT_TRUE(std::all_of(events.begin(), events.end(), [](const auto& e) {
            return !e.bytes.empty() && std::find(e.bytes.begin(), e.bytes.end() - 1, 0xF7) == e.bytes.end() - 1 &&
                   std::find(e.bytes.begin() + 1, e.bytes.end(), 0xF0) == e.bytes.end();
        }));
        // Never more than a 31,250-baud line could have carried since the
        // first byte, plus the event that just arrived.
        const jacktest::LineCheck line = jacktest::CheckAgainstLine(events, recorder->sampleRate());
        EXPECT_LE(line.aheadBeforeEvent, 0.0);
        std::printf("ahead of the 31,250-baud line: %.1f bytes with the arriving event, %.1f before it\n",
                    line.aheadBytes, line.aheadBeforeEvent);
    } else {
        std::this_thread::sleep_for(300ms);  // its reader prints a little after the cycle
        EXPECT_EQ(dump->stopAndRead(), image.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(To, JackTransfer, testing::Values(Receiver::Recorder, Receiver::MidiDump),
                         [](const testing::TestParamInfo<Receiver>& param) {
                             return param.param == Receiver::Recorder ? "Recorder" : "JackMidiDump";
                         });

// Drives a transfer of the image to the recorder; `then` runs once, when
// that many bytes have arrived and Pump has shown at least `atProgress`.
Outcome TransferTo(Recorder& recorder, const Image& image, std::size_t atBytes, const std::function<void()>& then,
                   int atProgress = 0)
{
    const auto device = DeviceNamed(recorder.portName());
    if (!device)
        return {};
    LoopWakeup wake;
    SYXTransmitter tx;
    tx.SetNotify(&wake, kNotify);
    tx.Start(*device, image.copy(), image.size(), true);
    bool done = false;
    const Outcome outcome = Drive(tx, wake, [&](int progress) {
        if (!done && recorder.byteCount() >= atBytes && progress >= atProgress) {
            done = true;
            then();
        }
        return true;
    });
    EXPECT_TRUE(done) << "the receiver never got " << atBytes << " bytes";
    if (outcome.ended && !outcome.success) {
        EXPECT_FALSE(tx.IsOpen()) << "a failure closes the device";
    }
    tx.Close();
    return outcome;
}

bool IsPrefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// jackd and PipeWire's JACK library 1.4 tell their clients at once that the
// server went; the 0.3 library tells nothing, and its missing cycles tell
// after a second.
TEST(JackTransferLoss, KillingTheServerMidTransferIsToldAtOnceOrWhenItsCyclesStop)
{
    const Image image;
    const auto server = jacktest::StartTestServer();
    auto recorder = std::make_unique<Recorder>(UniqueClientName("recorder"));
    Clock::time_point killedAt;
    const Outcome outcome = TransferTo(*recorder, image, 3000, [&] {
        killedAt = Clock::now();
        server->kill();
    });
    ASSERT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.text, "Failed to transmit MIDI data");
    EXPECT_EQ(outcome.caption, "MIDI Device Error");
    const auto told = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.at - killedAt);
    std::printf("failure told %lld ms after the kill\n", static_cast<long long>(told.count()));
    EXPECT_LT(told.count(), server->isPipeWire() ? 1500 : 1000);
    EXPECT_LT(recorder->byteCount(), image.bytes.size());

    // What the killed server left behind is cleaned up.
    recorder.reset();
    server->reap();
    if (auto* jackd = dynamic_cast<JackServer*>(server.get())) {
        EXPECT_EQ(JackServer::ShmFilesOf(jackd->name()), std::vector<std::string>{});
    }
}

TEST(JackTransferLoss, AServerStoppedForThreeSecondsFailsTheTransferAndWhatArrivedIsAPrefix)
{
    const Image image;
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    Clock::time_point pausedAt;
    const Outcome outcome = TransferTo(recorder, image, 3000, [&] {
        pausedAt = Clock::now();
        server->pause();
    });
    ASSERT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.text, "Failed to transmit MIDI data");
    const auto told = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.at - pausedAt);
    std::printf("failure told %lld ms after the server stopped\n", static_cast<long long>(told.count()));
    EXPECT_LT(told.count(), 2500);  // its cycles are missed for a second; generous for a loaded machine
    const std::size_t arrived = recorder.byteCount();

    std::this_thread::sleep_until(pausedAt + 3s);
    server->resume();
    std::this_thread::sleep_for(1500ms);  // the rest of the image would be coming now
    const auto bytes = recorder.bytes();
    EXPECT_EQ(bytes.size(), arrived) << "bytes arrived after the failure was told";
    EXPECT_LT(bytes.size(), image.bytes.size());
    EXPECT_TRUE(IsPrefix(bytes, image.bytes));
}

// A device that reboots into its new firmware leaves once it has the image,
// while the transmitter waits out its last 500 ms (the bar at 99).
TEST(JackTransferEnd, AReceiverLeavingInTheFinalWaitEndsInSuccess)
{
    const Image image;
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    Clock::time_point leftAt;
    const Outcome outcome = TransferTo(
        recorder, image, image.bytes.size(),
        [&] {
            leftAt = Clock::now();
            recorder.close();
        },
        99);
    ASSERT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.success) << outcome.text;
    EXPECT_EQ(outcome.caption, "Transmission complete...");
    EXPECT_EQ(recorder.bytes(), image.bytes);
    std::printf("success told %lld ms after the receiver left\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(outcome.at - leftAt).count()));
}

TEST(JackTransferClose, CloseMidTransferStopsOutputAtOnce)
{
    const Image image;
    JackServer server;
    Recorder recorder(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder.portName());
    ASSERT_TRUE(device);

    LoopWakeup wake;
    SYXTransmitter tx;
    tx.SetNotify(&wake, kNotify);
    tx.Start(*device, image.copy(), image.size(), true);
    const Outcome outcome = Drive(tx, wake, [&](int) { return recorder.byteCount() < 3000; });
    ASSERT_FALSE(outcome.ended);
    tx.Close();
    const std::uint32_t closedAt = jack_frame_time(recorder.client());
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_EQ(tx.Pump(), 0);

    std::this_thread::sleep_for(1s);  // what would have come next is due within this
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_LT(static_cast<std::int32_t>(events.back().frame - closedAt), 1024) << "an event after Close";
    EXPECT_LT(recorder.byteCount(), 3000u + 2 * 256);
}

TEST(JackTransferOpen, APortThatVanishedSinceTheListingFailsToOpen)
{
    const Image image;
    JackServer server;
    auto recorder = std::make_unique<Recorder>(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder->portName());
    ASSERT_TRUE(device);
    recorder.reset();

    SYXTransmitter tx;
    try {
        tx.Start(*device, image.copy(), image.size(), true);
        FAIL() << "Start succeeded on a port that is gone";
    } catch (const SYXTransmitter::Except& e) {
        EXPECT_STREQ(e.m_pszText, "Failed to open MIDI output");
        EXPECT_STREQ(e.m_pszCaption, "MIDI Device Error");
    }
    EXPECT_FALSE(tx.IsOpen());
}

// Runs a program to its end (at most `limit`) and returns what it printed,
// or nullopt when it had not ended by then (it is then killed).
std::optional<std::string> RunToEnd(std::vector<std::string> args, std::chrono::seconds limit)
{
    const auto out = std::filesystem::temp_directory_path() / (UniqueClientName("run") + ".txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return std::nullopt;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::ifstream in(out);
    std::ostringstream text;
    text << in.rdbuf();
    std::filesystem::remove(out);
    return ended ? std::optional(text.str()) : std::nullopt;
}

TEST(JackTransferOpen, AServerThatDoesNotAnswerFailsToOpenAndIsListedAsNothing)
{
    const Image image;
    JackServer server;
    Recorder recorder(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder.portName());
    ASSERT_TRUE(device);
    server.pause();
    std::this_thread::sleep_for(300ms);

    SYXTransmitter tx;
    const auto started = Clock::now();
    try {
        tx.Start(*device, image.copy(), image.size(), true);
        FAIL() << "Start succeeded on a server that does not answer";
    } catch (const SYXTransmitter::Except& e) {
        EXPECT_STREQ(e.m_pszText, "Failed to open MIDI output");
        EXPECT_STREQ(e.m_pszCaption, "MIDI Device Error");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::printf("Start gave up after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 3000);  // about a second; generous for a loaded machine
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_FALSE(DeviceNamed(recorder.portName()));

#ifdef REFLASH_SEND
    const auto listing = Clock::now();
    const auto listed = RunToEnd({REFLASH_SEND, "--list"}, 20s);
    std::printf("reflash-send --list ended after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - listing).count()));
    ASSERT_TRUE(listed) << "reflash-send --list hangs";
    EXPECT_EQ(listed->find(recorder.portName()), std::string::npos) << *listed;
#endif
    // libjack holds a lock of the process while a client opens: the
    // recorder's close waits for the opening we gave up on.
    server.resume();
}

}  // namespace
