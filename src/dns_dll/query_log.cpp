// query_log.cpp - the ring of the last 100 UDP queries and the two JSON reports.
#include "dns_core.h"
#include "quorvane_dns.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

std::array<qlog_entry, kQlogSlots> g_qlog{};
int32_t g_qlog_head = 0;
int32_t g_qlog_count = 0;
std::mutex g_qlog_mutex;
std::atomic<bool> g_qlog_mutex_init{false};
std::atomic<qlog_hook> g_qlog_hook{nullptr};

namespace {

struct type_name {
    uint16_t code;
    const char *text;
};

constexpr std::array<type_name, 11> kQlogTypes{{{1, "A"},
                                                 {2, "NS"},
                                                 {5, "CNAME"},
                                                 {6, "SOA"},
                                                 {12, "PTR"},
                                                 {15, "MX"},
                                                 {16, "TXT"},
                                                 {28, "AAAA"},
                                                 {33, "SRV"},
                                                 {65, "HTTPS"},
                                                 {255, "ANY"}}};

constexpr size_t kTimeTextCap = sizeof(qlog_entry::time);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC. Worked out with the calendar arithmetic of
// <chrono>, which takes no lock and reads no time-zone data (gmtime_r takes
// the C library's time-zone lock).
void format_utc(int64_t epoch_seconds, char *out, size_t cap) {
    using namespace std::chrono;
    const sys_seconds tp{seconds(epoch_seconds)};
    const sys_days day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{tp - day};
    snprintf(out, cap, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
             static_cast<int>(static_cast<unsigned>(ymd.month())),
             static_cast<int>(static_cast<unsigned>(ymd.day())),
             static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
             static_cast<int>(hms.seconds().count()));
}

// The time text of the current second. Entries come in bursts within one
// second, so the text is formatted once per second and thread. The coarse
// clock is read from the vDSO: no system call.
const char *current_time_text() {
    thread_local int64_t cached_second = -1;
    thread_local char cached_text[kTimeTextCap];
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const int64_t second = static_cast<int64_t>(now.tv_sec);
    if (second != cached_second) {
        format_utc(second, cached_text, sizeof cached_text);
        cached_second = second;
    }
    return cached_text;
}

constexpr char kQlogEntryFormat[] =
    "%s{\"time\":\"%s\",\"client\":\"%s\",\"name\":\"%s\",\"type\":\"%s\",\"result\":\"%s\"}";

// Entries are written while more than this many bytes are left; one entry
// of the largest size always fits in what remains.
constexpr size_t kQlogEntryReserve = 512;

int32_t clamp_entries(int32_t wanted) {
    return (wanted >= 1 && wanted <= kQlogSlots) ? wanted : kQlogSlots;
}

// Builds the report of the k most recent entries, oldest first. The caller
// holds g_qlog_mutex.
void build_query_log(char *buf, int32_t wanted) {
    const int32_t k = wanted < g_qlog_count ? wanted : g_qlog_count;
    const int32_t first = (g_qlog_head - k + kQlogSlots) % kQlogSlots;
    buf[0] = '[';
    size_t pos = 1;
    size_t left = kJsonQlogCap - 1;
    for (int32_t i = 0; i < k; ++i) {
        const qlog_entry &e = g_qlog[static_cast<size_t>((first + i) % kQlogSlots)];
        char name[512];
        json_escape(name, sizeof name, e.name);
        const int n = snprintf(buf + pos, left, kQlogEntryFormat, i == 0 ? "" : ",", e.time,
                               e.client, name, e.type, e.result);
        if (n < 0) break;
        const size_t written = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left - 1;
        pos += written;
        left -= written;
        if (left <= kQlogEntryReserve) break;
    }
    snprintf(buf + pos, left, "]");
}

}  // namespace

const char *qlog_type_text(uint16_t qtype) {
    for (const type_name &t : kQlogTypes)
        if (t.code == qtype) return t.text;
    return "?";
}

const char *qlog_result_text(query_outcome outcome) {
    switch (outcome) {
    case query_outcome::local: return "local";
    case query_outcome::nxdomain: return "nxdomain";
    case query_outcome::servfail: return "servfail";
    case query_outcome::forwarded: break;
    }
    return "forwarded";
}

// The type text and the time are worked out before the lock; under it only
// the five bounded copies and the two index updates happen.
void qlog_write(const dns_question &question, const char *client, const char *result) {
    if (!g_qlog_mutex_init.load(std::memory_order_acquire)) return;
    const char *type = qlog_type_text(question.qtype);
    const char *time_text = current_time_text();
    std::lock_guard lock(g_qlog_mutex);
    qlog_entry &slot = g_qlog[static_cast<size_t>(g_qlog_head)];
    copy_text(slot.time, sizeof slot.time, time_text);
    copy_text(slot.client, sizeof slot.client, client);
    copy_text(slot.name, sizeof slot.name, question.name);
    copy_text(slot.type, sizeof slot.type, type);
    copy_text(slot.result, sizeof slot.result, result);
    g_qlog_head = (g_qlog_head + 1) % kQlogSlots;
    if (g_qlog_count < kQlogSlots) ++g_qlog_count;
    if (const qlog_hook hook = g_qlog_hook.load(std::memory_order_acquire)) hook(slot);
}

extern "C" const char *dns_server_query_log(int max_entries) {
    char *buf = g_json_qlog.load(std::memory_order_acquire);
    if (buf == nullptr) return "[]";
    if (!g_qlog_mutex_init.load(std::memory_order_acquire)) {
        copy_text(buf, kJsonQlogCap, "[]");
        return buf;
    }
    try {
        std::lock_guard lock(g_qlog_mutex);
        build_query_log(buf, clamp_entries(max_entries));
    } catch (...) {
        copy_text(buf, kJsonQlogCap, "[]");
    }
    return buf;
}

extern "C" const char *dns_server_stats(void) {
    char *buf = g_json_stats.load(std::memory_order_acquire);
    if (buf == nullptr) return "{}";
    const uint64_t forwarded = g_stats.forwarded.load(std::memory_order_relaxed) +
                               g_stats.cache_hits.load(std::memory_order_relaxed);
    const int64_t started = g_server_start_time.load();
    int64_t uptime = 0;
    if (g_server_running.load() != 0 && started != 0)
        uptime = static_cast<int64_t>(time(nullptr)) - started;
    snprintf(buf, kJsonStatsCap,
             "{\"queries_total\":%llu,\"queries_local\":%llu,\"queries_forwarded\":%llu,"
             "\"nxdomain\":%llu,\"uptime_seconds\":%ld}",
             static_cast<unsigned long long>(g_stats.queries_total.load(std::memory_order_relaxed)),
             static_cast<unsigned long long>(g_stats.queries_local.load(std::memory_order_relaxed)),
             static_cast<unsigned long long>(forwarded),
             static_cast<unsigned long long>(g_stats.nxdomain.load(std::memory_order_relaxed)),
             static_cast<long>(uptime));
    return buf;
}
