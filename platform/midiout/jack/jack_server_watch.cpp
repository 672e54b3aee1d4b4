// Finding a JACK server that comes after the program looked.
#include "jack_server_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace platform::jack {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the socket places are looked at while there is no client.
constexpr auto kLookInterval = 500ms;
// After a try that found no server at a socket (one left by a server that
// was killed, or a daemon that serves no JACK clients), the next waits
// longer each time, up to this; a socket made anew is tried at once.
constexpr auto kLongestPause = 8s;
constexpr int kQuickTries = 4;

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// What the places hold: a socket made anew reads differently.
std::vector<std::pair<ino_t, long long>> Look(const std::vector<std::string>& paths)
{
    std::vector<std::pair<ino_t, long long>> seen;
    for (const std::string& path : paths) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0)
            seen.emplace_back(st.st_ino, static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
        else
            seen.emplace_back(0, 0);
    }
    return seen;
}

}  // namespace

std::vector<std::string> ServerSocketPaths()
{
    std::vector<std::string> paths;
    // jackd2: its request socket, named after the server and the user.
    std::string server = Env("JACK_DEFAULT_SERVER");
    if (server.empty())
        server = "default";
    paths.push_back("/dev/shm/jack_" + server + "_" + std::to_string(::getuid()) + "_0");
    // PipeWire's daemon, which serves JACK clients through its own library.
    std::string runtime = Env("PIPEWIRE_RUNTIME_DIR");
    if (runtime.empty())
        runtime = Env("XDG_RUNTIME_DIR");
    std::string remote = Env("PIPEWIRE_REMOTE");
    if (remote.empty())
        remote = "pipewire-0";
    if (!runtime.empty() && remote.front() != '/')
        paths.push_back(runtime + "/" + remote);
    else if (remote.front() == '/')
        paths.push_back(remote);
    return paths;
}

ServerWatch::ServerWatch(std::function<ServerLook()> tryClient, std::function<void()> found)
    : m_tryClient(std::move(tryClient)), m_found(std::move(found))
{
}

ServerWatch::~ServerWatch() { stop(); }

void ServerWatch::setEnabled(bool enabled)
{
    std::lock_guard lock(m_mutex);
    m_enabled = enabled;
    m_wake.notify_all();
}

void ServerWatch::noClient()
{
    std::lock_guard lock(m_mutex);
    if (m_stop)
        return;
    m_looking = true;
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_wake.notify_all();
}

void ServerWatch::stop()
{
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_wake.notify_all();
        thread = std::move(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

void ServerWatch::run()
{
    std::vector<std::pair<ino_t, long long>> tried;  // the places at the last try
    int failures = 0;
    auto nextTry = Clock::now();
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stop)
            return;
        if (!m_enabled || !m_looking) {
            m_wake.wait(lock);
            tried.clear();
            failures = 0;
            continue;
        }
        lock.unlock();
        const auto seen = Look(ServerSocketPaths());
        const bool there = std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.first != 0; });
        bool opened = false;
        if (there && (seen != tried || Clock::now() >= nextTry)) {
            if (seen != tried)
                failures = 0;
            tried = seen;
            switch (m_tryClient()) {
            case ServerLook::Open:
                opened = true;
                break;
            case ServerLook::Opening:
                // A stopped server: the client waits for it, and the next
                // look waits with it.
                nextTry = Clock::now();
                break;
            case ServerLook::None: {
                ++failures;
                auto pause = kLookInterval;
                for (int i = kQuickTries; i < failures && pause < kLongestPause; ++i)
                    pause *= 2;
                nextTry = Clock::now() + std::min<Clock::duration>(pause, kLongestPause);
                break;
            }
            }
        }
        lock.lock();
        if (opened) {
            m_looking = false;
            lock.unlock();
            m_found();
            lock.lock();
            continue;
        }
        m_wake.wait_for(lock, kLookInterval, [&] { return m_stop; });
    }
}

}  // namespace platform::jack
