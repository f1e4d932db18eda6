#pragma once

namespace kavlet::benchdata {

// CPU seconds this process has used, all its threads together.
double ownCpuSeconds();
// User and system CPU seconds another process has used so far (0 when it is gone).
double cpuSecondsOf(long long pid);
// This process's resident set, in bytes: mapped tables and records count as the heap does.
double residentBytes();

} // namespace kavlet::benchdata
