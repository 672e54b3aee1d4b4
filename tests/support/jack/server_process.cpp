#include "server_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace jacktest {
namespace {

bool WriteProcFile(const char* path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

bool SingleThreaded()
{
    std::error_code ec;
    std::size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++threads;
    return !ec && threads == 1;
}

// The capabilities a new user namespace grants its first process: dropped,
// so that this process may do no more than its user could before (read a
// file of its own that it made unreadable, say).
void DropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    syscall(SYS_capset, &header, data);
}

// Both namespaces can only be entered while this process has one thread: a
// mount namespace entered later would hold only the calling thread.
bool EnterPrivateShm()
{
    if (!SingleThreaded())
        return false;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    bool ownUsers = false;
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        ownUsers = true;
        WriteProcFile("/proc/self/setgroups", "deny");
        WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // A mount on a shared /dev/shm would reach the machine's mount
    // namespace too; /dev/shm made private first keeps it here. A /dev/shm
    // that is no mount of its own is left as it is.
    const bool mounted = mount(nullptr, "/dev/shm", nullptr, MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
    if (ownUsers)
        DropCapabilities();
    return mounted;
}

const bool kPrivateShm = EnterPrivateShm();

// The thread the servers are children of: it waits for work until the
// process ends, and is never destroyed (a condition variable destroyed at
// exit under a waiting thread would hang the exit).
class SpawningThread {
public:
    static SpawningThread& Get()
    {
        static auto* thread = new SpawningThread;
        return *thread;
    }

    void run(const std::function<void()>& work)
    {
        std::lock_guard one(callers_);
        std::unique_lock lock(mutex_);
        work_ = &work;
        changed_.notify_all();
        changed_.wait(lock, [this] { return work_ == nullptr; });
    }

private:
    SpawningThread()
    {
        // Signals for the process go to its other threads.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        std::thread([this] { loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    [[noreturn]] void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return work_ != nullptr; });
            (*work_)();
            work_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex callers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* work_ = nullptr;
};

}  // namespace

pid_t SpawnServer(const std::vector<std::string>& argv, const std::string& log, const std::vector<std::string>& env)
{
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    std::vector<std::string> vars = env;
    std::vector<char*> envp;
    for (std::string& var : vars)
        envp.push_back(var.data());
    envp.push_back(nullptr);
    char** const childEnv = env.empty() ? environ : envp.data();
    const pid_t parent = getpid();
    pid_t pid = -1;
    SpawningThread::Get().run([&] {
        pid = fork();
        if (pid != 0)
            return;
        // From here until exec only async-signal-safe calls.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)  // this process ended meanwhile
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(out, STDERR_FILENO) < 0)
            _exit(127);
        execvpe(pointers[0], pointers.data(), childEnv);
        _exit(127);
    });
    return pid;
}

bool InPrivateShm()
{
    return kPrivateShm;
}

}  // namespace jacktest
