#include "tied_process.h"

#include <sys/prctl.h>
#include <unistd.h>

namespace korvane::test {

TiedProcess::TiedProcess(int signal) : deathSignal(signal), parent(::getpid()) {}

void TiedProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: async-signal-safe calls only. A test that died
    // before the signal was armed would never send it.
    ::prctl(PR_SET_PDEATHSIG, deathSignal);
    if (::getppid() != parent)
        ::_exit(127);
}

} // namespace korvane::test
