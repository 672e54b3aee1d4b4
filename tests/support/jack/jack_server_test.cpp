// The test servers against the ways a test ends and the machine it runs on:
// a process that holds one and is killed takes it along, and other
// programs' servers that fill the machine's registry of 8 do not hold up a
// test's own.
//
// Run as `jack_server_test --hold KIND`, this program is the holder: it
// starts a server of that kind (jackd, jackd-from-a-thread, pipewire),
// prints "server PID" once a client reaches it, and waits to be killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "server_process.h"
#include "tests/support/files.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool ClientReaches()
{
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open(jacktest::UniqueClientName("holder").c_str(), JackNoStartServer, &status);
    if (!client)
        return false;
    jack_client_close(client);
    return true;
}

int Hold(const std::string& kind)
{
    std::unique_ptr<jacktest::TestServer> server;
    pid_t pid = -1;
    try {
        if (kind == "jackd") {
            auto jackd = std::make_unique<jacktest::JackServer>();
            pid = jackd->pid();
            server = std::move(jackd);
        } else if (kind == "jackd-from-a-thread") {
            pid_t starter = 0;
            std::thread([&] {
                starter = static_cast<pid_t>(syscall(SYS_gettid));
                auto jackd = std::make_unique<jacktest::JackServer>();
                pid = jackd->pid();
                server = std::move(jackd);
            }).join();
            // Gone from the process's tasks: the kernel is done with it,
            // and has sent whatever it sends its children.
            const std::string task = "/proc/self/task/" + std::to_string(starter);
            while (std::filesystem::exists(task))
                std::this_thread::sleep_for(1ms);
        } else if (kind == "pipewire") {
            auto daemon = std::make_unique<jacktest::PipeWireServer>();
            pid = daemon->pid();
            server = std::move(daemon);
        } else {
            std::printf("unknown kind %s\n", kind.c_str());
            return 2;
        }
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    if (!ClientReaches()) {
        std::printf("failed: the server %d does not answer\n", static_cast<int>(pid));
        return 1;
    }
    std::printf("server %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    for (;;)
        pause();
}

// A shell test's beginning: the test library's own private /dev/shm and
// start_server, then it waits with no child of its own.
const char kShellHolder[] = R"(set -euo pipefail
source "$REFLASH_JACK_TEST_LIB"
private_shm "$@"
work=$1
fail() { echo "failed: $*"; exit 1; }
start_server "held$$"
echo "server $server_pid"
read -r _
)";

// This program, as started (/proc/self/exe names it from the root of the
// mount namespace it was opened in, which in a chroot is not this one's).
std::string gSelf;

std::string Self()
{
    return gSelf;
}

// A holder: a process of its own whose standard output is read here.
class Holder {
public:
    Holder(std::vector<std::string> command, const std::filesystem::path& work)
    {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& arg : command)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The holder's logs and PipeWire's runtime folder go where this
        // test removes them.
        setenv("TMPDIR", work.c_str(), 1);
        setenv("REFLASH_JACK_TEST_LIB", REFLASH_JACK_TEST_LIB, 1);
        setenv("REFLASH_JACK_RECLAIM", REFLASH_JACK_RECLAIM, 1);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        unsetenv("TMPDIR");
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];  // kept open: the shell holder waits for it to close
        if (rc != 0)
            throw std::runtime_error("cannot start " + command[0]);
    }
    ~Holder()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(in_);
    }

    // Its first line of output; empty when it ended without one.
    std::string firstLine()
    {
        std::string line;
        char c = 0;
        while (::read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    void kill()
    {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

struct HolderKind {
    const char* name;
    std::vector<std::string> (*command)(const std::filesystem::path& work);
};

void PrintTo(const HolderKind& kind, std::ostream* out)
{
    *out << kind.name;
}

const HolderKind kJackdOnTheMainThread{
    "KitJackdOnTheMainThread", [](const std::filesystem::path&) { return std::vector<std::string>{Self(), "--hold", "jackd"}; }};
const HolderKind kShellStartServer{"ShellStartServer", [](const std::filesystem::path& work) {
                                       const std::filesystem::path script = work / "holder.sh";
                                       std::ofstream(script) << kShellHolder;
                                       return std::vector<std::string>{"bash", script.string(), work.string()};
                                   }};
const HolderKind kHolders[] = {
    kJackdOnTheMainThread,
    // The thread that started it ends long before the process: the server
    // must outlive the thread and still go with the process.
    {"KitJackdFromAThreadThatEnded",
     [](const std::filesystem::path&) { return std::vector<std::string>{Self(), "--hold", "jackd-from-a-thread"}; }},
    {"KitPipeWireDaemon",
     [](const std::filesystem::path&) { return std::vector<std::string>{REFLASH_PW_JACK, Self(), "--hold", "pipewire"}; }},
    kShellStartServer,
};

class Work {
public:
    Work()
    {
        std::string dir = (std::filesystem::temp_directory_path() / "reflash-held-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            throw std::runtime_error("no folder");
        path_ = dir;
    }
    ~Work()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Starts the holder and returns its server's PID; -1 (with a failure
// noted) when it told no server.
pid_t ServerOf(Holder& holder)
{
    const std::string line = holder.firstLine();
    if (line.rfind("server ", 0) != 0) {
        ADD_FAILURE() << "the holder started no server: " << line;
        return -1;
    }
    return static_cast<pid_t>(std::atoi(line.c_str() + 7));
}

// Kills the holder and waits, up to a deadline generous for a loaded
// machine, for its server to end.
void ExpectServerGoesWithItsHolder(Holder& holder, pid_t server)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
    ASSERT_GE(pidfd, 0) << "the server " << server << " had ended before its holder was killed";
    holder.kill();
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = poll(&ended, 1, 20'000) == 1;
    EXPECT_TRUE(gone) << "the server " << server << " still ran 20 s after its holder was killed";
    if (!gone)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close(pidfd);
    // A holder without a /dev/shm of its own left its server's entry in the
    // machine's registry: freed, so that test runs do not fill it. The entry
    // counts as taken until the server is reaped too, by whoever took in the
    // holder's orphans.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::kill(server, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    jacktest::ReclaimDeadServerEntries();
}

// What a server of a new name ("ninth") says when started here: its log once
// it has ended, or after 20 s.
std::string NinthServerLog(const Work& work)
{
    const std::string log = (work.path() / "ninth.log").string();
    const pid_t ninth = jacktest::SpawnServer({"jackd", "-n", "ninth", "-d", "dummy"}, log);
    if (ninth <= 0)
        return "cannot start jackd";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (waitpid(ninth, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (::kill(ninth, SIGKILL) == 0)
        waitpid(ninth, nullptr, 0);
    return testsupport::ReadFile(log);
}

class KilledHolder : public testing::TestWithParam<HolderKind> {};

TEST_P(KilledHolder, TakesItsServerAlong)
{
    Work work;
    Holder holder(GetParam().command(work.path()), work.path());
    const pid_t server = ServerOf(holder);
    ASSERT_GT(server, 0);
    ExpectServerGoesWithItsHolder(holder, server);
}

INSTANTIATE_TEST_SUITE_P(Server, KilledHolder, testing::ValuesIn(kHolders),
                         [](const testing::TestParamInfo<HolderKind>& param) { return param.param.name; });

// Eight servers in this process's /dev/shm stand for other programs' on the
// machine, as far as the holders (its children) can tell: the registry is
// full, and a test server still starts at once.
TEST(RegistryFullOutside, ATestServerStillStarts)
{
    if (!jacktest::InPrivateShm())
        GTEST_SKIP() << "no /dev/shm of this test's own: the machine's registry is not ours to fill";
    std::vector<std::unique_ptr<jacktest::JackServer>> others;
    for (int i = 0; i < 8; ++i)
        others.push_back(std::make_unique<jacktest::JackServer>());
    {
        // A ninth is refused here.
        Work work;
        const std::string text = NinthServerLog(work);
        ASSERT_NE(text.find("Too many servers"), std::string::npos) << "a ninth server was not refused: " << text;
    }
    for (const HolderKind& kind : {kJackdOnTheMainThread, kShellStartServer}) {
        SCOPED_TRACE(kind.name);
        Work work;
        Holder holder(kind.command(work.path()), work.path());
        const pid_t server = ServerOf(holder);
        if (server > 0)
            ExpectServerGoesWithItsHolder(holder, server);
    }
}

// Servers killed with their tests keep their places in the registry, and
// jackd frees only one of its own name: eight of them refuse every new
// server. A bash test's server still starts, as the kit's own do.
TEST(RegistryLeftByKilledServers, AShellTestServerStillStarts)
{
    if (!jacktest::InPrivateShm())
        GTEST_SKIP() << "no /dev/shm of this test's own: the machine's registry is not ours to fill";
    Work work;
    const auto start = [&](const std::string& name) {
        return jacktest::SpawnServer({"jackd", "-n", name, "-d", "dummy"}, (work.path() / (name + ".log")).string());
    };
    // Asked from a process of its own: one process is a client of one
    // server only.
    const auto answers = [](const std::string& name) {
        const std::string probe = "JACK_DEFAULT_SERVER=" + name + " jack_wait -c 2>/dev/null | grep -qx running";
        return std::system(probe.c_str()) == 0;
    };
    for (int i = 0; i < 8; ++i) {
        const std::string name = "killed" + std::to_string(getpid()) + "n" + std::to_string(i);
        const pid_t pid = start(name);
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!answers(name) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // The registry is full: a server of a new name is refused.
    ASSERT_NE(NinthServerLog(work).find("Too many servers"), std::string::npos)
        << "the killed servers left the registry with room";
    // The holder shares this test's /dev/shm, as a test does where the
    // kernel gives it none of its own.
    setenv("REFLASH_TEST_PRIVATE_SHM", "1", 1);
    Holder holder(kShellStartServer.command(work.path()), work.path());
    unsetenv("REFLASH_TEST_PRIVATE_SHM");
    const pid_t server = ServerOf(holder);
    if (server > 0)
        ExpectServerGoesWithItsHolder(holder, server);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0)
        return Hold(argv[2]);
    gSelf = std::filesystem::absolute(argv[0]).string();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
