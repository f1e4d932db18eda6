/*
 * Reads the machine's load and adds to it with forked, spinning children, whose pids loops_ holds
 * from start until stop, which the destructor also calls, kills and reaps them.
 */
#include "bench/MachineLoad.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace kavlet::benchdata {

double loadAverage() {
    // Stays 0 when the file can't be read.
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

BusyLoops::~BusyLoops() {
    stop();
}

void BusyLoops::start() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const pid_t parent = getpid();
    for (long i = 2; i < cores; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // Gone with the bench, even when it is killed; and at once if it went before this.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            // volatile keeps the compiler from dropping the loop's work.
            volatile unsigned long spins = 0;
            for (;;)
                spins = spins + 1;
        }
        if (child > 0)
            loops_.push_back(child);
    }
}

void BusyLoops::stop() {
    for (const pid_t loop : loops_)
        kill(loop, SIGKILL);
    // Reaped here, or the dead children would stay as zombies.
    for (const pid_t loop : loops_)
        waitpid(loop, nullptr, 0);
    loops_.clear();
}

// Closes the gaps in place: bench --loaded 5 becomes bench 5, with argc 2 and a null after it.
bool takeLoadedOption(int& argc, char** argv) {
    bool loaded = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--loaded") == 0)
            loaded = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return loaded;
}

} // namespace kavlet::benchdata
