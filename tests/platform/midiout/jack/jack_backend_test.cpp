// The JACK backend through the MidiBackend interface, against a fresh
// jackd per test and a recorder client.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jack_rules.h"
#include "jack_server.h"
#include "late_client.h"
#include "platform/midiout/midi_backend.h"
#include "platform/midiout/sysex_schedule.h"
#include "recorder.h"
#include "tests/support/wait_for_bytes.h"

namespace {

using namespace std::chrono_literals;
using jacktest::JackServer;
using platform::jack::LineOffsetFrames;
using jacktest::Recorder;
using platform::PortInfo;
using platform::PortKind;
using testsupport::WaitForBytes;

// How long a test waits for what is bound to come. The faults these waits
// catch never bring it at all, so they are far above what it takes, to hold
// on a machine that other builds keep busy; a wait returns as soon as it
// comes, and the figures are printed by bench/midi/jack_transfer_bench.
// A block's end: the longest block waited for takes 1.07 s on the line.
constexpr auto kEndWithin = 20s;
// A block's bytes at the recorder: they reach it a few ms after the line has
// carried them, and the first few hundred take 0.3 s.
constexpr auto kBytesWithin = 20s;
// A loss: the stalled server is given up after a second without cycles.
constexpr auto kLossWithin = 20s;
// A server's notice (clients, ports, connections, xruns): milliseconds.
constexpr auto kNoticeWithin = 20s;
// Closing an output joins its watcher and leaves a stuck worker behind: ms.
constexpr auto kCloseWithin = 20s;
// Not a wait but the behaviour: a listing or an open on a stopped server
// gives up after the backend's one-second answer time-out, instead of
// waiting for as long as the server is stopped.
constexpr auto kGiveUpWithin = 5s;

// Polls until ready() holds; false if it does not within the timeout.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = 5ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// Runs call() on a thread of its own and returns how long it took, or
// nothing if it has not returned within the limit: the thread is then left
// to finish, or not, with what it owns.
template <class Call>
std::optional<std::chrono::milliseconds> Within(std::chrono::milliseconds limit, Call call)
{
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    const auto before = std::chrono::steady_clock::now();
    std::thread([call = std::move(call), finished = std::move(finished)]() mutable {
        call();
        finished.set_value();
    }).detach();
    if (done.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
}

// A case of a parameterised test: its name, and what it varies.
template <class What>
struct Case {
    const char* name;
    What what;
};
template <class What>
void PrintTo(const Case<What>& c, std::ostream* out)
{
    *out << c.name;
}
template <class What>
std::string CaseName(const testing::TestParamInfo<Case<What>>& info)
{
    return info.param.name;
}

// Counts what the backend reports, and on which thread.
class Listener final : public platform::OutputListener {
public:
    explicit Listener(jack_client_t* clock = nullptr) : clock_(clock) {}

    void blockDone() override
    {
        if (onDone)
            onDone();
        doneAt_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        report(done_, doneFrame_);
    }
    void deviceLost() override { report(lost_, lostFrame_); }
    void blockDamaged() override
    {
        if (done_.load() > 0)
            damagedAfterDone_.store(true);
        report(damaged_, damagedFrame_);
    }

    int done() const { return done_.load(); }
    int lost() const { return lost_.load(); }
    int damaged() const { return damaged_.load(); }
    bool damagedAfterDone() const { return damagedAfterDone_.load(); }
    std::chrono::steady_clock::time_point doneAt() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(doneAt_.load()));
    }
    std::function<void()> onDone;  // set before the send
    std::uint32_t doneFrame() const { return doneFrame_.load(); }
    bool calledOnTestThread() const { return onTestThread_.load(); }

    bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, ready);
    }

