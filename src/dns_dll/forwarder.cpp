// forwarder.cpp - hands queries that need an upstream to the forwarding path.
// For now each forward runs on the thread that submits it.
#include "dns_core.h"

bool forwarder_start() { return true; }

void forwarder_stop() {}

bool forwarder_submit(const uint8_t *query, int32_t query_len, const dns_question &q,
                      const forward_origin &origin) {
    dns_header hdr;
    if (dns_parse_header(query, query_len, &hdr) != 0) return false;
    uint8_t reply[kMessageCap];
    query_outcome outcome = query_outcome::forwarded;
    const int32_t len = forward_query(query, query_len, reply, sizeof reply, hdr, q, &outcome);
    if (origin.tcp) {
        tcp_forward_done(origin, reply, len);
        return true;
    }
    if (len >= 1) send_udp_reply(origin.udp_fd, reply, len, origin.client, origin.client_len);
    return true;
}
