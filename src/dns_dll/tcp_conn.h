// tcp_conn.h - the TCP transport's own state, shared by its files:
// tcp_loop.cpp (one event loop), tcp_loops.cpp (the loops' listeners, start
// and stop), tcp_admission.cpp (which connections are kept), tcp_serve.cpp
// (answering) and tcp_mailbox.cpp (replies from the forwarder).
//
// The transport runs on one or more loops, each on its own thread with its
// own listening socket (SO_REUSEPORT spreads connections over them), epoll
// set, wake-up and deadline scan. The connection slots are one table for
// all loops: a loop takes a free slot with an atomic claim (admission), and
// from then on only that loop touches the slot's tcp_conn until it gives the
// slot back. The cap and the per-address limit are counted over that table,
// so both hold across the loops.
#pragma once

#include "event_loop.h"
#include "tcp_loop.h"

#include <netinet/in.h>

#include <array>
#include <bitset>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr size_t kTcpFramedMax = 2 + kMessageCap;
// Replies gathered before one send: a burst of pipelined queries costs one
// receive and one send. A query is taken only while a reply of the largest
// size still fits, so this also bounds what a client that never reads can
// make the server hold.
inline constexpr size_t kTcpOutputCap = 2 * kTcpFramedMax;
// Forwards in flight for TCP at once: the forwarder holds no more than this
// for all transports together. A connection that closes meanwhile leaves
// its mailbox claimed until the forwarder ends the forward.
inline constexpr int kTcpMailboxes = 1024;

// A connection's input and output, 16 KiB with the framer's 8 KiB. A slot
// gets its buffers when a connection first opens in it and keeps them until
// the server stops: slots are taken lowest first, so the memory follows the
// most connections open at once, never a fixed 16 MiB for the cap, and no
// query waits for an allocation.
struct tcp_buffers {
    tcp_framer in;
    std::array<uint8_t, kTcpOutputCap> out;
};

struct tcp_conn {
    unique_fd fd;         // invalid when the slot is free
    int loop;             // the loop that holds it (tcp_loop_at)
    uint64_t generation;  // tells this connection from earlier ones in the slot
    sockaddr_in peer;     // the client, for split horizon and the per-address limit
    std::unique_ptr<tcp_buffers> buffers;  // set while the slot holds a connection
    size_t out_start;
    size_t out_end;
    bool readable;  // the socket may hold unread bytes (edge-triggered epoll)
    bool writable;  // the socket may take more bytes
    bool hung_up;   // the peer has ended its side: a receive will say so
    bool closing;   // take no further query; close once what is under way is sent
    bool streaming;
    tcp_stream stream;
    int forwards;  // forwarded queries in flight; their mailboxes below
    std::array<uint16_t, kTcpForwardsPerConnection> boxes;
    int64_t last_active_ms;
    // Orders connections by when each last completed a query (or opened):
    // the lowest makes room for a newcomer. The turn's time in the high
    // bits, so that it compares across loops, and the loop's own count
    // below, so that it is exact within one. Atomic: other loops' accepts
    // read it; only the holding loop writes it.
    std::atomic<uint64_t> progress_order;
    // The connection has work that a close would lose: a whole query
    // received and not answered, a reply being written, a forward awaited
    // or a stream running. Written by the holding loop after each of its
    // turns on the connection; other loops' accepts read it, and pass such
    // a connection over when they look for one to close.
    std::atomic<bool> working;
    // Without work, but partway through a query: at an address's limit, its
    // connections with nothing under way make room first.
    std::atomic<bool> partway;
    int64_t query_since_ms;   // first byte of the query under way arrived; 0 if none
    int64_t output_since_ms;  // replies became pending; 0 if none
    int64_t forward_since_ms;

    tcp_framer &in() { return buffers->in; }
    const tcp_framer &in() const { return buffers->in; }
    uint8_t *out() { return buffers->out.data(); }
    bool output_pending() const { return out_end > out_start; }
    size_t output_room() const { return kTcpOutputCap - out_end; }
    // RFC 1035 section 4.2.2: each reply goes out behind its length as two
    // bytes. A reply is written at reply_slot(), then framed by
    // commit_reply with its length (1..kMessageCap; the caller has checked).
    uint8_t *reply_slot() { return out() + out_end + 2; }
    void commit_reply(int32_t len) {
        write_u16(out() + out_end, static_cast<uint16_t>(len));
        out_end += 2 + static_cast<size_t>(len);
    }
    // RFC 7766 section 6.2.3: only a connection with no query under way
    // counts as idle, for the idle time-out.
    bool idle() const {
        return !in().holding() && !output_pending() && forwards == 0 && !streaming;
    }
    bool has_work() const {
        return in().holds_message() || output_pending() || forwards > 0 || streaming;
    }
};

// The connection another loop was asked to close for a newcomer: its slot
// and the slot's word as marked. While the word stays so, the close is
// still to come and the newcomer asks for no other.
struct tcp_room_asked {
    int slot = -1;
    uint64_t word = 0;
};

// A connection accepted but not yet given a slot.
struct tcp_newcomer {
    int fd;
    sockaddr_in peer;
    int64_t since_ms;
    tcp_room_asked asked;
};
// Newcomers one loop holds waiting for room at once (all loops together
// hold at most a quarter of the cap of them); while no place is left, a
// loop accepts no more (the kernel's queue holds them meanwhile).
inline constexpr int kTcpNewcomersWaiting = 64;

