#pragma once
// A fresh JACK server for one test: dummy driver, real-time scheduling, a
// name of its own, and JACK_DEFAULT_SERVER set in this process so that
// every client opened here finds it. Stopped by its PID; it never outlives
// this process, and takes none of the machine's JACK server slots where the
// kernel allows (server_process.h).
//
// The server runs synchronously (-S): a cycle ends when every client has
// finished it. In the default mode a client that is late on a busy machine
// (or under a sanitizer) misses its cycle and the events in it are gone
// before any of our code sees them. Real-time scheduling (-R) keeps a busy
// machine's late cycles rare: each one's xrun notice fails a transfer as
// possibly damaged.
//
// A user without the right to realtime gets what such a user's own server
// is: one that asks for realtime, runs at normal priority, and has a period
// a busy machine keeps (4,096 frames, 85 ms, instead of 1,024). Asked for
// with -r instead, jackd waits 5 s rather than a few periods for a client
// that closes, and the next client's open meets a server that does not
// answer. Tests that bound a time by the period read it from the server.
#include <jack/jack.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "registry.h"

namespace jacktest {

// libjack binds a socket named after the client (not after the server)
// while the client opens, so clients of one name in tests running side by
// side break each other's open: names get the process id.
std::string UniqueClientName(const std::string& base);

// Whether this process may have realtime scheduling as jackd -R asks for it.
bool RealtimeAllowed();
// The period of the test servers, jackd and PipeWire: 1,024 frames with
// realtime, 4,096 without.
jack_nframes_t TestPeriod();

// Whether the server's period is so long that the output's wait for
// evidence after a block's last byte (three cycles and 100 ms) outlasts the
// transmitter's final wait of 500 ms: the transfer then succeeds straight
// from its last block, with no 99 on the bar before it. True at 4,096
// frames, false at 1,024. True also on PipeWire 0.3, whose profiler (the
// word on cycles a receiver missed, which a block's end waits for) reports
// in batches up to half a second apart.
bool FinalWaitOutlasted(jack_client_t* client);

// Waits until a port of that name exists on the server.
bool WaitForPort(const std::string& port, std::chrono::milliseconds timeout);

// For a benchmark's start, before any client opens: one process can be a
// client of only one server (one of libjack 1.9's clients of a second server
// crashed or hung it). When a server answers already where this process's
// clients look, says so in one line on standard error and exits with 2.
void RefuseAServerAlreadyThere(const char* program);

// What the tests that run on either kind of server do with it.
class TestServer {
public:
    virtual ~TestServer() = default;
    // The server vanishes at once (SIGKILL).
    virtual void kill() = 0;
    // After kill(), once this process has closed its clients of the dead
    // server: whatever the server left behind is cleaned up. Also done by
    // the destructor.
    virtual void reap() {}
    // Stops (SIGSTOP) or resumes (SIGCONT) the server: its cycles stop
    // without any notice to the clients.
    virtual void pause() = 0;
    virtual void resume() = 0;
    // jackd tells its clients when it goes and when a cycle was late;
    // PipeWire's JACK library tells neither.
    virtual bool isPipeWire() const { return false; }
};

// A fresh jackd, or a fresh PipeWire daemon when REFLASH_TEST_SERVER is
// "pipewire" (the test itself then runs under pw-jack, so that its JACK
// clients use PipeWire's JACK library).
std::unique_ptr<TestServer> StartTestServer();

class JackServer final : public TestServer {
public:
    // Starts the server and waits until a client can connect; throws
    // std::runtime_error when it does not come up.
    JackServer();
    // SIGTERM by PID, then removes what the server left in /dev/shm.
    ~JackServer() override;
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // The files named after it are removed as well.
    void kill() override;
    // A short-lived server of the same name reclaims the shared memory the
    // dead one left.
    void reap() override;
    void pause() override;
    void resume() override;

    // Files in /dev/shm that carry this server's name.
    static std::vector<std::string> ShmFilesOf(const std::string& name);

private:
    void launch();
    void launchOnce();
    void stop(int signal);
    void removeLeftovers() const;

    std::string name_;
    pid_t pid_ = -1;
    bool paused_ = false;
    bool killed_ = false;
};

// A PipeWire daemon of its own: a fresh XDG_RUNTIME_DIR (mode 0700), set in
// this process, and the daemon's default configuration (but the period, see
// TestPeriod), whose dummy driver runs the JACK clients' cycles. No session
// manager, no D-Bus.
class PipeWireServer final : public TestServer {
public:
    // Throws std::runtime_error when it does not come up.
    PipeWireServer();
    // SIGTERM by PID; the runtime folder is removed.
    ~PipeWireServer() override;
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    void kill() override;
    void pause() override;
    void resume() override;
    bool isPipeWire() const override { return true; }
    pid_t pid() const { return pid_; }

private:
    void stop(int signal);

    std::string runtimeDir_;
    pid_t pid_ = -1;
    bool paused_ = false;
};

}  // namespace jacktest
