// reflash-recorder: a JACK MIDI receiver for trying the sender by hand and
// for benchmarks. Registers "<name>:in" (default "reflash-recorder:in") and
// keeps every event whole. Each transfer is reported as it ends, that is
// after --gap seconds (default 1) without an event: its bytes, messages,
// timing against the line, and whether it matches a file (--expect FILE) or
// the built-in firmware image (--expect-image), or the first byte where it
// differs. The receiver stops on SIGINT / SIGTERM (reporting a transfer
// still running), after --idle seconds without an event, or after
// --transfers N transfers.
// Exit status: 0 when every transfer matched (and there was one) or nothing
// was expected, 1 when one did not, 2 when it could not start.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "recorder.h"

#include "resources/load_resource.h"
#include "resources/resource_ids.h"

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: reflash-recorder [--name CLIENT] [--gap SECONDS] [--idle SECONDS] [--transfers N]\n"
                 "                        [--expect FILE | --expect-image]\n");
}

std::optional<std::vector<std::uint8_t>> ReadFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::vector<std::uint8_t>> BuiltInImage()
{
    DWORD length = 0;
    BYTE* block = LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
    std::vector<std::uint8_t> image;
    if (block != nullptr)
        image.assign(block, block + length);
    std::free(block);
    if (image.empty())
        return std::nullopt;
    return image;
}

// Complete SysEx messages: an F0 up to its F7.
std::size_t CountMessages(const std::vector<std::uint8_t>& bytes)
{
    std::size_t count = 0;
    bool open = false;
    for (std::uint8_t b : bytes) {
        if (b == 0xF0)
            open = true;
        else if (b == 0xF7 && open) {
            ++count;
            open = false;
        }
    }
    return count;
}

struct Expectation {
    std::vector<std::uint8_t> bytes;
    std::string what;
};

// Prints the report of one transfer; true when it is what was expected (or
// nothing was).
bool ReportTransfer(unsigned number, const std::vector<jacktest::RecordedEvent>& events, std::uint32_t sampleRate,
                    std::uint64_t dropped, const std::optional<Expectation>& expected)
{
    std::vector<std::uint8_t> bytes;
    for (const jacktest::RecordedEvent& e : events)
        bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    const jacktest::LineCheck line = jacktest::CheckAgainstLine(events, sampleRate);
    const bool unfinished = !bytes.empty() && bytes.back() != 0xF7;
    std::printf("transfer %u: %zu bytes, %zu events, %zu messages%s, %.1f ms\n", number, bytes.size(), events.size(),
                CountMessages(bytes), unfinished ? " and one without its end (F7)" : "", line.durationMs);
    std::printf("  ahead of a 31,250-baud line: %.1f bytes (%.1f not counting the arriving event)\n", line.aheadBytes,
                line.aheadBeforeEvent);
    std::printf("  ahead of the next message: %.1f bytes at most\n", line.aheadOfNextMessage);
    if (dropped)
        std::printf("  dropped here: %llu events\n", static_cast<unsigned long long>(dropped));
    bool good = true;
    if (expected) {
        good = bytes == expected->bytes && dropped == 0;
        if (good) {
            std::printf("  match: yes, %s byte for byte\n", expected->what.c_str());
        } else {
            std::size_t at = 0;
            while (at < bytes.size() && at < expected->bytes.size() && bytes[at] == expected->bytes[at])
                ++at;
            if (at == expected->bytes.size())
                std::printf("  match: no, %zu bytes more than %s (%zu bytes)\n", bytes.size() - at, expected->what.c_str(),
                            expected->bytes.size());
            else
                std::printf("  match: no, %s differs from byte %zu (%zu bytes expected)\n", expected->what.c_str(), at,
                            expected->bytes.size());
        }
    }
    std::fflush(stdout);
    return good;
}

}  // namespace

// libjack's own lines ("Cannot lock down ... byte memory area" for a user
// without locked memory) are not the receiver's to report.
void QuietJack(const char*) {}

