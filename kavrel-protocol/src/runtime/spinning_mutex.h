#pragma once

// The mutex of the channels: it spins a little before it blocks. Their critical sections take
// well under a microsecond, while a thread that blocks on a held std::mutex sleeps in the
// kernel and costs both threads tens of microseconds to wake: with a session's publisher and
// its clients' pushers on two threads taking the same channel's lock every few microseconds,
// that sleeping halved the rate of the session's events to a client.
//
//   SpinningMutex m;
//   std::lock_guard lock(m);

#include <mutex>

namespace kavrel::runtime {

class SpinningMutex {
  public:
    void lock() {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock()) return;
            relax();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    // Some microseconds of tries: longer than a channel's critical section, shorter than a
    // sleep and its wake.
    static constexpr int kSpins = 200;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::mutex mutex_;
};

}  // namespace kavrel::runtime
