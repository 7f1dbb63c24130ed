// tsig.cpp - TSIG (RFC 8945) with HMAC-SHA256: finding and checking the TSIG
// record of a message, and signing requests, replies and reply streams.
//
// Every read of the message is bounds-checked as "need > remaining", so no
// offset sum can overflow; the MAC is compared in constant time.
#include "tsig.h"
#include "text_checks.h"

#include "dns_core.h"
#include "wire_name.h"

#include <cstring>
#include <string_view>

namespace {

// The algorithm name "hmac-sha256." in wire form (RFC 8945 section 6).
constexpr uint8_t kAlgorithm[] = {11, 'h', 'm', 'a', 'c', '-', 's', 'h', 'a', '2', '5', '6', 0};
constexpr int32_t kAlgorithmLen = sizeof kAlgorithm;
// RFC 8945 section 5.2.2.1: a MAC may be cut to half the hash, never below
// 10 bytes; for HMAC-SHA256 that is 16.
constexpr int32_t kMinMacLen = 16;
constexpr int32_t kServerTimeLen = 6;  // Other Data of a BADTIME reply

// Names compare in the "C" locale only (RFC 4034 section 6.2 folds A-Z).
constexpr uint8_t ascii_lower_byte(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint64_t get48(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v = (v << 8) | p[i];
    return v;
}
void put48(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 6; ++i) p[i] = static_cast<uint8_t>(v >> (40 - 8 * i));
}

// ---- names ----------------------------------------------------------------

// Reads the name at pos into out in canonical wire form (labels lower
// case, pointers followed). The offset just past the name where it stands,
// or -1 when it is cut short, loops, or is longer than 255 bytes.
int32_t read_canonical_name(const uint8_t *msg, int32_t len, int32_t pos, uint8_t *out,
                            int32_t *out_len) {
    constexpr name_rules kRules{name_pointers::follow, kTsigNameCap, false};
    int32_t used = 0;
    const int32_t end = walk_name(msg, len, pos, kRules, [&](const uint8_t *label, int32_t n) {
        out[used++] = static_cast<uint8_t>(n);
        for (int32_t i = 0; i < n; ++i) out[used++] = ascii_lower_byte(label[i]);
        return true;
    });
    if (end < 0) return -1;
    out[used++] = 0;  // the root
    *out_len = used;
    return end;
}

// Skips the name at pos; the offset past it, or -1.
int32_t skip_name(const uint8_t *msg, int32_t len, int32_t pos) {
    uint8_t scratch[kTsigNameCap];
    int32_t n = 0;
    return read_canonical_name(msg, len, pos, scratch, &n);
}

bool same_name(const uint8_t *a, int32_t a_len, const uint8_t *b, int32_t b_len) {
    return a_len == b_len && std::memcmp(a, b, static_cast<size_t>(a_len)) == 0;
}

// ---- the TSIG record ------------------------------------------------------

// The fields of a TSIG record as read from a message.
struct tsig_fields {
    int32_t start = -1;  // offset of the record's owner name
    uint8_t key_name[kTsigNameCap];
    int32_t key_name_len = 0;
    uint16_t rr_class = 0;
    uint32_t ttl = 0;
    uint8_t algorithm[kTsigNameCap];
    int32_t algorithm_len = 0;
    uint64_t time_signed = 0;
    uint16_t fudge = 0;
    const uint8_t *mac = nullptr;
    uint16_t mac_len = 0;
    uint16_t original_id = 0;
    uint16_t error = 0;
    const uint8_t *other = nullptr;
    uint16_t other_len = 0;
};

enum class locate_result : uint8_t { none, found, malformed };

// RDATA of a TSIG record (RFC 8945 section 4.2), exactly rdlen bytes at pos.
bool parse_tsig_rdata(const uint8_t *msg, int32_t pos, int32_t rdlen, tsig_fields *f) {
    const int32_t end = pos + rdlen;
    const int32_t alg_end = read_canonical_name(msg, end, pos, f->algorithm, &f->algorithm_len);
    if (alg_end < 0 || 10 > end - alg_end) return false;
    pos = alg_end;
    f->time_signed = get48(msg + pos);
    f->fudge = get16(msg + pos + 6);
    f->mac_len = get16(msg + pos + 8);
    pos += 10;
    if (f->mac_len > end - pos) return false;
    f->mac = msg + pos;
    pos += f->mac_len;
    if (6 > end - pos) return false;
    f->original_id = get16(msg + pos);
    f->error = get16(msg + pos + 2);
    f->other_len = get16(msg + pos + 4);
    pos += 6;
    if (f->other_len != end - pos) return false;
    f->other = msg + pos;
    return true;
}

// Walks every record of msg. A TSIG must be the last record of the
// additional section and appear once (RFC 8945 section 5.1); one anywhere
// else, or a message cut short in or at a TSIG record, is malformed. A
// message that does not read before any TSIG is met counts as unsigned: the
// query path's own checks deal with it.
locate_result locate_tsig(const uint8_t *msg, int32_t len, tsig_fields *f) {
    if (len < kHeaderLen) return locate_result::none;
    int32_t pos = kHeaderLen;
    for (uint16_t q = get16(msg + 4); q > 0; --q) {
        pos = skip_name(msg, len, pos);
        if (pos < 0 || 4 > len - pos) return locate_result::none;
        pos += 4;
    }
    const uint32_t records =
        static_cast<uint32_t>(get16(msg + 6)) + get16(msg + 8) + get16(msg + 10);
    const uint32_t additional_from = records - get16(msg + 10);
    for (uint32_t i = 0; i < records; ++i) {
        const int32_t start = pos;
        uint8_t owner[kTsigNameCap];
        int32_t owner_len = 0;
        pos = read_canonical_name(msg, len, start, owner, &owner_len);
        if (pos < 0) return locate_result::none;
        if (kRrFixedLen > len - pos) {
            const bool tsig_type = 2 <= len - pos && get16(msg + pos) == kTypeTsig;
            return tsig_type ? locate_result::malformed : locate_result::none;
        }
        const uint16_t type = get16(msg + pos);
        const uint16_t rdlen = get16(msg + pos + 8);
        const int32_t rdata = pos + kRrFixedLen;
        if (type == kTypeTsig) {
            if (i + 1 != records || i < additional_from || rdlen > len - rdata)
                return locate_result::malformed;
            f->start = start;
            std::memcpy(f->key_name, owner, static_cast<size_t>(owner_len));
            f->key_name_len = owner_len;
            f->rr_class = get16(msg + pos + 2);
            f->ttl = (static_cast<uint32_t>(get16(msg + pos + 4)) << 16) | get16(msg + pos + 6);
            // Bytes after the record are not part of the message.
            if (rdata + rdlen != len || !parse_tsig_rdata(msg, rdata, rdlen, f))
                return locate_result::malformed;
            return locate_result::found;
        }
        if (rdlen > len - rdata) return locate_result::none;
        pos = rdata + rdlen;
    }
    return locate_result::none;
}

// The TSIG variables in digest form (RFC 8945 section 4.3.3). Error and
// Other Data are the record's own.
void digest_variables(hmac_sha256 &mac, const uint8_t *key_name, int32_t key_name_len,
                      const uint8_t *algorithm, int32_t algorithm_len, uint64_t time_signed,
                      uint16_t fudge, uint16_t error, const uint8_t *other, uint16_t other_len) {
    uint8_t b[10];
    mac.update(key_name, static_cast<size_t>(key_name_len));
    put16(b, kClassAny);
    std::memset(b + 2, 0, 4);  // TTL 0
    mac.update(b, 6);
    mac.update(algorithm, static_cast<size_t>(algorithm_len));
    put48(b, time_signed);
    put16(b + 6, fudge);
    put16(b + 8, error);
    mac.update(b, 10);
    put16(b, other_len);
    mac.update(b, 2);
    if (other_len > 0) mac.update(other, other_len);
}

void digest_prior_mac(hmac_sha256 &mac, const uint8_t *prior, int32_t prior_len) {
    uint8_t size[2];
    put16(size, static_cast<uint16_t>(prior_len));
    mac.update(size, 2);
    mac.update(prior, static_cast<size_t>(prior_len));
}

// The message as it was before the TSIG was added: ARCOUNT one less and
// the ID the signer used (RFC 8945 section 4.3.2).
void digest_unsigned_message(hmac_sha256 &mac, const uint8_t *msg, int32_t tsig_start,
                             uint16_t original_id) {
    uint8_t header[kHeaderLen];
    std::memcpy(header, msg, kHeaderLen);
    put16(header, original_id);
    put16(header + 10, static_cast<uint16_t>(get16(header + 10) - 1));
    mac.update(header, kHeaderLen);
    mac.update(msg + kHeaderLen, static_cast<size_t>(tsig_start - kHeaderLen));
}

tsig_check check_message(const uint8_t *msg, int32_t len, const tsig_key &key,
                         const uint8_t *prior_mac, int32_t prior_len, uint64_t now,
                         uint64_t latest_seen) {
    tsig_check c;
    static thread_local tsig_fields f;
    f = tsig_fields{};
    const locate_result where = locate_tsig(msg, len, &f);
    if (where == locate_result::none) return c;
    c.verdict = tsig_verdict::formerr;
    if (where == locate_result::malformed) return c;
    c.tsig_offset = f.start;
    c.original_id = f.original_id;
    c.time_signed = f.time_signed;
    c.fudge = f.fudge;
    c.error = f.error;
    std::memcpy(c.key_name, f.key_name, static_cast<size_t>(f.key_name_len));
    c.key_name_len = f.key_name_len;
    std::memcpy(c.algorithm, f.algorithm, static_cast<size_t>(f.algorithm_len));
    c.algorithm_len = f.algorithm_len;
    // RFC 8945 section 4.2: CLASS ANY and TTL 0; a MAC longer than the hash
    // or shorter than section 5.2.2.1 allows is a format error.
    if (f.rr_class != kClassAny || f.ttl != 0) return c;
    if (!tsig_key_set(key) || !same_name(f.key_name, f.key_name_len, key.name, key.name_len) ||
        !same_name(f.algorithm, f.algorithm_len, kAlgorithm, kAlgorithmLen)) {
        c.verdict = tsig_verdict::badkey;
        return c;
    }
    if (f.mac_len > kSha256Len || f.mac_len < kMinMacLen) return c;

    uint8_t expected[kSha256Len];
    {
        hmac_sha256 mac(key.secret, static_cast<size_t>(key.secret_len));
        if (prior_mac != nullptr) digest_prior_mac(mac, prior_mac, prior_len);
        digest_unsigned_message(mac, msg, f.start, f.original_id);
        digest_variables(mac, f.key_name, f.key_name_len, f.algorithm, f.algorithm_len,
                         f.time_signed, f.fudge, f.error, f.other, f.other_len);
        mac.finish(expected);
    }
    const bool mac_ok = constant_time_equal(expected, f.mac, f.mac_len);
    secure_wipe(expected, sizeof expected);
    if (!mac_ok) {
        c.verdict = tsig_verdict::badsig;
        return c;
    }
    std::memcpy(c.mac, f.mac, f.mac_len);
    c.mac_len = f.mac_len;
    // RFC 8945 section 5.2.3, with the narrower of the two fudges, so a
    // client cannot widen the window by asking for a large one.
    const uint64_t fudge = f.fudge < kTsigFudge ? f.fudge : kTsigFudge;
    const uint64_t skew = now > f.time_signed ? now - f.time_signed : f.time_signed - now;
    if (skew > fudge || f.time_signed < latest_seen) {
        c.verdict = tsig_verdict::badtime;
        return c;
    }
    c.verdict = f.mac_len < kSha256Len ? tsig_verdict::badtrunc : tsig_verdict::ok;
    return c;
}

// Writes a TSIG record at msg+len (room checked by the caller) whose MAC is
// computed over [prior MAC] + the message so far + the variables (or the
// timers alone). Returns the record's length.
struct sign_plan {
    const uint8_t *prior_mac = nullptr;
    int32_t prior_len = 0;
    bool timers_only = false;
    bool unsigned_error = false;  // MAC size 0 (BADKEY, BADSIG)
    const uint8_t *key_name = nullptr;
    int32_t key_name_len = 0;
    const uint8_t *algorithm = kAlgorithm;
    int32_t algorithm_len = kAlgorithmLen;
    uint64_t time_signed = 0;
    uint16_t error = 0;
    const uint8_t *other = nullptr;
    uint16_t other_len = 0;
};

int32_t record_size(const sign_plan &p) {
    const int32_t mac = p.unsigned_error ? 0 : kSha256Len;
    return p.key_name_len + kRrFixedLen + p.algorithm_len + 10 + mac + 6 + p.other_len;
}

int32_t append_tsig(uint8_t *msg, int32_t len, int32_t cap, const tsig_key &key,
                    const sign_plan &p, uint8_t *mac_out) {
    if (len < kHeaderLen || record_size(p) > cap - len) return -1;
    uint8_t mac_bytes[kSha256Len] = {};
    const uint16_t id = get16(msg);
    if (!p.unsigned_error) {
        hmac_sha256 mac(key.secret, static_cast<size_t>(key.secret_len));
        if (p.prior_mac != nullptr) digest_prior_mac(mac, p.prior_mac, p.prior_len);
        mac.update(msg, static_cast<size_t>(len));
        if (p.timers_only) {
            uint8_t timers[8];
            put48(timers, p.time_signed);
            put16(timers + 6, kTsigFudge);
            mac.update(timers, sizeof timers);
        } else {
            digest_variables(mac, p.key_name, p.key_name_len, p.algorithm, p.algorithm_len,
                             p.time_signed, kTsigFudge, p.error, p.other, p.other_len);
        }
        mac.finish(mac_bytes);
    }
    uint8_t *w = msg + len;
    std::memcpy(w, p.key_name, static_cast<size_t>(p.key_name_len));
    w += p.key_name_len;
    const int32_t rdlen = record_size(p) - p.key_name_len - kRrFixedLen;
    put16(w, kTypeTsig);
    put16(w + 2, kClassAny);
    std::memset(w + 4, 0, 4);
    put16(w + 8, static_cast<uint16_t>(rdlen));
    w += kRrFixedLen;
    std::memcpy(w, p.algorithm, static_cast<size_t>(p.algorithm_len));
    w += p.algorithm_len;
    put48(w, p.time_signed);
    put16(w + 6, kTsigFudge);
    const uint16_t mac_len = p.unsigned_error ? 0 : kSha256Len;
    put16(w + 8, mac_len);
    w += 10;
    std::memcpy(w, mac_bytes, mac_len);
    w += mac_len;
    put16(w, id);
    put16(w + 2, p.error);
    put16(w + 4, p.other_len);
    w += 6;
    if (p.other_len > 0) std::memcpy(w, p.other, p.other_len);
    put16(msg + 10, static_cast<uint16_t>(get16(msg + 10) + 1));
    if (mac_out != nullptr) std::memcpy(mac_out, mac_bytes, kSha256Len);
    secure_wipe(mac_bytes, sizeof mac_bytes);
    return len + record_size(p);
}

sign_plan plan_for_key(const tsig_key &key, uint64_t now) {
    sign_plan p;
    p.key_name = key.name;
    p.key_name_len = key.name_len;
    p.time_signed = now;
    return p;
}

}  // namespace