private:
    void report(std::atomic<int>& count, std::atomic<std::uint32_t>& frame)
    {
        if (std::this_thread::get_id() == testThread_)
            onTestThread_.store(true);
        if (clock_)
            frame.store(jack_frame_time(clock_));
        std::lock_guard lock(mutex_);
        ++count;
        changed_.notify_all();
    }

    jack_client_t* clock_;
    const std::thread::id testThread_ = std::this_thread::get_id();
    std::atomic<int> done_{0};
    std::atomic<int> lost_{0};
    std::atomic<int> damaged_{0};
    std::atomic<bool> damagedAfterDone_{false};
    std::atomic<std::chrono::steady_clock::rep> doneAt_{0};
    std::atomic<std::uint32_t> damagedFrame_{0};
    std::atomic<std::uint32_t> doneFrame_{0};
    std::atomic<std::uint32_t> lostFrame_{0};
    std::atomic<bool> onTestThread_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Complete SysEx messages back to back, one of them longer than a slice.
std::vector<std::uint8_t> Messages(const std::vector<std::size_t>& sizes)
{
    std::vector<std::uint8_t> block;
    std::uint8_t value = 0;
    for (std::size_t size : sizes) {
        block.push_back(0xF0);
        for (std::size_t i = 2; i < size; ++i)
            block.push_back(value++ & 0x7F);
        block.push_back(0xF7);
    }
    return block;
}

// A client standing for an ALSA device bridged into JACK.
class BridgeClient {
public:
    BridgeClient()
    {
        jack_status_t status{};
        client_ = jack_client_open(jacktest::UniqueClientName("kv51-bridge").c_str(), JackNoStartServer, &status);
        EXPECT_NE(client_, nullptr);
        jack_port_t* in = jack_port_register(client_, "playback", JACK_DEFAULT_MIDI_TYPE,
                                             JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal, 0);
        jack_port_set_alias(in, "a2j:KV-51 [24] (playback): KV-51 MIDI 1");
        // Neither an output nor an audio input is a destination.
        jack_port_register(client_, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput | JackPortIsPhysical, 0);
        jack_port_register(client_, "audio", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_activate(client_);
    }
    ~BridgeClient() { jack_client_close(client_); }
    std::string portName() const { return std::string(jack_get_client_name(client_)) + ":playback"; }

private:
    jack_client_t* client_ = nullptr;
};

bool Listed(const std::vector<PortInfo>& ports, const std::string& address)
{
    return std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.address == address; });
}

TEST(JackBackend, ListsOtherClientsMidiInputsWithTheirKindAndNeverOurOwn)
{
    JackServer server;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    BridgeClient bridge;
    auto backend = platform::MakeJackBackend();
    ASSERT_TRUE(backend);

    const std::vector<PortInfo> ports = backend->listPorts();
    ASSERT_EQ(ports.size(), 2u);
    for (const PortInfo& port : ports) {
        EXPECT_EQ(port.name, port.address);
        if (port.address == recorder.portName()) {
            EXPECT_EQ(port.kind, PortKind::Router);
            EXPECT_EQ(port.bridgedName, "");
        } else {
            EXPECT_EQ(port.address, bridge.portName());
            EXPECT_EQ(port.kind, PortKind::Hardware);
            EXPECT_EQ(port.bridgedName, "KV-51 MIDI 1");
        }
    }

    // With a device open, our client and its port still stay out of the list.
    Listener listener;
    auto output = backend->open(recorder.portName(), listener);
    ASSERT_TRUE(output);
    const std::vector<PortInfo> again = backend->listPorts();
    EXPECT_EQ(again.size(), 2u);
    for (const PortInfo& port : again)
        EXPECT_NE(port.address.rfind("Reflasher", 0), 0u) << port.address;
}

// Our ports on the server, as a patchbay sees them.
std::vector<std::string> OurPorts(jack_client_t* client)
{
    const char** ports = jack_get_ports(client, "^Reflasher", nullptr, 0);
    std::vector<std::string> ours;
    for (const char** p = ports; p && *p; ++p)
        ours.emplace_back(*p);
    jack_free(ports);
    return ours;
}

