// Preloaded into a transfer test: the JACK frame clock that its clients see
// runs REFLASH_FRAME_SHIFT frames further on (past half the counter, or
// about to wrap), and the frame time answers 0, as PipeWire's JACK library
// (1.4) was seen to answer it on a sender's other threads. What the backend
// needs of the line must then come from the cycle clock alone.
#include <dlfcn.h>
#include <jack/jack.h>

#include <cstdlib>

namespace {

jack_nframes_t Shift()
{
    static const jack_nframes_t shift = [] {
        const char* text = std::getenv("REFLASH_FRAME_SHIFT");
        return text ? static_cast<jack_nframes_t>(std::strtoul(text, nullptr, 0)) : jack_nframes_t{0};
    }();
    return shift;
}

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int jack_get_cycle_times(const jack_client_t* client, jack_nframes_t* current_frames, jack_time_t* current_usecs,
                         jack_time_t* next_usecs, float* period_usecs)
{
    static const auto next = Next<int (*)(const jack_client_t*, jack_nframes_t*, jack_time_t*, jack_time_t*, float*)>(
        "jack_get_cycle_times");
    const int rc = next(client, current_frames, current_usecs, next_usecs, period_usecs);
    if (rc == 0)
        *current_frames += Shift();
    return rc;
}

jack_nframes_t jack_last_frame_time(const jack_client_t* client)
{
    static const auto next = Next<jack_nframes_t (*)(const jack_client_t*)>("jack_last_frame_time");
    return next(client) + Shift();
}

jack_nframes_t jack_frame_time(const jack_client_t*) { return 0; }

}  // extern "C"
