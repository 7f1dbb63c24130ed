// metrics.cpp - the counters read once into a snapshot, and the Prometheus
// exposition and statistics JSON made from it (dns_server_metrics).
#include "metrics.h"

#include "answer_cache.h"
#include "front_end.h"
#include "notify.h"
#include "options.h"
#include "quorvane_dns.h"
#include "rate_limit.h"
#include "update_serve.h"
#include "xfr_policy.h"
#include "zone_serial.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Appends formatted text to a fixed buffer; once a piece does not fit, the
// writer stays failed and the caller gets nothing (a cut exposition would
// read as valid but with families missing).
class text_writer {
public:
    // The text is ended at once, so out reads as an empty string even if put is never called. With
    // cap 0 nothing may be written, not even the NUL.
    text_writer(char *out, size_t cap) noexcept : out_(out), cap_(cap) {
        if (cap_ > 0) out_[0] = '\0';
    }

    // The format is argument 2 for the compiler's check because the implicit this counts as
    // argument 1.
    __attribute__((format(printf, 2, 3))) void put(const char *format, ...) noexcept {
        if (failed_) return;
        va_list args;
        va_start(args, format);
        // cap_ - len_ is never 0 here: a piece is accepted only when its NUL fitted too, so len_
        // stays below cap_ and the unsigned subtraction cannot wrap.
        const int n = std::vsnprintf(out_ + len_, cap_ - len_, format, args);
        va_end(args);
        // vsnprintf returns the length the whole piece needs, without the NUL, so equality already
        // means a cut. With cap_ 8 and len_ 5, three bytes are left: a piece of 2 characters fits,
        // one of 3 does not.
        if (n < 0 || static_cast<size_t>(n) >= cap_ - len_) {
            failed_ = true;
            return;
        }
        // len_ now points at the NUL just written, which the next piece overwrites.
        len_ += static_cast<size_t>(n);
    }

    // The length written, or 0 with an empty text when anything was cut.
    size_t finish() noexcept {
        if (cap_ == 0) return 0;
        if (!failed_) return len_;
        // The pieces that did fit are given up as well, so a caller that looks only at the text
        // still sees none of them.
        out_[0] = '\0';
        return 0;
    }

private:
    char *out_;
    size_t cap_;
    size_t len_ = 0;
    // Members are initialised in the order they are declared, so this must stay below cap_. A
    // writer without room starts out failed, and put then never touches out_.
    bool failed_ = cap_ == 0;
};

