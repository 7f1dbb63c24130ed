// answer_latency.cpp - the answer-latency histograms' counters.
#include "answer_latency.h"

namespace {

struct histogram {
    std::array<sharded_counter, kLatencyBuckets> buckets;
    sharded_counter sum_ns;
};

// Constant-initialised with a trivial destructor (as g_stats): serving
// threads may count while the process exits.
std::array<histogram, kLatencyPaths> g_histograms;

size_t bucket_of(int64_t ns) noexcept {
    size_t i = 0;
    while (i < kLatencyBoundsNs.size() && ns > kLatencyBoundsNs[i]) ++i;
    return i;
}

}  // namespace

void latency_observe(latency_path path, int64_t ns, uint64_t n) noexcept {
    if (ns < 0) ns = 0;
    histogram &h = g_histograms[static_cast<size_t>(path)];
    h.buckets[bucket_of(ns)].fetch_add(n, std::memory_order_relaxed);
    h.sum_ns.fetch_add(static_cast<uint64_t>(ns) * n, std::memory_order_relaxed);
}

void latency_read(latency_path path, latency_reading *out) noexcept {
    const histogram &h = g_histograms[static_cast<size_t>(path)];
    for (size_t i = 0; i < kLatencyBuckets; ++i)
        out->buckets[i] = h.buckets[i].load(std::memory_order_relaxed);
    out->sum_ns = h.sum_ns.load(std::memory_order_relaxed);
}
