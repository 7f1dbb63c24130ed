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

void format_entry(const qlog_entry &e, std::string *line) {
    line->assign(e.time).append(" ").append(e.client).append(" ");
    append_escaped(line, e.name[0] != '\0' ? e.name : ".");
    line->append(" ").append(e.type).append(" ").append(e.result);
}

line_output g_output;          // main thread only
uint64_t g_queue_dropped = 0;  // main thread only

}  // namespace

void start_query_printer(int fd) {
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
        format_entry(s.entry, &line);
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