// "# HELP" and "# TYPE" of a family: every family has both, which
// promtool's lint asks for.
void family(text_writer &w, const char *name, const char *type, const char *help) {
    // The help text goes out unescaped, so it must hold no line break or backslash. The samples of
    // the family have to follow directly.
    w.put("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

void counter(text_writer &w, const char *name, const char *help, uint64_t value) {
    family(w, name, "counter", help);
    // The cast gives the variadic call exactly the type %llu expects, whichever integer type
    // uint64_t is on the platform.
    w.put("%s %llu\n", name, static_cast<unsigned long long>(value));
}

void gauge(text_writer &w, const char *name, const char *help, int64_t value) {
    family(w, name, "gauge", help);
    w.put("%s %lld\n", name, static_cast<long long>(value));
}

template <size_t N>
void labelled_counter(text_writer &w, const char *name, const char *help, const char *label,
                      const metric_rows<N> &rows) {
    // Without rows the family is left out altogether, header included, rather than announced with
    // no samples.
    if (rows.count == 0) return;
    family(w, name, "counter", help);
    for (size_t i = 0; i < rows.count; ++i) {
        // A string_view need not end in a NUL, so its size goes along as the %.*s precision, which
        // must be an int. The label is not escaped: it must hold no quote, backslash or line
        // break.
        const std::string_view value = rows.rows[i].label;
        w.put("%s{%s=\"%.*s\"} %llu\n", name, label, static_cast<int>(value.size()),
              value.data(), static_cast<unsigned long long>(rows.rows[i].value));
    }
}

// One histogram series: cumulative buckets from the counts of each, so
// that every bucket and the count agree even while answers are counted.
void histogram_series(text_writer &w, const char *name, const char *path,
                      const latency_reading &r) {
    // Counts of 3, 2 and 1 come out as 3, 5 and 6, since each le bucket includes all the faster
    // ones.
    uint64_t total = 0;
    for (size_t i = 0; i < kLatencyBuckets; ++i) {
        total += r.buckets[i];
        // Bounds are kept in nanoseconds and written in seconds: 500000 would read 0.0005. The
        // bucket past the last bound becomes +Inf, so kLatencyBuckets must be one more than the
        // number of bounds, or that line would be missing or repeated.
        if (i < kLatencyBoundsNs.size())
            w.put("%s_bucket{path=\"%s\",le=\"%g\"} %llu\n", name, path,
                  static_cast<double>(kLatencyBoundsNs[i]) / 1e9,
                  static_cast<unsigned long long>(total));
        else
            w.put("%s_bucket{path=\"%s\",le=\"+Inf\"} %llu\n", name, path,
                  static_cast<unsigned long long>(total));
    }
    w.put("%s_sum{path=\"%s\"} %.9f\n", name, path, static_cast<double>(r.sum_ns) / 1e9);
    // The count is the running total and not a separate reading, so it equals the +Inf bucket, as
    // the format requires.
    w.put("%s_count{path=\"%s\"} %llu\n", name, path, static_cast<unsigned long long>(total));
}

}  // namespace

// The values are read one after another under no common lock, so they may lie moments apart. Both
// renderers work from the snapshot alone.
void read_metrics_snapshot(metrics_snapshot *out) {
    metrics_snapshot &s = *out;
    // Clearing comes first: start_time and uptime_seconds are set only under a condition below and
    // would otherwise keep the values of an earlier reading.
    s = metrics_snapshot{};
    read_query_counters(&s);
    s.cache_entries = cache_entries();
    s.tcp_connections_open = tcp_connections_open();
    s.tcp_accept_retries = g_tcp_accept_retries.load(std::memory_order_relaxed);
    const int records = dns_zone_count();
    // A negative result is reported as 0 records.
    s.zone_records = records > 0 ? records : 0;
    s.zone_serial = g_zone_serial.load(std::memory_order_relaxed);
    s.upstreams = g_upstream_count.load(std::memory_order_relaxed);
    s.transfers_running = transfers_running();
    s.notify_pending = notify_pending_targets();
    s.query_log_entries = g_qlog_written.load(std::memory_order_relaxed);
    // One reading feeds both the plain fields, used by the JSON, and the labelled rows of the
    // exposition, so the two forms agree.
    const rrl_counts limited = rrl_snapshot();
    s.rate_limit_dropped = limited.dropped;
    s.rate_limit_slipped = limited.slipped;
    s.rate_limited.add("dropped", limited.dropped);
    s.rate_limited.add("slipped", limited.slipped);
    const update_counts updates = update_counters();
    s.updates.add("applied", updates.applied);
    s.updates.add("refused", updates.refused);
    s.updates.add("failed", updates.failed);
    s.running = g_server_running.load() != 0;
    const int64_t started = g_server_start_time.load();
    // While stopped, both times stay 0. A start at 1000 read at 1060 gives an uptime of 60.
    if (s.running && started != 0) {
        s.start_time = started;
        s.uptime_seconds = static_cast<int64_t>(time(nullptr)) - started;
    }
    // The version is a string literal, so the snapshot can point to it without owning it.
    s.version = dns_version();
    // The order is fixed: render_metrics takes index 0 as local and index 1 as forwarded.
    latency_read(latency_path::local, &s.latency[0]);
    latency_read(latency_path::forwarded, &s.latency[1]);
}

// Returns the length without the NUL, or 0 with an empty text when cap is too small. No step needs
// its own check, because the writer remembers a failure until finish.
size_t render_metrics(const metrics_snapshot &s, char *out, size_t cap) {
    text_writer w(out, cap);
    family(w, "quorvane_dns_build_info", "gauge", "The library's version, as a label.");
    w.put("quorvane_dns_build_info{version=\"%s\"} 1\n", s.version);
    gauge(w, "quorvane_dns_up", "1 while the server is serving, else 0.", s.running ? 1 : 0);
    gauge(w, "quorvane_dns_start_time_seconds",
          "Start of the running server in seconds since the epoch, 0 while stopped.",
          s.start_time);
    counter(w, "quorvane_dns_queries_total",
            "Queries whose header and question parsed, over UDP and TCP.", s.queries);
    labelled_counter(w, "quorvane_dns_queries_by_transport_total", "Queries by transport.",
                     "transport", s.queries_by_transport);
    labelled_counter(w, "quorvane_dns_queries_by_qtype_total",
                     "Queries by question type (the common ones, then other).", "qtype",
                     s.queries_by_qtype);
    labelled_counter(w, "quorvane_dns_responses_by_rcode_total", "Replies by response code.",
                     "rcode", s.responses_by_rcode);
    labelled_counter(w, "quorvane_dns_answers_total",
                     "Queries by where their reply came from.",
                     "source", s.answers_by_source);
    counter(w, "quorvane_dns_nxdomain_total", "NXDOMAIN replies from the zone.", s.nxdomain);
    counter(w, "quorvane_dns_cache_hits_total", "Queries answered from the answer cache.",
            s.cache_hits);
    gauge(w, "quorvane_dns_cache_entries", "Live entries of the answer cache.", s.cache_entries);
    gauge(w, "quorvane_dns_tcp_connections", "TCP connections open.", s.tcp_connections_open);
    counter(w, "quorvane_dns_tcp_accept_retries_total",
            "TCP accept failures the server survived.", s.tcp_accept_retries);
    gauge(w, "quorvane_dns_zone_records", "Records of the zone table.", s.zone_records);
    // The unsigned serial is widened to int64_t, so one above 2147483647 still prints as a
    // positive number.
    gauge(w, "quorvane_dns_zone_serial", "The SOA serial served.", s.zone_serial);
    gauge(w, "quorvane_dns_upstreams", "Upstream resolvers configured.", s.upstreams);
    gauge(w, "quorvane_dns_transfers_in_progress", "Zone transfers being served.",
          s.transfers_running);
    gauge(w, "quorvane_dns_notify_pending_targets", "NOTIFY targets not yet answered.",
          s.notify_pending);
    counter(w, "quorvane_dns_query_log_entries_total", "Entries written to the query log.",
            s.query_log_entries);
    labelled_counter(w, "quorvane_dns_rate_limited_total",
                     "UDP replies over the rate limit: dropped, or sent cut with TC (slipped).",
                     "action", s.rate_limited);
    labelled_counter(w, "quorvane_dns_updates_total",
                     "Dynamic updates: applied, refused (not allowed) or failed (a "
                     "prerequisite, a malformed or refused record, a full table, a save).",
                     "result", s.updates);
    constexpr const char *kDuration = "quorvane_dns_answer_duration_seconds";
    // The header is written here and not in histogram_series, because both paths are series of one
    // family and a family may be announced only once.
    family(w, kDuration, "histogram",
           "Time from receiving a UDP query to sending its answer, local or forwarded.");
    histogram_series(w, kDuration, "local", s.latency[0]);
    histogram_series(w, kDuration, "forwarded", s.latency[1]);
    return w.finish();
}

// Two pieces make one JSON object: the first ends in a comma and the second closes the brace. If
// either does not fit, the result is 0 and an empty text, never half an object.
size_t render_stats_json(const metrics_snapshot &s, char *out, size_t cap) {
    text_writer w(out, cap);
    const uint64_t cache = s.cache_hits;
    const uint64_t upstream = s.upstream_answers;
    // queries_forwarded is a sum: 30 cache hits and 12 upstream answers give 42. Its two parts
    // follow as fields of their own.
    w.put("{\"queries_total\":%llu,\"queries_local\":%llu,\"queries_forwarded\":%llu,"
          "\"nxdomain\":%llu,\"uptime_seconds\":%lld,\"rate_limit_dropped\":%llu,"
          "\"rate_limit_slipped\":%llu,",
          static_cast<unsigned long long>(s.queries),
          static_cast<unsigned long long>(s.queries_local),
          static_cast<unsigned long long>(cache + upstream),
          static_cast<unsigned long long>(s.nxdomain), static_cast<long long>(s.uptime_seconds),
          static_cast<unsigned long long>(s.rate_limit_dropped),
          static_cast<unsigned long long>(s.rate_limit_slipped));
    w.put("\"cache_hits\":%llu,\"upstream_answers\":%llu,\"failures\":%llu,"
          "\"cache_entries\":%lld,\"tcp_connections\":%lld,\"zone_records\":%lld,"
          "\"zone_serial\":%u,\"upstreams\":%lld,\"transfers_in_progress\":%lld,"
          "\"notify_pending\":%lld,\"running\":%s,\"version\":\"%s\"}",
          static_cast<unsigned long long>(cache), static_cast<unsigned long long>(upstream),
          static_cast<unsigned long long>(s.failures), static_cast<long long>(s.cache_entries),
          static_cast<long long>(s.tcp_connections_open), static_cast<long long>(s.zone_records),
          s.zone_serial, static_cast<long long>(s.upstreams),
          static_cast<long long>(s.transfers_running), static_cast<long long>(s.notify_pending),
          s.running ? "true" : "false", s.version);
    return w.finish();
}

// Copies the first targets of the running server's options into out and returns how many; a
// stopped server has none. With 5 configured and cap 3, the first 3 are copied, and the result
// does not show that more exist. A cap of 0 or less leaves out untouched.
int32_t running_notify_targets(sockaddr_in *out, int32_t cap) {
    if (g_server_running.load() == 0) return 0;
    const server_options &o = active_options();
    int32_t n = 0;
    for (; n < o.notify_count && n < kMaxNotifyTargets && n < cap; ++n)
        out[n] = o.notify[static_cast<size_t>(n)];
    return n;
}

// Failures give an empty string, never null. The text lies in the calling thread's own buffer, so
// that thread's next call here overwrites it, and it must not be used after the thread exits.
extern "C" const char *dns_server_metrics(void) {
    if (refused_in_forked_child()) return "";
    char *buf = thread_result_buffer(result_kind::metrics);
    if (buf == nullptr) return "";
    metrics_snapshot s;
    read_metrics_snapshot(&s);
    // The result can be ignored: when the text does not fit, the buffer already holds an empty
    // string. kMetricsCap must not exceed the size thread_result_buffer gives this kind.
    render_metrics(s, buf, kMetricsCap);
    return buf;
}
