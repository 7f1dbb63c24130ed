// tcp_conn.h - the TCP transport's own state, shared by its files:
// tcp_loop.cpp (the event loop), tcp_admission.cpp (which connections are
// kept), tcp_serve.cpp (answering) and tcp_mailbox.cpp (replies from the
// forwarder).
#pragma once

#include "tcp_loop.h"

#include <netinet/in.h>

#include <array>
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
    // the lowest makes room for a newcomer.
    uint64_t progress_order;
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
};

// Owned by the loop thread; the forwarder touches only the mailboxes.
tcp_conn &tcp_conn_at(int index);
extern int g_tcp_cap;  // tcp_connection_cap(), set by each start
extern std::atomic<int> g_tcp_conns_open;

// tcp_admission.cpp. The slot for a connection from peer: a free one, or the
// slot of the connection closed to make room for it.
int tcp_slot_for(const sockaddr_in &peer);
void tcp_set_cap_for_limits();
void tcp_close_conn(tcp_conn &c);
// A query was completed on c: it moves to the back of the eviction order.
void tcp_note_progress(tcp_conn &c);

// tcp_serve.cpp. Answers one query taken off connection `index`; sets
// c.closing when the connection is to end after the replies before it.
void tcp_serve_message(int index, tcp_conn &c, const uint8_t *query, uint16_t len);
// Lets a running stream write while the output has room for a message of
// the largest size.
void tcp_fill_from_stream(tcp_conn &c);

// tcp_mailbox.cpp. claim: a mailbox for a forward of connection `owner`,
// or -1 when all are in use.
int tcp_mailbox_claim(int owner, uint64_t generation);
void tcp_mailbox_release(int box);
void tcp_mailboxes_reset();
// Moves the forwarded replies that have come for c into its output while
// there is room; false when a reply was unusable (the connection closes).
bool tcp_take_forward_replies(tcp_conn &c);
// Frees the mailboxes of connections gone, and calls pump for each
// connection with a reply waiting.
void tcp_deliver_forward_replies(void (*pump)(int index, int64_t now), int64_t now);
