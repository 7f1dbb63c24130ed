// tcp_loop.h - what the TCP transport offers beyond front_end.h: its limits,
// for the front end and the tests, and the hook through which a reply longer
// than one message (a zone transfer) streams onto a connection.
#pragma once

#include "front_end.h"

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Connections one client address may hold at once while half the cap is
// held. A newcomer beyond this then closes one of that address's own
// connections without work (idle after an answer first, then the one longest
// without completing a query), so one address cannot take a share of the
// cap; below half, many clients behind one address are all served.
inline constexpr int kTcpConnectionsPerAddress = 8;
// Forwarded queries one connection may have in flight; further queries on
// it wait until one of them ends.
inline constexpr int kTcpForwardsPerConnection = 8;

// Connections the TCP loops keep open at once, all loops together, fixed at
// each start:
// kMaxTcpConnections, or a quarter of the descriptor limit when that is
// lower (the forwarder may hold half of it), and never fewer than 16.
int tcp_connection_cap();

// A reply of many messages. fill writes whole framed messages (each with
// its two-byte length) into out, which has room for at least one message of
// the largest size, and returns the bytes written; it sets *done once the
// last message is written. finish is called exactly once, after the last
// fill or when the connection closes first. Both run on the loop's thread
// and must not block. While a stream runs, the connection takes no further
// query.
struct tcp_stream {
    size_t (*fill)(void *state, uint8_t *out, size_t room, bool *done) = nullptr;
    void (*finish)(void *state) = nullptr;
    void *state = nullptr;
};
// Offered every TCP query before it is answered, when set. true: the hook
// took the query and filled *stream; false: the query is answered as usual.
using tcp_stream_hook = bool (*)(const uint8_t *query, uint16_t len, const sockaddr_in &peer,
                                 tcp_stream *stream);
extern std::atomic<tcp_stream_hook> g_tcp_stream_hook;