tsig_check tsig_verify_request(const uint8_t *msg, int32_t len, const tsig_key &key,
                               uint64_t now, uint64_t latest_seen) noexcept {
    return check_message(msg, len, key, nullptr, 0, now, latest_seen);
}

tsig_check tsig_verify_reply(const uint8_t *msg, int32_t len, const tsig_key &key,
                             const uint8_t *request_mac, int32_t request_mac_len,
                             uint64_t now) noexcept {
    return check_message(msg, len, key, request_mac, request_mac_len, now, 0);
}

int32_t tsig_record_size(const tsig_key &key) noexcept {
    sign_plan p = plan_for_key(key, 0);
    p.other_len = kServerTimeLen;
    return record_size(p);
}

int32_t tsig_sign_request(uint8_t *msg, int32_t len, int32_t cap, const tsig_key &key,
                          uint64_t now, uint8_t *mac_out) noexcept {
    if (!tsig_key_set(key)) return -1;
    return append_tsig(msg, len, cap, key, plan_for_key(key, now), mac_out);
}

int32_t tsig_sign_reply(uint8_t *msg, int32_t len, int32_t cap, const tsig_key &key,
                        const tsig_check &request, uint64_t now) noexcept {
    if (!tsig_key_set(key) || request.verdict != tsig_verdict::ok) return -1;
    sign_plan p = plan_for_key(key, now);
    p.prior_mac = request.mac;
    p.prior_len = request.mac_len;
    return append_tsig(msg, len, cap, key, p, nullptr);
}

