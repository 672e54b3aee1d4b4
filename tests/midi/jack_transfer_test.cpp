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
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "midi/loop_wakeup.h"
#include "midi/port_discovery.h"
#include "platform/midiout/jack/jack_output.h"
#include "platform/midiout/midi_out.h"
#include "midi/syx_transmitter.h"
#include "recorder.h"
#include "tests/support/builtin_image.h"
#include "tests/support/files.h"
#include "tests/support/listed_port.h"
#include "tests/support/pump_like_dialog.h"
#include "tests/support/wait_for_bytes.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using jacktest::JackServer;
using jacktest::Recorder;
using jacktest::UniqueClientName;
using testsupport::DeviceNamed;
using testsupport::HeapCopy;
using testsupport::kTransmitterNotify;
using testsupport::Outcome;
using testsupport::Position;
using testsupport::PumpLikeDialog;
using testsupport::WaitForBytes;
using Image = std::vector<std::uint8_t>;

// The last bytes of a transfer that succeeded were due before its Success
// and reach the receiver a cycle later; a tail that was lost never comes, so
// the wait is far above that, for a machine that other builds keep busy.
constexpr auto kTailWithin = 20s;

DWORD SizeOf(const Image& image) { return static_cast<DWORD>(image.size()); }

// The built-in image on its way to `device`, started as the dialog starts it.
struct Sending {
    LoopWakeup wake;
    SYXTransmitter tx;
    Sending(UINT device, const Image& image)
    {
        tx.SetNotify(&wake, kTransmitterNotify);
        tx.Start(device, HeapCopy(image), SizeOf(image), true);
    }
    template <typename During>
    Outcome pump(During during, std::vector<Position>* positions = nullptr)
    {
        return PumpLikeDialog(tx, wake, during, positions);
    }
};

// How a transfer ended, a failure with the evidence that the output acted
// on: its own view of the line or the server's word. That tells a failure
// on a real fault from a false alarm.
std::string Told(const Outcome& outcome)
{
    if (outcome.kind == Outcome::Success)
        return "success";
    if (outcome.text != "Failed to transmit MIDI data")
        return outcome.text;
    return outcome.text + " (" + platform::jack::LastDamageEvidence() + ")";
}

// The last position Pump returned, 0 before the first.
int Progress(const std::vector<Position>& positions) { return positions.empty() ? 0 : positions.back().value; }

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
const char* NameOf(Receiver r) { return r == Receiver::Recorder ? "Recorder" : "JackMidiDump"; }
void PrintTo(Receiver r, std::ostream* os) { *os << NameOf(r); }

class JackTransfer : public testing::TestWithParam<Receiver> {};

