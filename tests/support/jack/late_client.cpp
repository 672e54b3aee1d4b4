/*
 * JACK hands the object back to two static callbacks as a void pointer: one sleeps when an atomic
 * flag is set, the other appends a time under the mutex that readers also take.
 */
#include "late_client.h"

#include <stdexcept>
#include <thread>

#include "jack_server.h"

namespace jacktest {

LateClient::LateClient(std::chrono::milliseconds lateness) : lateness_(lateness)
{
    jack_status_t status{};
    client_ = jack_client_open(UniqueClientName("late").c_str(), JackNoStartServer, &status);
    if (!client_)
        throw std::runtime_error("late client: cannot open");
    jack_set_process_callback(client_, &LateClient::Process, this);
    jack_set_xrun_callback(client_, &LateClient::Xrun, this);
    if (jack_activate(client_) != 0) {
        // A constructor that throws runs no destructor, so the client is closed here.
        jack_client_close(client_);
        throw std::runtime_error("late client: cannot activate");
    }
}

LateClient::~LateClient()
{
    // Closing ends the callbacks before the members they use are destroyed.
    jack_client_close(client_);
}

std::vector<std::chrono::steady_clock::time_point> LateClient::xruns() const
{
    std::lock_guard lock(mutex_);
    return xruns_;
}

// On JACK's process thread: being late is the point of this client.
int LateClient::Process(jack_nframes_t, void* arg)
{
    auto* self = static_cast<LateClient*>(arg);
    // Reading the request also clears it, so two requests made before one cycle delay that cycle
    // only.
    if (self->late_.exchange(false))
        std::this_thread::sleep_for(self->lateness_);
    return 0;
}

// On JACK's notification thread.
int LateClient::Xrun(void* arg)
{
    auto* self = static_cast<LateClient*>(arg);
    std::lock_guard lock(self->mutex_);
    self->xruns_.push_back(std::chrono::steady_clock::now());
    return 0;
}

}  // namespace jacktest