// A client that watches the server's clients come and go, as a patchbay does.
class Patchbay {
public:
    Patchbay()
    {
        jack_status_t status{};
        client_ = jack_client_open(jacktest::UniqueClientName("patchbay").c_str(), JackNoStartServer, &status);
        EXPECT_NE(client_, nullptr);
        jack_set_client_registration_callback(client_, &Patchbay::Registration, this);
        jack_activate(client_);
    }
    ~Patchbay() { jack_client_close(client_); }
    jack_client_t* client() const { return client_; }
    // "+name" for a client that came, "-name" for one that went: ours only.
    std::vector<std::string> ours() const
    {
        std::lock_guard lock(mutex_);
        return ours_;
    }

private:
    static void Registration(const char* name, int registered, void* arg)
    {
        auto* self = static_cast<Patchbay*>(arg);
        if (std::string(name).rfind("Reflasher", 0) != 0)
            return;
        std::lock_guard lock(self->mutex_);
        self->ours_.push_back((registered ? "+" : "-") + std::string(name));
    }
    jack_client_t* client_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> ours_;
};

// Opens, sends a few messages, waits for the end and the bytes, closes.
void Transfer(platform::MidiBackend& backend, Recorder& recorder, const std::vector<std::uint8_t>& block)
{
    Listener listener;
    const std::size_t before = recorder.byteCount();
    auto output = backend.open(recorder.portName(), listener);
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->send(block.data(), block.size()));
    ASSERT_TRUE(listener.waitUntil([&] { return listener.done() == 1; }, kEndWithin));
    ASSERT_TRUE(WaitForBytes(recorder, before + block.size(), kBytesWithin));
    EXPECT_EQ(listener.lost(), 0);
}

TEST(JackBackend, OneClientServesEveryTransferAndClosingRemovesOnlyTheConnection)
{
    JackServer server;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    Patchbay patchbay;
    auto backend = platform::MakeJackBackend();
    ASSERT_TRUE(Listed(backend->listPorts(), recorder.portName()));
    const std::vector<std::uint8_t> block = Messages({6, 300, 20});
    for (int round = 0; round < 3; ++round) {
        Transfer(*backend, recorder, block);
        // Closed: our one port is left, and its connection goes a moment later.
        const auto ours = OurPorts(patchbay.client());
        ASSERT_EQ(ours.size(), 1u);
        jack_port_t* port = jack_port_by_name(patchbay.client(), ours[0].c_str());
        Eventually([&] { return jack_port_connected(port) == 0; }, kNoticeWithin);
        EXPECT_EQ(jack_port_connected(port), 0) << "round " << round;
    }
    // Notices reach the patchbay a little later; the 100 ms are room for one
    // too many.
    Eventually([&] { return !patchbay.ours().empty(); }, kNoticeWithin);
    std::this_thread::sleep_for(100ms);
    const auto seen = patchbay.ours();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][0], '+');

    // The client goes with the backend.
    backend.reset();
    Eventually([&] { return patchbay.ours().size() >= 2; }, kNoticeWithin);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(patchbay.ours().size(), 2u);
    EXPECT_TRUE(OurPorts(patchbay.client()).empty());
}

TEST(JackBackend, AServerThatIsLostLeavesItsClientAndTheNextTransferMakesANewOne)
{
    auto backend = platform::MakeJackBackend();
    const std::vector<std::uint8_t> block = Messages({6, 300, 20});
    {
        JackServer first;
        Recorder recorder(jacktest::UniqueClientName("recorder"));
        ASSERT_TRUE(Listed(backend->listPorts(), recorder.portName()));
        Transfer(*backend, recorder, block);
        first.kill();
    }
    JackServer second;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    Patchbay patchbay;
    ASSERT_TRUE(Listed(backend->listPorts(), recorder.portName()));
    Transfer(*backend, recorder, block);
    EXPECT_EQ(OurPorts(patchbay.client()).size(), 1u);
}