// One TCP loop. Everything but the event loop's wake-up and stop belongs to
// the loop's own thread while it runs; start and stop (tcp_loops.cpp) set it
// up before and take it down after. Aligned apart, so that loops never
// write to each other's cache lines.
struct alignas(64) tcp_loop_state {
    event_loop epoll;
    loop_thread thread;
    unique_fd listener;  // its own socket on the served address and port
    int index = 0;
    int open = 0;                   // connections it holds
    uint64_t progress_counter = 0;  // orders its connections for eviction
    int claim_hint = 0;             // where its search for a free mailbox starts
    uint64_t claim_tag = 0;         // counts its claims, to tag its slots' words
    int64_t accept_resume_ms = 0;   // accepts paused after exhaustion until then
    int64_t next_expiry_ms = 0;     // when deadlines are next looked for
    // Connections that stopped at the read budget with bytes still to read:
    // the edge-triggered socket will not report them again.
    std::bitset<kMaxTcpConnections> more_to_read;
    // Another loop has asked this one to close some of its connections
    // (their slots are marked) to make room for its newcomers.
    std::atomic<bool> evictions_asked{false};
    // Newcomers accepted while the connection to make room for them is
    // another loop's: they wait here, unserved, until it has closed.
    std::array<tcp_newcomer, kTcpNewcomersWaiting> waiting;
    int waiting_count = 0;
};
tcp_loop_state &tcp_loop_at(int index);
// Loops of the current start (their listening sockets), set before any
// loop runs.
int tcp_loop_count();
// Makes the loop's wait return, from any thread (the forwarder's).
void tcp_loop_wake(int loop);

// tcp_loop.cpp: one loop's thread (arg: its tcp_loop_state).
void *tcp_loop_entry(void *arg) noexcept;

// A slot's tcp_conn belongs to the loop that holds the slot; the forwarder
// touches only the mailboxes.
tcp_conn &tcp_conn_at(int index);
extern int g_tcp_cap;  // tcp_connection_cap(), set by each start
extern std::atomic<int> g_tcp_conns_open;

// tcp_admission.cpp. The slot, now held by `loop`, for a connection from
// peer: a free one, or the slot of this loop's connection closed to make
// room for it; kTcpSlotLater when the connection to close is another
// loop's, which has been asked to close it (*asked says which; try again
// with it once that loop has had a turn).
inline constexpr int kTcpSlotLater = -1;
int tcp_slot_for(int loop, const sockaddr_in &peer, tcp_room_asked *asked) noexcept;
// Takes back a newcomer's request for a close (*asked) once the newcomer
// needs it no more: it was given up, or got a slot (tcp_slot_for does so
// itself).
void tcp_room_withdraw(tcp_room_asked *asked) noexcept;
// A place for one more waiting newcomer, counted over all loops; false when
// they are at their bound. Taken before a connection is accepted, given
// back unless it waits, and when it stops waiting.
bool tcp_waiting_place_take() noexcept;
void tcp_waiting_place_give() noexcept;
// Closes the connections of `loop` that other loops asked it to close, but
// for those found to have work when looked at again (tcp_check_before_close):
// their mark is taken back, and the newcomer looks for another.
void tcp_close_evicted(int loop) noexcept;
// tcp_loop.cpp, for the holding loop only, before it closes connection
// `index` to make room: its socket is read first, so that a query that has
// arrived but not yet been read is answered rather than lost (one receive,
// at eviction only). keep: it has work now, or has just completed a query;
// gone: it ended meanwhile and its slot is free.
enum class tcp_close_check : uint8_t { close, keep, gone };
tcp_close_check tcp_check_before_close(int index) noexcept;
// Whether `loop` holds the slot (its own view: only it can change that).
bool tcp_slot_held_by(int index, int loop) noexcept;
// Gives back a slot that tcp_slot_for handed out but no connection took.
void tcp_slot_release(int index) noexcept;
// Every slot free: at start, before any loop runs.
void tcp_slots_reset() noexcept;
void tcp_set_cap_for_limits() noexcept;
// Closes c and gives its slot back; nothing touches c afterwards.
void tcp_close_conn(tcp_conn &c) noexcept;
// A query was completed on c: it moves to the back of its loop's eviction
// order.
void tcp_note_progress(tcp_conn &c) noexcept;
// c has just opened: it is the newest of its millisecond on every loop.
void tcp_note_opened(tcp_conn &c) noexcept;

// tcp_serve.cpp. Answers one query taken off connection `index`; sets
// c.closing when the connection is to end after the replies before it.
void tcp_serve_message(int index, tcp_conn &c, const uint8_t *query, uint16_t len) noexcept;
// Lets a running stream write while the output has room for a message of
// the largest size.
void tcp_fill_from_stream(tcp_conn &c) noexcept;

// tcp_mailbox.cpp. The mailboxes are one pool for every loop; each names
// the loop to wake. claim: a mailbox for a forward of connection `owner`,
// or -1 when all are in use.
int tcp_mailbox_claim(int owner, uint64_t generation) noexcept;
void tcp_mailbox_release(int box) noexcept;
void tcp_mailboxes_reset() noexcept;
// Moves the forwarded replies that have come for c into its output while
// there is room; false when a reply was unusable (the connection closes).
bool tcp_take_forward_replies(tcp_conn &c) noexcept;
// Frees the mailboxes of loop's connections gone, and calls pump for each
// of its connections with a reply waiting.
void tcp_deliver_forward_replies(int loop, void (*pump)(int index, int64_t now) noexcept,
                                 int64_t now) noexcept;
