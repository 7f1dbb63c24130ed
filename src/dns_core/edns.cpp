// edns.cpp - EDNS(0) (RFC 6891) for the query path: the OPT record of a
// query read from its additional section (its COOKIE option by
// dns_cookie.cpp; a reply's OPT is written by reply_writer.cpp), the UDP
// size a client can take, and the cut of a UDP reply to that size at a record
// boundary (RFC 2181 section 9).
//
// Every function is pure over (pointer, length): no globals, no allocation,
// so they are safe on any thread and usable as fuzz entry points. Bounds are
// checked as "count > remaining" so no offset sum can overflow.
#include "dns_core.h"
#include "dns_cookie.h"
#include "query_parse.h"
#include "wire_name.h"

#include <cstring>

namespace {

constexpr uint32_t kDoBit = 0x8000;  // in the low 16 bits of the OPT TTL
// An OPT record kept through a cut is copied aside first; an upstream's OPT
// longer than this (options of over 500 bytes) is dropped instead.
constexpr int32_t kKeptOptCap = 512;

// A record's owner as a message walk skips it: a compression pointer ends
// the name where it stands and its target is not read, so no loop is
// possible; with the target unread the whole name's length is not known.
constexpr name_rules kSkippedOwner{name_pointers::stop, 0, false};

int32_t skip_name(const uint8_t *msg, int32_t len, int32_t pos) {
    return skip_wire_name(msg, len, pos, kSkippedOwner);
}

// One resource record at pos: where its fixed part starts and where it ends.
struct rr_span {
    int32_t fixed = -1;  // offset of TYPE
    int32_t end = -1;    // offset just past RDATA
};

bool read_rr(const uint8_t *msg, int32_t len, int32_t pos, rr_span &rr) {
    const int32_t fixed = skip_name(msg, len, pos);
    if (fixed < 0 || kRrFixedLen > len - fixed) return false;
    const int32_t rdlen = read_u16(msg + fixed + 8);
    if (rdlen > len - fixed - kRrFixedLen) return false;
    rr.fixed = fixed;
    rr.end = fixed + kRrFixedLen + rdlen;
    return true;
}

// The question section's end for a message whose QDCOUNT is 0 or 1 and whose
// first question, if any, reads; -1 otherwise.
int32_t question_end(const uint8_t *msg, int32_t len, uint16_t qdcount) {
    if (qdcount == 0) return kHeaderLen;
    if (qdcount != 1) return -1;
    const int32_t name_end = skip_name(msg, len, kHeaderLen);
    if (name_end < 0 || 4 > len - name_end) return -1;
    return name_end + 4;
}

}  // namespace

edns_verdict read_query_records(wire_cursor &c, const dns_header &hdr, edns_info *out,
                                bool *has_tsig) {
    *out = edns_info{};
    bool tsig_seen = false;
    // A query normally has no answer or authority records; any it has are
    // walked over so that the additional section is found where it is.
    const int32_t before_additional = hdr.ancount + hdr.nscount;
    const int32_t total = before_additional + hdr.arcount;
    bool opt_ok = true;
    for (int32_t i = 0; i < total && c.ok(); ++i) {
        const int32_t owner = c.pos();
        c.skip_name(kSkippedOwner);
        const int32_t fixed = c.pos();
        const uint16_t type = c.u16();
        const uint16_t rr_class = c.u16();
        const uint32_t ttl = c.u32();
        const uint16_t rdlen = c.u16();
        const int32_t rdata = c.pos();
        c.skip(rdlen);
        // A record count that the message does not hold is a malformed
        // message (RFC 1035 section 4.1), not a shorter one.
        if (!c.ok()) break;
        if (type == kTypeTsig) tsig_seen = true;
        if (i >= before_additional && type == kTypeOpt) {
            // RFC 6891 section 6.1.1: one OPT at most, owned by the root.
            if (out->present || fixed != owner + 1 || c.msg()[owner] != 0) {
                opt_ok = false;
                break;
            }
            out->present = true;
            out->payload = rr_class;
            out->version = static_cast<uint8_t>(ttl >> 16);
            out->do_bit = (ttl & kDoBit) != 0;
            // Of the options (RDATA) only the COOKIE is read; the others and
            // the other flag bits are ignored, as section 6.1.2 asks for the
            // ones not understood. A malformed COOKIE is FORMERR (RFC 7873
            // section 5.2.2).
            if (!read_cookie_option(c.msg() + rdata, rdlen, out)) {
                opt_ok = false;
                break;
            }
        }
    }
    if (has_tsig != nullptr) *has_tsig = tsig_seen;
    if (!c.ok() || !opt_ok) {
        *out = edns_info{};
        return edns_verdict::formerr;
    }
    return edns_verdict::ok;
}

