// MIDI output over JACK.
//
// One JACK client for the program, opened when the ports are first listed
// and kept for the program's life. An open device is one MIDI output port of
// that client, connected to the destination; closing removes that
// connection. The port is registered once, ahead and off the opener's
// thread, and stays as the client's idle output between transfers; the
// connection is made on the worker once open() has returned, and the block
// waits for it (on jackd2 a registration takes 5-8 ms, a connection 5-12 ms
// when it waits for the next cycle: too long for the window's thread). A server that is
// lost or stops answering drops the client, and the next listing or open
// makes a new one.
//
// Threads:
// - The client's worker (ours) makes every call that may wait for the
//   server: opening and closing the client, activating it, registering
//   ports, connecting, listing. libjack has no time-out, so a caller waits
//   for the worker at most a second; a server that does not answer within it
//   is given up, and the worker (stuck in libjack) is left to finish, or not,
//   on its own.
// - JACK's process thread runs Process() once a cycle: it clears every port
//   of ours and writes each event of an output's block at the frame where its
//   first byte is due on the line model. It also watches its own cycles: a
//   jump in the cycle clock or a wall clock that stood still (a stalled
//   server, a stopped sender) right after events of ours were written
//   damages the block; what had not been written yet is re-timed from where
//   the line is, never sent faster. It never allocates, locks or calls a
//   listener; a block is handed to it by a sequence number (published_ /
//   released_), an output by an atomic pointer.
// - JACK's notification thread runs the shutdown, xrun, registration and
//   connection callbacks: they only count, set flags and post semaphores
//   (a connect notice also looks up which of our ports it names).
// - The client's monitor (ours) turns those into work: it closes the client
//   of a server that has gone, tells the ports listener and wakes the
//   outputs.
// - Each output's watcher (ours) makes that output's listener calls:
//   blockDone() once the block's last byte has left the line and no later
//   evidence can concern it, blockDamaged() when the process thread saw a
//   stall right after events of the block, the server reported an xrun
//   from the block's first cycle to 100 ms after its end, or the block's
//   first event could not go out within 10 s, deviceLost() when
//   the server shut down, our connection to the destination went away (or
//   was never confirmed), or no process cycle ran for a second while a
//   block was out (some JACK servers send no shutdown notice at all: their
//   cycles simply stop). From the moment a loss is decided nothing more is
//   written, also when a stalled server wakes up again.
//
// The files: jack_session.{h,cpp} hold the client and its worker, monitor,
// notification callbacks and process callback; jack_output.{h,cpp} an open
// device, its block, its pacing and its watcher; this one the backend that
// lists the ports and opens devices over the session.
#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jack_output.h"
#include "jack_rules.h"
#include "jack_server_watch.h"
#include "jack_session.h"
#include "platform/midiout/midi_backend.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using jack::Clock;
using jack::Connection;
using jack::JackOutput;
using jack::OwnClients;
using jack::PortsNotice;
using jack::Session;

// How long a caller waits for a server to answer.
constexpr auto kAnswerTimeout = 1s;

bool IsMidiInput(jack_port_t* port)
{
    return port && (jack_port_flags(port) & JackPortIsInput) &&
           std::strcmp(jack_port_type(port), JACK_DEFAULT_MIDI_TYPE) == 0;
}

class JackBackend final : public MidiBackend {
public:
    ~JackBackend() override
    {
        serverWatch_.stop();
        notice_->set(nullptr);
        std::shared_ptr<Session> session;
        {
            std::lock_guard lock(mutex_);
            session = std::move(session_);
        }
        if (session) {
            session->retire();
            if (!session->abandoned())
                session->waitEnded(Clock::now() + kAnswerTimeout);
        }
    }

    std::vector<PortInfo> listPorts() override
    {
        const auto deadline = Clock::now() + kAnswerTimeout;
        bool silent = false;
        const std::shared_ptr<Session> session = usableSession(deadline, &silent);
        if (!session) {
            silent_.store(silent);
            serverWatch_.noClient();  // a server that comes later is looked for
            return {};  // no server, or one that does not answer: nothing to list
        }
        const std::set<std::string> own = OwnClients::get().snapshot();
        auto ports = session->call<std::vector<PortInfo>>(
            [own](jack_client_t* client) { return std::optional(List(client, own)); }, deadline);
        session->activateSoon();
        // No list: given up on while listing, or the server went meanwhile.
        silent_.store(!ports && session->abandoned());
        return ports ? std::move(*ports) : std::vector<PortInfo>{};
    }

    bool silentAtLastListing() const override { return silent_.load(); }