TEST_P(JackTransfer, TheWholeImageArrivesByteExactPacedByTheLineAndSucceedsAfterItsLineTime)
{
    const Image image = testsupport::BuiltInImage();
    ASSERT_EQ(image.size(), 27428u);
    const auto server = jacktest::StartTestServer();
    std::optional<Recorder> recorder;
    std::optional<MidiDump> dump;
    // Also a witness of the server's xrun notices where jack_midi_dump
    // receives: a failure under load says whether the server saw trouble.
    std::optional<Recorder> witness;
    std::string port;
    if (GetParam() == Receiver::Recorder) {
        recorder.emplace(UniqueClientName("recorder"));
        port = recorder->portName();
    } else {
        witness.emplace(UniqueClientName("witness"));
        dump.emplace();
        ASSERT_TRUE(dump->running());
        port = dump->portName();
        ASSERT_TRUE(jacktest::WaitForPort(port, 10s));
    }
    const auto device = DeviceNamed(port);
    ASSERT_TRUE(device) << port << " is not listed";

    const auto started = Clock::now();
    Sending sending(*device, image);
    std::vector<Position> positions;
    const Outcome outcome = sending.pump([] {}, &positions);
    // Where a transfer that never ended got stuck: before the first byte,
    // during the image, or after it waiting for its end to be told.
    ASSERT_NE(outcome.kind, Outcome::Stalled)
        << "Pump neither succeeded nor failed; the bar at " << Progress(positions) << ", "
        << (recorder ? recorder->bytes().size() : 0) << " bytes received";
    EXPECT_EQ(outcome.kind, Outcome::Success)
        << Told(outcome) << "; the server told " << (recorder ? recorder->xruns() : witness->xruns()) << " xruns";
    EXPECT_STREQ(outcome.text.c_str(), "Closing MIDI device.");
    EXPECT_STREQ(outcome.caption.c_str(), "Transmission complete...");
    // 27,428 bytes x 10 bits / 28,125 bit/s = 9,752 ms, plus 500 ms.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(outcome.at - started);
    EXPECT_GE(took.count(), 10252);
    std::printf("Start to Success: %lld ms\n", static_cast<long long>(took.count()));
    sending.tx.Close();

    if (recorder) {
        // The last bytes were due 500 ms before Success.
        ASSERT_TRUE(WaitForBytes(*recorder, image.size(), kTailWithin));
        recorder->close();
        EXPECT_EQ(recorder->bytes(), image);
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
        // Its reader prints a little after the cycle, into a buffer that
        // reaches the file only when it ends, so there is nothing to wait
        // on: the pause is many times what it takes, for a busy machine.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(dump->stopAndRead(), image);
    }
}

INSTANTIATE_TEST_SUITE_P(To, JackTransfer, testing::Values(Receiver::Recorder, Receiver::MidiDump),
                         [](const testing::TestParamInfo<Receiver>& param) { return NameOf(param.param); });

// Drives a transfer of the image to the recorder as the dialog does; `then`
// runs once, when that many bytes have arrived and Pump has shown at least
// `atProgress`.
Outcome TransferTo(Recorder& recorder, const Image& image, std::size_t atBytes, const std::function<void()>& then,
                   int atProgress = 0)
{
    const auto device = DeviceNamed(recorder.portName());
    if (!device)
        return {};
    Sending sending(*device, image);
    bool done = false;
    std::vector<Position> positions;
    const Outcome outcome = sending.pump(
        [&] {
            if (!done && recorder.byteCount() >= atBytes && Progress(positions) >= atProgress) {
                done = true;
                then();
            }
        },
        &positions);
    EXPECT_TRUE(done) << "the receiver never got " << atBytes << " bytes with the bar at " << atProgress;
    if (outcome.kind == Outcome::Failure) {
        EXPECT_FALSE(sending.tx.IsOpen()) << "a failure closes the device";
    }
    sending.tx.Close();
    return outcome;
}

bool IsPrefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Where bytes that are no prefix of the image leave it, and whether what
// follows is a part of the image doubled or out of place.
std::string HowItDiffers(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& image)
{
    const auto [inBytes, inImage] = std::mismatch(bytes.begin(), bytes.end(), image.begin(), image.end());
    const auto same = inBytes - bytes.begin();
    std::ostringstream out;
    out << "the image's first " << same << " bytes, then " << (bytes.end() - inBytes) << " bytes";
    const auto found = std::search(image.begin(), image.end(), inBytes, bytes.end());
    if (found != image.end())
        out << " that are its bytes from " << (found - image.begin());
    else
        out << " that are nowhere in it as they stand";
    return out.str();
}

