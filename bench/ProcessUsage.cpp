/*
 * Reads CPU time and memory from the kernel and converts nanoseconds, ticks and pages to seconds
 * and bytes.
 */
#include "bench/ProcessUsage.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kavlet::benchdata {

double ownCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double cpuSecondsOf(long long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The name in brackets may hold blanks; the fields after it are counted from the state.
    const auto end = text.rfind(')');
    // A stat file that cannot be read gives empty text and ends here.
    if (end == std::string::npos)
        return 0;
    // Skips the bracket and the blank, so the first field read is number 3, the state.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stod(field); // utime, stime
    }
    // At 100 ticks a second, 250 ticks give 2.5 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentBytes() {
    long pages = 0;
    long resident = 0;
    // Both counts are in pages; the first is read only to reach the second.
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

} // namespace kavlet::benchdata
