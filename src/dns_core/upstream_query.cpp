// upstream_query.cpp - the bytes of asking an upstream resolver: the
// question as the cache and the forwarder key it, the query that goes out
// (RD, 0x20 letter case, EDNS with our cookie), the check of what comes back
// (the question as sent, the cookie echoed), whether a
// query may go upstream at all, and the SERVFAIL when no upstream answered.
//
// Plain functions over bytes: no sockets, no threads, no allocation. The
// attempt's socket is upstream_socket.cpp's; the forwarder (dns_dll) drives
// both from its event loop.
#include "dns_core.h"
#include "dns_cookie.h"
#include "random_source.h"
#include "reply_writer.h"
#include "wire_name.h"

#include <cstring>

namespace {

// A header and at least the one byte of a root question name.
constexpr int32_t kMinForwardedQuery = kHeaderLen + 1;
constexpr int32_t kOptLen = 11;

// Copies the name at offset in its wire form, lower case, into out. Returns
// the offset just past the name, or -1 when the name runs past the message,
// takes more than 255 octets, or holds a compression pointer: nothing before
// the first question can be pointed at (RFC 1035 section 4.1.4), and the
// text decoder refuses the same names there.
int32_t copy_wire_name(const uint8_t *msg, int32_t len, int32_t offset, uint8_t *out,
                       int32_t *out_len) {
    constexpr name_rules kRules{name_pointers::refuse, kWireNameCap, false};
    int32_t used = 0;
    const int32_t end = walk_name(msg, len, offset, kRules, [&](const uint8_t *label, int32_t n) {
        out[used++] = static_cast<uint8_t>(n);
        for (int32_t i = 0; i < n; ++i) {
            out[used++] = static_cast<uint8_t>(ascii_lower(static_cast<char>(label[i])));
        }
        return true;
    });
    if (end < 0) return -1;
    out[used++] = 0;  // the root
    *out_len = used;
    return end;
}

}  // namespace

int32_t dns_parse_wire_question(const uint8_t *msg, int32_t len, wire_question *out) {
    const int32_t at = copy_wire_name(msg, len, kHeaderLen, out->name, &out->name_len);
    if (at < 0 || len - at < 4) return -1;
    out->qtype = read_u16(msg + at);
    out->qclass = read_u16(msg + at + 2);
    return 0;
}

bool read_chain_target(const uint8_t *msg, int32_t len, int32_t offset, uint16_t qtype,
                       uint16_t qclass, wire_question *out) {
    if (offset < kHeaderLen || copy_wire_name(msg, len, offset, out->name, &out->name_len) < 0)
        return false;
    out->qtype = qtype;
    out->qclass = qclass;
    return true;
}

bool upstream_reply_acceptable(const uint8_t *msg, int32_t len, const uint8_t *sent,
                               int32_t sent_len) {
    dns_header hdr{};
    wire_question q{};
    if (dns_parse_header(msg, len, &hdr) != 0 || (hdr.flags & kFlagQr) == 0 ||
        (hdr.flags & kOpcodeMask) != 0 || hdr.qdcount != 1 || sent_len < kHeaderLen ||
        hdr.id != read_u16(sent) || dns_parse_wire_question(sent, sent_len, &q) != 0) {
        return false;
    }
    const int32_t question_len = q.name_len + 4;
    return len - kHeaderLen >= question_len &&
           std::memcmp(msg + kHeaderLen, sent + kHeaderLen, static_cast<size_t>(question_len)) == 0;
}

upstream_verdict check_upstream_reply(uint32_t upstream, const uint8_t *msg, int32_t len,
                                      const uint8_t *sent, int32_t sent_len) {
    if (!upstream_reply_acceptable(msg, len, sent, sent_len)) return upstream_verdict::ignore;
    switch (check_upstream_cookie(upstream, g_upstream_port.load(std::memory_order_relaxed), msg,
                                  len, sent, sent_len)) {
    case upstream_cookie_verdict::accept:
        return upstream_verdict::answer;
    case upstream_cookie_verdict::badcookie:
        return upstream_verdict::badcookie;
    case upstream_cookie_verdict::spoofed:
        break;
    }
    count_upstream_cookie_drop();
    return upstream_verdict::ignore;
}

int32_t build_upstream_query(const wire_question &q, uint16_t id, uint32_t upstream, uint8_t *out,
                             int32_t cap) {
    const int32_t before_cookie = kHeaderLen + q.name_len + 4 + kOptLen;
    if (q.name_len < 1 || q.name_len > kWireNameCap || before_cookie > cap) return -1;
    write_u16(out, id);
    write_u16(out + 2, kFlagRd);
    write_u16(out + 4, 1);
    write_u16(out + 6, 0);
    write_u16(out + 8, 0);
    write_u16(out + 10, 1);
    // 0x20: every letter of the name gets a random case. The key holds the
    // name lower case, so a set bit makes a letter upper case. Length bytes
    // are copied as they are.
    uint8_t *name = out + kHeaderLen;
    uint32_t bits = 0;
    int32_t bits_left = 0;
    int32_t next_label = 0;
    for (int32_t i = 0; i < q.name_len; ++i) {
        uint8_t b = q.name[i];
        if (i == next_label) {
            next_label = i + 1 + b;
        } else if (b >= 'a' && b <= 'z') {
            if (bits_left == 0) {
                bits = qv_rand32();
                bits_left = 32;
            }
            if ((bits & 1u) != 0) b = static_cast<uint8_t>(b - 'a' + 'A');
            bits >>= 1;
            --bits_left;
        }
        name[i] = b;
    }
    uint8_t *at = name + q.name_len;
    write_u16(at, q.qtype);
    write_u16(at + 2, q.qclass);
    // OPT: root owner, payload 1232, extended RCODE 0, version 0, no flags
    // (RFC 6891 section 6.1.2), and our COOKIE for this upstream.
    const uint8_t opt[kOptLen] = {0, 0, kTypeOpt, kEdnsPayload >> 8, kEdnsPayload & 0xFF,
                                  0, 0, 0, 0, 0, 0};
    std::memcpy(at + 4, opt, sizeof opt);
    const int32_t cookie = write_upstream_cookie(
        upstream, g_upstream_port.load(std::memory_order_relaxed), out + before_cookie,
        cap - before_cookie);
    if (cookie < 0) return -1;
    write_u16(out + before_cookie - 2, static_cast<uint16_t>(cookie));
    return before_cookie + cookie;
}

bool forwarding_possible(int32_t query_len, int32_t reply_cap) {
    return g_upstream_count.load(std::memory_order_acquire) > 0 &&
           query_len >= kMinForwardedQuery && query_len <= kMessageCap &&
           reply_cap >= kMessageCap;
}

int32_t forward_servfail(const uint8_t *query, int32_t query_len, uint8_t *reply,
                         int32_t reply_cap, const edns_info &edns) {
    dns_header hdr;
    dns_question q;
    if (dns_parse_header(query, query_len, &hdr) != 0 ||
        dns_parse_question(query, query_len, &q) != 0)
        return -1;
    const reply_cookie_option cookie(edns);
    reply_tail tail;
    tail.edns = &edns;  // RFC 6891 section 7: an OPT when the query had one
    tail.options = cookie.bytes();  // with the reply's server cookie
    return begin_reply(reply, reply_cap, query, hdr, q, kRcodeServFail).finish(tail);
}
