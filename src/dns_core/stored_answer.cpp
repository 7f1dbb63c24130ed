// stored_answer.cpp - an upstream reply taken apart into records that can be
// put behind any client's question, and the reply rebuilt from them for one
// client: its ID, flags, question case and EDNS state, with aged TTLs.
//
// Pure functions over bytes: no globals, no allocation.
#include "dns_core.h"
#include "dns_cookie.h"
#include "reply_writer.h"
#include "wire_name.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kTypeMd = 3;
constexpr uint16_t kTypeMr = 9;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeMinfo = 14;
constexpr uint16_t kTypeMx = 15;
constexpr uint32_t kTopBit = 0x80000000u;

// Writes the name at pos out in full, lower case, compression pointers
// followed. Lower case because the upstream was asked in a random letter
// case (0x20) that its reply repeats wherever a name is or points into the
// question: that case is ours, and no client may see it. The question's own
// name takes each client's case when a reply is built. A pointer must point before itself, which
// rules out loops. Returns the offset just past the name where it is
// written in msg, or -1 when it runs past the message, takes more than 255
// octets, or uses a reserved label type.
int32_t expand_name(const uint8_t *msg, int32_t len, int32_t pos, uint8_t *out,
                    int32_t *out_len) {
    constexpr name_rules kRules{name_pointers::follow_backward, kWireNameCap, false};
    int32_t used = 0;
    const int32_t end = walk_name(msg, len, pos, kRules, [&](const uint8_t *label, int32_t n) {
        out[used] = static_cast<uint8_t>(n);
        for (int32_t i = 0; i < n; ++i) {
            out[used + 1 + i] = static_cast<uint8_t>(ascii_lower(static_cast<char>(label[i])));
        }
        used += n + 1;
        return true;
    });
    if (end < 0) return -1;
    out[used++] = 0;  // the root
    *out_len = used;
    return end;
}

// Appends bytes to the record buffer; false when they do not fit.
struct record_writer {
    stored_answer &a;
    bool overflow = false;  // a put did not fit (as opposed to bad bytes)
    bool put(const uint8_t *bytes, int32_t n) {
        if (n > kMessageCap - a.records_len) {
            overflow = true;
            return false;
        }
        std::memcpy(a.records + a.records_len, bytes, static_cast<size_t>(n));
        a.records_len += n;
        return true;
    }
    bool put_name(const uint8_t *msg, int32_t len, int32_t pos, int32_t *next) {
        uint8_t name[kWireNameCap];
        int32_t name_len = 0;
        *next = expand_name(msg, len, pos, name, &name_len);
        return *next >= 0 && put(name, name_len);
    }
};

enum class rr_result { kept, skipped, full, bad };

// The RDATA of the types whose names may be compressed (RFC 3597 section
// 4) is written out with its names in full: NS, MD, MF, CNAME, MB, MG, MR,
// PTR (one name), SOA (two names, 20 bytes), MINFO (two names), MX (two
// bytes, one name). Any other RDATA is copied as it is.
bool put_rdata(record_writer &w, const uint8_t *msg, int32_t start, int32_t rdlen,
               uint16_t type, int32_t *rdlen_at) {
    const int32_t end = start + rdlen;
    *rdlen_at = w.a.records_len;
    uint8_t zero[2] = {0, 0};
    if (!w.put(zero, 2)) return false;
    const int32_t data_start = w.a.records_len;
    int32_t names = 0;
    int32_t fixed_before = 0;
    int32_t fixed_after = 0;
    if (type == kTypeSoa) {
        names = 2;
        fixed_after = 20;
    } else if (type == kTypeNs || (type >= kTypeMd && type <= kTypeMr) || type == kTypePtr) {
        names = 1;
    } else if (type == kTypeMinfo) {
        names = 2;
    } else if (type == kTypeMx) {
        names = 1;
        fixed_before = 2;
    }
    int32_t pos = start;
    if (names == 0) {
        if (!w.put(msg + pos, rdlen)) return false;
        pos = end;
    } else {
        if (fixed_before > end - pos || !w.put(msg + pos, fixed_before)) return false;
        pos += fixed_before;
        for (int32_t i = 0; i < names; ++i) {
            int32_t next = 0;
            // A name may only use the bytes of its own RDATA and before.
            if (!w.put_name(msg, end, pos, &next)) return false;
            pos = next;
        }
        if (fixed_after != end - pos || !w.put(msg + pos, fixed_after)) return false;
        pos = end;
    }
    write_u16(w.a.records + *rdlen_at, static_cast<uint16_t>(w.a.records_len - data_start));
    return pos == end;
}

