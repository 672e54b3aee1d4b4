// The kit's freeing of dead servers' registry entries, for the tests
// written in bash (jack_test_lib.sh runs it when jackd refuses to start).
#include "registry.h"

int main()
{
    jacktest::ReclaimDeadServerEntries();
    return 0;
}
