// tcp_admission.cpp - which TCP connections the loops keep: the cap, the
// limit per client address, and the connection that makes room for a
// newcomer. A client that opens connections and sends nothing, or a byte at
// a time, only ever pushes out its own oldest ones or the connections that
// have gone longest without a query answered.
//
// No connection with work is closed to make room: a whole query received
// or waiting unread in its socket, a reply being written, a forward
// awaited, a stream running. Scans pass over the connections whose loop
// says they have work, and the holding loop reads a connection's socket
// before it closes one (tcp_check_before_close), keeping it when a query
// had come. When every candidate has work, the newcomer waits.
//
// One address is held to its limit only while the table is under pressure
// (half its slots held): many clients behind one address (NAT, a load
// balancer, a resolver farm) are served as long as there is room, and once
// it grows short, a newcomer of an address at its limit closes that
// address's own connections without work: those idle after an answer
// first, then the rest (partway through a query, or yet to send one), each
// longest without an answer first. At the
// cap, the connection longest without an answer makes room, idle or not,
// so that slow clients cannot outlast the rest.
//
// The slots are one table for every loop, so the cap and the per-address
// limit hold across them. Each slot has one atomic word saying who holds
// it: 0 when free, else the holding loop (+1) in the low bits, a mark when
// another loop has asked for the connection to close, the client's address
// above, and a tag of the claim at the top, so that a connection closed
// and replaced in its slot (by the same loop, from the same address) is
// never mistaken for the one an earlier look at the table saw. A loop claims a free slot with a compare-and-swap and is
// from then on the only one to touch the slot's tcp_conn (but for its
// atomic progress order), until it stores 0 again; that store (release)
// and the next claim (acquire) hand the slot's buffers over. Only accepts
// read the table; no query does.
//
// The connection that makes room is chosen over every loop, as with one.
// When it is this loop's own, it is closed at once and its slot goes to the
// newcomer. When it is another loop's, only that loop may close it: its slot
// is marked and its loop woken, and the newcomer waits (accepted, not yet
// served) in its own loop until a slot is free, which takes that loop's
// next turn. A newcomer served by other means meanwhile, or given up,
// takes its request back, so no connection is closed for nobody.
#include "tcp_conn.h"
#include "monotonic_clock.h"

#include <sys/resource.h>

#include <algorithm>

