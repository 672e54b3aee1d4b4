/*
 * Starts a private jackd or PipeWire daemon as a child process and hands it over only once a probe
 * client has connected to it. In both server classes pid_ is positive while a child runs and -1
 * once it has been waited for, and paused_ remembers a SIGSTOP still in force. The constructors
 * change this process's environment, so a server must be built before the clients meant to find it
 * are opened. A killed jackd is cleaned up by running another of the same name, while PipeWire's
 * files sit in one folder that its destructor deletes.
 */
#include "jack_server.h"
#include "tests/support/files.h"

#include <jack/jack.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "server_process.h"

namespace jacktest {
namespace {

void Quiet(const char*) {}

// The process id separates tests running side by side, the counter separates servers within one
// process: the first two in process 4242 are "rfl4242n1" and "rfl4242n2".
std::string UniqueName()
{
    static std::atomic<int> counter{0};
    return "rfl" + std::to_string(getpid()) + "n" + std::to_string(++counter);
}

// The server of that name, or where this process's clients look by default.
bool ClientCanConnect(const char* name)
{
    jack_status_t status{};
    const std::string probe = "reflash-probe-" + std::to_string(getpid());
    // JackNoStartServer matters here: without it libjack could start a server itself, and the
    // probe would then find what it had just created.
    jack_client_t* client =
        name ? jack_client_open(probe.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                name)
             : jack_client_open(probe.c_str(), JackNoStartServer, &status);
    if (!client)
        return false;
    jack_client_close(client);
    return true;
}

}  // namespace

bool RealtimeAllowed()
{
    // A thread of our own asks for what jackd -R asks for: SCHED_FIFO at
    // priority 10.
    static const bool allowed = [] {
        bool ok = false;
        // The request is made on a throwaway thread so that the caller's own scheduling stays as
        // it was; the static keeps the answer for later calls.
        std::thread probe([&ok] {
            sched_param param{};
            param.sched_priority = 10;
            ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        });
        // The join comes before ok is read, so the probe's write to it is complete.
        probe.join();
        return ok;
    }();
    return allowed;
}

jack_nframes_t TestPeriod()
{
    return RealtimeAllowed() ? 1024 : 4096;
}

bool FinalWaitOutlasted(jack_client_t* client)
{
    return jack_get_buffer_size(client) > 1024 || std::strstr(jack_get_version_string(), "PipeWire 0.") != nullptr;
}

std::string UniqueClientName(const std::string& base)
{
    return base + "-" + std::to_string(getpid());
}

bool WaitForPort(const std::string& port, std::chrono::milliseconds timeout)
{
    jack_status_t status{};
    jack_client_t* client = jack_client_open(UniqueClientName("look").c_str(), JackNoStartServer, &status);
    if (!client)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool found = false;
    // The port is looked up before the clock, so even a zero timeout gets one look.
    while (!(found = jack_port_by_name(client, port.c_str()) != nullptr) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    jack_client_close(client);
    return found;
}

void RefuseAServerAlreadyThere(const char* program)
{
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    if (!ClientCanConnect(nullptr))
        return;
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    std::fprintf(stderr,
                 "%s: the JACK server \"%s\" answers already; this benchmark runs on a server of its own, and one "
                 "process can be a client of only one\n",
                 program, name && *name ? name : "default");
    std::exit(2);
}

JackServer::JackServer() : name_(UniqueName())
{
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    // Clients that name no server look here, which lets the code under test reach this one without
    // knowing its name.
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    launch();
}

JackServer::~JackServer()
{
    if (pid_ > 0) {
        // A stopped process does not act on SIGTERM until it is continued, and stop() waits
        // without a limit, so a paused server would hang the test here.
        if (paused_)
            ::kill(pid_, SIGCONT);
        stop(SIGTERM);
    }
    reap();
    removeLeftovers();
}

void JackServer::launch()
{
    // JACK keeps at most 8 servers at a time on a machine; other tests may
    // hold them all for a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        try {
            launchOnce();
            return;
        } catch (const std::runtime_error& e) {
            // The reason is known only from jackd's own output, which launchOnce() puts into the
            // exception's text. Any other failure is passed on at once.
            const bool busy = std::string(e.what()).find("Too many servers") != std::string::npos;
            if (!busy || std::chrono::steady_clock::now() > deadline)
                throw;
            ReclaimDeadServerEntries();
            // The pause depends on the process id, from 200 to 500 ms, so that waiting tests do
            // not all retry in step: process 4245 gives 4245 % 7 = 3 and waits 350 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + (getpid() % 7) * 50));
        }
    }
}

void JackServer::launchOnce()
{
    const std::string log = (std::filesystem::temp_directory_path() / (name_ + ".log")).string();
    pid_ = SpawnServer({"jackd", "-n", name_, "-R", "-S", "-d", "dummy", "-r", "48000", "-p", std::to_string(TestPeriod())},
                       log);
    if (pid_ < 0)
        throw std::runtime_error("cannot start jackd");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ClientCanConnect(name_.c_str())) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already collected the child, so its number may be given to another
            // process and must not be signalled again.
            pid_ = -1;
            const std::string text = testsupport::ReadFile(log);
            std::filesystem::remove(log);
            throw std::runtime_error("jackd " + name_ + " exited at start: " + text);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop(SIGKILL);
            const std::string text = testsupport::ReadFile(log);
            std::filesystem::remove(log);
            throw std::runtime_error("jackd " + name_ + " did not come up: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::filesystem::remove(log);
}