long long MsBetween(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A server lost mid-transfer: how it goes, and what is checked, once the
// failure was told, of what it left behind.
struct LossCase {
    const char* name;
    void (*lose)(jacktest::TestServer& server);
    void (*afterwards)(jacktest::TestServer& server, std::unique_ptr<Recorder>& recorder, Clock::time_point lostAt,
                       const Image& image);
};

void PrintTo(const LossCase& loss, std::ostream* os) { *os << loss.name; }

const LossCase kLosses[] = {
    {"KilledAndWhatItLeftIsCleanedUp", [](jacktest::TestServer& server) { server.kill(); },
     [](jacktest::TestServer& server, std::unique_ptr<Recorder>& recorder, Clock::time_point, const Image&) {
         recorder.reset();
         server.reap();
         if (auto* jackd = dynamic_cast<JackServer*>(&server)) {
             EXPECT_EQ(JackServer::ShmFilesOf(jackd->name()), std::vector<std::string>{});
         }
     }},
    {"StoppedForThreeSecondsAndWhatArrivedIsAPrefix", [](jacktest::TestServer& server) { server.pause(); },
     [](jacktest::TestServer& server, std::unique_ptr<Recorder>& recorder, Clock::time_point lostAt,
        const Image& image) {
         const std::size_t arrived = recorder->byteCount();
         std::this_thread::sleep_until(lostAt + 3s);
         server.resume();
         std::this_thread::sleep_for(1500ms);  // the rest of the image would be coming now
         const auto bytes = recorder->bytes();
         EXPECT_EQ(bytes.size(), arrived) << "bytes arrived after the failure was told";
         EXPECT_LT(bytes.size(), image.size());
         EXPECT_TRUE(IsPrefix(bytes, image)) << HowItDiffers(bytes, image);
     }},
};

class JackTransferLoss : public testing::TestWithParam<LossCase> {};

// jackd and PipeWire's JACK library 1.4 tell their clients at once that the
// server went; the 0.3 library tells nothing, and its missing cycles tell
// after a second, as do a stopped server's (jack_transfer_bench prints how
// long each took).
TEST_P(JackTransferLoss, MidTransferIsToldLongBeforeTheLineTimeWouldEnd)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    auto recorder = std::make_unique<Recorder>(UniqueClientName("recorder"));
    Clock::time_point lostAt;
    const Outcome outcome = TransferTo(*recorder, image, 3000, [&] {
        lostAt = Clock::now();
        GetParam().lose(*server);
    });
    ASSERT_NE(outcome.kind, Outcome::Stalled) << "Pump neither succeeded nor failed";
    EXPECT_EQ(outcome.kind, Outcome::Failure) << outcome.text;
    EXPECT_EQ(outcome.text, "Failed to transmit MIDI data");
    EXPECT_EQ(outcome.caption, "MIDI Device Error");
    const long long told = MsBetween(lostAt, outcome.at);
    std::printf("failure told %lld ms after the server was lost\n", told);
    // Lost at 3,000 bytes, about a second into the image's 9.75 s line
    // time: 5 s holds on a loaded machine and is still well before the end
    // of the line time would have ended the transfer anyway.
    EXPECT_LT(told, 5000);
    EXPECT_LT(recorder->byteCount(), image.size());
    GetParam().afterwards(*server, recorder, lostAt, image);
}

INSTANTIATE_TEST_SUITE_P(Server, JackTransferLoss, testing::ValuesIn(kLosses),
                         [](const testing::TestParamInfo<LossCase>& param) { return param.param.name; });

// A device that reboots into its new firmware leaves once it has the image,
// while the transmitter waits out its last 500 ms (the bar at 99).
TEST(JackTransferEnd, AReceiverLeavingInTheFinalWaitEndsInSuccess)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    if (jacktest::FinalWaitOutlasted(recorder.client()))
        GTEST_SKIP() << "no final wait at a period of " << jack_get_buffer_size(recorder.client()) << " frames";
    Clock::time_point leftAt;
    const Outcome outcome = TransferTo(
        recorder, image, image.size(),
        [&] {
            leftAt = Clock::now();
            recorder.close();
        },
        99);
    ASSERT_NE(outcome.kind, Outcome::Stalled) << "Pump neither succeeded nor failed";
    EXPECT_EQ(outcome.kind, Outcome::Success) << Told(outcome);
    EXPECT_EQ(outcome.caption, "Transmission complete...");
    EXPECT_EQ(recorder.bytes(), image);
    std::printf("success told %lld ms after the receiver left\n", MsBetween(leftAt, outcome.at));
}

