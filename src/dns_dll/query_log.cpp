// query_log.cpp - the ring of the last 100 UDP queries and the two JSON reports.
#include "dns_core.h"
#include "quorvane_dns.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

std::array<qlog_slot, kQlogSlots> g_qlog{};
alignas(64) std::atomic<uint64_t> g_qlog_written{0};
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

// The slot lock. Holders only copy one entry, so a waiter spins briefly;
// it yields when the holder has been preempted.
class slot_guard {
public:
    explicit slot_guard(qlog_slot &slot) noexcept : slot_(slot) {
        for (unsigned spins = 0; slot_.busy.exchange(1, std::memory_order_acquire) != 0;) {
            if (++spins % 64 == 0) sched_yield();
        }
    }
    ~slot_guard() { slot_.busy.store(0, std::memory_order_release); }
    slot_guard(const slot_guard &) = delete;
    slot_guard &operator=(const slot_guard &) = delete;

private:
    qlog_slot &slot_;
};

// Copies entry number n out of the ring. false when its slot holds another
// entry: n is still being written, or a newer entry has replaced it.
bool read_entry(uint64_t n, qlog_entry *out) {
    qlog_slot &slot = g_qlog[static_cast<size_t>(n % kQlogSlots)];
    slot_guard lock(slot);
    if (slot.stored != n + 1) return false;
    *out = slot.entry;
    return true;
}

// Builds the report of the k most recent entries, oldest first. Entries are
// copied out one at a time, so writers are never held up by the report.
void build_query_log(char *buf, int32_t wanted) {
    const uint64_t written = g_qlog_written.load(std::memory_order_acquire);
    const uint64_t k = static_cast<uint64_t>(wanted) < written ? static_cast<uint64_t>(wanted)
                                                                : written;
    buf[0] = '[';
    size_t pos = 1;
    size_t left = kJsonQlogCap - 1;
    bool first = true;
    for (uint64_t n = written - k; n < written; ++n) {
        qlog_entry e;
        if (!read_entry(n, &e)) continue;
        char name[512];
        json_escape(name, sizeof name, e.name);
        const int len = snprintf(buf + pos, left, kQlogEntryFormat, first ? "" : ",", e.time,
                                 e.client, name, e.type, e.result);
        if (len < 0) break;
        first = false;
        const size_t used = static_cast<size_t>(len) < left ? static_cast<size_t>(len) : left - 1;
        pos += used;
        left -= used;
        if (left <= kQlogEntryReserve) break;
    }
    snprintf(buf + pos, left, "]");
}

// Dotted text of an IPv4 address, written without printf: it runs for every
// logged query.
void ipv4_text(const in_addr &address, char (&out)[16]) {
    const auto *octet = reinterpret_cast<const uint8_t *>(&address.s_addr);
    char *p = out;
    for (int i = 0; i < 4; ++i) {
        unsigned v = octet[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        if (i < 3) *p++ = '.';
    }
    *p = '\0';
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

// Each writer claims the next entry number with one atomic step, then fills
// that number's slot under the slot's own lock: writers on many threads never
// queue behind one lock. A writer that finds a newer entry already in its
// slot (it was preempted for 100 entries) leaves that entry in place.
void qlog_write(const dns_question &question, const char *client, const char *result) {
    if (!g_qlog_mutex_init.load(std::memory_order_acquire)) return;
    const char *type = qlog_type_text(question.qtype);
    const char *time_text = current_time_text();
    const uint64_t n = g_qlog_written.fetch_add(1, std::memory_order_acq_rel);
    qlog_slot &slot = g_qlog[static_cast<size_t>(n % kQlogSlots)];
    const qlog_hook hook = g_qlog_hook.load(std::memory_order_acquire);
    qlog_entry copy;
    {
        slot_guard lock(slot);
        if (slot.stored > n) return;
        qlog_entry &e = slot.entry;
        copy_text(e.time, sizeof e.time, time_text);
        copy_text(e.client, sizeof e.client, client);
        copy_text(e.name, sizeof e.name, question.name);
        copy_text(e.type, sizeof e.type, type);
        copy_text(e.result, sizeof e.result, result);
        slot.stored = n + 1;
        if (hook != nullptr) copy = e;
    }
    // Outside the lock: a slow hook never holds up a writer of the same slot.
    if (hook != nullptr) hook(copy);
}

void qlog_write_client(const dns_question &question, const sockaddr_in &client,
                       query_outcome outcome) {
    char text[16];
    ipv4_text(client.sin_addr, text);
    qlog_write(question, text, qlog_result_text(outcome));
}

extern "C" const char *dns_server_query_log(int max_entries) {
    char *buf = g_json_qlog.load(std::memory_order_acquire);
    if (buf == nullptr) return "[]";
    if (!g_qlog_mutex_init.load(std::memory_order_acquire)) {
        copy_text(buf, kJsonQlogCap, "[]");
        return buf;
    }
    build_query_log(buf, clamp_entries(max_entries));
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
