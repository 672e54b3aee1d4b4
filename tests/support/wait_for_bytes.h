#pragma once
// Waiting, on the test's thread, until a receiver has counted enough bytes.
#include <chrono>
#include <cstddef>
#include <thread>

namespace testsupport {

// Any receiver with byteCount(); false if the count is not reached in time.
template <typename Receiver>
bool WaitForBytes(const Receiver& receiver, std::size_t count, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (receiver.byteCount() < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testsupport
