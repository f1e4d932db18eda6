#pragma once

#include <cstdio>
#include <cstdlib>

// KAVLET_ASSERT(condition): an invariant of the code around it. Checked where
// KAVLET_CHECK_INVARIANTS is defined (Debug builds and the sanitizer build: the top-level
// CMakeLists.txt), where a broken one stops the program at the place where it broke, naming
// it; elsewhere it costs nothing and the condition is not evaluated.
#if defined(KAVLET_CHECK_INVARIANTS)
#define KAVLET_ASSERT(condition)                                                                   \
    (static_cast<bool>(condition)                                                                  \
         ? void(0)                                                                                 \
         : ::kavlet::memory::invariantBroken(#condition, __FILE__, __LINE__, __func__))
#else
#define KAVLET_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif

namespace kavlet::memory {

[[noreturn]] inline void invariantBroken(const char* condition, const char* file, int line,
                                         const char* function) {
    std::fprintf(stderr, "%s:%d: %s: invariant broken: %s\n", file, line, function, condition);
    std::abort();
}

} // namespace kavlet::memory