// The same device leaving five periods after the image's last byte: the
// block has gone out (three cycles after its last event), but the evidence
// on its last cycles may not be in yet (100 ms of xrun notices; PipeWire
// 0.3's profiler tells up to a second later). No failure either.
TEST(JackTransferEnd, AReceiverLeavingOnceTheImageHasGoneOutEndsInSuccess)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder.portName());
    ASSERT_TRUE(device);
    Sending sending(*device, image);
    const auto leaveAfter = std::chrono::milliseconds(5 * 1000 * jack_get_buffer_size(recorder.client()) /
                                                      recorder.sampleRate()) +
                            50ms;
    std::atomic<bool> ended{false};
    std::optional<Clock::time_point> leftAt;
    std::thread leaver([&] {
        while (!ended.load() && recorder.byteCount() < image.size())
            std::this_thread::sleep_for(1ms);
        const auto wholeAt = Clock::now();
        while (!ended.load() && Clock::now() - wholeAt < leaveAfter)
            std::this_thread::sleep_for(1ms);
        if (!ended.load()) {
            leftAt = Clock::now();
            recorder.close();
        }
    });
    const Outcome outcome = sending.pump([] {});
    ended.store(true);
    leaver.join();
    sending.tx.Close();
    ASSERT_NE(outcome.kind, Outcome::Stalled) << "Pump neither succeeded nor failed";
    EXPECT_EQ(outcome.kind, Outcome::Success) << Told(outcome);
    EXPECT_EQ(recorder.bytes(), image);
    const std::string told = Told(outcome);
    if (leftAt)
        std::printf("%s told %lld ms after the receiver left\n", told.c_str(), MsBetween(*leftAt, outcome.at));
    else
        std::printf("%s told before the receiver left\n", told.c_str());
}

TEST(JackTransferClose, CloseMidTransferStopsOutputAtOnce)
{
    const Image image = testsupport::BuiltInImage();
    JackServer server;
    Recorder recorder(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder.portName());
    ASSERT_TRUE(device);

    Sending sending(*device, image);
    const Outcome outcome = sending.pump([&] { return recorder.byteCount() < 3000; });
    ASSERT_EQ(outcome.kind, Outcome::Stopped) << "the transfer ended before 3,000 bytes: " << outcome.text;
    const std::size_t beforeClose = recorder.byteCount();
    sending.tx.Close();
    const std::uint32_t closedAt = jack_frame_time(recorder.client());
    EXPECT_FALSE(sending.tx.IsOpen());
    EXPECT_EQ(sending.tx.Pump(), 0);

    std::this_thread::sleep_for(1s);  // what would have come next is due within this
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_LT(static_cast<std::int32_t>(events.back().frame - closedAt),
              static_cast<std::int32_t>(jack_get_buffer_size(recorder.client())))
        << "an event after Close";
    EXPECT_LT(recorder.byteCount(), beforeClose + 2 * 256);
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
    const std::string text = testsupport::ReadFile(out);
    std::filesystem::remove(out);
    return ended ? std::optional(text) : std::nullopt;
}

// The events that carry the image's first bytes in order: what the sender
// wrote, before anything the server lost or doubled.
std::vector<jacktest::RecordedEvent> AsWritten(std::vector<jacktest::RecordedEvent> events, const Image& image)
{
    std::size_t at = 0;
    std::size_t keep = 0;
    for (const auto& event : events) {
        if (at + event.bytes.size() > image.size() ||
            !std::equal(event.bytes.begin(), event.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at)))
            break;
        at += event.bytes.size();
        ++keep;
    }
    events.resize(keep);
    return events;
}

