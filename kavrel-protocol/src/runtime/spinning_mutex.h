#pragma once

// The mutex of the channels: it spins a little before it sleeps. Their critical sections take
// well under a microsecond, while a thread that blocks on a held std::mutex sleeps in the
// kernel and costs both threads tens of microseconds to wake: with a session's publisher and
// its clients' pushers on two threads taking the same channel's lock every few microseconds,
// that sleeping halved the rate of the session's events to a client.
//
//   SpinningMutex m;
//   std::lock_guard lock(m);

#include <atomic>

namespace kavrel::runtime {

class SpinningMutex {
  public:
    void lock() {
        if (try_lock()) return;
        for (int i = 0; i < kSpins; ++i) {
            relax();
            // Only reads while it is held: a read leaves the holder's cache line where it is,
            // where a try would take it away from the holder every time.
            if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
        }
        // Marked as waited for, so that the holder's unlock wakes a sleeper.
        while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
            state_.wait(kWaitedFor, std::memory_order_relaxed);
        }
    }
    bool try_lock() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
    }

  private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;
    static constexpr int kWaitedFor = 2;  // held, and a thread may sleep on it
    // Some microseconds of looks: longer than a channel's critical section, shorter than a
    // sleep and its wake.
    static constexpr int kSpins = 200;

    std::atomic<int> state_{kFree};

  public:
    // The processor's hint for a loop that waits on memory another core writes.
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
};

}  // namespace kavrel::runtime
