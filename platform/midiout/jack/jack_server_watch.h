#pragma once
// While the program has no JACK client, a server that starts later (or a
// stopped one that resumes) must still be found, without anyone listing
// again and again on the window's thread. The watch looks where servers
// leave their sockets, a jackd2 server in /dev/shm and a PipeWire daemon in
// the user's runtime folder, twice a second (a few stat calls), and only
// when one is there tries a client, off the caller's thread. Once a client
// opens it says so, and rests until told again that there is none.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::jack {

// What one try for a client found.
enum class ServerLook {
    Open,     // a client is open and its server answers
    Opening,  // a client waits for a server that does not answer yet (stopped)
    None,     // no server to be had
};

// The places a server's socket appears for this process's settings
// (JACK_DEFAULT_SERVER, XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE),
// read anew at each look.
std::vector<std::string> ServerSocketPaths();

class ServerWatch {
public:
    // tryClient: opens a client if a server answers, waiting about a second
    // at most. found: a client opened, its ports are there to be listed.
    // Both are called on the watch's own thread.
    ServerWatch(std::function<ServerLook()> tryClient, std::function<void()> found);
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    // Looks only while someone wants to hear of new ports.
    void setEnabled(bool enabled);
    // The program has no client now: look until one opens.
    void noClient();
    // Ends the watch for good; when it returns, no call is running or will run.
    void stop();

private:
    void run();

    const std::function<ServerLook()> m_tryClient;
    const std::function<void()> m_found;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_enabled = false;  // guarded by m_mutex
    bool m_looking = false;  // guarded by m_mutex
    bool m_stop = false;     // guarded by m_mutex
    std::thread m_thread;    // started with the first look
};

}  // namespace platform::jack
