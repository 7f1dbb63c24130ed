// query_printer.cpp - --log-queries: a bounded multi-producer queue of
// query-log entries, filled on the serving threads and drained by the main
// thread between signal waits into standard output, which is never waited
// for: what it does not take in time is dropped and counted.
#include "query_printer.h"
#include "text_checks.h"

#include "front_end.h"
#include "line_output.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <string>

namespace qvd {
namespace {

// A bounded queue of the kind D. Vyukov described: each slot carries a
// sequence number that says whose turn it is, so producers claim slots with
// one compare-and-swap and never wait; the single consumer is the main thread.
constexpr size_t kSlots = 4096;  // a power of two; about 1.5 MB of entries

struct slot {
    std::atomic<size_t> sequence{0};
    qlog_entry entry{};
};

struct queue {
    queue() {
        for (size_t i = 0; i < kSlots; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
    }
    std::array<slot, kSlots> slots;
    alignas(64) std::atomic<size_t> enqueue_at{0};
    alignas(64) size_t dequeue_at = 0;  // main thread only
    alignas(64) std::atomic<uint64_t> dropped{0};
};

queue *g_queue = nullptr;

void enqueue(const qlog_entry &entry) {
    queue &q = *g_queue;
    size_t at = q.enqueue_at.load(std::memory_order_relaxed);
    for (;;) {
        slot &s = q.slots[at & (kSlots - 1)];
        const size_t seq = s.sequence.load(std::memory_order_acquire);
        if (seq == at) {
            if (q.enqueue_at.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) {
                s.entry = entry;
                s.sequence.store(at + 1, std::memory_order_release);
                return;
            }
        } else if (seq < at) {
            // Full: the printer is behind (a slow terminal or pipe).
            q.dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        } else {
            at = q.enqueue_at.load(std::memory_order_relaxed);
        }
    }
}

// Names come from the network: a blank or a control byte would split or
// forge a line, so such bytes (and the backslash) are written as \DDD, the
// DNS presentation escape (RFC 1035 section 5.1).
void append_escaped(std::string *line, const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (is_blank_or_control(*p) || *p == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(*p));
            line->append(escape);
        } else {
            line->push_back(static_cast<char>(*p));
        }
    }
}

// The EDNS field of a text line: "-" without an OPT record, "edns" with one,
// "edns+do" with its DO flag.
const char *edns_field(const qlog_entry &e) {
    if (!e.edns) return "-";
    return e.do_bit ? "edns+do" : "edns";
}

void format_text(const qlog_entry &e, std::string *line) {
    line->assign(e.time).append(" ").append(e.client).append(" ");
    append_escaped(line, e.name[0] != '\0' ? e.name : ".");
    line->append(" ").append(e.type).append(" ").append(e.result);
    line->append(" ").append(e.rcode).append(" ").append(std::to_string(e.latency_us));
    line->append("us ").append(e.transport).append(" ").append(edns_field(e));
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629 section 4),
// or 0 when the bytes there are not one.
size_t utf8_sequence(const unsigned char *p) {
    const unsigned char b = p[0];
    const auto in = [](unsigned char c, unsigned char low, unsigned char high) {
        return c >= low && c <= high;
    };
    if (in(b, 0xc2, 0xdf)) return in(p[1], 0x80, 0xbf) ? 2 : 0;
    if (in(b, 0xe0, 0xef)) {
        const unsigned char low = b == 0xe0 ? 0xa0 : 0x80, high = b == 0xed ? 0x9f : 0xbf;
        return in(p[1], low, high) && in(p[2], 0x80, 0xbf) ? 3 : 0;
    }
    if (in(b, 0xf0, 0xf4)) {
        const unsigned char low = b == 0xf0 ? 0x90 : 0x80, high = b == 0xf4 ? 0x8f : 0xbf;
        return in(p[1], low, high) && in(p[2], 0x80, 0xbf) && in(p[3], 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// A JSON string of a name from the network: well-formed UTF-8 passes as it
// is (as in the text lines); quote and backslash are escaped, and control
// bytes and any other byte are written as \u00XX, so that every line is
// valid JSON and UTF-8 whatever the name held. (The terminating NUL stops a
// sequence check early, being no continuation byte.)
void append_json_string(std::string *line, const char *text) {
    line->push_back('"');
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0;) {
        if (*p == '"' || *p == '\\') {
            line->push_back('\\');
            line->push_back(static_cast<char>(*p++));
        } else if (*p >= 0x20 && *p < 0x7f) {
            line->push_back(static_cast<char>(*p++));
        } else if (const size_t n = *p >= 0x80 ? utf8_sequence(p) : 0; n != 0) {
            line->append(reinterpret_cast<const char *>(p), n);
            p += n;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(*p++));
            line->append(escape);
        }
    }
    line->push_back('"');
}

// One JSON object per line, with the fields and order of the library's
// query-log report (dns_server_query_log).
void format_json(const qlog_entry &e, std::string *line) {
    line->assign("{\"time\":\"").append(e.time).append("\",\"client\":\"").append(e.client);
    line->append("\",\"name\":");
    append_json_string(line, e.name);
    line->append(",\"type\":\"").append(e.type).append("\",\"result\":\"").append(e.result);
    line->append("\",\"rcode\":\"").append(e.rcode).append("\",\"latency_us\":");
    line->append(std::to_string(e.latency_us)).append(",\"transport\":\"").append(e.transport);
    line->append("\",\"edns\":").append(e.edns ? "true" : "false");
    line->append(",\"do\":").append(e.do_bit ? "true" : "false").append("}");
}

line_output g_output;          // main thread only
bool g_json = false;           // main thread only: --log-format json
uint64_t g_queue_dropped = 0;  // main thread only

}  // namespace

void format_query_line(const qlog_entry &entry, bool json, std::string *line) {
    if (json) {
        format_json(entry, line);
    } else {
        format_text(entry, line);
    }
}

void start_query_printer(int fd, bool json) {
    g_json = json;
    static queue storage;
    g_queue = &storage;
    g_output.open(fd);
    set_query_log_hook(&enqueue);
}

void stop_query_printer() { set_query_log_hook(nullptr); }

void print_queued_queries() {
    if (g_queue == nullptr) return;
    queue &q = *g_queue;
    std::string line;
    for (;;) {
        slot &s = q.slots[q.dequeue_at & (kSlots - 1)];
        if (s.sequence.load(std::memory_order_acquire) != q.dequeue_at + 1) break;
        format_query_line(s.entry, g_json, &line);
        s.sequence.store(q.dequeue_at + kSlots, std::memory_order_release);
        ++q.dequeue_at;
        g_output.put_line(line);
    }
    g_queue_dropped += q.dropped.exchange(0, std::memory_order_relaxed);
    g_output.flush();
}

uint64_t finish_query_printer() {
    stop_query_printer();
    print_queued_queries();
    g_output.close();
    return query_lines_dropped();
}

uint64_t query_lines_dropped() { return g_queue_dropped + g_output.lines_lost(); }

}  // namespace qvd