int32_t tsig_build_error_reply(const uint8_t *query, int32_t query_len, const tsig_key &key,
                               const tsig_check &request, uint64_t now, uint8_t *reply,
                               int32_t reply_cap) noexcept {
    sign_plan p = plan_for_key(key, now);
    switch (request.verdict) {
    case tsig_verdict::badkey: p.error = kTsigBadKey; break;
    case tsig_verdict::badsig: p.error = kTsigBadSig; break;
    case tsig_verdict::badtime: p.error = kTsigBadTime; break;
    case tsig_verdict::badtrunc: p.error = kTsigBadTrunc; break;
    default: return -1;
    }
    if (query_len < kHeaderLen || request.tsig_offset < kHeaderLen ||
        request.tsig_offset > query_len || reply_cap < kHeaderLen)
        return -1;
    // The key and algorithm named as the client named them (RFC 8945
    // section 5.3.2), so it can match the error to its request.
    p.key_name = request.key_name;
    p.key_name_len = request.key_name_len;
    p.algorithm = request.algorithm;
    p.algorithm_len = request.algorithm_len;
    p.unsigned_error = request.verdict == tsig_verdict::badkey ||
                       request.verdict == tsig_verdict::badsig;
    uint8_t server_time[kServerTimeLen];
    if (request.verdict == tsig_verdict::badtime) {
        // The request's Time Signed goes back, the server's clock in Other
        // Data, so the client can see the skew.
        p.time_signed = request.time_signed;
        put48(server_time, now);
        p.other = server_time;
        p.other_len = kServerTimeLen;
    }
    if (!p.unsigned_error) {
        p.prior_mac = request.mac;
        p.prior_len = request.mac_len;
    }
    // Header: ID, opcode and RD of the query, QR, NOTAUTH; its first
    // question when it reads whole before the TSIG.
    const uint16_t flags = get16(query + 2);
    reply[0] = query[0];
    reply[1] = query[1];
    put16(reply + 2, static_cast<uint16_t>(0x8000 | (flags & 0x7800) | (flags & 0x0100) |
                                           kRcodeNotAuth));
    std::memset(reply + 4, 0, 8);
    int32_t len = kHeaderLen;
    if (get16(query + 4) > 0) {
        const int32_t name_end = skip_name(query, request.tsig_offset, kHeaderLen);
        if (name_end > 0 && 4 <= request.tsig_offset - name_end) {
            uint8_t name[kTsigNameCap];
            int32_t name_len = 0;
            read_canonical_name(query, request.tsig_offset, kHeaderLen, name, &name_len);
            if (name_len + 4 <= reply_cap - len) {
                std::memcpy(reply + len, name, static_cast<size_t>(name_len));
                std::memcpy(reply + len + name_len, query + name_end, 4);
                len += name_len + 4;
                put16(reply + 4, 1);
            }
        }
    }
    return append_tsig(reply, len, reply_cap, key, p, nullptr);
}

tsig_stream_signer::tsig_stream_signer(const tsig_key &key, const tsig_check &request) noexcept
    : key_(key), prior_mac_len_(request.mac_len) {
    std::memcpy(prior_mac_, request.mac, sizeof prior_mac_);
}

int32_t tsig_stream_signer::sign_next(uint8_t *msg, int32_t len, int32_t cap,
                                      uint64_t now) noexcept {
    if (!tsig_key_set(key_)) return -1;
    sign_plan p = plan_for_key(key_, now);
    p.prior_mac = prior_mac_;
    p.prior_len = prior_mac_len_;
    p.timers_only = !first_;
    uint8_t mac[kSha256Len];
    const int32_t signed_len = append_tsig(msg, len, cap, key_, p, mac);
    if (signed_len < 0) return -1;
    std::memcpy(prior_mac_, mac, sizeof mac);
    prior_mac_len_ = kSha256Len;
    first_ = false;
    return signed_len;
}
