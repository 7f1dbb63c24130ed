// metrics.h - one reading of the server's counters and the texts made from
// it: the Prometheus text exposition of dns_server_metrics and /metrics,
// and the JSON of quorvane-dnsd's statistics signal and status page.
//
// Every text is made from a metrics_snapshot, and a snapshot is filled in
// one place (read_metrics_snapshot), so the export, the daemon's endpoint
// and the signal always agree. Nothing here runs on the query path.
#pragma once

#include "answer_latency.h"

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Room for the whole exposition, labelled families included.
inline constexpr size_t kMetricsCap = 32768;
// Room for the statistics JSON.
inline constexpr size_t kStatsJsonCap = 2048;

// One labelled value of a family (the label's value, bounded by the
// family's fixed list, never taken from the network).
struct metric_row {
    std::string_view label;
    uint64_t value = 0;
};

// Rows of one labelled family; count 0 leaves the family out.
template <size_t N>
struct metric_rows {
    std::array<metric_row, N> rows{};
    size_t count = 0;
    void add(std::string_view label, uint64_t value) noexcept {
        if (count < N) rows[count++] = {label, value};
    }
};

struct metrics_snapshot {
    // Every query whose header and question parsed, UDP and TCP.
    uint64_t queries = 0;
    // The answers by where they came from: the accounting point's sources
    // ("zone", "cache", "upstream", "refused", "error").
    metric_rows<8> answers_by_source;
    // Queries by transport ("udp", "tcp"), qtype (the counted ones and
    // "other") and the replies by RCODE ("none": no reply sent).
    metric_rows<4> queries_by_transport;
    metric_rows<24> queries_by_qtype;
    metric_rows<24> responses_by_rcode;
    // The same figures as dns_server_stats names them.
    uint64_t queries_local = 0;  // replies from the zone other than NXDOMAIN
    uint64_t nxdomain = 0;
    uint64_t cache_hits = 0;
    uint64_t upstream_answers = 0;
    uint64_t failures = 0;
    int64_t cache_entries = 0;
    int64_t tcp_connections_open = 0;
    uint64_t tcp_accept_retries = 0;
    int64_t zone_records = 0;
    uint32_t zone_serial = 0;
    int64_t upstreams = 0;
    int64_t transfers_running = 0;
    int64_t notify_pending = 0;
    uint64_t query_log_entries = 0;
    // UDP replies the rate limit dropped or sent cut ("dropped", "slipped").
    metric_rows<2> rate_limited;
    uint64_t rate_limit_dropped = 0;
    uint64_t rate_limit_slipped = 0;
    // Dynamic updates by result ("applied", "refused", "failed").
    metric_rows<3> updates;
    // Seconds since the epoch of the running server's start, 0 when stopped.
    int64_t start_time = 0;
    int64_t uptime_seconds = 0;
    bool running = false;
    const char *version = "";
    // Answer latency: local answers (UDP), forwarded answers (UDP).
    std::array<latency_reading, kLatencyPaths> latency{};
};

// Reads every counter the texts show: atomics, relaxed, and the zone
// table's size under its shared lock. Any thread. (metrics.cpp)
void read_metrics_snapshot(metrics_snapshot *out);
// The query counters' part of it: queries, answers by source and the
// breakdowns, from wherever the server counts them. (metrics_source.cpp)
void read_query_counters(metrics_snapshot *out);

// The Prometheus text exposition (format 0.0.4) of s into out (cap bytes,
// NUL-terminated). Returns the length, or 0 when cap is too small for it
// (out then holds an empty text).
size_t render_metrics(const metrics_snapshot &s, char *out, size_t cap);

// One JSON object of s: the fields of dns_server_stats first, in their
// order, then the rest. Returns the length, or 0 when cap is too small.
size_t render_stats_json(const metrics_snapshot &s, char *out, size_t cap);

// The NOTIFY targets of the running server (the secondaries told of
// changes) into out, at most cap; returns how many. Only while the server
// runs and no start or stop can come (the daemon's endpoint thread).
int32_t running_notify_targets(sockaddr_in *out, int32_t cap);