// Call only with pid_ above 0: kill() with -1 would signal every process this user may signal.
// Blocks until the child has ended.
void JackServer::stop(int signal)
{
    ::kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void JackServer::kill()
{
    if (pid_ <= 0)
        return;
    // SIGKILL also ends a stopped process, so no SIGCONT is needed first.
    stop(SIGKILL);
    paused_ = false;
    killed_ = true;
    removeLeftovers();
}

void JackServer::reap()
{
    if (!killed_)
        return;
    // Cleared before the launch, so a second call, such as the destructor's after a test's own,
    // does nothing.
    killed_ = false;
    // A starting server releases the segments of servers that are gone,
    // and one that stops normally removes its own.
    try {
        launch();
        stop(SIGTERM);
    } catch (const std::runtime_error&) {
        // the files named after it are removed below all the same
    }
    removeLeftovers();
}

void JackServer::pause()
{
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0)
        paused_ = true;
}

void JackServer::resume()
{
    if (pid_ > 0 && paused_ && ::kill(pid_, SIGCONT) == 0)
        paused_ = false;
}

std::unique_ptr<TestServer> StartTestServer()
{
    const char* kind = std::getenv("REFLASH_TEST_SERVER");
    if (kind && std::string(kind) == "pipewire")
        return std::make_unique<PipeWireServer>();
    return std::make_unique<JackServer>();
}

PipeWireServer::PipeWireServer()
{
    jack_set_error_function(Quiet);
    jack_set_info_function(Quiet);
    std::string dir = (std::filesystem::temp_directory_path() / "reflash-pw-XXXXXX").string();
    if (!mkdtemp(dir.data()))  // mode 0700
        throw std::runtime_error("cannot make a runtime folder for PipeWire");
    runtimeDir_ = dir;
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    // PipeWire prefers this variable to XDG_RUNTIME_DIR, and PIPEWIRE_REMOTE could name another
    // daemon; either would lead clients away from the new folder.
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PIPEWIRE_REMOTE");

    const std::string log = runtimeDir_ + "/pipewire.log";
    // Without realtime, the daemon's graph runs at the test servers' longer
    // period too: a drop-in of its own, read through XDG_CONFIG_HOME.
    std::vector<std::string> env;
    if (TestPeriod() != 1024) {
        const std::filesystem::path dropIns = runtimeDir_ + "/config/pipewire/pipewire.conf.d";
        std::filesystem::create_directories(dropIns);
        const std::string period = std::to_string(TestPeriod());
        // Equal default, minimum and maximum pin the period, whatever a client asks for. The
        // temporary stream closes at the end of the statement, so the file is complete before the
        // daemon starts.
        std::ofstream(dropIns / "period.conf") << "context.properties = {\n"
                                                << "    default.clock.quantum = " << period << "\n"
                                                << "    default.clock.min-quantum = " << period << "\n"
                                                << "    default.clock.max-quantum = " << period << "\n"
                                                << "}\n";
        // The old entry is left out so that the list holds XDG_CONFIG_HOME just once, with the new
        // value.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0)
                env.emplace_back(*e);
        env.push_back("XDG_CONFIG_HOME=" + runtimeDir_ + "/config");
    }
    pid_ = SpawnServer({"pipewire"}, log, env);
    if (pid_ < 0) {
        // A constructor that throws gets no destructor call, so the folder has to be removed here.
        std::filesystem::remove_all(runtimeDir_);
        throw std::runtime_error("cannot start pipewire");
    }
    // Up once its socket is there and a JACK client can open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(runtimeDir_ + "/pipewire-0") || !ClientCanConnect("default")) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
            // The log lies inside the runtime folder and must be read before that is deleted.
            const std::string text = testsupport::ReadFile(log);
            if (pid_ > 0)
                stop(SIGKILL);
            std::filesystem::remove_all(runtimeDir_);
            throw std::runtime_error("pipewire did not come up: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PipeWireServer::~PipeWireServer()
{
    if (pid_ > 0) {
        if (paused_)
            ::kill(pid_, SIGCONT);
        stop(SIGTERM);
    }
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

void PipeWireServer::stop(int signal)
{
    ::kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void PipeWireServer::kill()
{
    if (pid_ > 0)
        stop(SIGKILL);
    paused_ = false;
}

void PipeWireServer::pause()
{
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) == 0)
        paused_ = true;
}

void PipeWireServer::resume()
{
    if (pid_ > 0 && paused_ && ::kill(pid_, SIGCONT) == 0)
        paused_ = false;
}

std::vector<std::string> JackServer::ShmFilesOf(const std::string& name)
{
    // The server's socket "jack_NAME_UID_0" and semaphores "jack_sem.UID_NAME_CLIENT".
    const std::string mark = "_" + name + "_";
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string file = entry.path().filename().string();
        if (file.find(mark) != std::string::npos)
            files.push_back(entry.path().string());
    }
    return files;
}

void JackServer::removeLeftovers() const
{
    std::error_code ec;
    for (const std::string& file : ShmFilesOf(name_))
        std::filesystem::remove_all(file, ec);
}

}  // namespace jacktest
