// SYXTransmitter on the scripted device and a hand-set clock, through the
// real MIDI output service and its callback thread.
#include "midi/syx_transmitter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/midiout/midi_backend.h"
#include "platform/midiout/midi_systems.h"
#include "test_support.h"
#include "tests/support/notifications.h"
#include "tests/support/pump_like_dialog.h"

using miditest::MakeImage;
using miditest::ManualClock;
using testsupport::Notifications;
using testsupport::Posted;
using platform::scripted::ScriptedDevice;
using platform::scripted::ScriptedMidiSystem;
using Posts = std::vector<Posted>;
using testsupport::kTransmitterNotify;

namespace {

struct Outcome {
    enum Kind { Returned, Success, Except } kind;
    int value = 0;
    std::string text;
    std::string caption;
};

Outcome PumpOnce(SYXTransmitter& tx)
{
    try {
        return {Outcome::Returned, tx.Pump(), {}, {}};
    } catch (const SYXTransmitter::Success& s) {
        return {Outcome::Success, 0, s.m_pszText, s.m_pszCaption};
    } catch (const SYXTransmitter::Except& e) {
        return {Outcome::Except, 0, e.m_pszText, e.m_pszCaption};
    }
}

void ExpectSuccess(SYXTransmitter& tx)
{
    const Outcome o = PumpOnce(tx);
    EXPECT_EQ(o.kind, Outcome::Success);
    EXPECT_EQ(o.text, "Closing MIDI device.");
    EXPECT_EQ(o.caption, "Transmission complete...");
}

void ExpectTransmitFailure(SYXTransmitter& tx)
{
    const Outcome o = PumpOnce(tx);
    EXPECT_EQ(o.kind, Outcome::Except);
    EXPECT_EQ(o.text, "Failed to transmit MIDI data");
    EXPECT_EQ(o.caption, "MIDI Device Error");
}

Posts Twice(LPARAM wait)
{
    return {{kTransmitterNotify, 0, wait}, {kTransmitterNotify, 0, wait}};
}

class Transmitter : public testing::Test {
protected:
    void SetUp() override
    {
        device->completion = ScriptedDevice::Completion::Manual;
        tx.SetNotify(&notes, kTransmitterNotify);
    }

    // Completes the held block and waits for the callback's notification.
    void CompleteBlock()
    {
        ASSERT_TRUE(device->complete());
        Posts posted;
        ASSERT_TRUE(notes.waitFor(0, &posted));
        EXPECT_EQ(posted, (Posts{{kTransmitterNotify, 0, 0}}));
    }

    ScriptedMidiSystem system;
    ManualClock clock{1000};
    Notifications notes;
    std::shared_ptr<ScriptedDevice> device = system.addPort("Test Port A");
    SYXTransmitter tx;  // last, so it closes before the device system goes
};

}  // namespace

TEST(LineTime, MatchesTheLineModelExamples)
{
    const struct {
        DWORD bytes;
        int ms;
    } table[] = {{0, 0}, {1, 0}, {2, 1}, {6, 2}, {45, 16}, {512, 182}, {27428, 9752}, {0xFFFFFFFFu, 1527099483}};
    for (const auto& row : table)
        EXPECT_EQ(LineTimeMs(row.bytes), row.ms) << row.bytes << " bytes";
}

TEST(LineTime, EqualsTheDoubleFormula)
{
    // n x 10000.0 x (the double nearest 1/28125) + 0.5, truncated.
    auto viaDouble = [](DWORD n) { return static_cast<int>(n * 10000.0 * 3.555555555555555e-05 + 0.5); };
    for (DWORD n = 0; n < 2000000; ++n)
        ASSERT_EQ(LineTimeMs(n), viaDouble(n)) << n;
    // Spread over the whole 32-bit range, the top included.
    for (std::uint64_t n = 2000000; n <= 0xFFFFFFFFu; n += 7919 * 1237)
        ASSERT_EQ(LineTimeMs(static_cast<DWORD>(n)), viaDouble(static_cast<DWORD>(n))) << n;
    for (DWORD n = 0xFFFFFFFFu - 100000; n != 0; ++n)
        ASSERT_EQ(LineTimeMs(n), viaDouble(n)) << n;
}

