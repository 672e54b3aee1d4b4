#pragma once
// jackd keeps the servers of a machine in a registry of 8 entries in
// /dev/shm and frees an entry when its server stops, but not when it is
// killed; a starting jackd reclaims only an entry of its own name.

namespace jacktest {

// Frees every entry whose server is gone, as the kit does before it tries a
// server again; the bash tests have it as the program REFLASH_JACK_RECLAIM.
// Works on the /dev/shm of the calling process, so it lives apart from the
// kit, whose processes take a /dev/shm of their own as they start.
void ReclaimDeadServerEntries();

}  // namespace jacktest