edns_verdict dns_parse_edns(const uint8_t *msg, int32_t len, int32_t after_question,
                            const dns_header &hdr, edns_info *out) {
    *out = edns_info{};
    if (after_question < kHeaderLen || after_question > len) return edns_verdict::formerr;
    wire_cursor c(msg, len, after_question);
    return read_query_records(c, hdr, out, nullptr);
}

int32_t edns_udp_limit(const edns_info &edns) {
    if (!edns.present) return kUdpReplyLimit;
    // RFC 6891 section 6.2.5: a size below 512 is read as 512. Above 1232
    // the path may fragment (RFC 9715), so this server never sends more.
    if (edns.payload < kUdpReplyLimit) return kUdpReplyLimit;
    if (edns.payload > kEdnsPayload) return kEdnsPayload;
    return edns.payload;
}

int32_t reply_opt_len(const edns_info &edns) { return kOptRecordLen + cookie_option_len(edns); }

int32_t dns_truncate_for_udp(uint8_t *reply, int32_t len, int32_t limit) {
    if (len <= limit) return len;
    if (len < kHeaderLen || limit < kHeaderLen) return -1;
    const uint16_t counts[3] = {read_u16(reply + 6), read_u16(reply + 8), read_u16(reply + 10)};
    // The question stays when it reads and fits; otherwise the header goes
    // alone.
    int32_t start = question_end(reply, len, read_u16(reply + 4));
    if (start < 0 || start > limit) {
        write_u16(reply + 4, 0);
        start = kHeaderLen;
    }
    const int32_t total = counts[0] + counts[1] + counts[2];
    const int32_t first_additional = counts[0] + counts[1];

    // The OPT record stays in the cut reply (RFC 6891 section 7), so its
    // room is set aside before any other record is kept.
    uint8_t opt[kKeptOptCap];
    int32_t opt_len = 0;
    for (int32_t i = 0, at = start; i < total; ++i) {
        rr_span rr;
        if (!read_rr(reply, len, at, rr)) break;
        if (i >= first_additional && read_u16(reply + rr.fixed) == kTypeOpt) {
            if (rr.end - at <= kKeptOptCap && rr.end - at <= limit - start) {
                opt_len = rr.end - at;
                std::memcpy(opt, reply + at, static_cast<size_t>(opt_len));
            }
            break;
        }
        at = rr.end;
    }

    // Whole records in their order while they fit beside the OPT, moved down
    // over any OPT skipped (the write offset never passes the read offset).
    // Nothing after the first record left out is kept.
    uint16_t kept[3] = {0, 0, 0};
    int32_t in = start;
    int32_t out = start;
    bool cut_needed = false;  // an answer or authority record was left out
    for (int32_t i = 0; i < total; ++i) {
        const int section = i < counts[0] ? 0 : (i < first_additional ? 1 : 2);
        rr_span rr;
        if (!read_rr(reply, len, in, rr)) {
            cut_needed = cut_needed || section < 2;
            break;
        }
        const int32_t rr_len = rr.end - in;
        if (section == 2 && read_u16(reply + rr.fixed) == kTypeOpt) {
            in = rr.end;  // put back last
            continue;
        }
        if (rr_len > limit - opt_len - out) {
            cut_needed = cut_needed || section < 2;
            break;
        }
        std::memmove(reply + out, reply + in, static_cast<size_t>(rr_len));
        out += rr_len;
        in = rr.end;
        ++kept[section];
    }
    if (opt_len > 0) {
        std::memcpy(reply + out, opt, static_cast<size_t>(opt_len));
        out += opt_len;
        ++kept[2];
    }
    write_u16(reply + 6, kept[0]);
    write_u16(reply + 8, kept[1]);
    write_u16(reply + 10, kept[2]);
    // RFC 2181 section 9: TC only when the answer or authority section lost
    // records; additional records left out need no retry.
    if (cut_needed) reply[2] |= static_cast<uint8_t>(kFlagTc >> 8);
    return out;
}
