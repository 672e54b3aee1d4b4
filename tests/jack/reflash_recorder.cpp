// reflash-recorder: a JACK MIDI receiver for trying the sender by hand and
// for benchmarks. Registers "<name>:in" (default "reflash-recorder:in"),
// keeps every event whole, and on SIGINT / SIGTERM, or after --idle seconds
// without an event, prints what arrived and whether it matches a file
// (--expect FILE) or the built-in firmware image (--expect-image).
// Exit status: 0 when it matches (or nothing was expected), 1 when it does
// not, 2 when it could not start.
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

#ifdef REFLASH_HAVE_RESOURCES
#include "resources/resource_ids.h"
#include "resources/load_resource.h"
#endif

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: reflash-recorder [--name CLIENT] [--idle SECONDS] [--expect FILE | --expect-image]\n");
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
#ifdef REFLASH_HAVE_RESOURCES
    DWORD length = 0;
    BYTE* data = LoadResourceData(IDR_IMAGE, length, RT_RCDATA);
    if (!data)
        return std::nullopt;
    std::vector<std::uint8_t> image(data, data + length);
    std::free(data);
    return image;
#else
    return std::nullopt;
#endif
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

}  // namespace

int main(int argc, char** argv)
{
    std::string name = "reflash-recorder";
    double idleSeconds = 0;
    std::optional<std::vector<std::uint8_t>> expected;
    std::string expectedWhat;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else if (arg == "--idle" && i + 1 < argc) {
            idleSeconds = std::atof(argv[++i]);
        } else if (arg == "--expect" && i + 1 < argc) {
            expectedWhat = argv[++i];
            expected = ReadFile(argv[i]);
            if (!expected) {
                std::fprintf(stderr, "reflash-recorder: cannot read %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--expect-image") {
            expectedWhat = "the built-in image";
            expected = BuiltInImage();
            if (!expected) {
                std::fprintf(stderr, "reflash-recorder: no built-in image in this build\n");
                return 2;
            }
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
    for (;;) {
        const timespec tick{0, 100'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0)
            break;
        const std::size_t count = recorder->byteCount();
        if (count != lastCount) {
            lastCount = count;
            lastChange = Clock::now();
        }
        if (idleSeconds > 0 && Clock::now() - lastChange >= std::chrono::duration<double>(idleSeconds))
            break;
    }

    recorder->close();
    const auto events = recorder->events();
    const auto bytes = recorder->bytes();
    const jacktest::LineCheck line = jacktest::CheckAgainstLine(events, recorder->sampleRate());
    std::printf("bytes: %zu\n", bytes.size());
    std::printf("events: %zu\n", events.size());
    std::printf("messages: %zu\n", CountMessages(bytes));
    std::printf("duration: %.1f ms\n", line.durationMs);
    std::printf("ahead of a 31,250-baud line: %.1f bytes (%.1f not counting the arriving event)\n", line.aheadBytes,
                line.aheadBeforeEvent);
    if (recorder->dropped())
        std::printf("dropped here: %llu events\n", static_cast<unsigned long long>(recorder->dropped()));
    if (!expected)
        return 0;
    const bool same = bytes == *expected && recorder->dropped() == 0;
    if (same) {
        std::printf("match: yes, %s byte for byte\n", expectedWhat.c_str());
        return 0;
    }
    std::size_t at = 0;
    while (at < bytes.size() && at < expected->size() && bytes[at] == (*expected)[at])
        ++at;
    std::printf("match: no, %s differs from byte %zu (%zu bytes expected)\n", expectedWhat.c_str(), at,
                expected->size());
    return 1;
}
