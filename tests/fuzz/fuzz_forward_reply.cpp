// fuzz_forward_reply.cpp - the forwarder's reading of an upstream datagram:
// the acceptance check, the TTL rule and the cache round trip.
//
// Input: two bytes of the ID the query went out under, two bytes giving the
// length of the client's query, the query, then the datagram.
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

constexpr int32_t kHeaderLen = 12;
constexpr uint32_t kMaxTtl = 0x7FFFFFFFu;
constexpr uint32_t kDefaultTtl = 60;

bool accepted(const std::string &msg, uint16_t id, const wire_question &q) {
    return upstream_reply_acceptable(reinterpret_cast<const uint8_t *>(msg.data()),
                                     static_cast<int32_t>(msg.size()), id, q.name, q.name_len,
                                     q.qtype, q.qclass);
}

// Where a name that starts at pos ends, walked label by label without
// following pointers; -1 when it runs past the message.
int32_t skip_name(const uint8_t *msg, int32_t len, int32_t pos, bool &has_pointer) {
    has_pointer = false;
    while (pos < len) {
        const uint8_t b = msg[pos];
        if (b == 0) return pos + 1;
        if ((b & 0xC0) == 0xC0) {
            has_pointer = true;
            return len - pos >= 2 ? pos + 2 : -1;
        }
        pos += 1 + b;
    }
    return -1;
}

// The TTL is the default, or the TTL field of the first answer record.
void check_ttl(const uint8_t *msg, int32_t len) {
    const uint32_t ttl = ttl_for_cache(msg, len);
    QV_FUZZ_CHECK(ttl >= 1 && ttl <= kMaxTtl, "TTL %u", ttl);
    dns_header hdr{};
    dns_question q{};
    const bool has_answer = dns_parse_header(msg, len, &hdr) == 0 && hdr.qdcount > 0 &&
                            hdr.ancount > 0 && dns_parse_question(msg, len, &q) == 0;
    bool has_pointer = false;
    const int32_t owner_end = has_answer ? skip_name(msg, len, q.end, has_pointer) : -1;
    const bool field = owner_end >= 0 && len - owner_end >= 8;
    const uint32_t in_field = field ? read_u32(msg + owner_end + 4) : 0;
    if (ttl != kDefaultTtl) {
        QV_FUZZ_CHECK(field && in_field == ttl, "TTL %u is no record's", ttl);
    }
    if (field && !has_pointer && in_field != 0 && in_field <= kMaxTtl) {
        QV_FUZZ_CHECK(ttl == in_field, "TTL field %u read as %u", in_field, ttl);
    }
}

// An accepted reply is a response under the ID to the same question; and
// the check holds only for that: another ID, QR clear or another QTYPE is
// refused, letter case in the name is not looked at.
void check_acceptance(const std::string &msg, uint16_t id, const wire_question &q) {
    const auto *m = reinterpret_cast<const uint8_t *>(msg.data());
    const auto len = static_cast<int32_t>(msg.size());
    if (!accepted(msg, id, q)) return;
    dns_header hdr{};
    QV_FUZZ_CHECK(dns_parse_header(m, len, &hdr) == 0 && hdr.id == id &&
                      (hdr.flags & kFlagQr) != 0 && hdr.qdcount > 0,
                  "accepted a datagram that is no response under the ID");
    wire_question answered{};
    QV_FUZZ_CHECK(dns_parse_wire_question(m, len, &answered) == 0 &&
                      answered.name_len == q.name_len &&
                      std::memcmp(answered.name, q.name, static_cast<size_t>(q.name_len)) == 0 &&
                      answered.qtype == q.qtype && answered.qclass == q.qclass,
                  "accepted another question");

    std::string other = msg;
    write_u16(reinterpret_cast<uint8_t *>(other.data()), static_cast<uint16_t>(id + 1));
    QV_FUZZ_CHECK(!accepted(other, id, q), "accepted under another ID");
    other = msg;
    other[2] = static_cast<char>(other[2] & 0x7F);
    QV_FUZZ_CHECK(!accepted(other, id, q), "accepted with QR clear");
    other = msg;
    const int32_t type_at = kHeaderLen + q.name_len;
    write_u16(reinterpret_cast<uint8_t *>(other.data()) + type_at,
              static_cast<uint16_t>(q.qtype + 1));
    QV_FUZZ_CHECK(!accepted(other, id, q), "accepted another QTYPE");
    other = msg;
    for (int32_t i = kHeaderLen; i < kHeaderLen + q.name_len; ++i) {
        if (other[i] >= 'a' && other[i] <= 'z') other[i] = static_cast<char>(other[i] - 32);
    }
    // Upper-casing bytes that are length bytes would change the name; only
    // letters inside labels may change, so check with the parsed name.
    wire_question upper{};
    if (dns_parse_wire_question(reinterpret_cast<const uint8_t *>(other.data()),
                                static_cast<int32_t>(other.size()), &upper) == 0 &&
        upper.name_len == q.name_len &&
        std::memcmp(upper.name, q.name, static_cast<size_t>(q.name_len)) == 0) {
        QV_FUZZ_CHECK(accepted(other, id, q), "letter case in the name made a difference");
    }
}

