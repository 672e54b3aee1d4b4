#pragma once
// A fresh JACK server for one test: dummy driver, no real-time scheduling,
// a name of its own, and JACK_DEFAULT_SERVER set in this process so that
// every client opened here finds it. Stopped by its PID.
//
// The server runs synchronously (-S): a cycle ends when every client has
// finished it. In the default mode a client that is late on a busy machine
// (or under a sanitizer) misses its cycle and the events in it are gone
// before any of our code sees them.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace jacktest {

// libjack binds a socket named after the client (not after the server)
// while the client opens, so clients of one name in tests running side by
// side break each other's open: names get the process id.
std::string UniqueClientName(const std::string& base);

// Waits until a port of that name exists on the server.
bool WaitForPort(const std::string& port, std::chrono::milliseconds timeout);

class JackServer {
public:
    // Starts the server and waits until a client can connect; throws
    // std::runtime_error when it does not come up.
    JackServer();
    // SIGTERM by PID, then removes what the server left in /dev/shm.
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // The server vanishes at once (SIGKILL); the files named after it are
    // removed.
    void kill();
    // After kill(), once this process has closed its clients of the dead
    // server: a short-lived server of the same name reclaims the shared
    // memory the dead one left. Also done by the destructor.
    void reap();
    // Stops (SIGSTOP) or resumes (SIGCONT) the server: its cycles stop
    // without any notice to the clients.
    void pause();
    void resume();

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

}  // namespace jacktest
