// monotonic_clock.h - milliseconds of CLOCK_MONOTONIC, the one clock of the
// deadlines, time-outs and cache expiry: it never steps with the wall clock.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t monotonic_ms() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