    std::unique_ptr<MidiOutput> open(const std::string& address, OutputListener& listener) override
    {
        const auto deadline = Clock::now() + kAnswerTimeout;
        const std::shared_ptr<Session> session = usableSession(deadline);
        if (!session)
            return nullptr;
        struct Connected {
            int slot;
            jack_nframes_t frame;
        };
        session->activateSoon();
        Session* s = session.get();
        const auto slot = session->call<int>(
            [s, address](jack_client_t* client) -> std::optional<int> {
                if (!IsMidiInput(jack_port_by_name(client, address.c_str())))
                    return std::nullopt;  // the port has gone since it was listed
                const int taken = s->takePort(client);
                return taken < 0 ? std::nullopt : std::optional(taken);
            },
            deadline);
        if (!slot)
            return nullptr;
        auto connection = std::make_shared<Connection>();
        session->connectSoon(*slot, address, connection);
        auto output = std::make_unique<JackOutput>(session, listener, address, *slot, std::move(connection));
        output->start();
        return output;
    }

    void watchPorts(PortsListener* listener) override
    {
        notice_->set(listener);
        serverWatch_.setEnabled(listener != nullptr);
    }

    // A JACK server is its user's, under its name; a PipeWire daemon serving
    // JACK clients is found through the user's runtime folder.
    std::string claimScope() const override
    {
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return "uid" + std::to_string(::getuid()) + "/" + (server && *server ? server : "default") + "/"
            + (runtime ? runtime : "") + "/";
    }

private:
    // The client, opened if there is none; null when the server is absent or
    // does not answer by the deadline. A client kept from before whose
    // cycles have stopped is given half the time: its server may have gone
    // without a word (PipeWire's JACK library 0.3 sends none), and a new client
    // may find a server that answers. `silent`, where given, is set when
    // the server is there but did not answer (also: our client still opening).
    std::shared_ptr<Session> usableSession(Clock::time_point deadline, bool* silent = nullptr)
    {
        std::shared_ptr<Session> session;
        bool fresh = false;
        {
            std::lock_guard lock(mutex_);
            if (session_ && session_->failed()) {
                session_->retire();
                session_.reset();
            }
            if (!session_) {
                session_ = Session::Start(notice_);
                fresh = true;
            }
            session = session_;
        }
        if (!session->waitOpen(deadline)) {
            // A client still opening is waited for again by the next call,
            // rather than a second one stuck beside it.
            if (!session->opening())
                drop(session);
            else if (silent)
                *silent = true;
            return nullptr;
        }
        const auto half = Clock::now() + (deadline - Clock::now()) / 2;
        if (!session->answering(fresh ? deadline : half)) {
            session->abandon();
            drop(session);
            if (fresh && silent)
                *silent = true;
            return fresh ? nullptr : usableSession(deadline, silent);
        }
        return session;
    }

    void drop(const std::shared_ptr<Session>& session)
    {
        std::lock_guard lock(mutex_);
        if (session_ == session) {
            session_->retire();
            session_.reset();
        }
    }

    // On the worker.
    static std::vector<PortInfo> List(jack_client_t* client, const std::set<std::string>& own)
    {
        std::vector<PortInfo> ports;
        const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        if (!names)
            return ports;
        const int nameSize = jack_port_name_size();
        std::vector<char> alias1(static_cast<std::size_t>(nameSize)), alias2(static_cast<std::size_t>(nameSize));
        for (const char** name = names; *name; ++name) {
            jack_port_t* port = jack_port_by_name(client, *name);
            if (!IsMidiInput(port) || jack_port_is_mine(client, port) || own.count(jack::ClientOf(*name)))
                continue;
            PortInfo info;
            info.name = *name;
            info.address = *name;
            info.client = jack::ClientOf(*name);
            info.kind = (jack_port_flags(port) & JackPortIsPhysical) ? PortKind::Hardware : PortKind::Router;
            char* aliases[2] = {alias1.data(), alias2.data()};
            const int count = jack_port_get_aliases(port, aliases);
            std::vector<std::string> found;
            for (int i = 0; i < count && i < 2; ++i)
                found.emplace_back(aliases[i]);
            info.bridgedName = jack::BridgedAlsaName(info.name, found);
            ports.push_back(std::move(info));
        }
        jack_free(names);
        return ports;
    }

    // On the server watch's thread: a client, if a server answers now.
    jack::ServerLook lookForServer()
    {
        if (usableSession(Clock::now() + kAnswerTimeout))
            return jack::ServerLook::Open;
        std::lock_guard lock(mutex_);
        return session_ && session_->opening() ? jack::ServerLook::Opening : jack::ServerLook::None;
    }

    const std::shared_ptr<PortsNotice> notice_ = std::make_shared<PortsNotice>();
    std::mutex mutex_;
    std::shared_ptr<Session> session_;  // guarded by mutex_
    std::atomic<bool> silent_{false};   // the last listing's server did not answer
    // Looks for a server while there is no client; last, so that it goes first.
    jack::ServerWatch serverWatch_{[this] { return lookForServer(); }, [this] { notice_->changed(); }};
};

}  // namespace

std::unique_ptr<MidiBackend> MakeJackBackend()
{
    return std::make_unique<JackBackend>();
}

}  // namespace platform