// What a receiver got of a transfer that ended in `outcome`, judged as a
// device would: a success is the image byte for byte, a failure is told as
// one, and whatever the end, no message came before the line had carried the
// one before it (also after the sender or the server was held up).
void ExpectHonest(const Outcome& outcome, Recorder& recorder, const Image& image)
{
    ASSERT_NE(outcome.kind, Outcome::Stalled) << "Pump neither succeeded nor failed";
    if (outcome.kind == Outcome::Success) {
        // The last bytes were due 500 ms before Success.
        WaitForBytes(recorder, image.size(), kTailWithin);
        EXPECT_EQ(recorder.bytes(), image) << "a damaged transfer reported as a success";
    } else {
        EXPECT_EQ(outcome.text, "Failed to transmit MIDI data");
        std::this_thread::sleep_for(300ms);  // what was written arrives within a cycle or two
    }
    const jacktest::LineCheck line =
        jacktest::CheckAgainstLine(AsWritten(recorder.events(), image), recorder.sampleRate());
    EXPECT_LE(line.aheadOfNextMessage, 0.5) << "a message came before the line had carried the one before it";
}

// Where in a transfer the server stops for 200 ms: a PipeWire daemon
// skips the cycles it missed, jackd runs them late.
enum class StallAt { BeforeTheFirstEvent, MidTransfer, RightAfterTheLastEvent };

struct StallCase {
    const char* name;
    StallAt at;
};
void PrintTo(const StallCase& stall, std::ostream* os) { *os << stall.name; }

const StallCase kStalls[] = {
    {"BeforeTheFirstEvent", StallAt::BeforeTheFirstEvent},
    {"MidTransfer", StallAt::MidTransfer},
    {"RightAfterTheLastEvent", StallAt::RightAfterTheLastEvent},
};

class JackTransferStall : public testing::TestWithParam<StallCase> {};

TEST_P(JackTransferStall, AServerHeldUpFor200MsNeverTurnsADamagedTransferIntoASuccess)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder.portName());
    ASSERT_TRUE(device);
    std::size_t bytesAtStall = 0;
    const auto stall = [&] {
        server->pause();
        std::this_thread::sleep_for(50ms);  // what came before it has been counted
        bytesAtStall = recorder.byteCount();
        std::this_thread::sleep_for(150ms);
        server->resume();
    };
    const StallAt at = GetParam().at;
    const std::size_t trigger = at == StallAt::MidTransfer ? 11000 : image.size();
    std::atomic<bool> ended{false};
    std::thread staller;

    Sending sending(*device, image);
    if (at == StallAt::BeforeTheFirstEvent) {
        stall();  // the connection is being made now
    } else {
        staller = std::thread([&] {
            while (!ended.load() && recorder.byteCount() < trigger)
                std::this_thread::sleep_for(1ms);
            if (!ended.load())
                stall();
        });
    }
    const Outcome outcome = sending.pump([] {});
    ended.store(true);
    if (staller.joinable())
        staller.join();
    sending.tx.Close();
    std::printf("%s with %zu bytes at the receiver when the server stopped\n",
                Told(outcome).c_str(), bytesAtStall);
    ExpectHonest(outcome, recorder, image);
    if (at == StallAt::BeforeTheFirstEvent && bytesAtStall == 0) {
        // Nothing of ours was near the stall: the block starts after it.
        EXPECT_EQ(outcome.kind, Outcome::Success) << Told(outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(Server, JackTransferStall, testing::ValuesIn(kStalls),
                         [](const testing::TestParamInfo<StallCase>& param) { return param.param.name; });

// A server held up again and again from before the first event, with too
// little time between for the line to settle: its cycles keep coming, and
// the transfer must still end rather than wait for a quiet line for ever.
TEST(JackTransferStalledAgain, AServerThatNeverRunsQuietlyEndsTheTransferAsFailed)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder.portName());
    ASSERT_TRUE(device);
    std::atomic<bool> ended{false};
    std::thread staller([&] {
        while (!ended.load()) {
            server->pause();
            std::this_thread::sleep_for(250ms);
            server->resume();
            std::this_thread::sleep_for(40ms);
        }
    });

    Sending sending(*device, image);
    std::vector<Position> positions;
    const Outcome outcome = sending.pump([] {}, &positions);
    ended.store(true);
    staller.join();
    sending.tx.Close();
    ASSERT_NE(outcome.kind, Outcome::Stalled)
        << "Pump neither succeeded nor failed; the bar at " << Progress(positions) << ", " << recorder.byteCount()
        << " bytes received";
    std::printf("%s with %zu bytes received\n", Told(outcome).c_str(),
                recorder.byteCount());
    EXPECT_EQ(outcome.kind, Outcome::Failure);
    ExpectHonest(outcome, recorder, image);
}

