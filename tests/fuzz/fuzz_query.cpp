// fuzz_query.cpp - the query path on arbitrary bytes: handle_query and
// answer_query against a zone with CNAME chains, loops, split-horizon and
// AAAA records, MX and SRV targets, wildcards and a TXT RRset of kilobytes, with no upstream and with a silent loopback upstream; the
// reply's OPT record and its cut to the client's UDP size.
//
// Input: one byte of mode, then the query.
//   bit 0: a silent upstream on 127.0.0.x is set (answer_query hands a
//          query for it over, handle_query answers SERVFAIL: no I/O);
//   bit 1: the client is private (10.1.2.3), else public (198.51.100.1);
//   bit 2: the query came over TCP (no client address);
//   bits 3-4: the reply buffer: 4096, 4095, 512 or 12 bytes.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz_common.h"

namespace {

using qv_fuzz::whole_message;

constexpr int32_t kReplyCaps[] = {kMessageCap, kMessageCap - 1, 512, kHeaderLen};
// Not on any interface's port 53 here: nothing is ever sent to it, because
// neither answer_query nor handle_query does network I/O.
constexpr const char *kSilentUpstream = "127.0.0.213";

void set_upstream(bool on) {
    if (on) {
        in_addr addr{};
        inet_pton(AF_INET, kSilentUpstream, &addr);
        g_upstreams[0].store(addr.s_addr, std::memory_order_relaxed);
        g_upstream_count.store(1, std::memory_order_release);
    } else {
        g_upstream_count.store(0, std::memory_order_release);
    }
}

sockaddr_in client_address(bool private_client) {
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_port = htons(40000);
    inet_pton(AF_INET, private_client ? "10.1.2.3" : "198.51.100.1", &client.sin_addr);
    return client;
}

// A public client, or TCP, never sees an internal (10/8) address: every A
// record of every section is checked (the additional section holds the
// addresses of MX and SRV targets).
bool no_internal_address(const uint8_t *msg, int32_t len) {
    dns_header hdr{};
    if (dns_parse_header(msg, len, &hdr) != 0 || hdr.qdcount == 0) return true;
    dns_question q{};
    if (dns_parse_question(msg, len, &q) != 0) return true;
    int32_t pos = q.end;
    for (int i = 0; i < hdr.ancount + hdr.nscount + hdr.arcount; ++i) {
        char name[kNameCap];
        pos = dns_decode_name(msg, len, pos, name, sizeof name);
        if (pos < 0 || len - pos < 10) return true;
        const uint16_t type = read_u16(msg + pos);
        const int32_t rdlen = read_u16(msg + pos + 8);
        pos += 10;
        if (len - pos < rdlen) return true;
        if (type == kTypeA && rdlen == 4 && msg[pos] == 10) return false;
        pos += rdlen;
    }
    return true;
}

// Properties of every reply the server built itself (not one passed on from
// an upstream): the query's ID, QR set, the sections whole, and for a local
// answer the question echoed byte for byte.
void check_own_reply(const uint8_t *query, int32_t query_len, const uint8_t *reply,
                     int32_t len, query_outcome outcome, bool public_client) {
    QV_FUZZ_CHECK(len >= kHeaderLen, "reply of %d bytes", len);
    QV_FUZZ_CHECK(std::memcmp(reply, query, 2) == 0, "reply ID differs from the query's");
    QV_FUZZ_CHECK((read_u16(reply + 2) & kFlagQr) != 0, "QR clear in a reply");
    QV_FUZZ_CHECK(whole_message(reply, len), "reply sections do not parse whole");
    if (outcome == query_outcome::local || outcome == query_outcome::nxdomain) {
        dns_question q{};
        QV_FUZZ_CHECK(dns_parse_question(query, query_len, &q) == 0, "answered a bad question");
        QV_FUZZ_CHECK(read_u16(reply + 4) == 1, "local answer without one question");
        QV_FUZZ_CHECK(std::memcmp(reply + kHeaderLen, query + kHeaderLen,
                                  static_cast<size_t>(q.end - kHeaderLen)) == 0,
                      "question not echoed as sent");
        QV_FUZZ_CHECK((read_u16(reply + 2) & kFlagAa) != 0 ||
                          (read_u16(reply + 2) & 0xF) == kRcodeServFail,
                      "local answer without AA");
    }
    if (public_client) {
        QV_FUZZ_CHECK(no_internal_address(reply, len), "internal address to a public client");
    }
}

// The OPT records in the additional section of a reply built here (names
// never compressed past the question), or -1 when the sections do not read.
int count_opt_records(const uint8_t *msg, int32_t len) {
    dns_header hdr{};
    dns_question q{};
    if (dns_parse_header(msg, len, &hdr) != 0) return -1;
    int32_t pos = kHeaderLen;
    if (hdr.qdcount == 1) {
        if (dns_parse_question(msg, len, &q) != 0) return -1;
        pos = q.end;
    }
    int opts = 0;
    for (int i = 0; i < hdr.ancount + hdr.nscount + hdr.arcount; ++i) {
        char name[kNameCap];
        pos = dns_decode_name(msg, len, pos, name, sizeof name);
        if (pos < 0 || len - pos < 10) return -1;
        if (i >= hdr.ancount + hdr.nscount && read_u16(msg + pos) == kTypeOpt) ++opts;
        pos += 10 + read_u16(msg + pos + 8);
    }
    return opts;
}

// EDNS: one OPT at most, none for a query without one; and the cut to the
// client's UDP size leaves a whole message within it.
void check_edns_and_cut(const uint8_t *reply, int32_t len, const query_result &result) {
    const int opts = count_opt_records(reply, len);
    QV_FUZZ_CHECK(opts == 0 || opts == 1, "%d OPT records in a reply", opts);
    QV_FUZZ_CHECK(result.edns.present || opts == 0, "an OPT for a query without one");
    QV_FUZZ_CHECK(result.udp_limit >= kUdpReplyLimit && result.udp_limit <= kEdnsPayload,
                  "UDP limit %d", result.udp_limit);
    static uint8_t cut[kMessageCap];
    std::memcpy(cut, reply, static_cast<size_t>(len));
    const int32_t cut_len = dns_truncate_for_udp(cut, len, result.udp_limit);
    QV_FUZZ_CHECK(cut_len >= kHeaderLen && cut_len <= result.udp_limit, "cut to %d", cut_len);
    QV_FUZZ_CHECK(whole_message(cut, cut_len), "the cut reply does not parse whole");
    QV_FUZZ_CHECK(count_opt_records(cut, cut_len) == opts, "the cut changed the OPT records");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qv_fuzz::init_fuzz_zone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMessageCap + 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t *query = data + 1;
    const auto query_len = static_cast<int32_t>(size - 1);
    const bool upstream = (mode & 1) != 0;
    const bool private_client = (mode & 2) != 0;
    const bool tcp = (mode & 4) != 0;
    const int32_t cap = kReplyCaps[(mode >> 3) & 3];
    const sockaddr_in client = client_address(private_client);
    const sockaddr_in *from = tcp ? nullptr : &client;
    const bool public_client = tcp || !private_client;

    // The reply buffer is exactly cap bytes, so ASan sees any write past it.
    static uint8_t storage[kMessageCap];
    uint8_t *reply = storage + (kMessageCap - cap);

    set_upstream(upstream);
    dns_question q{};
    const query_result result = answer_query(query, query_len, reply, cap, from, q);
    dns_question parsed{};
    const bool parsable = dns_parse_question(query, query_len, &parsed) == 0;
    QV_FUZZ_CHECK(result.question_ok == parsable, "question_ok %d", result.question_ok);
    if (result.question_ok) {
        QV_FUZZ_CHECK(std::strcmp(q.name, parsed.name) == 0 && q.end == parsed.end,
                      "question parsed differently");
    }
    switch (result.action) {
    case query_action::send:
        QV_FUZZ_CHECK(result.reply_len >= 1 && result.reply_len <= cap, "reply_len %d cap %d",
                      result.reply_len, cap);
        if (result.outcome != query_outcome::forwarded) {
            check_own_reply(query, query_len, reply, result.reply_len, result.outcome,
                            public_client);
            check_edns_and_cut(reply, result.reply_len, result);
        }
        break;
    case query_action::forward:
        QV_FUZZ_CHECK(upstream, "forward with no upstream configured");
        QV_FUZZ_CHECK(result.question_ok, "forward without a question");
        break;
    case query_action::drop:
        break;
    }

    // The whole handler: a query that must go upstream gets the SERVFAIL of
    // a forward that cannot start. Nothing fills the cache here, so no reply
    // is a forwarded one.
    query_outcome outcome = query_outcome::forwarded;
    const int32_t len = handle_query(query, query_len, reply, cap, from, &outcome);
    QV_FUZZ_CHECK(len == -1 || (len >= 1 && len <= cap), "len %d cap %d", len, cap);
    if (len > 0) {
        QV_FUZZ_CHECK(outcome != query_outcome::forwarded, "forwarded with an empty cache");
        check_own_reply(query, query_len, reply, len, outcome, public_client);
    }
    if (result.action == query_action::forward) {
        QV_FUZZ_CHECK(len >= kHeaderLen && outcome == query_outcome::servfail &&
                          (read_u16(reply + 2) & 0xF) == kRcodeServFail,
                      "a query for the upstreams got no SERVFAIL from the handler");
    }
    return 0;
}