namespace {

never_destroyed<std::array<tcp_conn, kMaxTcpConnections>> g_conns_storage;
std::array<tcp_conn, kMaxTcpConnections> &g_conns = g_conns_storage.get();
never_destroyed<std::array<std::atomic<uint64_t>, kMaxTcpConnections>> g_holders_storage;
std::array<std::atomic<uint64_t>, kMaxTcpConnections> &g_holders = g_holders_storage.get();

constexpr int kMinCap = 16;
constexpr uint64_t kLoopMask = 0x7F;   // the holding loop + 1 (at most 64 + 1)
constexpr uint64_t kEvictMark = 0x80;  // asked to close by another loop
constexpr int kAddressShift = 8;
constexpr int kTagShift = 40;  // above the address: the claiming loop's count
// The progress order of a slot between connections: it changes hands with
// this, so no other loop takes a connection just admitted (whose own order
// is not yet noted) for the one longest without an answer.
constexpr uint64_t kHandingOver = UINT64_MAX;
// Bits of the loop's own count in a progress order. A connection just
// opened has them all set: within its millisecond it is newer than any
// connection of another loop that completed a query then, whose count says
// nothing across loops, so it is not closed before its query has come.
constexpr int kProgressCountBits = 20;
constexpr uint64_t kProgressCountMask = (uint64_t{1} << kProgressCountBits) - 1;
// A connection opened this long ago or less, with no query completed, is
// not chosen to close yet: its first query is on its way (on loopback it
// arrives a few microseconds after the accept), and a connection is read
// only once its loop has its turn.
constexpr int64_t kJustOpenedMs = 2;

bool just_opened(uint64_t order, int64_t now_ms) noexcept {
    return (order & kProgressCountMask) == kProgressCountMask &&
           static_cast<int64_t>(order >> kProgressCountBits) + kJustOpenedMs > now_ms;
}

// Newcomers waiting for room, on all loops together. Each holds a
// descriptor beyond the cap, so they are at most a quarter of it: the cap is
// a quarter of the descriptor limit, and this keeps them inside the share
// left over.
std::atomic<int> g_waiting{0};
// Slots held, so that a waiting newcomer tells at a glance that none is
// free (it may lag a moment behind the table: a retry follows anyway).
std::atomic<int> g_slots_held{0};

uint64_t holder_word(int loop, const sockaddr_in &peer) noexcept {
    const uint64_t tag = ++tcp_loop_at(loop).claim_tag;
    return (tag << kTagShift) | (static_cast<uint64_t>(peer.sin_addr.s_addr) << kAddressShift) |
           static_cast<uint64_t>(loop + 1);
}
uint32_t address_of(uint64_t word) noexcept { return static_cast<uint32_t>(word >> kAddressShift); }
int loop_of(uint64_t word) noexcept { return static_cast<int>(word & kLoopMask) - 1; }

std::atomic<uint64_t> &holder(int index) noexcept { return g_holders[static_cast<size_t>(index)]; }
int index_of(const tcp_conn &c) noexcept { return static_cast<int>(&c - g_conns.data()); }
uint64_t progress_of(int index) noexcept {
    return g_conns[static_cast<size_t>(index)].progress_order.load(std::memory_order_relaxed);
}

// Ends the connection; its slot stays held (the caller gives it back or
// hands it to a newcomer).
void end_conn(tcp_conn &c) noexcept {
    // Before the slot's word changes (a release store): whoever reads the
    // new word sees this order, or the next connection's own.
    c.progress_order.store(kHandingOver, std::memory_order_relaxed);
    // A forward still in flight keeps its mailbox; the reply is dropped when
    // it comes, as the generation no longer matches. Taken out of the epoll
    // set first: a copy of the descriptor in a forked child would otherwise
    // keep the registration alive.
    tcp_loop_at(c.loop).epoll.unwatch(c.fd.get());
    c.fd.reset();
    c.forwards = 0;
    c.working.store(false, std::memory_order_relaxed);
    c.partway.store(false, std::memory_order_relaxed);
    if (c.streaming) {
        c.streaming = false;
        if (c.stream.finish != nullptr) c.stream.finish(c.stream.state);
    }
    --tcp_loop_at(c.loop).open;
    g_tcp_conns_open.fetch_sub(1, std::memory_order_relaxed);
}

// What one pass over the table found for a newcomer from `address`.
struct table_scan {
    int free_slot = -1;
    int same = 0;         // connections of the address, on every loop
    int oldest = -1;      // the connection with the least recent progress
    int oldest_same = -1;  // the same among the address's own, idle ones first
    uint64_t oldest_word = 0;  // their slots' words as seen
    uint64_t oldest_same_word = 0;
    bool same_idle = false;  // oldest_same is idle after an answer
};

// Idle after an answer: it has completed a query and has nothing under way.
// A connection that has completed none may be about to send its first, or
// may be sending it slowly; at an address's limit the idle ones go first.
bool idle_after_answer(int index, uint64_t order) noexcept {
    return (order & kProgressCountMask) != kProgressCountMask &&
           !g_conns[static_cast<size_t>(index)].partway.load(std::memory_order_relaxed);
}

bool older(int a, int than) noexcept { return than < 0 || progress_of(a) < progress_of(than); }

// Connections already asked to close are counted, as they are still open:
// each was asked for by a newcomer that waits for its place, so another
// newcomer from the address needs a close of its own. They are not chosen
// again, nor is a slot changing hands, a connection just opened or one with
// work.
table_scan scan_table(uint32_t address) noexcept {
    table_scan s;
    const int64_t now = monotonic_ms();
    for (int i = 0; i < g_tcp_cap; ++i) {
        const uint64_t word = holder(i).load(std::memory_order_acquire);
        if (word == 0) {
            if (s.free_slot < 0) s.free_slot = i;
            continue;
        }
        const bool same = address_of(word) == address;
        if (same) ++s.same;
        const uint64_t order = progress_of(i);
        if ((word & kEvictMark) != 0 || order == kHandingOver || just_opened(order, now) ||
            g_conns[static_cast<size_t>(i)].working.load(std::memory_order_relaxed))
            continue;
        if (older(i, s.oldest)) {
            s.oldest = i;
            s.oldest_word = word;
        }
        const bool idle = idle_after_answer(i, order);
        if (same && (s.oldest_same < 0 || (idle && !s.same_idle) ||
                     (idle == s.same_idle && older(i, s.oldest_same)))) {
            s.oldest_same = i;
            s.oldest_same_word = word;
            s.same_idle = idle;
        }
    }
    return s;
}

// Claims the first free slot from `from` on; -1 when none is left.
int claim_free(int from, uint64_t word) noexcept {
    for (int i = from < 0 ? g_tcp_cap : from; i < g_tcp_cap; ++i) {
        uint64_t expected = 0;
        if (holder(i).load(std::memory_order_relaxed) == 0 &&
            holder(i).compare_exchange_strong(expected, word, std::memory_order_acquire)) {
            g_slots_held.fetch_add(1, std::memory_order_relaxed);
            return i;
        }
    }
    return -1;
}

bool still_asked(const tcp_room_asked &asked) noexcept {
    return asked.slot >= 0 && holder(asked.slot).load(std::memory_order_relaxed) == asked.word;
}

// A look at the table to repeat at once: a connection chosen to close had
// work after all, or ended meanwhile.
constexpr int kLookAgain = -2;
// Looks at the table a newcomer takes at most: each connection kept is
// busy or newest after it, so the next look chooses another.
constexpr int kLooksPerTry = 8;

// Makes room by closing the victim (its slot's word as the scan saw it):
// at once when it is this loop's and has no work (its slot goes to the
// newcomer), else by asking its loop, once per newcomer until that close
// has happened.
int make_room(int loop, int victim, uint64_t held, uint64_t word, tcp_room_asked *asked) noexcept {
    if (victim < 0 || still_asked(*asked)) return kTcpSlotLater;
    if (loop_of(held) == loop) {
        if (tcp_check_before_close(victim) != tcp_close_check::close) return kLookAgain;
        end_conn(g_conns[static_cast<size_t>(victim)]);
        holder(victim).store(word, std::memory_order_release);
        return victim;
    }
    uint64_t expected = held;
    // Fails when the connection seen has closed (or was marked) meanwhile:
    // the next try looks again. The tag in the word tells a connection
    // opened since in the same slot from the one seen.
    if (holder(victim).compare_exchange_strong(expected, held | kEvictMark,
                                               std::memory_order_relaxed)) {
        *asked = tcp_room_asked{victim, held | kEvictMark};
        tcp_loop_state &owner = tcp_loop_at(loop_of(held));
        owner.evictions_asked.store(true, std::memory_order_release);
        owner.epoll.wake();
    }
    return kTcpSlotLater;
}

int count_address(uint32_t address) noexcept {
    int n = 0;
    for (int i = 0; i < g_tcp_cap; ++i) {
        const uint64_t word = holder(i).load(std::memory_order_acquire);
        if (word != 0 && address_of(word) == address) ++n;
    }
    return n;
}

// Half the slots held: one address is held to its limit from here on.
bool under_pressure() noexcept {
    return g_slots_held.load(std::memory_order_relaxed) >= g_tcp_cap / 2;
}

int look_for_slot(int loop, uint32_t address, uint64_t word, tcp_room_asked *asked) noexcept {
    // While the close it asked for is to come, a newcomer can get in only
    // through a free slot: with none, its retry does not scan the table.
    if (still_asked(*asked) && g_slots_held.load(std::memory_order_relaxed) >= g_tcp_cap)
        return kTcpSlotLater;
    const bool limited = under_pressure();
    const table_scan s = scan_table(address);
    if (limited && s.same >= kTcpConnectionsPerAddress)
        return make_room(loop, s.oldest_same, s.oldest_same_word, word, asked);
    const int slot = claim_free(s.free_slot, word);
    if (slot < 0) return make_room(loop, s.oldest, s.oldest_word, word, asked);  // at the cap
    // Other loops may have taken the address's last places meanwhile: the
    // claim is made first and the count after it, so of newcomers racing
    // for them none passes the limit (at worst one more than needed makes
    // room). One loop has nobody to race.
    if (!limited || tcp_loop_count() == 1 || count_address(address) <= kTcpConnectionsPerAddress)
        return slot;
    tcp_slot_release(slot);
    const table_scan again = scan_table(address);
    return make_room(loop, again.oldest_same, again.oldest_same_word, word, asked);
}

int find_slot(int loop, const sockaddr_in &peer, tcp_room_asked *asked) noexcept {
    const uint64_t word = holder_word(loop, peer);
    for (int look = 0; look < kLooksPerTry; ++look) {
        const int slot = look_for_slot(loop, peer.sin_addr.s_addr, word, asked);
        if (slot != kLookAgain) return slot;
    }
    return kTcpSlotLater;
}

}  // namespace

