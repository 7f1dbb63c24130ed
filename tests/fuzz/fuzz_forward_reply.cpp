// fuzz_forward_reply.cpp - the forwarder's reading of an upstream datagram:
// the acceptance check, the cookie check, taking the reply apart under the
// caching rules, the reply rebuilt for a client, and the cache round trip.
//
// Input: two bytes of the ID the query went out under (their low bits also
// choose the rebuild's age and size limit), two bytes giving the length of
// the client's query, the query, then the datagram.
#include <cstring>
#include <string>

#include "dns_cookie.h"
#include "fuzz_common.h"

namespace {

const uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
int32_t size_of(const std::string &s) { return static_cast<int32_t>(s.size()); }

// The query as it would have gone out for the datagram's own question: the
// header under id, then the datagram's question bytes. -1 when it has none.
int32_t sent_for(const std::string &msg, uint16_t id, uint8_t *sent) {
    wire_question q{};
    if (dns_parse_wire_question(bytes_of(msg), size_of(msg), &q) != 0) return -1;
    const int32_t len = kHeaderLen + q.name_len + 4;
    std::memset(sent, 0, kHeaderLen);
    write_u16(sent, id);
    sent[5] = 1;
    std::memcpy(sent + kHeaderLen, msg.data() + kHeaderLen, static_cast<size_t>(len - kHeaderLen));
    return len;
}

// Accepted means: a response under the ID, and the question byte for byte;
// one letter's case changed is refused.
void check_acceptance(const std::string &msg, const uint8_t *sent, int32_t sent_len) {
    if (!upstream_reply_acceptable(bytes_of(msg), size_of(msg), sent, sent_len)) return;
    dns_header hdr{};
    QV_FUZZ_CHECK(dns_parse_header(bytes_of(msg), size_of(msg), &hdr) == 0 &&
                      hdr.id == read_u16(sent) && (hdr.flags & kFlagQr) != 0 && hdr.qdcount == 1,
                  "accepted a datagram that is no response under the ID");
    std::string other = msg;
    for (int32_t i = kHeaderLen + 1; i < sent_len - 4; ++i) {
        const char c = other[static_cast<size_t>(i)];
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
            other[static_cast<size_t>(i)] = static_cast<char>(c ^ 0x20);
            QV_FUZZ_CHECK(!upstream_reply_acceptable(bytes_of(other), size_of(other), sent, sent_len),
                          "accepted the name in another case");
            break;
        }
    }
    other = msg;
    write_u16(reinterpret_cast<uint8_t *>(other.data()), static_cast<uint16_t>(read_u16(sent) + 1));
    QV_FUZZ_CHECK(!upstream_reply_acceptable(bytes_of(other), size_of(other), sent, sent_len),
                  "accepted under another ID");
}

void check_stored(const stored_answer &a) {
    QV_FUZZ_CHECK(a.records_len >= 0 && a.records_len <= kMessageCap, "records_len %d", a.records_len);
    QV_FUZZ_CHECK(a.count == a.ancount + a.nscount + a.arcount && a.count <= kMaxStoredRecords,
                  "counts");
    int32_t begin = 0;
    for (int32_t i = 0; i < a.count; ++i) {
        QV_FUZZ_CHECK(a.end_at[i] > begin && a.ttl_at[i] > begin && a.ttl_at[i] + 6 <= a.end_at[i],
                      "record %d bounds", i);
        QV_FUZZ_CHECK(read_u32(a.records + a.ttl_at[i]) <= kCacheTtlCap, "record TTL over the cap");
        begin = a.end_at[i];
    }
    QV_FUZZ_CHECK(begin == a.records_len, "records end at %d of %d", begin, a.records_len);
    const bool may_keep = (a.rcode == kRcodeNoError || a.rcode == kRcodeNxDomain) &&
                          !a.truncated && a.complete;
    QV_FUZZ_CHECK(a.ttl <= kCacheTtlCap && (may_keep || a.ttl == 0), "TTL %u kept", a.ttl);
}