// When the server was stopped: before the program first listed its ports,
// or after (its client already open).
enum class Stopped { BeforeTheFirstListing, AfterAListing };
const Case<Stopped> kStoppedCases[] = {
    {"BeforeTheFirstListing", Stopped::BeforeTheFirstListing},
    {"AfterAListing", Stopped::AfterAListing},
};

class JackBackendStalled : public testing::TestWithParam<Case<Stopped>> {};

TEST_P(JackBackendStalled, ListingAndOpeningGiveUpWithinASecondAndTheServerIsUsedAgainOnceItAnswers)
{
    JackServer server;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    // Shared with the calls' threads, which a call that hangs keeps.
    std::shared_ptr<platform::MidiBackend> backend = platform::MakeJackBackend();
    if (GetParam().what == Stopped::AfterAListing) {
        ASSERT_TRUE(Listed(backend->listPorts(), recorder.portName()));
    }
    server.pause();
    std::this_thread::sleep_for(300ms);  // its last cycle is well past

    const auto listener = std::make_shared<Listener>();
    const auto ports = std::make_shared<std::vector<PortInfo>>();
    const auto output = std::make_shared<std::unique_ptr<platform::MidiOutput>>();
    const std::string address = recorder.portName();
    const auto listing = Within(kGiveUpWithin, [backend, ports] { *ports = backend->listPorts(); });
    ASSERT_TRUE(listing) << "listing still waits for the stopped server after " << kGiveUpWithin.count() << " s";
    const auto opening =
        Within(kGiveUpWithin, [backend, output, listener, address] { *output = backend->open(address, *listener); });
    ASSERT_TRUE(opening) << "opening still waits for the stopped server after " << kGiveUpWithin.count() << " s";
    std::printf("stalled server: listing gave up after %lld ms, opening after %lld ms\n",
                static_cast<long long>(listing->count()), static_cast<long long>(opening->count()));
    EXPECT_TRUE(ports->empty());
    EXPECT_FALSE(*output);

    server.resume();
    std::vector<PortInfo> later;
    // Each call on a server still waking may wait its second: 10 s is room for
    // a loaded machine, and a backend that never tries again never lists it.
    Eventually([&] { return Listed(later = backend->listPorts(), address); }, 10s, 50ms);
    ASSERT_TRUE(Listed(later, address));
    Transfer(*backend, recorder, Messages({6, 300, 20}));
    EXPECT_EQ(listener->done() + listener->lost(), 0);
}

INSTANTIATE_TEST_SUITE_P(Server, JackBackendStalled, testing::ValuesIn(kStoppedCases), CaseName<Stopped>);

TEST(JackBackend, WithoutAServerListsNothingOpensNothingAndPrintsNothing)
{
    setenv("JACK_DEFAULT_SERVER", "reflash-no-such-server", 1);
    auto backend = platform::MakeJackBackend();
    ASSERT_TRUE(backend);
    Listener listener;
    testing::internal::CaptureStderr();
    const auto ports = backend->listPorts();
    auto output = backend->open("reflash-recorder:in", listener);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ports.empty());
    EXPECT_FALSE(output);
    EXPECT_EQ(printed, "");
}

TEST(JackBackend, OpeningAPortThatIsGoneOrNoMidiInputFails)
{
    JackServer server;
    auto backend = platform::MakeJackBackend();
    Listener listener;
    std::string address;
    {
        Recorder recorder(jacktest::UniqueClientName("recorder"));
        address = recorder.portName();
        ASSERT_TRUE(Listed(backend->listPorts(), address));
    }
    EXPECT_FALSE(backend->open(address, listener));
    EXPECT_FALSE(backend->open("system:playback_1", listener));  // audio
    EXPECT_FALSE(backend->open("", listener));
    EXPECT_EQ(listener.done() + listener.lost(), 0);
}

