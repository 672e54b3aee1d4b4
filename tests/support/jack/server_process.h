#pragma once
// How the kit's servers run beside the process that starts them.
//
// They never outlive it: each is a child of one thread of the kit that lasts
// as long as the process, and the kernel sends it SIGKILL when that thread
// goes. (The kernel ties a child's death signal to the thread that forked
// it, not to the process: a server started by a test's own thread would die
// with that thread.)
//
// They take none of the machine's 8 JACK server slots: a process that links
// the kit's servers enters, before main, a mount namespace with a /dev/shm
// of its own (an empty tmpfs), where jackd keeps its registry, sockets and
// semaphores. Its children (the servers, reflash-send, the recorder) share
// it. As root that needs only the mount namespace; an ordinary user gets a
// user namespace as well that maps the user to itself, and gives up the
// capabilities it held there once /dev/shm is mounted, so that the process
// can do nothing more than before. Where the kernel refuses (a chroot, a
// process with threads already, a kernel without unprivileged user
// namespaces) the process keeps the machine's /dev/shm.
#include <sys/types.h>

#include <string>
#include <vector>

namespace jacktest {

// Starts argv[0] (looked up in PATH) with standard input from /dev/null and
// standard output and error into `log`; -1 when it cannot be started. The
// child can be waited for and signalled from any thread of this process.
// A non-empty `env` is the child's whole environment instead of this one's.
pid_t SpawnServer(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::string>& env = {});

// Whether this process runs with a /dev/shm of its own.
bool InPrivateShm();

}  // namespace jacktest