// One record at *pos: decoded, checked, and kept unless it is an OPT or a
// TSIG (which belong to the message, not to the answer).
// Whether a name in wire form is the question's, letter case aside.
bool is_question_name(const uint8_t *name, int32_t name_len, const wire_question &q) {
    if (name_len != q.name_len) return false;
    for (int32_t i = 0; i < name_len; ++i) {
        if (static_cast<uint8_t>(ascii_lower(static_cast<char>(name[i]))) != q.name[i]) return false;
    }
    return true;
}

rr_result take_record(const uint8_t *msg, int32_t len, int32_t *pos, const wire_question &q,
                      stored_answer &a) {
    uint8_t owner[kWireNameCap];
    int32_t owner_len = 0;
    const int32_t fixed = expand_name(msg, len, *pos, owner, &owner_len);
    if (fixed < 0 || len - fixed < kRrFixedLen) return rr_result::bad;
    const uint16_t type = read_u16(msg + fixed);
    const int32_t rdlen = read_u16(msg + fixed + 8);
    const int32_t rdata = fixed + kRrFixedLen;
    if (rdlen > len - rdata) return rr_result::bad;
    *pos = rdata + rdlen;
    if (type == kTypeOpt || type == kTypeTsig) return rr_result::skipped;
    if (a.count >= kMaxStoredRecords) return rr_result::full;
    const int32_t begin = a.records_len;
    record_writer w{a};
    int32_t rdlen_at = 0;
    if (!w.put(owner, owner_len) || !w.put(msg + fixed, 8) ||
        !put_rdata(w, msg, rdata, rdlen, type, &rdlen_at)) {
        // A name inside RDATA that does not decode makes the reply bad; one
        // that does not fit only ends what can be kept.
        a.records_len = begin;
        return w.overflow ? rr_result::full : rr_result::bad;
    }
    const int32_t ttl_at = begin + owner_len + 4;
    uint32_t ttl = read_u32(a.records + ttl_at);
    if ((ttl & kTopBit) != 0) ttl = 0;
    write_u32(a.records + ttl_at, std::min(ttl, kCacheTtlCap));
    a.ttl_at[a.count] = static_cast<uint16_t>(ttl_at);
    // An owner that is the question's name takes each client's letter case.
    a.asked_owner[a.count] = is_question_name(owner, owner_len, q);
    a.end_at[a.count] = static_cast<uint16_t>(a.records_len);
    ++a.count;
    return rr_result::kept;
}

uint32_t record_ttl(const stored_answer &a, int32_t i) { return read_u32(a.records + a.ttl_at[i]); }

uint16_t record_type(const stored_answer &a, int32_t i) {
    return read_u16(a.records + a.ttl_at[i] - 4);
}

// RFC 2308 section 5: a negative answer lives for the smaller of the SOA
// record's TTL and its MINIMUM field; the SOA is served with that TTL. 0
// when the authority section holds no SOA.
uint32_t negative_ttl(stored_answer &a) {
    for (int32_t i = a.ancount; i < a.ancount + a.nscount; ++i) {
        if (record_type(a, i) != kTypeSoa) continue;
        // MINIMUM is the last field of the SOA RDATA.
        uint32_t minimum = read_u32(a.records + a.end_at[i] - 4);
        if ((minimum & kTopBit) != 0) minimum = 0;
        const uint32_t ttl = std::min({record_ttl(a, i), minimum, kCacheTtlCap});
        write_u32(a.records + a.ttl_at[i], ttl);
        return ttl;
    }
    return 0;
}

uint32_t keep_for(stored_answer &a) {
    if (a.truncated || !a.complete) return 0;
    if (a.rcode != kRcodeNoError && a.rcode != kRcodeNxDomain) return 0;
    uint32_t ttl = kCacheTtlCap;
    for (int32_t i = 0; i < a.ancount; ++i) ttl = std::min(ttl, record_ttl(a, i));
    const bool negative = a.rcode == kRcodeNxDomain || a.ancount == 0;
    if (negative) ttl = std::min(ttl, negative_ttl(a));
    return ttl;
}

}  // namespace

bool read_client_view(const uint8_t *query, int32_t len, client_view *out) {
    dns_header hdr{};
    wire_question q{};
    if (dns_parse_header(query, len, &hdr) != 0 || dns_parse_wire_question(query, len, &q) != 0) {
        return false;
    }
    *out = client_view{};
    out->query = query;
    out->question_end = kHeaderLen + q.name_len + 4;
    out->id = hdr.id;
    out->flags = hdr.flags;
    return dns_parse_edns(query, len, out->question_end, hdr, &out->edns) == edns_verdict::ok;
}