TEST(JackBackend, SendsEachMessageWholeAtItsLineTimeAndReportsTheEndOnce)
{
    JackServer server;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    auto backend = platform::MakeJackBackend();
    Listener listener(recorder.client());
    auto output = backend->open(recorder.portName(), listener);
    ASSERT_TRUE(output);

    // 6 + 600 + 45 + 300 bytes, the long ones whole too.
    const std::vector<std::uint8_t> block = Messages({6, 600, 45, 300});
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = recorder.events().size();
        ASSERT_TRUE(output->send(block.data(), block.size()));
        EXPECT_FALSE(output->send(block.data(), block.size())) << "a second block while one is out";
        ASSERT_TRUE(listener.waitUntil([&] { return listener.done() == round + 1; }, kEndWithin));
        ASSERT_TRUE(WaitForBytes(recorder, block.size() * (round + 1), kBytesWithin))
            << recorder.byteCount() << " bytes, " << recorder.dropped() << " dropped";

        std::vector<jacktest::RecordedEvent> events = recorder.events();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        const auto expected = platform::ScheduleSysex(block.data(), block.size(), block.size());
        ASSERT_EQ(events.size(), expected.size());
        const std::uint32_t first = events.front().frame;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& want = expected[i];
            EXPECT_EQ(events[i].bytes, std::vector<std::uint8_t>(block.begin() + want.offset,
                                                                 block.begin() + want.offset + want.size));
            // At its time on the line, within the cycle it falls in.
            const auto at = static_cast<std::int32_t>(events[i].frame - first);
            const auto due = static_cast<std::int32_t>(LineOffsetFrames(want.offset, recorder.sampleRate()));
            EXPECT_GE(at, due) << "event " << i;
            EXPECT_LT(at, due + static_cast<std::int32_t>(jack_get_buffer_size(recorder.client()))) << "event " << i;
        }
        // Done no earlier than the line model's end of the last byte.
        const auto doneAt = static_cast<std::int32_t>(listener.doneFrame() - first);
        EXPECT_GE(doneAt, static_cast<std::int32_t>(LineOffsetFrames(block.size(), recorder.sampleRate())));
    }
    EXPECT_EQ(listener.lost(), 0);
    EXPECT_FALSE(listener.calledOnTestThread());
}

TEST(JackBackend, DestroyingTheOutputStopsItAtOnceAndEndsAllReports)
{
    JackServer server;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    auto backend = platform::MakeJackBackend();
    Listener listener;
    auto output = backend->open(recorder.portName(), listener);
    ASSERT_TRUE(output);
    // 6,000 bytes, 2.1 s: a loaded machine's test thread cannot be so slow
    // that the block ends before the output goes.
    const std::vector<std::uint8_t> block = Messages(std::vector<std::size_t>(60, 100));
    ASSERT_TRUE(output->send(block.data(), block.size()));
    ASSERT_TRUE(WaitForBytes(recorder, 300, kBytesWithin));

    output.reset();
    const std::uint32_t closedAt = jack_frame_time(recorder.client());
    std::this_thread::sleep_for(300ms);
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_LT(recorder.byteCount(), block.size());
    // Nothing later than the cycle under way when the output went.
    EXPECT_LT(static_cast<std::int32_t>(events.back().frame - closedAt),
              static_cast<std::int32_t>(jack_get_buffer_size(recorder.client())));
    EXPECT_EQ(listener.done() + listener.lost(), 0);
}

enum class Loss { ServerKilled, ServerStalled, DestinationClosed };
const Case<Loss> kLossCases[] = {
    {"ServerKilled", Loss::ServerKilled},
    {"ServerStalled", Loss::ServerStalled},
    {"DestinationClosed", Loss::DestinationClosed},
};

class JackBackendLoss : public testing::TestWithParam<Case<Loss>> {};

