// answer_latency.h - histograms of how long answers take, one for answers
// built locally (zone, cache, a refusal) and one for answers that waited on
// an upstream: counts per bucket in sharded counters, so that a serving
// thread adds to its own cache line with no lock and no allocation.
#pragma once

#include "sync.h"

#include <array>
#include <cstdint>
#include <ctime>

enum class latency_path : uint8_t { local, forwarded };
inline constexpr int kLatencyPaths = 2;

// Upper bounds of the buckets in nanoseconds, 100 us to 2.5 s; one more
// bucket above the last takes the rest (+Inf).
inline constexpr std::array<int64_t, 14> kLatencyBoundsNs = {
    100000,   250000,    500000,    1000000,   2500000,   5000000,   10000000,
    25000000, 50000000, 100000000, 250000000, 500000000, 1000000000, 2500000000};
inline constexpr size_t kLatencyBuckets = kLatencyBoundsNs.size() + 1;

inline int64_t monotonic_ns() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Counts n answers that each took ns nanoseconds (a UDP batch's replies all
// leave together, so they share one figure).
void latency_observe(latency_path path, int64_t ns, uint64_t n = 1) noexcept;

// One reading: the count of each bucket (not cumulative) and the sum of the
// durations in nanoseconds.
struct latency_reading {
    std::array<uint64_t, kLatencyBuckets> buckets{};
    uint64_t sum_ns = 0;
};
void latency_read(latency_path path, latency_reading *out) noexcept;
