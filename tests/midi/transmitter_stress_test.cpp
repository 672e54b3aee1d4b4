// Start / cancel / close cycles against a device that completes on its own
// thread, for the address and thread sanitizer builds: every interleaving of
// a completion with Pump, Close and the next Start must stay clean.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "midi/syx_transmitter.h"
#include "test_support.h"
#include "tests/support/notifications.h"
#include "tests/support/pump_like_dialog.h"

using platform::scripted::ScriptedDevice;
using platform::scripted::ScriptedMidiSystem;

TEST(TransmitterStress, StartCancelCloseCyclesAgainstALiveDevice)
{
    ScriptedMidiSystem system;
    auto quick = system.addPort("Completes at once");
    quick->completion = ScriptedDevice::Completion::Immediately;
    auto slow = system.addPort("Completes after 1 ms");
    slow->completion = ScriptedDevice::Completion::AfterDelay;
    slow->delayMs = 1;
    testsupport::Notifications notes;
    SYXTransmitter tx;
    tx.SetNotify(&notes, testsupport::kTransmitterNotify);

    std::mt19937 random(51);
    for (int cycle = 0; cycle < 3000; ++cycle) {
        const auto n = static_cast<DWORD>(6 + random() % 600);
        tx.Start(static_cast<UINT>(random() % 2), miditest::MakeImage(n), n, true);
        switch (random() % 4) {
        case 0:  // cancelled at once, the completion racing the close
            tx.Close();
            break;
        case 1:  // cancelled a moment later
            std::this_thread::yield();
            // The first block is the whole image and these devices cannot
            // tell what they have played: nothing is on the line before the
            // completion (0), the final wait follows it (99). Success only
            // once that wait has run out, on a machine that stalled us.
            try {
                const int pos = tx.Pump();
                EXPECT_TRUE(pos == 0 || pos == 99) << "position " << pos;
            } catch (const SYXTransmitter::Success&) {
                EXPECT_LE(tx.TimeToWait(), 0) << "complete before the final wait ran out";
            } catch (const SYXTransmitter::Except&) {
                ADD_FAILURE() << "the device refused nothing";
            }
            tx.Close();
            break;
        case 2:  // restarted while open: Start closes the running transfer
            break;
        default:  // run until the block is done, then cancel during the wait
            bool done = false;
            for (int i = 0; i < 20000 && !done; ++i) {
                try {
                    done = tx.Pump() == 99;
                } catch (const SYXTransmitter::Success&) {
                    // The block is done and the final wait ran out before
                    // this thread came back: done, but never early.
                    EXPECT_LE(tx.TimeToWait(), 0) << "complete before the final wait ran out";
                    done = true;
                } catch (const SYXTransmitter::Except&) {
                    ADD_FAILURE() << "the device refused nothing";
                    break;  // closed: nothing more will come
                }
                if (!done)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            EXPECT_TRUE(done);
            tx.Close();
            break;
        }
        notes.take();
    }
    tx.Close();
    EXPECT_FALSE(quick->isOpen());
    EXPECT_FALSE(slow->isOpen());
}
