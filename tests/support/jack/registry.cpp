#include "registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace jacktest {

// A server that was killed (by a test, or with a test that was killed)
// leaves its entry in "jack-shm-registry", and once 8 are left no server
// starts any more ("Too many servers already active"). Freed under the
// registry's lock. Layout of jackd2's shm.h: a 24-byte header, then 8
// entries of a pid_t and a 257-byte name, 264 bytes each.
void ReclaimDeadServerEntries()
{
    constexpr std::size_t kHeader = 24, kEntry = 264, kServers = 8;
    const int fd = ::open("/dev/shm/jack-shm-registry", O_RDWR);
    if (fd < 0)
        return;
    void* map = mmap(nullptr, kHeader + kServers * kEntry, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return;
    const int lock = semget(0x282929, 1, 0666);  // JACK_SEMAPHORE_KEY
    sembuf take{0, -1, SEM_UNDO}, give{0, 1, SEM_UNDO};
    const bool locked = lock >= 0 && semop(lock, &take, 1) == 0;
    auto* bytes = static_cast<char*>(map);
    for (std::size_t i = 0; i < kServers; ++i) {
        char* entry = bytes + kHeader + i * kEntry;
        pid_t pid = 0;
        std::memcpy(&pid, entry, sizeof pid);
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
            std::memset(entry, 0, kEntry);
    }
    if (locked)
        semop(lock, &give, 1);
    munmap(map, kHeader + kServers * kEntry);
}

}  // namespace jacktest
