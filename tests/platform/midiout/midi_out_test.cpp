// The MIDI output service: numbering, header rules, the callback thread and
// close, on the scripted device (and stand-in systems for the numbering of
// real ones).
#include "platform/midiout/midi_out.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/midiout/midi_backend.h"
#include "platform/midiout/midi_systems.h"
#include "platform/midiout/scripted/scripted_midi.h"
#include "tests/midi/test_support.h"
#include "tests/support/notifications.h"

using platform::scripted::ScriptedDevice;
using platform::scripted::ScriptedMidiSystem;

namespace {

// What reached the callback, and an optional action run inside it.
struct CallbackLog {
    // One entry per callback, copied by value, so a test can examine it after the header has been
    // reused or unprepared.
    struct Call {
        UINT msg;
        DWORD_PTR param1;
        DWORD flags;  // the header's flags as the callback saw them
        std::thread::id thread;
    };

    // Runs on the callback thread without the log's lock. It is a plain std::function, so a test
    // sets or clears it while no callback can be due, for example before completing a block held
    // in Manual mode.
    std::function<void(HMIDIOUT, UINT, MIDIHDR*)> inside;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;

    // Waits up to ten seconds until n callbacks are logged and returns a copy of the log. On a
    // timeout the copy is shorter than n, so callers check its size before indexing.
    std::vector<Call> waitFor(std::size_t n)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
        return calls;
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return calls.size();
    }

