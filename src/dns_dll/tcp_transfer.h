// tcp_transfer.h - zone transfers on the TCP loop: a request decided at
// once (a refusal, an SOA) or a stream that the loop drains message by
// message as the connection's output room frees.
#pragma once

#include "dns_core.h"

#include <memory>

#include <netinet/in.h>

class transfer_session;
// The session type is opaque to the loop; its deleter also frees the slot
// the session held among the transfers that may run at once.
struct transfer_session_deleter {
    void operator()(transfer_session *s) const noexcept;
};
using transfer_session_ptr = std::unique_ptr<transfer_session, transfer_session_deleter>;

enum class tcp_transfer_verdict : uint8_t {
    not_transfer,  // any other query: the usual path
    reply,         // one message written into reply
    stream,        // session holds the stream
};

// Looks at one message taken off the TCP connection fd. For an AXFR or
// IXFR question it writes the one-message answer into reply (kMessageCap
// bytes) or starts a session; anything else is left to the query path.
tcp_transfer_verdict tcp_transfer_begin(const uint8_t *query, uint16_t len, int fd,
                                        uint8_t *reply, int32_t *reply_len,
                                        transfer_session_ptr &session);

// Writes the session's next message into out (kMessageCap bytes): its
// length, 0 once the stream is done, -1 on a failure (the connection is
// then closed, RFC 5936 section 2.2).
int32_t transfer_session_next(transfer_session &session, uint8_t *out);

// Transfers running now (for tests and reports).
int transfers_running();