TEST_F(Transmitter, SixByteImageWaitsFor502MsAndSucceedsAgainUntilClosed)
{
    std::vector<std::uint8_t> image;
    tx.Start(0, MakeImage(6, &image), 6, true);
    EXPECT_TRUE(tx.IsOpen());
    EXPECT_EQ(tx.TimeToWait(), 502);
    // The device holds the whole image: nothing to report, nothing posted.
    EXPECT_EQ(tx.Pump(), 0);
    EXPECT_TRUE(notes.take().empty());

    clock.advance(100);
    CompleteBlock();
    EXPECT_EQ(tx.Pump(), 99);
    EXPECT_EQ(notes.take(), Twice(402));
    clock.advance(401);
    EXPECT_EQ(tx.Pump(), 99);
    EXPECT_EQ(notes.take(), Twice(1));
    clock.advance(1);
    for (int i = 0; i < 3; ++i)
        ExpectSuccess(tx);
    EXPECT_TRUE(tx.IsOpen());
    EXPECT_TRUE(device->isOpen());
    EXPECT_TRUE(notes.take().empty());
    EXPECT_EQ(device->received(), (std::vector<std::vector<std::uint8_t>>{image}));
    tx.Close();
    EXPECT_FALSE(device->isOpen());
}

TEST_F(Transmitter, FullImageGoesAsOneBlockAndSucceedsAfter10252Ms)
{
    std::vector<std::uint8_t> image;
    tx.Start(0, MakeImage(27428, &image), 27428, true);
    EXPECT_EQ(tx.TimeToWait(), 10252);
    CompleteBlock();
    EXPECT_EQ(tx.Pump(), 99);
    EXPECT_EQ(notes.take(), Twice(10252));
    clock.advance(10251);
    EXPECT_EQ(tx.Pump(), 99);
    notes.take();
    clock.advance(1);
    ExpectSuccess(tx);
    EXPECT_EQ(device->received(), (std::vector<std::vector<std::uint8_t>>{image}));
}

TEST_F(Transmitter, ProgressFollowsTheLineThroughAFullTransfer)
{
    device->tellsBytesPlayed = true;
    tx.Start(0, MakeImage(27428), 27428, true);
    EXPECT_EQ(notes.take(), (Posts{{kTransmitterNotify, 0, 10252}}));  // so that the owner starts pumping
    // Every 100 ms, as the dialog's timer would (at most 300 ms apart).
    std::vector<int> held;
    for (DWORD t = 0; t < 9752; t += 100) {
        clock.set(1000 + t);
        held.push_back(tx.Pump());
        // Each Pump that found the block held asks to be called again.
        EXPECT_EQ(notes.take(), (Posts{{kTransmitterNotify, 0, static_cast<LPARAM>(10252 - t)}})) << t << " ms";
    }
    // The share of the image on the line: 2,812.5 bytes a second.
    EXPECT_EQ(held.front(), 0);
    EXPECT_EQ(held[10], 10);   // 1 s: 2,813 of 27,428 bytes
    EXPECT_EQ(held[50], 51);   // 5 s: 14,063 bytes
    EXPECT_EQ(held.back(), 98);  // 9.7 s: 27,282 bytes, 99.5 %: held at 98 until the device is done
    EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
    EXPECT_GT(std::set<int>(held.begin(), held.end()).size(), 90u);

    // A clock read that steps back does not move the bar back.
    clock.set(1000 + 5000);
    EXPECT_EQ(tx.Pump(), 98);
    notes.take();

    clock.set(1000 + 9752);
    CompleteBlock();
    for (DWORD t = 9752; t < 10252; t += 100) {
        clock.set(1000 + t);
        EXPECT_EQ(tx.Pump(), 99) << t << " ms";
        notes.take();
    }
    clock.set(1000 + 10252);
    ExpectSuccess(tx);
}