    // The instance value given at open is the address of the log. The flags are read before the
    // hook runs, because the hook may unprepare the header and change them. The entry is added
    // after the hook returns, so a waitFor that sees the entry also knows the hook is finished.
    // The lock is taken late so that a hook can block or close the device without holding up
    // count().
    static void Proc(HMIDIOUT hmo, UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
    {
        auto* log = reinterpret_cast<CallbackLog*>(instance);
        auto* hdr = reinterpret_cast<MIDIHDR*>(param1);
        // MOM_CLOSE can carry a zero param1, when the device held no block; such a call is logged
        // with flags 0.
        const DWORD flags = hdr ? hdr->dwFlags.load(std::memory_order_acquire) : 0;
        if (log->inside)
            log->inside(hmo, msg, hdr);
        std::lock_guard lock(log->mutex);
        log->calls.push_back({msg, param1, flags, std::this_thread::get_id()});
        log->changed.notify_all();
    }
};

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// The log is registered by address and has to outlive the open handle.
HMIDIOUT Open(UINT id, CallbackLog& log)
{
    HMIDIOUT hmo = nullptr;
    EXPECT_EQ(midiOutOpen(&hmo, id, reinterpret_cast<DWORD_PTR>(&CallbackLog::Proc), reinterpret_cast<DWORD_PTR>(&log),
                          CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    return hmo;
}

// A header together with the bytes it points to. The block has to stay in place until the service
// has given it back, since the service and the callback know it by the header's address.
struct Block {
    std::vector<char> bytes;
    MIDIHDR hdr;
    // Frames the data as a system exclusive message: F0 first, F7 last, and a fill below 0x80 as
    // MIDI requires of data bytes. The size has to be at least 2: with 1 the F7 would overwrite
    // the F0, and with 0 there is no front() to write.
    explicit Block(std::size_t n, char fill = 0x11) : bytes(n, fill)
    {
        bytes.front() = static_cast<char>(0xF0);
        bytes.back() = static_cast<char>(0xF7);
        hdr.lpData = bytes.data();
        hdr.dwBufferLength = static_cast<DWORD>(n);
    }
    DWORD flags() const { return hdr.dwFlags.load(); }
};

// One scripted port, open to a callback log.
struct OpenPort {
    // Member order matters: the device is created from the system, so the system has to be
    // declared first. Nothing is closed on destruction; each test closes the handle as part of
    // what it checks.
    ScriptedMidiSystem system;
    std::shared_ptr<ScriptedDevice> device = system.addPort("Port");
    CallbackLog log;
    HMIDIOUT hmo = nullptr;
    explicit OpenPort(ScriptedDevice::Completion completion)
    {
        // The mode is set before the open, so the device has it from the first block on.
        device->completion = completion;
        hmo = Open(0, log);
    }
};

// Prepares the block and hands it over, saying which step was refused.
testing::AssertionResult Send(HMIDIOUT hmo, Block& b)
{
    if (const MMRESULT r = midiOutPrepareHeader(hmo, &b.hdr, sizeof b.hdr); r != MMSYSERR_NOERROR)
        return testing::AssertionFailure() << "midiOutPrepareHeader returned " << r;
    if (const MMRESULT r = midiOutLongMsg(hmo, &b.hdr, sizeof b.hdr); r != MMSYSERR_NOERROR)
        return testing::AssertionFailure() << "midiOutLongMsg returned " << r;
    return testing::AssertionSuccess();
}

}  // namespace

TEST(MidiOut, HeaderRulesAndOneCompletionPerBlockFromTheCallbackThread)
{
    OpenPort p(ScriptedDevice::Completion::Manual);
    Block b(64);

    // The refusals come first and leave the header untouched: an unprepared header, a size one
    // byte short and a null handle. The flags checked after the good call are exactly
    // MHDR_PREPARED.
    EXPECT_EQ(midiOutLongMsg(p.hmo, &b.hdr, sizeof b.hdr), MIDIERR_UNPREPARED);
    EXPECT_EQ(midiOutPrepareHeader(p.hmo, &b.hdr, sizeof b.hdr - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(midiOutPrepareHeader(nullptr, &b.hdr, sizeof b.hdr), MMSYSERR_INVALHANDLE);
    ASSERT_EQ(midiOutPrepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    EXPECT_EQ(b.flags(), MHDR_PREPARED);
    ASSERT_EQ(midiOutLongMsg(p.hmo, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    EXPECT_EQ(b.flags(), MHDR_PREPARED | MHDR_INQUEUE);
    // While the block is queued its owner can neither send it twice nor unprepare it.
    EXPECT_EQ(midiOutLongMsg(p.hmo, &b.hdr, sizeof b.hdr), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiOutUnprepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MIDIERR_STILLPLAYING);
    EXPECT_EQ(p.log.count(), 0u);  // never from inside a call of ours

    ASSERT_TRUE(p.device->complete());
    auto calls = p.log.waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].msg, MOM_DONE);
    EXPECT_EQ(calls[0].param1, reinterpret_cast<DWORD_PTR>(&b.hdr));
    // INQUEUE has already given way to DONE when the callback sees the header, so the callback may
    // unprepare the block at once.
    EXPECT_EQ(calls[0].flags, MHDR_PREPARED | MHDR_DONE);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(midiOutUnprepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    // Unpreparing removes PREPARED and leaves DONE standing.
    EXPECT_EQ(b.flags(), MHDR_DONE);

    // Blocks completed by the device's own thread, one after the other.
    p.device->completion = ScriptedDevice::Completion::Immediately;
    // Starts at 2 because the manual block is already call 1, so i is also the number of calls
    // expected in the log. Waiting for each call before the next round means the single header is
    // never reset while the device still has it.
    for (std::size_t i = 2; i <= 40; ++i) {
        b.hdr.dwFlags = 0;
        ASSERT_TRUE(Send(p.hmo, b)) << "block " << i;
        calls = p.log.waitFor(i);
        ASSERT_EQ(calls.size(), i);
        EXPECT_EQ(calls.back().msg, MOM_DONE);
        // Compares with the thread of the first call: one callback thread serves the handle for
        // its whole life.
        EXPECT_EQ(calls.back().thread, calls.front().thread);
    }
    // One block completed by hand plus 39 from the loop makes 40.
    EXPECT_EQ(p.device->received().size(), 40u);
    EXPECT_EQ(midiOutClose(p.hmo), MMSYSERR_NOERROR);
    EXPECT_EQ(p.log.count(), 40u);
    EXPECT_EQ(midiOutClose(p.hmo), MMSYSERR_INVALHANDLE);
}

// A block that is done counts whole: asked while its report is on the way
// (here, inside its callback) and after it, as until the next block goes.
TEST(MidiOut, BytesPlayedOfABlockThatIsDoneAreTheWholeBlock)
{
    OpenPort p(ScriptedDevice::Completion::Manual);
    p.device->tellsBytesPlayed = true;
    Block b(64);
    // Starts at a value that a 64-byte block cannot yield, so a hook that did not run, or a query
    // that was refused, fails the comparison with 64.
    std::atomic<DWORD> inside{12345};
    p.log.inside = [&](HMIDIOUT hmo, UINT msg, MIDIHDR*) {
        DWORD played = 0;
        if (msg == MOM_DONE && midiOutGetBytesPlayed(hmo, &played) == MMSYSERR_NOERROR)
            inside = played;
    };
    ASSERT_TRUE(Send(p.hmo, b));
    ASSERT_TRUE(p.device->complete());
    ASSERT_EQ(p.log.waitFor(1).size(), 1u);
    EXPECT_EQ(inside.load(), 64u);
    DWORD played = 0;
    ASSERT_EQ(midiOutGetBytesPlayed(p.hmo, &played), MMSYSERR_NOERROR);
    EXPECT_EQ(played, 64u);

    // The next block starts from nothing.
    ASSERT_EQ(midiOutUnprepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    Block next(32);
    ASSERT_TRUE(Send(p.hmo, next));
    ASSERT_EQ(midiOutGetBytesPlayed(p.hmo, &played), MMSYSERR_NOERROR);
    // The variable still holds 64 from the query before. A count carried over from the first block
    // would also be at least 64, so at most 32 shows that counting began again with this block.
    EXPECT_LE(played, 32u);
    // The second block is still held and has not been completed, so no callback is reading the
    // hook while it is cleared.
    p.log.inside = nullptr;
    EXPECT_EQ(midiOutClose(p.hmo), MMSYSERR_NOERROR);
}

// A close that held a lock needed by midiOutUnprepareHeader while waiting for the callback would
// hang here. The handle also has to stay valid for the callback until close is finished with it.
TEST(MidiOut, CloseWhileTheCallbackUnpreparesWaitsForItWithoutDeadlock)
{
    OpenPort p(ScriptedDevice::Completion::Manual);
    std::atomic<bool> entered{false}, left{false};
    // Starts as an error so that the final check fails if the hook did not get as far as
    // unpreparing.
    std::atomic<MMRESULT> unprepared{MMSYSERR_ERROR};
    p.log.inside = [&](HMIDIOUT hmo, UINT msg, MIDIHDR* hdr) {
        if (msg != MOM_DONE)
            return;
        entered = true;
        entered.notify_all();
        // Long enough that the owner is inside midiOutClose meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unprepared = midiOutUnprepareHeader(hmo, hdr, sizeof *hdr);
        // Set as the hook's last step, so finding it true after midiOutClose proves that close
        // waited for the callback and did not merely start closing.
        left = true;
    };
    Block b(16);
    ASSERT_TRUE(Send(p.hmo, b));
    ASSERT_TRUE(p.device->complete());
    // Blocks while the value is still false and returns at once if the callback has already set
    // it, so it does not matter which thread gets there first.
    entered.wait(false);
    EXPECT_EQ(midiOutClose(p.hmo), MMSYSERR_NOERROR);
    EXPECT_TRUE(left);  // no callback runs once close has returned
    EXPECT_EQ(unprepared, MMSYSERR_NOERROR);
    EXPECT_EQ(b.flags(), MHDR_DONE);
}

TEST(MidiOut, CloseWithABlockInFlightReturnsItWithoutCompletion)
{
    OpenPort p(ScriptedDevice::Completion::Manual);
    Block b(300);
    ASSERT_TRUE(Send(p.hmo, b));
    ASSERT_TRUE(p.device->holdsBlock());
    EXPECT_EQ(midiOutClose(p.hmo), MMSYSERR_NOERROR);  // never refused while a block plays
    EXPECT_FALSE(p.device->isOpen());
    // Close took the block away from the device, so there is nothing left to complete and no late
    // MOM_DONE can arise from it.
    EXPECT_FALSE(p.device->complete());
    // The mask leaves PREPARED out: what matters is that the block is neither queued nor reported
    // as done.
    EXPECT_EQ(b.flags() & (MHDR_INQUEUE | MHDR_DONE), 0u);
    EXPECT_EQ(p.log.count(), 0u);

    // Closing against a device that completes on its own thread at that moment:
    // at most one completion, and none after close has returned.
    p.device->completion = ScriptedDevice::Completion::Immediately;
    // Completion and close race in each round, so either may win: the count at close is 0 or 1.
    // Odd rounds yield first, which shifts the timing towards the completion.
    for (int i = 0; i < 200; ++i) {
        // A fresh log per round keeps the counts apart, so a callback that came late could not be
        // mistaken for one of the next round.
        CallbackLog racing;
        HMIDIOUT h = Open(0, racing);
        // The previous round may have left DONE or PREPARED behind, depending on which side won.
        b.hdr.dwFlags = 0;
        ASSERT_TRUE(Send(h, b)) << "round " << i;
        if (i % 2)
            std::this_thread::yield();
        ASSERT_EQ(midiOutClose(h), MMSYSERR_NOERROR);
        const std::size_t atClose = racing.count();
        EXPECT_LE(atClose, 1u);
        EXPECT_EQ(b.flags() & MHDR_INQUEUE, 0u);
        // Gives a stray callback time to show itself before the count is compared with the one
        // taken at close.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(racing.count(), atClose);
    }
}

// Here close runs on the callback thread itself, so it cannot wait for the running callback to end
// as it does when the owner calls it.
TEST(MidiOut, CloseFromInsideTheCallbackEndsTheDevice)
{
    OpenPort p(ScriptedDevice::Completion::Immediately);
    std::atomic<MMRESULT> closed{MMSYSERR_ERROR};
    p.log.inside = [&](HMIDIOUT hmo, UINT, MIDIHDR*) { closed = midiOutClose(hmo); };
    Block b(16);
    ASSERT_TRUE(Send(p.hmo, b));
    // The entry is logged after the hook returns, so close has finished and its result is stored
    // by the time this wait succeeds.
    ASSERT_EQ(p.log.waitFor(1).size(), 1u);
    EXPECT_EQ(closed, MMSYSERR_NOERROR);
    EXPECT_FALSE(p.device->isOpen());
    EXPECT_EQ(midiOutLongMsg(p.hmo, &b.hdr, sizeof b.hdr), MMSYSERR_INVALHANDLE);
}

TEST(MidiOut, DamageAndLossAfterTheBlockWasDoneNameWhatTheDeviceHeld)
{
    OpenPort p(ScriptedDevice::Completion::Manual);
    EXPECT_FALSE(p.device->damage());  // nothing sent yet: nothing to report
    Block b(16);
    ASSERT_TRUE(Send(p.hmo, b));
    ASSERT_TRUE(p.device->complete());
    ASSERT_EQ(p.log.waitFor(1).size(), 1u);
    ASSERT_EQ(midiOutUnprepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);

    // The device holds nothing now, yet the damage is reported with the address of the last block
    // it was given, although that block is already done and unprepared.
    ASSERT_TRUE(p.device->damage());
    p.device->unplug();
    // Three calls in order: MOM_DONE for the block, MOM_DAMAGED, then MOM_CLOSE for the unplugged
    // device.
    auto calls = p.log.waitFor(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].msg, MOM_DAMAGED);
    EXPECT_EQ(calls[1].param1, reinterpret_cast<DWORD_PTR>(&b.hdr));
    EXPECT_EQ(calls[1].flags, MHDR_DONE);  // left as its owner has it
    EXPECT_EQ(calls[2].msg, MOM_CLOSE);
    EXPECT_EQ(calls[2].param1, 0u);  // it held nothing: every block was done
    // After the loss the handle still exists but refuses work with MIDIERR_NODEVICE; it is up to
    // the owner to close it, and that adds no further callback.
    EXPECT_EQ(midiOutPrepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MIDIERR_NODEVICE);
    EXPECT_EQ(midiOutClose(p.hmo), MMSYSERR_NOERROR);
    EXPECT_EQ(p.log.count(), 3u);
}

namespace {

// Ways the output ends while the device holds a block.
struct EndingCase {
    const char* name;
    // A plain function pointer, so the cases can use lambdas without captures.
    void (*end)(HMIDIOUT, ScriptedDevice&);
    bool toldClose;  // MOM_CLOSE reaches the callback with the held block
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os)
{
    *os << c.name;
}

class MidiOutEnded : public testing::TestWithParam<EndingCase> {};

}  // namespace

TEST_P(MidiOutEnded, WithABlockInFlightReturnsTheBlockToItsOwner)
{
    const EndingCase& c = GetParam();
    OpenPort p(ScriptedDevice::Completion::Manual);
    Block b(16);
    ASSERT_TRUE(Send(p.hmo, b));
    std::atomic<bool> stoppedFirst{false};
    // Set after the send, which is fine because in Manual mode no callback comes until the output
    // is ended below. It records whether the device was already closed when the owner was told.
    p.log.inside = [&](HMIDIOUT, UINT, MIDIHDR*) { stoppedFirst = !p.device->isOpen(); };
    c.end(p.hmo, *p.device);
    // A lost device is reported to the callback. An abort was asked for by the owner and is not
    // reported, so in that case the checks go straight to the state after the call.
    if (c.toldClose) {
        auto calls = p.log.waitFor(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(stoppedFirst);  // the output is gone before the owner hears of the loss
        EXPECT_EQ(calls[0].msg, MOM_CLOSE);
        EXPECT_EQ(calls[0].param1, reinterpret_cast<DWORD_PTR>(&b.hdr));  // the block it held
        EXPECT_EQ(calls[0].flags, MHDR_PREPARED);
    }
    EXPECT_FALSE(p.device->isOpen());
    // The block is back without DONE, so its owner can tell that it was not played to the end; it
    // can still be unprepared although the device is gone.
    EXPECT_EQ(b.flags(), MHDR_PREPARED);  // back with its owner, not done
    EXPECT_FALSE(p.device->complete());
    EXPECT_EQ(midiOutLongMsg(p.hmo, &b.hdr, sizeof b.hdr), MIDIERR_NODEVICE);
    EXPECT_EQ(midiOutUnprepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutPrepareHeader(p.hmo, &b.hdr, sizeof b.hdr), MIDIERR_NODEVICE);
    DWORD played = 7;
    EXPECT_EQ(midiOutGetBytesPlayed(p.hmo, &played), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(midiOutClose(p.hmo), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutAbort(p.hmo), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(p.log.count(), c.toldClose ? 1u : 0u);
}

// The empty first argument leaves out the instantiation prefix, so the tests are called
// MidiOutEnded.WithABlockInFlightReturnsTheBlockToItsOwner/DeviceLost and /Aborted. GoogleTest
// accepts only letters, digits and underscores in the names returned by the last argument.
INSTANTIATE_TEST_SUITE_P(
    , MidiOutEnded,
    testing::Values(EndingCase{"DeviceLost", [](HMIDIOUT, ScriptedDevice& d) { d.unplug(); }, true},
                      EndingCase{"Aborted",
                                 [](HMIDIOUT hmo, ScriptedDevice&) {
                                     EXPECT_EQ(midiOutAbort(hmo), MMSYSERR_NOERROR);
                                 },
                                 false}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(MidiOut, OpenTakesTheAddressTheNumberHadInTheLastSnapshot)
{
    ScriptedMidiSystem system;
    auto first = system.addPort("First");
    auto second = system.addPort("Second");
    // Takes the snapshot that later calls refer to: number 0 is "First" and number 1 is "Second",
    // whatever happens to the ports until the next count.
    ASSERT_EQ(midiOutGetNumDevs(), 2u);
    first->unplug();
    CallbackLog log;
    // Any non-null value will do; it shows that a failed open sets the handle to null instead of
    // leaving it alone.
    HMIDIOUT hmo = reinterpret_cast<HMIDIOUT>(&log);
    // Number 0 was "First": gone, so the open fails rather than taking "Second".
    EXPECT_EQ(midiOutOpen(&hmo, 0, reinterpret_cast<DWORD_PTR>(&CallbackLog::Proc), 0, CALLBACK_FUNCTION),
              MIDIERR_NODEVICE);
    EXPECT_EQ(hmo, nullptr);
    EXPECT_EQ(second->openCount(), 0);
    // With two ports in the snapshot, 2 is the first number out of range.
    EXPECT_EQ(midiOutOpen(&hmo, 2, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midiOutOpen(&hmo, 1, 0, 0, 0x12345), MMSYSERR_INVALFLAG);
    MIDIOUTCAPSA caps{};
    EXPECT_EQ(midiOutGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midiOutGetDevCapsA(1, &caps, sizeof caps - 1), MMSYSERR_INVALPARAM);

    // A port added after the snapshot is not counted until the next one.
    auto third = system.addPort("Third");
    EXPECT_EQ(midiOutGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    // The new snapshot drops "First" and gains "Third", so the count is again 2 but number 1 has
    // moved from "Second" to "Third".
    ASSERT_EQ(midiOutGetNumDevs(), 2u);
    ASSERT_EQ(midiOutGetDevCapsA(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Third");
    ASSERT_EQ(midiOutOpen(&hmo, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_TRUE(third->isOpen());
    EXPECT_EQ(midiOutClose(hmo), MMSYSERR_NOERROR);
}

namespace {

// Opens number `id` in a child process and tells what the open returned.
MMRESULT OpenInAnotherProcess(UINT id)
{
    const pid_t child = fork();
    if (child == 0) {
        HMIDIOUT hmo = nullptr;
        const MMRESULT r = midiOutOpen(&hmo, id, 0, 0, CALLBACK_NULL);
        if (r == MMSYSERR_NOERROR)
            midiOutClose(hmo);
        // Uses _exit so that the child does not run the parent's exit handlers or flush its
        // buffered test output a second time.
        _exit(static_cast<int>(r));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 0xFFFF;
    // A fork that failed or a child that crashed gives 0xFFFF above, which no exit status can
    // equal, so it cannot pass for a result of midiOutOpen.
    return static_cast<MMRESULT>(WEXITSTATUS(status));
}

}  // namespace

TEST(MidiOut, OneSenderPerPortInAnyProcess)
{
    ScriptedMidiSystem system;
    auto first = system.addPort("First");
    auto second = system.addPort("Second");
    ASSERT_EQ(midiOutGetNumDevs(), 2u);
    HMIDIOUT hmo = nullptr;
    ASSERT_EQ(midiOutOpen(&hmo, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    HMIDIOUT again = reinterpret_cast<HMIDIOUT>(&system);
    EXPECT_EQ(midiOutOpen(&again, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(again, nullptr);
    // The claim on the port is checked before the device is reached, so the count stays at the one
    // successful open.
    EXPECT_EQ(first->openCount(), 1);  // the device itself was not asked
    EXPECT_EQ(OpenInAnotherProcess(0), MMSYSERR_ALLOCATED);
    // Another port is free meanwhile.
    HMIDIOUT other = nullptr;
    ASSERT_EQ(midiOutOpen(&other, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(other), MMSYSERR_NOERROR);

    EXPECT_EQ(midiOutClose(hmo), MMSYSERR_NOERROR);
#ifndef __SANITIZE_THREAD__
    // (An open starts threads, which the thread sanitizer does not allow in
    // a child forked from a process with threads.)
    EXPECT_EQ(OpenInAnotherProcess(0), MMSYSERR_NOERROR);
#endif
    ASSERT_EQ(midiOutOpen(&again, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(again), MMSYSERR_NOERROR);
    // Two successful opens in this process. The child's opens changed its own copy of the device
    // object and do not show here.
    EXPECT_EQ(first->openCount(), 2);
}

TEST(MidiOut, PortChangesArePostedOnceUntilTheNextSnapshot)
{
    constexpr UINT kPortsChanged = WM_USER + 12;
    using Posts = std::vector<testsupport::Posted>;
    // One message with both parameters zero: it says that something changed, not what, and the
    // receiver has to take a new snapshot.
    const Posts once{{kPortsChanged, 0, 0}};
    ScriptedMidiSystem system;
    auto first = system.addPort("First");
    testsupport::Notifications notes;
    // Registering and taking the first snapshot post nothing by themselves, even though a port
    // already exists.
    midiOutSetPortsNotify(&notes, kPortsChanged);
    ASSERT_EQ(midiOutGetNumDevs(), 1u);
    EXPECT_TRUE(notes.take().empty());

    auto second = system.addPort("Second");
    system.addPort("Third");  // the same burst: no second message
    EXPECT_EQ(notes.take(), once);
    // Taking the snapshot arms the notification again, which is why the unplug that follows is
    // posted.
    ASSERT_EQ(midiOutGetNumDevs(), 3u);
    first->unplug();
    EXPECT_EQ(notes.take(), once);
    ASSERT_EQ(midiOutGetNumDevs(), 2u);
    MIDIOUTINFO info;
    ASSERT_EQ(midiOutGetDevInfo(0, &info), MMSYSERR_NOERROR);
    // The numbers close up after the unplug: "Second" moves from 1 to 0.
    EXPECT_EQ(info.name, "Second");

    // A null target ends the notifications, but the next count still sees the ports as they are.
    midiOutSetPortsNotify(nullptr, 0);
    second->unplug();
    EXPECT_TRUE(notes.take().empty());
    EXPECT_EQ(midiOutGetNumDevs(), 1u);
}

namespace {

// A MIDI system that only lists ports and remembers what was opened.
class StandIn final : public platform::MidiBackend {
public:
    explicit StandIn(std::vector<platform::PortInfo> ports) : m_ports(std::move(ports)) {}
    std::vector<platform::PortInfo> listPorts() override { return m_ports; }
    // Notes the address and returns no output, which the service reports to the caller as
    // MIDIERR_NODEVICE. The tests therefore learn which system and address a number leads to
    // without a device.
    std::unique_ptr<platform::MidiOutput> open(const std::string& address, platform::OutputListener&) override
    {
        opened.push_back(address);
        return nullptr;
    }
    std::vector<std::string> opened;

private:
    std::vector<platform::PortInfo> m_ports;
};

}  // namespace

TEST(MidiOut, NumbersHardwareFirstAndABridgedDeviceOnce)
{
    using platform::PortKind;
    // Listed in the order router, synth, hardware on purpose, so that the expected order cannot
    // come about by simply passing the list through.
    StandIn alsa({{"Midi Through Port-0", PortKind::Router, "14:0", "", ""},
                  {"Soft Synth", PortKind::Synth, "128:0", "", ""},
                  {"Interface MIDI 1", PortKind::Hardware, "20:0", "", ""}});
    // The fourth field of the first port names the ALSA port it stands for. That matches
    // "Interface MIDI 1" in the other list, so six listed ports give five numbers.
    StandIn jack({{"Interface MIDI 1", PortKind::Hardware, "system:midi_playback_1", "Interface MIDI 1", ""},
                  {"app:in", PortKind::Router, "app:in", "", ""},
                  {"Other Interface", PortKind::Hardware, "system:midi_playback_2", "", ""}});
    // Claims kept to this process: the stand-ins share their addresses with real ports.
    platform::UseMidiSystems({{{"alsa", &alsa}, {"jack", &jack}}, false, "test-" + std::to_string(getpid()) + "/"});

    struct Expected {
        std::string name;
        WORD technology;
        // Needed for comparing the two vectors element by element.
        bool operator==(const Expected&) const = default;
    };
    std::vector<Expected> got;
    const UINT n = midiOutGetNumDevs();
    for (UINT id = 0; id < n; ++id) {
        MIDIOUTCAPSA caps{};
        ASSERT_EQ(midiOutGetDevCapsA(id, &caps, sizeof caps), MMSYSERR_NOERROR);
        got.push_back({caps.szPname, caps.wTechnology});
    }
    // Hardware comes first, then routers, then synths, and within each kind the ALSA ports come
    // before the JACK ones.
    EXPECT_EQ(got, (std::vector<Expected>{{"Interface MIDI 1", MOD_MIDIPORT},
                                          {"Other Interface", MOD_MIDIPORT},
                                          {"Midi Through Port-0", MOD_MAPPER},
                                          {"app:in", MOD_MAPPER},
                                          {"Soft Synth", MOD_SWSYNTH}}));
    HMIDIOUT hmo = nullptr;
    EXPECT_EQ(midiOutOpen(&hmo, 1, 0, 0, CALLBACK_NULL), MIDIERR_NODEVICE);
    EXPECT_EQ(midiOutOpen(&hmo, 0, 0, 0, CALLBACK_NULL), MIDIERR_NODEVICE);
    // Number 1 leads to the JACK port, while number 0 leads to ALSA at 20:0: of the two entries
    // for the bridged device, the ALSA one was kept.
    EXPECT_EQ(jack.opened, (std::vector<std::string>{"system:midi_playback_2"}));
    EXPECT_EQ(alsa.opened, (std::vector<std::string>{"20:0"}));
    // The service was given the addresses of two local objects, so it has to let go of them before
    // they are destroyed.
    platform::UseMidiSystems({});
}

TEST(MidiOut, ClockIsTheMonotonicMillisecondCounter)
{
    // Another clock differs by far more; a thread held for a while does not.
    constexpr DWORD kSameClockMs = 10000;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication, then the sum is cut to 32 bits, so
    // it wraps about every 49.7 days just as a DWORD counter does.
    const auto before = static_cast<DWORD>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    const DWORD now = timeGetTime();
    // The unsigned difference stays right across the wrap: from 0xFFFFFFFE to 3 it is 5.
    EXPECT_LT(static_cast<DWORD>(now - before), kSameClockMs);

    // The largest DWORD has to come through unchanged, so that code using the clock can be tested
    // right at the wrap.
    platform::scripted::SetTestClock([] { return DWORD{0xFFFFFFFFu}; });
    EXPECT_EQ(timeGetTime(), 0xFFFFFFFFu);
    // Null brings back the real clock, which the next check confirms; otherwise later tests would
    // run with the fixed time.
    platform::scripted::SetTestClock(nullptr);
    EXPECT_LT(static_cast<DWORD>(timeGetTime() - before), kSameClockMs);
}
