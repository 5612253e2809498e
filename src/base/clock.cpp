// The two clocks: the monotonic millisecond count and the calendar seconds
// since 1601, each with a replaceable source for tests. Read on any thread; a
// source is replaced only while no other thread runs.
#include <ctime>

#include "base/base.h"

// Both replaceable clocks are read through a plain, unlocked function pointer that starts at the
// system reader and returns to it on null; monotonicUs bypasses this.
static uint32_t systemMonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Summed in 64 bits, then cut to 32, so the count wraps after about 49.7 days; 5 s and
    // 250000000 ns give 5250.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

static uint32_t (*monotonicSource)() = systemMonotonicMs;

uint32_t monotonicMs() { return monotonicSource(); }

void setMonotonicSource(uint32_t (*source)()) { monotonicSource = source ? source : systemMonotonicMs; }

uint64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

static uint64_t systemClock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The fraction in tv_nsec is dropped, and a later reading can be smaller if the system time is
    // set back.
    return secondsFromUnixTime(now.tv_sec);
}

static uint64_t (*clockSource)() = systemClock;

uint64_t nowSeconds() { return clockSource(); }

void setClockSource(uint64_t (*source)()) { clockSource = source ? source : systemClock; }