// The receiver's own process thread held up for 150 ms mid-transfer, as a
// receiver on a busy machine that is not scheduled in time: jackd tells of
// the xrun; a PipeWire daemon simply goes on without it, and only its
// profiler tells that the cycles it missed were never read.
TEST(JackTransferReceiverLate, AReceiverThatMissesCyclesNeverTurnsADamagedTransferIntoASuccess)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    const auto device = DeviceNamed(recorder.portName());
    ASSERT_TRUE(device);
    std::atomic<bool> ended{false};
    std::thread holder([&] {
        while (!ended.load() && recorder.byteCount() < 11000)
            std::this_thread::sleep_for(1ms);
        if (!ended.load())
            recorder.holdNextCycle(150ms);
    });

    Sending sending(*device, image);
    const Outcome outcome = sending.pump([] {});
    ended.store(true);
    holder.join();
    sending.tx.Close();
    std::printf("%s; the receiver missed %llu cycles\n", Told(outcome).c_str(),
                static_cast<unsigned long long>(recorder.skips()));
    ExpectHonest(outcome, recorder, image);
}

// Runs reflash-send with these arguments in the background; its standard
// error goes to `err`.
pid_t SpawnSend(std::vector<std::string> args, const std::filesystem::path& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), REFLASH_SEND);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Its exit status once it has ended, at most `limit` from now: -1 when it
// had not ended by then and was killed, 128 + N when signal N ended it.
int WaitForExit(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sixteen users' senders start at once: each connection is new to the
// server, and PipeWire makes it live only some cycles after jack_connect().
TEST(JackTransferTogether, SixteenSendersStartedAtOnceSucceedOnlyWithTheWholeImage)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    constexpr int kSenders = 16;
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (int i = 0; i < kSenders; ++i)
        recorders.push_back(std::make_unique<Recorder>(UniqueClientName("together" + std::to_string(i))));
    for (const auto& recorder : recorders)
        ASSERT_TRUE(jacktest::WaitForPort(recorder->portName(), 10s)) << recorder->portName();
    const auto err = std::filesystem::temp_directory_path() / (UniqueClientName("together") + ".err");
    std::vector<std::uint64_t> skipsBefore;
    for (const auto& recorder : recorders)
        skipsBefore.push_back(recorder->skips());
    std::vector<pid_t> senders;
    for (const auto& recorder : recorders)
        senders.push_back(SpawnSend({recorder->portName()}, err));
    int succeeded = 0;
    for (int i = 0; i < kSenders; ++i) {
        ASSERT_GT(senders[i], 0);
        const int status = WaitForExit(senders[i], 60s);
        if (status != 0)
            continue;  // a failure told is honest; a loaded machine has some
        ++succeeded;
        WaitForBytes(*recorders[i], image.size(), kTailWithin);
        const auto got = recorders[i]->bytes();
        std::size_t at = 0;
        while (at < got.size() && at < image.size() && got[at] == image[at])
            ++at;
        if (got != image && recorders[i]->skips() != skipsBefore[i]) {
            // The receiver itself missed a cycle of the server's: what the
            // sender wrote in it was never read, and nothing of that reaches
            // the sender.
            std::printf("receiver %d missed cycles and lost from byte %zu: not judged\n", i, at);
            continue;
        }
        EXPECT_TRUE(got == image) << "sender " << i << " reported a damaged transfer as complete: " << got.size()
                                  << " bytes, differing from byte " << at;
    }
    std::filesystem::remove(err);
    std::printf("%d of %d senders succeeded\n", succeeded, kSenders);
}

