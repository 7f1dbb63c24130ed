// query_log.cpp - the ring of the last 100 UDP queries and the two JSON reports.
//
// A serving thread stores an entry's fields as they are (one clock reading,
// the address's four bytes, the name's bytes, the type, the result); the
// text of the report is made from them only when it is asked for.
#include "front_end.h"
#include "record_types.h"
#include "options.h"
#include "quorvane_dns.h"
#include "rate_limit.h"
#include "record_types.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

std::array<qlog_ring, kThreadShards> g_qlog_rings{};
const qlog_written_total g_qlog_written{};
std::atomic<bool> g_qlog_enabled{false};
std::atomic<qlog_hook> g_qlog_hook{nullptr};

void set_query_log_hook(qlog_hook hook) noexcept {
    g_qlog_hook.store(hook, std::memory_order_release);
}

namespace {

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

// The time text of a second. A report's entries come in bursts within one
// second, so the text is formatted once per second and thread.
const char *time_text(int64_t epoch_seconds) {
    thread_local int64_t cached_second = -1;
    thread_local char cached_text[kTimeTextCap];
    if (epoch_seconds != cached_second) {
        format_utc(epoch_seconds, cached_text, sizeof cached_text);
        cached_second = epoch_seconds;
    }
    return cached_text;
}

// Seconds of a CLOCK_REALTIME reading, rounded down also before 1970.
int64_t epoch_seconds_of(int64_t time_ns) {
    constexpr int64_t kNs = 1000000000;
    return time_ns >= 0 ? time_ns / kNs : -((-time_ns + kNs - 1) / kNs);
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

// Copies entry number n of a ring out. false when its slot holds another
// entry: n is still being written, or a newer entry has replaced it.
bool read_entry(qlog_ring &ring, uint64_t n, qlog_raw *out) {
    qlog_slot &slot = ring.slots[static_cast<size_t>(n % kQlogSlots)];
    slot_guard lock(slot);
    if (slot.stored != n + 1) return false;
    *out = slot.entry;
    return true;
}

// One ring's place in the merge: the next older entry to consider.
struct ring_cursor {
    uint64_t next = 0;    // entries below this number are still to consider
    uint64_t oldest = 0;  // the oldest number the ring can still hold
    int64_t stamp = 0;    // the time of entry next-1, when has_entry
    bool has_entry = false;
};

// Moves the cursor to the newest entry below cursor.next that its ring
// holds, and reads that entry's stamp.
void settle(qlog_ring &ring, ring_cursor &c) {
    c.has_entry = false;
    while (c.next > c.oldest) {
        const uint64_t n = c.next - 1;
        qlog_slot &slot = ring.slots[static_cast<size_t>(n % kQlogSlots)];
        slot_guard lock(slot);
        if (slot.stored == n + 1) {
            c.stamp = slot.entry.time_ns;
            c.has_entry = true;
            return;
        }
        --c.next;  // still being written, or replaced: left out
    }
}

struct picked_entry {
    uint32_t ring;
    uint64_t n;
};

// The numbers of the k most recent entries of all rings, newest first: a
// merge of the rings from their newest ends by the time of each entry. Each
// ring holds its own 100 newest entries, so the 100 newest of all are among
// them; the entries of one ring keep their order even when the wall clock
// is set back. Returns how many were found.
int32_t pick_newest(int32_t wanted, std::array<picked_entry, kQlogSlots> &picked) {
    std::array<ring_cursor, kThreadShards> cursors{};
    for (uint32_t r = 0; r < kThreadShards; ++r) {
        const uint64_t written = g_qlog_rings[r].written.load(std::memory_order_acquire);
        ring_cursor &c = cursors[r];
        c.next = written;
        c.oldest = written > kQlogSlots ? written - kQlogSlots : 0;
        settle(g_qlog_rings[r], c);
    }
    int32_t count = 0;
    while (count < wanted) {
        int best = -1;
        for (uint32_t r = 0; r < kThreadShards; ++r) {
            if (cursors[r].has_entry &&
                (best < 0 || cursors[r].stamp > cursors[static_cast<size_t>(best)].stamp))
                best = static_cast<int>(r);
        }
        if (best < 0) break;
        ring_cursor &c = cursors[static_cast<size_t>(best)];
        picked[static_cast<size_t>(count++)] = {static_cast<uint32_t>(best), c.next - 1};
        --c.next;
        settle(g_qlog_rings[static_cast<size_t>(best)], c);
    }
    return count;
}

// Builds the report of the k most recent entries, oldest first. Entries are
// copied out one at a time, so writers are never held up by the report.
void build_query_log(char *buf, int32_t wanted) {
    std::array<picked_entry, kQlogSlots> picked;
    const int32_t k = pick_newest(wanted, picked);
    buf[0] = '[';
    size_t pos = 1;
    size_t left = kJsonQlogCap - 1;
    bool first = true;
    for (int32_t i = k - 1; i >= 0; --i) {
        const picked_entry &p = picked[static_cast<size_t>(i)];
        qlog_raw raw;
        if (!read_entry(g_qlog_rings[p.ring], p.n, &raw)) continue;
        qlog_entry e;
        qlog_format(raw, &e);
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

// The entry's time, which also orders the entries of different threads:
// nanosecond steps, read from the vDSO (no system call).
int64_t entry_time_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + static_cast<int64_t>(now.tv_nsec);
}

// Dotted text of an IPv4 address (network byte order), written without
// printf: it runs for every entry of a report.
void ipv4_text(uint32_t address, char (&out)[16]) {
    uint8_t octet[4];
    std::memcpy(octet, &address, sizeof octet);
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

// The names of the one type table (record_types.h).
const char *qlog_type_text(uint16_t qtype) {
    const char *name = record_type_name(qtype);
    return name != nullptr ? name : "?";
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

uint64_t qlog_written_total::load(std::memory_order order) const noexcept {
    uint64_t sum = 0;
    for (const qlog_ring &ring : g_qlog_rings) sum += ring.written.load(order);
    return sum;
}

void qlog_format(const qlog_raw &raw, qlog_entry *out) {
    copy_text(out->time, sizeof out->time, time_text(epoch_seconds_of(raw.time_ns)));
    ipv4_text(raw.client, out->client);
    const size_t n = raw.name_len < sizeof raw.name ? raw.name_len : sizeof raw.name;
    std::memcpy(out->name, raw.name, n);
    out->name[n] = '\0';
    copy_text(out->type, sizeof out->type, qlog_type_text(raw.qtype));
    copy_text(out->result, sizeof out->result, qlog_result_text(raw.outcome));
}

// Each writer claims the next entry number of its thread's ring, then fills
// that number's slot under the slot's own lock: writers on many threads
// never touch the same cache line. A writer that finds a newer entry already
// in its slot (it was preempted for 100 entries of a shared ring) leaves that
// entry in place. With the option off only the hook, when set, sees entries.
void qlog_write(const dns_question &question, uint32_t client, query_outcome outcome) {
    if (!g_qlog_enabled.load(std::memory_order_acquire)) return;
    const qlog_hook hook = g_qlog_hook.load(std::memory_order_acquire);
    const bool keep = active_options().query_log;
    if (!keep && hook == nullptr) return;
    const int64_t time_ns = entry_time_ns();
    const size_t len = strnlen(question.name, sizeof qlog_raw::name);
    // The bytes in use only: the rest of the name is never read.
    const auto fill = [&](qlog_raw &e) {
        e.time_ns = time_ns;
        e.client = client;
        e.qtype = question.qtype;
        e.outcome = outcome;
        e.name_len = static_cast<uint8_t>(len);
        std::memcpy(e.name, question.name, len);
    };
    if (keep) {
        qlog_ring &ring = g_qlog_rings[thread_shard()];
        const uint64_t n = ring.written.fetch_add(1, std::memory_order_acq_rel);
        qlog_slot &slot = ring.slots[static_cast<size_t>(n % kQlogSlots)];
        slot_guard lock(slot);
        if (slot.stored > n) return;
        fill(slot.entry);
        slot.stored = n + 1;
    }
    // Outside the lock: a slow hook never holds up a writer of the same slot.
    if (hook != nullptr) {
        qlog_raw raw;
        fill(raw);
        qlog_entry text;
        qlog_format(raw, &text);
        hook(text);
    }
}

void qlog_write_client(const dns_question &question, const sockaddr_in &client,
                       query_outcome outcome) {
    qlog_write(question, client.sin_addr.s_addr, outcome);
}

extern "C" const char *dns_server_query_log(int max_entries) {
    if (refused_in_forked_child()) return "[]";
    // Before the first server start there is nothing to report.
    if (!g_qlog_enabled.load(std::memory_order_acquire)) return "[]";
    char *buf = thread_result_buffer(result_kind::qlog);
    if (buf == nullptr) return "[]";
    build_query_log(buf, clamp_entries(max_entries));
    return buf;
}

extern "C" const char *dns_server_stats(void) {
    if (refused_in_forked_child()) return "{}";
    if (!g_qlog_enabled.load(std::memory_order_acquire)) return "{}";
    char *buf = thread_result_buffer(result_kind::stats);
    if (buf == nullptr) return "{}";
    const query_counters counts = query_counters_snapshot();
    const uint64_t forwarded = counts.forwarded + counts.cache_hits;
    const int64_t started = g_server_start_time.load();
    int64_t uptime = 0;
    if (g_server_running.load() != 0 && started != 0)
        uptime = static_cast<int64_t>(time(nullptr)) - started;
    const rrl_counts limited = rrl_snapshot();
    snprintf(buf, kJsonStatsCap,
             "{\"queries_total\":%llu,\"queries_local\":%llu,\"queries_forwarded\":%llu,"
             "\"nxdomain\":%llu,\"uptime_seconds\":%ld,\"rate_limit_dropped\":%llu,"
             "\"rate_limit_slipped\":%llu}",
             static_cast<unsigned long long>(counts.queries_total),
             static_cast<unsigned long long>(counts.queries_local),
             static_cast<unsigned long long>(forwarded),
             static_cast<unsigned long long>(counts.nxdomain),
             static_cast<long>(uptime), static_cast<unsigned long long>(limited.dropped),
             static_cast<unsigned long long>(limited.slipped));
    return buf;
}
