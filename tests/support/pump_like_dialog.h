#pragma once
// Driving SYXTransmitter from a test thread the way the update dialog does.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "midi/syx_transmitter.h"

namespace testsupport {

// The message the update dialog has the transmitter post.
constexpr UINT kTransmitterNotify = WM_TRANSMITTER_NOTIFY;

struct Outcome {
    enum Kind { Success, Failure, Stalled, Stopped } kind = Stalled;
    std::string text;
    std::string caption;
    std::chrono::steady_clock::time_point at;
};

struct Position {
    std::chrono::steady_clock::time_point at;
    int value;
};

// On a notification (or after 100 ms without one), wait out TimeToWait in
// steps of at most 300 ms, then Pump, until Pump throws or `limit` passes.
// `inbox` has wait(milliseconds) that returns on the next notification;
// `during` runs on every round, and a `during` that returns bool ends the
// pumping (Stopped) by returning false; the positions Pump returned are kept
// if asked.
template <typename Inbox, typename During>
Outcome PumpLikeDialog(SYXTransmitter& tx, Inbox& inbox, During during, std::vector<Position>* positions = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(30))
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    for (;;) {
        if (Clock::now() > end)
            return {Outcome::Stalled, "", "", Clock::now()};
        inbox.wait(std::chrono::milliseconds(100));
        if constexpr (std::is_same_v<std::invoke_result_t<During&>, bool>) {
            if (!during())
                return {Outcome::Stopped, "", "", Clock::now()};
        } else {
            during();
        }
        const int wait = tx.TimeToWait();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 300)));
        try {
            const int value = tx.Pump();
            if (positions)
                positions->push_back({Clock::now(), value});
        } catch (const SYXTransmitter::Success& s) {
            return {Outcome::Success, s.m_pszText, s.m_pszCaption, Clock::now()};
        } catch (const SYXTransmitter::Except& e) {
            return {Outcome::Failure, e.m_pszText, e.m_pszCaption, Clock::now()};
        }
    }
}

}  // namespace testsupport