// The sender's own process stopped at about 40 % for two seconds (Ctrl+Z,
// then fg): the rest of the image never goes out faster than the line.
TEST(JackTransferPaused, ASenderStoppedMidTransferNeverCatchesUpFasterThanTheLine)
{
    const Image image = testsupport::BuiltInImage();
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    ASSERT_TRUE(jacktest::WaitForPort(recorder.portName(), 10s));
    const auto err = std::filesystem::temp_directory_path() / (UniqueClientName("paused") + ".err");
    const pid_t sender = SpawnSend({recorder.portName()}, err);
    ASSERT_GT(sender, 0);
    const bool reached = WaitForBytes(recorder, 11000, 20s);
    ::kill(sender, SIGSTOP);
    std::this_thread::sleep_for(2s);
    ::kill(sender, SIGCONT);
    const int status = WaitForExit(sender, 60s);
    std::printf("exit %d with %zu bytes at the receiver: %s", status, recorder.byteCount(), testsupport::ReadFile(err).c_str());
    std::filesystem::remove(err);
    ASSERT_TRUE(reached) << "the receiver never got 40 % of the image";
    std::this_thread::sleep_for(300ms);
    if (status == 0) {
        EXPECT_EQ(recorder.bytes(), image) << "a damaged transfer reported as complete";
    } else {
        EXPECT_EQ(status, 1);
    }
    const jacktest::LineCheck line =
        jacktest::CheckAgainstLine(AsWritten(recorder.events(), image), recorder.sampleRate());
    EXPECT_LE(line.aheadOfNextMessage, 0.5) << "a message came before the line had carried the one before it";
}

// --image files with one long message among short ones: up to the longest a
// device's output buffer takes whole, it arrives whole; a longer one is
// refused with one line before any byte goes out.
struct LongCase {
    const char* name;
    std::vector<std::size_t> messages;  // the length of each, F0 and F7 included
    bool sent;
    const char* line;  // what the refusal says, after "FILE: "
};
void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

const LongCase kLongMessages[] = {
    {"TheLongestThatIsSent", {4096}, true, ""},
    {"OneByteLonger", {4097}, false, "the message at offset 0 is 4097 bytes long; a message may have at most 4096"},
    {"LongerAfterAShortOne", {20, 6002}, false,
     "the message at offset 20 is 6002 bytes long; a message may have at most 4096"},
    {"LongerThanAJackdEvent", {32721}, false,
     "the message at offset 0 is 32721 bytes long; a message may have at most 4096"},
    {"LongerThanAPipeWireEvent", {32766}, false,
     "the message at offset 0 is 32766 bytes long; a message may have at most 4096"},
};

class JackTransferLongMessages : public testing::TestWithParam<LongCase> {};

TEST_P(JackTransferLongMessages, ArriveWholeOrAreRefusedBeforeAnyByte)
{
    Image file;
    for (std::size_t length : GetParam().messages) {
        file.push_back(0xF0);
        for (std::size_t i = 0; i + 2 < length; ++i)
            file.push_back(static_cast<std::uint8_t>(i % 0x80));
        file.push_back(0xF7);
    }
    const auto path = std::filesystem::temp_directory_path() / (UniqueClientName("long") + ".syx");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    const auto server = jacktest::StartTestServer();
    Recorder recorder(UniqueClientName("recorder"));
    ASSERT_TRUE(jacktest::WaitForPort(recorder.portName(), 10s));
    const auto err = std::filesystem::temp_directory_path() / (UniqueClientName("long") + ".err");
    const int status = WaitForExit(SpawnSend({"--image", path.string(), recorder.portName()}, err), 60s);
    const std::string said = testsupport::ReadFile(err);
    std::filesystem::remove(err);
    std::filesystem::remove(path);
    if (GetParam().sent) {
        EXPECT_EQ(status, 0) << said;
        WaitForBytes(recorder, file.size(), kTailWithin);
        EXPECT_EQ(recorder.bytes(), file);
    } else {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said, "reflash-send: " + path.string() + ": " + GetParam().line + "\n");
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(recorder.byteCount(), 0u) << "bytes of a refused file went out";
    }
}