// A rebuilt reply is a whole message: the client's ID and question, counts
// matching records that end with the message, no compression pointer, an
// OPT exactly when the client sent one, within the limit.
void check_rebuilt(const uint8_t *r, int32_t len, const client_view &c, int32_t limit) {
    QV_FUZZ_CHECK(len >= c.question_end && len <= limit, "length %d (limit %d)", len, limit);
    QV_FUZZ_CHECK(read_u16(r) == c.id && read_u16(r + 4) == 1, "ID or QDCOUNT");
    QV_FUZZ_CHECK(std::memcmp(r + kHeaderLen, c.query + kHeaderLen,
                              static_cast<size_t>(c.question_end - kHeaderLen)) == 0,
                  "question not as the client wrote it");
    const int32_t total = read_u16(r + 6) + read_u16(r + 8) + read_u16(r + 10);
    int32_t pos = c.question_end;
    int32_t opts = 0;
    for (int32_t i = 0; i < total; ++i) {
        while (pos < len && r[pos] != 0) {
            QV_FUZZ_CHECK((r[pos] & 0xC0) == 0, "compression pointer or bad label at %d", pos);
            pos += 1 + r[pos];
        }
        QV_FUZZ_CHECK(len - pos >= 1 + kRrFixedLen, "record %d cut", i);
        ++pos;
        if (read_u16(r + pos) == kTypeOpt) ++opts;
        pos += kRrFixedLen + read_u16(r + pos + 8);
        QV_FUZZ_CHECK(pos <= len, "record %d runs past the message", i);
    }
    QV_FUZZ_CHECK(pos == len, "records end at %d of %d", pos, len);
    QV_FUZZ_CHECK(opts == (c.edns.present ? 1 : 0), "%d OPT records", opts);
}

void check_cache(const wire_question &q, const stored_answer &a, const client_view &c,
                 const uint8_t *built, int32_t built_len) {
    cache_clear();
    cache_store(q, a);
    uint8_t out[kMessageCap];
    const int32_t got = cache_lookup(q, c, kMessageCap, out, sizeof out);
    if (a.ttl == 0) {
        QV_FUZZ_CHECK(got < 0, "an answer with TTL 0 was served from the cache");
        return;
    }
    if (a.ttl < 2) return;  // may expire between the store and the lookup
    QV_FUZZ_CHECK(got == built_len && std::memcmp(out, built, static_cast<size_t>(got)) == 0,
                  "cache hit differs from the rebuild");
}

// The cookie check of a reply to the query our forwarder would send for its
// question: the datagram cannot hold our client cookie (its secret is drawn
// per process), so it is never BADCOOKIE and never teaches a server cookie.
void check_cookie(const std::string &msg, uint16_t id) {
    constexpr uint32_t kUpstream = 0x3500007F;  // 127.0.0.53 in network order
    wire_question q{};
    if (dns_parse_wire_question(bytes_of(msg), size_of(msg), &q) != 0) return;
    uint8_t sent[kUpstreamQueryCap];
    const int32_t sent_len = build_upstream_query(q, id, kUpstream, sent, sizeof sent);
    if (sent_len < 0) return;
    const upstream_cookie_verdict verdict =
        check_upstream_cookie(kUpstream, 53, bytes_of(msg), size_of(msg), sent, sent_len);
    QV_FUZZ_CHECK(verdict != upstream_cookie_verdict::badcookie, "BADCOOKIE without our cookie");
    uint8_t again[kUpstreamQueryCap];
    QV_FUZZ_CHECK(build_upstream_query(q, id, kUpstream, again, sizeof again) == sent_len,
                  "a server cookie learnt from a reply without our client cookie");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2 * kMessageCap + 4) return 0;
    qv_fuzz::input_reader in(data, size);
    const uint16_t id = in.u16();
    const std::string query = in.take(in.u16());
    const std::string msg = in.take(in.rest_size());

    uint8_t sent[kMessageCap];
    const int32_t sent_len = sent_for(msg, id, sent);
    if (sent_len > 0) check_acceptance(msg, sent, sent_len);
    check_cookie(msg, id);

    static stored_answer answer;
    if (store_upstream_reply(bytes_of(msg), size_of(msg), &answer) != 0) return 0;
    check_stored(answer);

    client_view c{};
    wire_question q{};
    if (!read_client_view(bytes_of(query), size_of(query), &c) ||
        dns_parse_wire_question(bytes_of(query), size_of(query), &q) != 0) {
        return 0;
    }
    const uint32_t aged = id & 0x3FF;
    const int32_t limit = (id & 0x8000) != 0 ? edns_udp_limit(c.edns) : kMessageCap;
    uint8_t out[kMessageCap];
    const int32_t len = build_stored_reply(answer, c, aged, limit, out, sizeof out);
    if (len < 0) return 0;
    check_rebuilt(out, len, c, limit);
    const int32_t fresh = build_stored_reply(answer, c, 0, kMessageCap, out, sizeof out);
    if (fresh > 0) check_cache(q, answer, c, out, fresh);
    return 0;
}
