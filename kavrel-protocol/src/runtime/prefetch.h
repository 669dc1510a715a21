#pragma once

// Asks for the cache lines of the `bytes` from `from` with the right to write them, without
// waiting: a thread that is about to write memory another thread has read or written meanwhile
// then finds the lines its own by the time it gets there, rather than stalling on each in turn.
// On a shared VM a line can take 60 to 400 ns to pass from one vCPU to another, and the lines a
// session bus's publisher takes back from the pipe writers, and the wait for each, set its rate.

#include <cstddef>

namespace kavrel::runtime {

inline void prefetch_for_writing(const void* from, std::size_t bytes) {
#if defined(__x86_64__)
    const char* p = static_cast<const char*>(from);
    for (const char* end = p + bytes; p < end; p += 64) asm volatile("prefetchw %0" : : "m"(*p));
#else
    (void)from;
    (void)bytes;
#endif
}

}  // namespace kavrel::runtime