int main(int argc, char** argv)
{
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
    std::string name = "reflash-recorder";
    double idleSeconds = 0;
    double gapSeconds = 1.0;
    unsigned long transferLimit = 0;
    std::optional<Expectation> expected;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--idle" && i + 1 < argc) {
            idleSeconds = std::atof(argv[++i]);
        } else if (arg == "--gap" && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
            gapSeconds = std::atof(argv[++i]);
        } else if (arg == "--transfers" && i + 1 < argc && std::atol(argv[i + 1]) > 0) {
            transferLimit = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--expect" && i + 1 < argc) {
            auto file = ReadFile(argv[++i]);
            if (!file) {
                std::fprintf(stderr, "reflash-recorder: cannot read %s\n", argv[i]);
                return 2;
            }
            expected = Expectation{std::move(*file), argv[i]};
        } else if (arg == "--expect-image") {
            auto image = BuiltInImage();
            if (!image) {
                std::fprintf(stderr, "reflash-recorder: no built-in image in this build\n");
                return 2;
            }
            expected = Expectation{std::move(*image), "the built-in image"};
        } else {
            Usage();
            return 2;
        }
    }

    // The signals are taken by sigtimedwait below, not by handlers; block
    // them before any thread starts so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::optional<jacktest::Recorder> recorder;
    try {
        recorder.emplace(name);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reflash-recorder: %s\n", e.what());
        return 2;
    }
    std::printf("listening on %s\n", recorder->portName().c_str());
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    auto lastChange = Clock::now();
    std::size_t lastCount = 0;
    std::size_t reportedEvents = 0;  // events of the transfers already reported
    std::size_t reportedBytes = 0;
    std::uint64_t reportedDropped = 0;
    std::uint64_t reportedXruns = 0;
    std::uint64_t reportedSkips = 0;
    std::uint64_t reportedLate = 0;
    unsigned transfers = 0;
    bool allGood = true;
    // Reports the events since the last report as one transfer.
    auto endTransfer = [&] {
        if (recorder->byteCount() == reportedBytes)
            return;
        reportedBytes = recorder->byteCount();
        auto events = recorder->events();
        if (events.size() <= reportedEvents)
            return;
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(reportedEvents));
        reportedEvents += events.size();
        const std::uint64_t dropped = recorder->dropped();
        allGood = ReportTransfer(++transfers, events, recorder->sampleRate(), dropped - reportedDropped, expected) &&
                  allGood;
        reportedDropped = dropped;
        // What the server told of late cycles since the last report.
        const std::uint64_t xruns = recorder->xruns();
        if (xruns != reportedXruns)
            std::printf("  xruns told by the server: %llu\n", static_cast<unsigned long long>(xruns - reportedXruns));
        const std::uint64_t skips = recorder->skips();
        if (skips != reportedSkips)
            std::printf("  cycles the receiver missed: %llu times\n", static_cast<unsigned long long>(skips - reportedSkips));
        const std::uint64_t late = recorder->lateCycles();
        if (late != reportedLate)
            std::printf("  cycles the receiver finished late: %llu times\n", static_cast<unsigned long long>(late - reportedLate));
        std::fflush(stdout);
        reportedXruns = xruns;
        reportedSkips = skips;
        reportedLate = late;
    };
    for (;;) {
        const timespec tick{0, 100'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0)
            break;
        const std::size_t count = recorder->byteCount();
        if (count != lastCount) {
            lastCount = count;
            lastChange = Clock::now();
        }
        const auto idle = Clock::now() - lastChange;
        if (idle >= std::chrono::duration<double>(gapSeconds)) {
            endTransfer();
            if (transferLimit && transfers >= transferLimit)
                break;
        }
        if (idleSeconds > 0 && idle >= std::chrono::duration<double>(idleSeconds))
            break;
    }

    recorder->close();
    endTransfer();
    if (transfers == 0)
        std::printf("nothing arrived\n");
    if (!expected)
        return 0;
    return allGood && transfers > 0 ? 0 : 1;
}