int32_t store_upstream_reply(const uint8_t *msg, int32_t len, stored_answer *out) {
    dns_header hdr{};
    wire_question q{};
    if (dns_parse_header(msg, len, &hdr) != 0 || dns_parse_wire_question(msg, len, &q) != 0) {
        return -1;
    }
    stored_answer &a = *out;
    a.records_len = 0;
    a.count = a.ancount = a.nscount = a.arcount = 0;
    a.rcode = hdr.flags & 0x000F;
    a.authentic = (hdr.flags & kFlagAd) != 0;
    a.truncated = (hdr.flags & kFlagTc) != 0;
    a.complete = true;
    int32_t pos = kHeaderLen + q.name_len + 4;
    const uint16_t sections[3] = {hdr.ancount, hdr.nscount, hdr.arcount};
    uint16_t *kept[3] = {&a.ancount, &a.nscount, &a.arcount};
    for (int32_t s = 0; s < 3; ++s) {
        for (int32_t i = 0; i < sections[s]; ++i) {
            if (!a.complete) break;
            const rr_result r = take_record(msg, len, &pos, q, a);
            if (r == rr_result::bad) return -1;
            if (r == rr_result::full) a.complete = false;
            if (r == rr_result::kept) ++*kept[s];
        }
    }
    a.ttl = keep_for(a);
    return 0;
}

int32_t build_stored_reply(const stored_answer &a, const client_view &c, uint32_t aged,
                           int32_t limit, uint8_t *reply, int32_t cap) {
    const int32_t room = std::min(limit, cap) - (c.edns.present ? reply_opt_len(c.edns) : 0);
    if (c.question_end < kHeaderLen || c.question_end > room) return -1;
    // The header's flags and counts are set once the records are placed.
    reply_writer w(reply, cap);
    if (!w.begin(c.id, 0, c.query, c.question_end)) return -1;
    int32_t pos = c.question_end;
    if (c.chain_len > 0) {
        if (c.chain_len > room - pos) return -1;
        w.append(c.chain, static_cast<size_t>(c.chain_len));
        pos += c.chain_len;
    }
    const int32_t asked_len = c.question_end - kHeaderLen - 4;
    int32_t fitted = 0;
    while (fitted < a.count) {
        const int32_t begin = fitted == 0 ? 0 : a.end_at[fitted - 1];
        const int32_t size = a.end_at[fitted] - begin;
        if (size > room - pos) break;
        w.append(a.records + begin, static_cast<size_t>(size));
        // After a chain the answer's owners are the target's, not the
        // question's name.
        if (c.chain_len == 0 && a.asked_owner[fitted] && a.ttl_at[fitted] - begin - 4 == asked_len) {
            std::memcpy(reply + pos, c.query + kHeaderLen, static_cast<size_t>(asked_len));
        }
        const int32_t ttl_at = pos + (a.ttl_at[fitted] - begin);
        const uint32_t ttl = read_u32(reply + ttl_at);
        write_u32(reply + ttl_at, ttl > aged ? ttl - aged : 0);
        pos += size;
        ++fitted;
    }
    const int32_t an = std::min<int32_t>(fitted, a.ancount);
    const int32_t ns = std::min<int32_t>(fitted - an, a.nscount);
    const int32_t ar = fitted - an - ns;
    // Leaving out additional records alone does not call for TC.
    const bool cut = an < a.ancount || ns < a.nscount || !a.complete;
    uint16_t flags = static_cast<uint16_t>(kFlagQr | kFlagRa | (c.flags & (kFlagRd | kFlagCd)) |
                                           (a.rcode & 0x000F));
    if (cut) flags |= kFlagTc;
    if (a.authentic && (c.edns.do_bit || (c.flags & kFlagAd) != 0)) flags |= kFlagAd;
    w.set_flags(flags);
    const int32_t chain = c.chain_len > 0 ? c.chain_records : 0;
    w.set_counts(static_cast<uint16_t>(an + chain), static_cast<uint16_t>(ns),
                 static_cast<uint16_t>(ar));
    // Room for the OPT, the client's server cookie included, was kept above.
    const reply_cookie_option cookie(c.edns);
    reply_tail tail;
    tail.edns = &c.edns;
    tail.options = cookie.bytes();
    return w.finish(tail);
}