INSTANTIATE_TEST_SUITE_P(Image, JackTransferLongMessages, testing::ValuesIn(kLongMessages),
                         [](const testing::TestParamInfo<LongCase>& param) { return param.param.name; });

// A listed device that cannot be opened: how it became unreachable, and what
// is checked of the listing afterwards.
struct OpenCase {
    const char* name;
    void (*unreachable)(JackServer& server, std::unique_ptr<Recorder>& recorder);
    void (*afterwards)(const std::string& port);
};

void PrintTo(const OpenCase& open, std::ostream* os) { *os << open.name; }

const OpenCase kUnreachable[] = {
    {"PortVanishedSinceTheListing", [](JackServer&, std::unique_ptr<Recorder>& recorder) { recorder.reset(); },
     [](const std::string& port) {
         // A server that answers without the port is no silent one.
         EXPECT_FALSE(DeviceNamed(port));
         EXPECT_EQ(midiOutGetSilentSystems(), std::vector<std::string>{});
     }},
    {"ServerDoesNotAnswerAndIsListedAsNothing",
     [](JackServer& server, std::unique_ptr<Recorder>&) {
         server.pause();
         std::this_thread::sleep_for(300ms);
     },
     [](const std::string& port) {
         EXPECT_FALSE(DeviceNamed(port));
         // Told apart from a server that is not there.
         EXPECT_EQ(midiOutGetSilentSystems(), std::vector<std::string>{"jack"});
#ifdef REFLASH_SEND
         const auto listing = Clock::now();
         // Listing gives up on the server after a second; 20 s is ample on a
         // loaded machine, and a listing that waited for it would never end.
         const auto listed = RunToEnd({REFLASH_SEND, "--list"}, 20s);
         std::printf("reflash-send --list ended after %lld ms\n", MsBetween(listing, Clock::now()));
         ASSERT_TRUE(listed) << "reflash-send --list hangs";
         EXPECT_EQ(listed->find(port), std::string::npos) << *listed;
#endif
     }},
};

class JackTransferOpen : public testing::TestWithParam<OpenCase> {};

TEST_P(JackTransferOpen, StartFailsToOpenAndLeavesTheTransmitterClosed)
{
    const Image image = testsupport::BuiltInImage();
    JackServer server;
    auto recorder = std::make_unique<Recorder>(UniqueClientName("recorder"));
    const std::string port = recorder->portName();
    const auto device = DeviceNamed(port);
    ASSERT_TRUE(device);
    // libjack holds a lock of the process while a client opens: the
    // recorder's close waits for the opening we gave up on, so the server
    // answers again before the recorder goes, however the test ends.
    struct Resume {
        JackServer& server;
        ~Resume() { server.resume(); }
    } resume{server};
    GetParam().unreachable(server, recorder);

    SYXTransmitter tx;
    const auto started = Clock::now();
    try {
        tx.Start(*device, HeapCopy(image), SizeOf(image), true);
        FAIL() << "Start succeeded on a device that cannot be reached";
    } catch (const SYXTransmitter::Except& e) {
        EXPECT_STREQ(e.m_pszText, "Failed to open MIDI output");
        EXPECT_STREQ(e.m_pszCaption, "MIDI Device Error");
    }
    const long long took = MsBetween(started, Clock::now());
    std::printf("Start gave up after %lld ms\n", took);
    // Opening gives up on a server that does not answer after a second: 5 s
    // holds on a loaded machine, and a Start that waited for the server would
    // hang for as long as it is stopped.
    EXPECT_LT(took, 5000);
    EXPECT_FALSE(tx.IsOpen());
    GetParam().afterwards(port);
}

INSTANTIATE_TEST_SUITE_P(Listed, JackTransferOpen, testing::ValuesIn(kUnreachable),
                         [](const testing::TestParamInfo<OpenCase>& param) { return param.param.name; });

}  // namespace