int g_tcp_cap = kMaxTcpConnections;
std::atomic<int> g_tcp_conns_open{0};

tcp_conn &tcp_conn_at(int index) { return g_conns[static_cast<size_t>(index)]; }

int tcp_connection_cap() { return g_tcp_cap; }

void tcp_set_cap_for_limits() noexcept {
    rlimit limit{};
    int cap = kMaxTcpConnections;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur / 4 < static_cast<rlim_t>(cap))
        cap = static_cast<int>(limit.rlim_cur / 4);
    g_tcp_cap = cap < kMinCap ? kMinCap : cap;
}

void tcp_slots_reset() noexcept {
    for (std::atomic<uint64_t> &h : g_holders) h.store(0, std::memory_order_relaxed);
    for (tcp_conn &c : g_conns) {
        c.progress_order.store(kHandingOver, std::memory_order_relaxed);
        c.working.store(false, std::memory_order_relaxed);
        c.partway.store(false, std::memory_order_relaxed);
    }
    g_waiting.store(0, std::memory_order_relaxed);
    g_slots_held.store(0, std::memory_order_relaxed);
}

bool tcp_waiting_place_take() noexcept {
    const int bound = std::min(kTcpNewcomersWaiting, g_tcp_cap / 4);
    if (g_waiting.fetch_add(1, std::memory_order_relaxed) < bound) return true;
    g_waiting.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void tcp_waiting_place_give() noexcept { g_waiting.fetch_sub(1, std::memory_order_relaxed); }

bool tcp_slot_held_by(int index, int loop) noexcept {
    return loop_of(holder(index).load(std::memory_order_relaxed)) == loop;
}

void tcp_slot_release(int index) noexcept {
    holder(index).store(0, std::memory_order_release);
    g_slots_held.fetch_sub(1, std::memory_order_relaxed);
}

void tcp_note_progress(tcp_conn &c) noexcept {
    tcp_loop_state &loop = tcp_loop_at(c.loop);
    // Below the mask, which only a connection just opened has.
    const uint64_t count = ++loop.progress_counter % kProgressCountMask;
    c.progress_order.store((static_cast<uint64_t>(c.last_active_ms) << kProgressCountBits) | count,
                           std::memory_order_relaxed);
}

void tcp_note_opened(tcp_conn &c) noexcept {
    c.progress_order.store((static_cast<uint64_t>(c.last_active_ms) << kProgressCountBits) |
                               kProgressCountMask,
                           std::memory_order_relaxed);
}

void tcp_close_conn(tcp_conn &c) noexcept {
    end_conn(c);
    tcp_slot_release(index_of(c));
}

void tcp_close_evicted(int loop) noexcept {
    tcp_loop_state &l = tcp_loop_at(loop);
    if (!l.evictions_asked.exchange(false, std::memory_order_acquire)) return;
    for (int i = 0; i < g_tcp_cap; ++i) {
        const uint64_t word = holder(i).load(std::memory_order_relaxed);
        if (loop_of(word) != loop || (word & kEvictMark) == 0) continue;
        const tcp_close_check check = tcp_check_before_close(i);
        // The newcomer may have taken its request back meanwhile: then the
        // connection stays, as nobody needs its place.
        uint64_t expected = word;
        if (check == tcp_close_check::keep)
            holder(i).compare_exchange_strong(expected, word & ~kEvictMark,
                                              std::memory_order_relaxed);
        else if (check == tcp_close_check::close &&
                 holder(i).load(std::memory_order_relaxed) == word)
            tcp_close_conn(g_conns[static_cast<size_t>(i)]);
    }
}

int tcp_slot_for(int loop, const sockaddr_in &peer, tcp_room_asked *asked) noexcept {
    const int slot = find_slot(loop, peer, asked);
    if (slot != kTcpSlotLater) tcp_room_withdraw(asked);
    return slot;
}

void tcp_room_withdraw(tcp_room_asked *asked) noexcept {
    if (asked->slot < 0) return;
    // Fails when the close has happened: nothing to take back. One that its
    // loop has begun goes ahead, which costs that connection and no other.
    uint64_t expected = asked->word;
    holder(asked->slot).compare_exchange_strong(expected, asked->word & ~kEvictMark,
                                                std::memory_order_relaxed);
    *asked = tcp_room_asked{};
}