TEST_P(JackBackendLoss, ALostDestinationIsReportedOnceAndNoBlockEnds)
{
    JackServer server;
    auto recorder = std::make_unique<Recorder>(jacktest::UniqueClientName("recorder"));
    auto backend = platform::MakeJackBackend();
    Listener listener;
    auto output = backend->open(recorder->portName(), listener);
    ASSERT_TRUE(output);
    // 7,680 bytes, 2.7 s: the loss comes long before the block's end, also
    // on a loaded machine.
    const std::vector<std::uint8_t> block = Messages(std::vector<std::size_t>(30, 256));
    ASSERT_TRUE(output->send(block.data(), block.size()));
    ASSERT_TRUE(WaitForBytes(*recorder, 512, kBytesWithin));

    const auto lostAt = std::chrono::steady_clock::now();
    const Loss way = GetParam().what;
    switch (way) {
    case Loss::ServerKilled: server.kill(); break;
    case Loss::ServerStalled: server.pause(); break;
    case Loss::DestinationClosed: recorder->close(); break;
    }
    ASSERT_TRUE(listener.waitUntil([&] { return listener.lost() > 0; }, kLossWithin));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lostAt);
    std::printf("loss reported after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(output->send(block.data(), block.size()));
    // Must not hang on a server that is gone, nor on one that no longer
    // answers (the stalled one is noticed by its missing cycles, after about a
    // second, and stays stalled while the output goes).
    ASSERT_TRUE(Within(kCloseWithin, [out = std::move(output)]() mutable { out.reset(); }))
        << "closing the output hangs";
    if (way == Loss::ServerStalled)
        server.kill();
    EXPECT_EQ(listener.lost(), 1);
    EXPECT_EQ(listener.done(), 0);
    if (way != Loss::DestinationClosed) {
        recorder.reset();
        server.reap();
        EXPECT_EQ(JackServer::ShmFilesOf(server.name()), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, JackBackendLoss, testing::ValuesIn(kLossCases), CaseName<Loss>);

TEST(JackBackend, BytesPlayedFollowWhatTheProcessCallbackHasWrittenAndNeverRunAheadOfTheLine)
{
    JackServer server;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    auto backend = platform::MakeJackBackend();
    Listener listener;
    auto output = backend->open(recorder.portName(), listener);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->bytesPlayed(), 0);
    const std::vector<std::uint8_t> block = Messages(std::vector<std::size_t>(12, 250));  // 3,000 bytes, 1.07 s
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(output->send(block.data(), block.size()));
    std::int64_t last = 0;
    int moves = 0;
    const double periodBytes = 2812.5 * jack_get_buffer_size(recorder.client()) / recorder.sampleRate();
    while (listener.done() == 0 && std::chrono::steady_clock::now() - sent < kEndWithin) {
        const std::size_t received = recorder.byteCount();  // read first: the counter leads the receiver
        const std::int64_t played = output->bytesPlayed();
        const double lineBytes =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() * 2812.5;
        EXPECT_GE(played, last) << "went back";
        EXPECT_LE(played, static_cast<std::int64_t>(block.size()));
        EXPECT_GE(played, static_cast<std::int64_t>(received));
        // Written at most one period (1,024 frames = 60 bytes) ahead of the
        // line, plus the event under way (250 bytes).
        EXPECT_LE(static_cast<double>(played), lineBytes + periodBytes + 250);
        moves += played != last;
        last = played;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(listener.done(), 1);
    EXPECT_EQ(output->bytesPlayed(), static_cast<std::int64_t>(block.size()));
    EXPECT_GE(moves, 6) << "one move per message, most of them seen";

    // A new block starts from 0.
    ASSERT_TRUE(output->send(block.data(), 6 + 250));
    EXPECT_LE(output->bytesPlayed(), 256);
}

// An xrun notice from the block's first cycle to 100 ms after its end
// reports the block damaged; one long after its end does not.
enum class Xrun { DuringTheBlock, RightAfterItsEnd, LongAfterItsEnd };
const Case<Xrun> kXrunCases[] = {
    {"DuringTheBlock", Xrun::DuringTheBlock},
    {"RightAfterItsEnd", Xrun::RightAfterItsEnd},
    {"LongAfterItsEnd", Xrun::LongAfterItsEnd},
};

class JackBackendXrun : public testing::TestWithParam<Case<Xrun>> {};

TEST_P(JackBackendXrun, ANoticeNearTheBlockReportsItDamaged)
{
    JackServer server;
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    // One and a half periods late: the cycle cannot end in time.
    jacktest::LateClient late(std::chrono::milliseconds(1500 * jacktest::TestPeriod() / 48000));
    auto backend = platform::MakeJackBackend();
    Listener listener;
    auto output = backend->open(recorder.portName(), listener);
    ASSERT_TRUE(output);
    const std::vector<std::uint8_t> block = Messages(std::vector<std::size_t>(8, 250));  // 2,000 bytes, 0.7 s
    const Xrun when = GetParam().what;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(output->send(block.data(), block.size()));
    if (when == Xrun::DuringTheBlock) {
        ASSERT_TRUE(WaitForBytes(recorder, 500, kBytesWithin));
        late.beLateOnce();
    }
    // The block's end: its last byte has reached the recorder.
    ASSERT_TRUE(Eventually([&] { return recorder.byteCount() == block.size() || listener.damaged() > 0; }, kEndWithin));
    const auto endAt = std::chrono::steady_clock::now();
    if (when == Xrun::RightAfterItsEnd)
        late.beLateOnce();
    if (when == Xrun::LongAfterItsEnd) {
        ASSERT_TRUE(listener.waitUntil([&] { return listener.done() == 1; }, kEndWithin));
        std::this_thread::sleep_for(400ms);
        late.beLateOnce();
    }
    // The late cycle's notice, then 400 ms of room for the reports it brings
    // (one too many among them).
    Eventually([&] { return !late.xruns().empty(); }, kNoticeWithin);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(listener.lost(), 0) << "an xrun is no loss";

    // What the late client saw of the server's notices.
    const auto notices = late.xruns();
    ASSERT_FALSE(notices.empty()) << "the server sent no xrun notice";
    const bool nearTheBlock = std::any_of(notices.begin(), notices.end(), [&](auto at) {
        return at > sent && at < endAt + 60ms;
    });
    const auto damageReported = [&] {
        listener.waitUntil([&] { return listener.damaged() > 0 || listener.done() > 0; }, kNoticeWithin);
        return listener.damaged();
    };
    switch (when) {
    case Xrun::DuringTheBlock:
        EXPECT_EQ(damageReported(), 1);
        EXPECT_EQ(listener.done(), 0) << "a damaged block is never told done";
        break;
    case Xrun::RightAfterItsEnd:
        if (nearTheBlock) {
            // Its done waits for the evidence: the damage comes first, and
            // the done never.
            EXPECT_EQ(damageReported(), 1);
            EXPECT_EQ(listener.done(), 0);
            EXPECT_FALSE(listener.damagedAfterDone());
        } else {
            std::printf("the notice came more than 60 ms after the end: not judged\n");
        }
        break;
    case Xrun::LongAfterItsEnd:
        if (!nearTheBlock)
            EXPECT_EQ(listener.damaged(), 0);
        else
            std::printf("a busy machine's own xrun came near the block: not judged\n");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(When, JackBackendXrun, testing::ValuesIn(kXrunCases), CaseName<Xrun>);

// The output stays open after the loss was reported, as the service may
// keep it a moment; the server then wakes up again.
TEST(JackBackendStall, AServerThatResumesAfterTheLossGetsNothingMore)
{
    const auto server = jacktest::StartTestServer();
    Recorder recorder(jacktest::UniqueClientName("recorder"));
    auto backend = platform::MakeJackBackend();
    Listener listener;
    auto output = backend->open(recorder.portName(), listener);
    ASSERT_TRUE(output);
    const std::vector<std::uint8_t> block = Messages(std::vector<std::size_t>(20, 250));  // 5,000 bytes, 1.8 s
    ASSERT_TRUE(output->send(block.data(), block.size()));
    ASSERT_TRUE(WaitForBytes(recorder, 750, kBytesWithin));
    const auto pausedAt = std::chrono::steady_clock::now();
    server->pause();
    ASSERT_TRUE(listener.waitUntil([&] { return listener.lost() == 1; }, kLossWithin));
    const std::size_t arrived = recorder.byteCount();
    std::this_thread::sleep_until(pausedAt + 3s);
    server->resume();
    std::this_thread::sleep_for(1500ms);  // the rest of the block would be due by now

    const auto bytes = recorder.bytes();
    EXPECT_EQ(bytes.size(), arrived) << "written after the loss was reported";
    EXPECT_LT(bytes.size(), block.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block.begin()));
    EXPECT_EQ(listener.done(), 0);
    output.reset();
}

// Records each report of ports appearing or going, with the thread it came on.
class PortsWatcher final : public platform::PortsListener {
public:
    void portsChanged() override
    {
        std::lock_guard lock(mutex_);
        ++count_;
        onTestThread_ = onTestThread_ || std::this_thread::get_id() == testThread_;
        changed_.notify_all();
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitForMore(int than, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_ > than; });
    }
    bool onTestThread()
    {
        std::lock_guard lock(mutex_);
        return onTestThread_;
    }

private:
    const std::thread::id testThread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool onTestThread_ = false;
};

TEST(JackBackend, AReceiverAppearingAndLeavingIsReportedToThePortsWatcher)
{
    JackServer server;
    auto backend = platform::MakeJackBackend();
    EXPECT_TRUE(backend->listPorts().empty());
    PortsWatcher watcher;
    backend->watchPorts(&watcher);
    std::this_thread::sleep_for(300ms);  // our own client's port is no news
    const int before = watcher.count();

    auto recorder = std::make_unique<Recorder>(jacktest::UniqueClientName("recorder"));
    const std::string address = recorder->portName();
    ASSERT_TRUE(watcher.waitForMore(before, kNoticeWithin)) << "a receiver appeared unreported";
    EXPECT_TRUE(Listed(backend->listPorts(), address));

    std::this_thread::sleep_for(200ms);
    const int appeared = watcher.count();
    recorder.reset();
    ASSERT_TRUE(watcher.waitForMore(appeared, kNoticeWithin)) << "a receiver left unreported";
    EXPECT_FALSE(Listed(backend->listPorts(), address));
    EXPECT_FALSE(watcher.onTestThread());

    // Stopped: nothing more is reported.
    backend->watchPorts(nullptr);
    const int stopped = watcher.count();
    Recorder another(jacktest::UniqueClientName("another"));
    EXPECT_FALSE(watcher.waitForMore(stopped, 500ms));
}

TEST(JackBackend, PortsWhoseNamesShareTheirFirst31CharactersAreListedWhole)
{
    JackServer server;
    const std::string client = "USB MIDI Interface With A Long Name Port";
    Recorder first(jacktest::UniqueClientName(client + " 1"));
    Recorder second(jacktest::UniqueClientName(client + " 2"));
    ASSERT_EQ(first.portName().substr(0, 31), second.portName().substr(0, 31));
    auto backend = platform::MakeJackBackend();
    const auto ports = backend->listPorts();
    EXPECT_TRUE(Listed(ports, first.portName()));
    EXPECT_TRUE(Listed(ports, second.portName()));
    for (const PortInfo& port : ports)
        EXPECT_EQ(port.name, port.address);

    // Each one opens by its whole name.
    Listener listener;
    EXPECT_TRUE(backend->open(second.portName(), listener));
}

}  // namespace
