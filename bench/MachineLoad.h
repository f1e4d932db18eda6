#pragma once

#include <sys/types.h>

#include <vector>

namespace kavlet::benchdata {

// The machine's one-minute load average, as /proc/loadavg says.
double loadAverage();

// Busy loops on all cores but two, for a loaded run: each a child process spinning until it is
// stopped. They end with this object, and with this process however it ends (the kernel kills
// them when their parent dies: an abort, a crash, a signal).
class BusyLoops {
public:
    BusyLoops() = default;
    ~BusyLoops();
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    // Starts one loop for each online core but two (none on a machine of two cores or fewer).
    void start();
    void stop();
    int count() const { return static_cast<int>(loops_.size()); }

private:
    std::vector<pid_t> loops_;
};

// Removes --loaded from the command line; whether it was there. A loaded run keeps the machine
// busy with BusyLoops while it measures.
bool takeLoadedOption(int& argc, char** argv);

} // namespace kavlet::benchdata