TEST_F(Transmitter, CompletionAfterTheLineTimeSucceedsWithoutWaiting)
{
    tx.Start(0, MakeImage(6), 6, true);
    clock.advance(600);
    EXPECT_EQ(tx.Pump(), 0);
    CompleteBlock();
    ExpectSuccess(tx);
    EXPECT_TRUE(notes.take().empty());
}

TEST_F(Transmitter, EmptyImageOpensHandsNothingOverAndWaits500Ms)
{
    tx.Start(0, MakeImage(0), 0, true);
    EXPECT_TRUE(tx.IsOpen());
    EXPECT_EQ(device->openCount(), 1);
    EXPECT_FALSE(device->holdsBlock());
    EXPECT_TRUE(notes.take().empty());
    clock.advance(499);
    EXPECT_EQ(tx.Pump(), 99);
    EXPECT_EQ(notes.take(), Twice(1));
    clock.advance(1);
    ExpectSuccess(tx);
    EXPECT_TRUE(device->received().empty());
}

TEST_F(Transmitter, PumpWithoutAnOpenTransferReturnsZeroAndPostsNothing)
{
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_EQ(tx.Pump(), 0);
    tx.Close();  // nothing open: harmless
    tx.Start(0, MakeImage(6), 6, true);
    tx.Close();
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_EQ(tx.Pump(), 0);
    EXPECT_TRUE(notes.take().empty());
}

TEST_F(Transmitter, CloseWhileTheDeviceHoldsTheBlockStopsAtOnce)
{
    std::vector<BYTE> kept(6, 0x55);  // not owned: Close must leave it alone
    kept.front() = 0xF0;
    kept.back() = 0xF7;
    tx.Start(0, kept.data(), 6, false);
    ASSERT_TRUE(device->holdsBlock());
    tx.Close();
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_FALSE(device->isOpen());
    EXPECT_FALSE(device->holdsBlock());
    EXPECT_FALSE(device->complete());  // nothing left to report
    // A notification still on its way prompts a Pump that finds nothing open.
    EXPECT_EQ(tx.Pump(), 0);
    EXPECT_TRUE(notes.take().empty());
    EXPECT_EQ(kept[1], 0x55);
}

TEST_F(Transmitter, StartOnAnOpenTransmitterClosesTheRunningTransfer)
{
    auto second = system.addPort("Test Port B");
    second->completion = ScriptedDevice::Completion::Manual;
    ASSERT_EQ(midiOutGetNumDevs(), 2u);
    tx.Start(0, MakeImage(6), 6, true);
    ASSERT_TRUE(device->holdsBlock());

    std::vector<std::uint8_t> image;
    tx.Start(1, MakeImage(45, &image), 45, true);  // the first image is released (leak check)
    EXPECT_FALSE(device->isOpen());
    EXPECT_FALSE(device->complete());
    EXPECT_EQ(second->received(), (std::vector<std::vector<std::uint8_t>>{image}));
    EXPECT_EQ(tx.TimeToWait(), 516);

    ASSERT_TRUE(second->complete());
    ASSERT_TRUE(notes.waitFor(0));
    clock.advance(516);
    ExpectSuccess(tx);
}