// An accepted reply that is cached comes back for the same question with
// the asking client's ID and RD bit, and is otherwise as the upstream sent it.
void check_cache(const std::string &msg, const std::string &query, const wire_question &q) {
    const auto len = static_cast<int32_t>(msg.size());
    if (len > kMessageCap) return;
    std::string reply = msg;
    auto *r = reinterpret_cast<uint8_t *>(reply.data());
    {
        std::lock_guard lock(g_cache_lock);
        g_cache_count = 0;
    }
    const uint32_t ttl = ttl_for_cache(r, len);
    const uint16_t client_id = read_u16(reinterpret_cast<const uint8_t *>(query.data()));
    take_upstream_reply(r, len, client_id, q);
    QV_FUZZ_CHECK(read_u16(r) == client_id, "client ID not put back");
    uint8_t out[kMessageCap];
    const int32_t got =
        cache_lookup(q, reinterpret_cast<const uint8_t *>(query.data()), out, sizeof out);
    if ((r[2] & 0x02) != 0) {
        QV_FUZZ_CHECK(got < 0, "a truncated reply was cached");
        return;
    }
    if (ttl < 2) return;  // may expire between the store and the lookup
    QV_FUZZ_CHECK(got == len, "cached reply of %d bytes served as %d", len, got);
    QV_FUZZ_CHECK((out[2] & 0x01) == (static_cast<uint8_t>(query[2]) & 0x01), "RD bit");
    out[2] = static_cast<uint8_t>((out[2] & ~0x01) | (r[2] & 0x01));
    QV_FUZZ_CHECK(std::memcmp(out, r, static_cast<size_t>(len)) == 0, "cached bytes differ");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_default_ttl.store(kDefaultTtl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2 * kMessageCap + 4) return 0;
    qv_fuzz::input_reader in(data, size);
    const uint16_t id = in.u16();
    const std::string query = in.take(in.u16());
    const std::string msg = in.take(in.rest_size());
    const auto *m = reinterpret_cast<const uint8_t *>(msg.data());
    check_ttl(m, static_cast<int32_t>(msg.size()));

    wire_question q{};
    if (query.size() < kHeaderLen ||
        dns_parse_wire_question(reinterpret_cast<const uint8_t *>(query.data()),
                                static_cast<int32_t>(query.size()), &q) != 0) {
        // Any question at all: the datagram's own, so acceptance is reached.
        if (dns_parse_wire_question(m, static_cast<int32_t>(msg.size()), &q) != 0) return 0;
    }
    QV_FUZZ_CHECK(q.name_len >= 1 && q.name_len <= kWireNameCap, "name_len %d", q.name_len);
    check_acceptance(msg, id, q);
    if (accepted(msg, id, q) && query.size() >= 3) check_cache(msg, query, q);
    return 0;
}
