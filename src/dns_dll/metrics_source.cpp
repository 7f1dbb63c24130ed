// metrics_source.cpp - where the metrics' query counters come from: the
// statistics report's counters (g_stats). The server counts no breakdown
// by transport, qtype or RCODE here, so those families stay empty.
#include "metrics.h"

#include "dns_core.h"

namespace {

uint64_t relaxed(const sharded_counter &c) { return c.load(std::memory_order_relaxed); }

}  // namespace

void read_query_counters(metrics_snapshot *out) {
    metrics_snapshot &s = *out;
    s.queries = relaxed(g_stats.queries_total);
    s.queries_local = relaxed(g_stats.queries_local);
    s.nxdomain = relaxed(g_stats.nxdomain);
    s.cache_hits = relaxed(g_stats.cache_hits);
    s.upstream_answers = relaxed(g_stats.forwarded);
    s.failures = relaxed(g_stats.failures);
    // A zone answer is a reply built from the zone, NXDOMAIN included.
    s.answers_by_source.add("zone", s.queries_local + s.nxdomain);
    s.answers_by_source.add("cache", s.cache_hits);
    s.answers_by_source.add("upstream", s.upstream_answers);
    s.answers_by_source.add("failed", s.failures);
}