TEST_F(Transmitter, NotificationNumberZeroPostsNothingYetPumpSeesTheTransfer)
{
    tx.SetNotify(&notes, 0);
    device->completion = ScriptedDevice::Completion::Immediately;
    tx.Start(0, MakeImage(6), 6, true);
    // The completion comes on the callback thread; poll as an owner without
    // notifications would.
    int progress = 0;
    for (int i = 0; i < 10000 && progress == 0; ++i) {
        progress = tx.Pump();
        if (progress == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(progress, 99);
    clock.advance(502);
    ExpectSuccess(tx);
    EXPECT_TRUE(notes.take().empty());
}

TEST_F(Transmitter, WaitIsRightAcrossTheWrapOfTheMillisecondClock)
{
    clock.set(0xFFFFFFFFu - 99);  // 2^32 - 100
    tx.Start(0, MakeImage(6), 6, true);
    CompleteBlock();
    clock.set(50);  // 150 ms later
    EXPECT_EQ(tx.TimeToWait(), 502 - 150);
    EXPECT_EQ(tx.Pump(), 99);
    EXPECT_EQ(notes.take(), Twice(352));
    clock.set(401);
    EXPECT_EQ(tx.Pump(), 99);
    notes.take();
    clock.set(402);
    ExpectSuccess(tx);
}

TEST_F(Transmitter, LaterBlockRefusedClosesAndFails)
{
    // A clock that steps back by 1 ms right after Start's first reading makes
    // the line look busy, so the image goes from a later Pump instead.
    std::atomic<int> readings{0};
    clock.set(999);
    platform::scripted::SetTestClock([&] { return readings++ == 0 ? DWORD{1000} : clock.now(); });
    device->refuseLongMsgFrom = 0;

    tx.Start(0, MakeImage(6), 6, true);
    EXPECT_TRUE(tx.IsOpen());
    EXPECT_EQ(notes.take(), (Posts{{kTransmitterNotify, 0, 1}}));
    EXPECT_EQ(tx.Pump(), 0);
    EXPECT_EQ(notes.take(), (Posts{{kTransmitterNotify, 0, 501}}));
    clock.set(1500);
    ExpectTransmitFailure(tx);
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(tx.Pump(), 0);
    EXPECT_TRUE(notes.take().empty());
    EXPECT_TRUE(device->received().empty());
}

namespace {

// What the device or its system reports, and when.
struct LateReportCase {
    const char* name;
    enum When { HoldingTheBlock, InTheFinalWait, AfterSuccess } when;
    enum What { Unplugged, Damaged, DamagedThenUnplugged } what;
    bool fails;  // else the transfer ends with the reboot notice
};

void PrintTo(const LateReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class TransmitterLateReport : public Transmitter, public testing::WithParamInterface<LateReportCase> {};

}  // namespace

TEST_P(TransmitterLateReport, FailsOnlyWhenTheImageMayNotHaveArrivedWhole)
{
    const LateReportCase& c = GetParam();
    tx.Start(0, MakeImage(6), 6, true);
    if (c.when != LateReportCase::HoldingTheBlock) {
        CompleteBlock();
        EXPECT_EQ(tx.Pump(), 99);
        notes.take();
    }
    if (c.when == LateReportCase::AfterSuccess) {
        clock.advance(502);
        ExpectSuccess(tx);
    }
    if (c.what != LateReportCase::Unplugged) {
        ASSERT_TRUE(device->damage());
    }
    // The loss comes last, and its notification says both were handled.
    if (c.what != LateReportCase::Damaged)
        device->unplug();
    ASSERT_TRUE(notes.waitFor(0));
    if (c.fails) {
        // Nothing more reaches the device from the moment the failure is known.
        EXPECT_FALSE(device->isOpen());
        ExpectTransmitFailure(tx);
        EXPECT_FALSE(tx.IsOpen());
        EXPECT_FALSE(device->isOpen());
        EXPECT_EQ(tx.Pump(), 0);
        return;
    }
    if (c.when == LateReportCase::InTheFinalWait) {
        EXPECT_EQ(tx.Pump(), 99);  // the wait is still kept: the device reboots in it
        clock.advance(502);
    }
    ExpectSuccess(tx);
    ExpectSuccess(tx);
    EXPECT_TRUE(tx.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, TransmitterLateReport,
    testing::Values(
        LateReportCase{"unpluggedHoldingTheBlock", LateReportCase::HoldingTheBlock, LateReportCase::Unplugged, true},
        LateReportCase{"unpluggedInTheFinalWait", LateReportCase::InTheFinalWait, LateReportCase::Unplugged, false},
        LateReportCase{"damagedHoldingTheBlock", LateReportCase::HoldingTheBlock, LateReportCase::Damaged, true},
        LateReportCase{"damagedInTheFinalWait", LateReportCase::InTheFinalWait, LateReportCase::Damaged, true},
        LateReportCase{"damagedAfterSuccess", LateReportCase::AfterSuccess, LateReportCase::DamagedThenUnplugged,
                       false}),
    [](const auto& c) { return std::string(c.param.name); });

namespace {

struct RefusalCase {
    const char* name;
    void (*script)(ScriptedDevice&);
    const char* text;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class TransmitterRefusal : public Transmitter, public testing::WithParamInterface<RefusalCase> {};

}  // namespace

TEST_P(TransmitterRefusal, StartThrowsAndLeavesEverythingClosed)
{
    GetParam().script(*device);
    Outcome o{Outcome::Returned, 0, {}, {}};
    try {
        tx.Start(0, MakeImage(512), 512, true);  // released even though Start fails (leak check)
    } catch (const SYXTransmitter::Success&) {
        o.kind = Outcome::Success;
    } catch (const SYXTransmitter::Except& e) {
        o = {Outcome::Except, 0, e.m_pszText, e.m_pszCaption};
    }
    EXPECT_EQ(o.kind, Outcome::Except);
    EXPECT_EQ(o.text, GetParam().text);
    EXPECT_EQ(o.caption, "MIDI Device Error");
    EXPECT_FALSE(tx.IsOpen());
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(tx.Pump(), 0);
    EXPECT_TRUE(notes.take().empty());
    EXPECT_TRUE(device->received().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TransmitterRefusal,
    testing::Values(RefusalCase{"open", [](ScriptedDevice& d) { d.failOpen = true; }, "Failed to open MIDI output"},
                      RefusalCase{"prepare", [](ScriptedDevice& d) { d.refusePrepareFrom = 0; },
                                  "Failed to initialize MIDI buffers"},
                      RefusalCase{"longMessage", [](ScriptedDevice& d) { d.refuseLongMsgFrom = 0; },
                                  "Failed to initialize MIDI buffers"}),
    [](const auto& c) { return std::string(c.param.name); });

namespace {

// A device that vanishes in the very moment it takes the block: the loss is
// reported and handled on the callback thread before the long-message
// request returns success. Only a stand-in can place the loss that exactly.
class VanishingSystem final : public platform::MidiBackend {
public:
    explicit VanishingSystem(Notifications& notes) : m_notes(notes) {}
    std::vector<platform::PortInfo> listPorts() override
    {
        return {{"Vanishing", platform::PortKind::Hardware, "v", "", ""}};
    }
    std::unique_ptr<platform::MidiOutput> open(const std::string&, platform::OutputListener& listener) override
    {
        return std::make_unique<Output>(m_notes, listener);
    }

private:
    class Output final : public platform::MidiOutput {
    public:
        Output(Notifications& notes, platform::OutputListener& listener) : m_notes(notes), m_listener(listener) {}
        bool send(const std::uint8_t*, std::size_t) override
        {
            m_listener.deviceLost();
            lossHandled = m_notes.waitFor(0);  // the transmitter's notification of the loss
            return true;
        }
        bool lossHandled = false;

    private:
        Notifications& m_notes;
        platform::OutputListener& m_listener;
    };
    Notifications& m_notes;
};

}  // namespace

TEST(TransmitterLoss, DeviceVanishingWhileItTakesTheBlockFailsInsteadOfHanging)
{
    Notifications notes;
    VanishingSystem vanishing(notes);
    platform::UseMidiSystems({{{"alsa", &vanishing}}, false, "test-" + std::to_string(getpid()) + "/"});
    {
        SYXTransmitter tx;
        tx.SetNotify(&notes, kTransmitterNotify);
        Outcome o{Outcome::Returned, 0, {}, {}};
        try {
            tx.Start(0, MakeImage(6), 6, true);
        } catch (const SYXTransmitter::Except& e) {
            o = {Outcome::Except, 0, e.m_pszText, e.m_pszCaption};
        }
        EXPECT_EQ(o.kind, Outcome::Except);
        EXPECT_EQ(o.text, "Failed to initialize MIDI buffers");
        EXPECT_FALSE(tx.IsOpen());
    }
    platform::UseMidiSystems({});
}
