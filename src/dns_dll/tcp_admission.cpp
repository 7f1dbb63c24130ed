// tcp_admission.cpp - which TCP connections the loop keeps: the cap, the
// limit per client address, and the connection that makes room for a
// newcomer. A client that opens connections and sends nothing, or a byte at
// a time, only ever pushes out its own oldest ones or the connections that
// have gone longest without a query answered.
#include "tcp_conn.h"

#include <sys/resource.h>

namespace {

never_destroyed<std::array<tcp_conn, kMaxTcpConnections>> g_conns_storage;
std::array<tcp_conn, kMaxTcpConnections> &g_conns = g_conns_storage.get();
uint64_t g_progress_counter = 0;

constexpr int kMinCap = 16;

}  // namespace

int g_tcp_cap = kMaxTcpConnections;
std::atomic<int> g_tcp_conns_open{0};

tcp_conn &tcp_conn_at(int index) { return g_conns[static_cast<size_t>(index)]; }

int tcp_connection_cap() { return g_tcp_cap; }

void tcp_set_cap_for_limits() {
    rlimit limit{};
    int cap = kMaxTcpConnections;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur / 4 < static_cast<rlim_t>(cap))
        cap = static_cast<int>(limit.rlim_cur / 4);
    g_tcp_cap = cap < kMinCap ? kMinCap : cap;
}

void tcp_note_progress(tcp_conn &c) { c.progress_order = ++g_progress_counter; }

void tcp_close_conn(tcp_conn &c) {
    // A forward still in flight keeps its mailbox; the reply is dropped when
    // it comes, as the generation no longer matches.
    c.fd.reset();
    c.forwards = 0;
    if (c.streaming) {
        c.streaming = false;
        if (c.stream.finish != nullptr) c.stream.finish(c.stream.state);
    }
    g_tcp_conns_open.fetch_sub(1, std::memory_order_relaxed);
}

int tcp_slot_for(const sockaddr_in &peer) {
    int free_slot = -1;
    int oldest = -1;       // least recent progress of all
    int oldest_same = -1;  // the same, among peer's own connections
    int same = 0;
    for (int i = 0; i < g_tcp_cap; ++i) {
        const tcp_conn &c = g_conns[static_cast<size_t>(i)];
        if (!c.fd.valid()) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (oldest < 0 || c.progress_order < g_conns[static_cast<size_t>(oldest)].progress_order)
            oldest = i;
        if (c.peer.sin_addr.s_addr != peer.sin_addr.s_addr) continue;
        ++same;
        if (oldest_same < 0 ||
            c.progress_order < g_conns[static_cast<size_t>(oldest_same)].progress_order)
            oldest_same = i;
    }
    const int victim = same >= kTcpConnectionsPerAddress ? oldest_same
                       : free_slot >= 0                  ? -1
                                                         : oldest;
    if (victim < 0) return free_slot;
    tcp_close_conn(g_conns[static_cast<size_t>(victim)]);
    return victim;
}
