// codec.cpp - DNS wire format: header, names (read through the one walker of
// wire_name.h, compression pointers followed), the first question and
// resource records (RFC 1035 section 4).
//
// Every function is pure over (pointer, length): no globals, no statics, no
// allocation, so they are safe on any thread and usable as fuzz entry points.
// Bounds are checked as "count > remaining" so no offset sum can overflow.
#include "dns_core.h"
#include "query_parse.h"
#include "wire_name.h"

#include <cstring>

namespace {

// Output side of name decoding: keeps at most cap-1 chars and silently drops
// the rest, so an over-long name is cut, never a failure.
struct name_sink {
    char *out;
    int32_t room;  // chars that may still be written before the NUL
    int32_t used = 0;
    bool first_label = true;

    void add_label(const uint8_t *label, int32_t len) {
        if (!first_label) {
            // With the output full the whole label is left out, separator
            // included; a cut can therefore leave a trailing "." only when
            // the separator fitted and the label did not.
            if (used >= room) return;
            out[used++] = '.';
        }
        first_label = false;
        int32_t take = room - used;
        if (take > len) take = len;
        for (int32_t i = 0; i < take; ++i) out[used + i] = ascii_lower(static_cast<char>(label[i]));
        used += take;
    }

    void finish() { out[used] = '\0'; }
};

}  // namespace

uint16_t read_u16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void write_u16(uint8_t *p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

uint32_t read_u32(const uint8_t *p) {
    return (static_cast<uint32_t>(read_u16(p)) << 16) | read_u16(p + 2);
}

void write_u32(uint8_t *p, uint32_t value) {
    write_u16(p, static_cast<uint16_t>(value >> 16));
    write_u16(p + 2, static_cast<uint16_t>(value));
}

int32_t dns_parse_header(const uint8_t *msg, int32_t len, dns_header *out) {
    if (len < kHeaderLen) return -1;
    out->id = read_u16(msg);
    out->flags = read_u16(msg + 2);
    out->qdcount = read_u16(msg + 4);
    out->ancount = read_u16(msg + 6);
    out->nscount = read_u16(msg + 8);
    out->arcount = read_u16(msg + 10);
    return 0;
}

int32_t dns_decode_name(const uint8_t *msg, int32_t len, int32_t offset, char *out,
                        int32_t out_cap) {
    if (offset < 0 || out_cap < 1) return -1;
    if (offset >= len) {
        // Nothing left to read: the empty name, and parsing stays put.
        out[0] = '\0';
        return offset;
    }
    // Pointers may point anywhere in the message; a name longer than the
    // output is cut, not refused; a last label that ends with the message
    // is taken without its zero byte, the message end being the resume point.
    constexpr name_rules kRules{name_pointers::follow, 0, true};
    name_sink sink{out, out_cap - 1};
    const int32_t resume =
        walk_name(msg, len, offset, kRules, [&sink](const uint8_t *label, int32_t n) {
            sink.add_label(label, n);
            return true;
        });
    if (resume < 0) return -1;
    sink.finish();
    return resume;
}

int32_t dns_encode_name(uint8_t *out, int32_t cap, const char *name) {
    if (name[0] == '\0') {
        if (cap <= 0) return -1;
        out[0] = 0;  // the root
        return 1;
    }
    int32_t off = 0;
    const char *p = name;
    for (;;) {
        // The length byte, the label and at least one more byte must fit, and
        // RFC 1035 section 2.3.4 caps a label at 63 bytes: the label may be
        // at most `limit` bytes. The scan copies as it goes and stops one
        // byte past the limit, which is still inside the buffer.
        int32_t limit = cap - off - 2;
        if (limit > kMaxLabelLen) limit = kMaxLabelLen;
        uint8_t *label = out + off + 1;
        int32_t label_len = 0;
        while (label_len <= limit && p[label_len] != '\0' && p[label_len] != '.') {
            label[label_len] = static_cast<uint8_t>(p[label_len]);
            ++label_len;
        }
        // An empty label comes from a leading dot, two dots in a row or "."
        // alone; none of them is a valid name text.
        if (label_len == 0 || label_len > limit) return -1;
        out[off] = static_cast<uint8_t>(label_len);
        off += 1 + label_len;
        p += label_len;
        if (*p == '.') ++p;  // one trailing dot is accepted and ignored
        if (*p == '\0') {
            out[off] = 0;
            return off + 1;
        }
    }
}

int32_t dns_append_rr(uint8_t *msg, int32_t cap, int32_t pos, const char *owner,
                      uint16_t type, uint32_t ttl, const uint8_t *rdata, int32_t rdlen) {
    // RDLENGTH is 16 bits: a longer RDATA could not be described.
    if (pos < 0 || pos > cap || rdlen < 0 || rdlen > 0xFFFF) return -1;
    const int32_t owner_len = dns_encode_name(msg + pos, cap - pos, owner);
    if (owner_len < 0) return -1;
    const int32_t fixed = pos + owner_len;
    if (kRrFixedLen > cap - fixed) return -1;
    uint8_t *rr = msg + fixed;
    write_u16(rr, type);
    write_u16(rr + 2, kClassIn);
    write_u32(rr + 4, ttl);
    if (rdlen > cap - fixed - kRrFixedLen) return -1;
    write_u16(rr + 8, static_cast<uint16_t>(rdlen));
    if (rdlen > 0) std::memcpy(rr + kRrFixedLen, rdata, static_cast<size_t>(rdlen));
    return fixed + kRrFixedLen + rdlen;
}

void read_question(wire_cursor &c, dns_question *out) {
    // A compression pointer may only point to a prior occurrence of a name
    // (RFC 1035 section 4.1.4), and nothing before the first question holds
    // one; a pointer there would also make the question, echoed into a reply
    // as sent, point at other bytes of the reply. At most 255 octets (RFC
    // 1035 section 2.3.4), and no NUL byte or "." inside a label, which the
    // text form would cut or re-split: such a question would otherwise be
    // answered, logged and cached as another name.
    constexpr name_rules kRules{name_pointers::refuse, kWireNameCap, false};
    name_sink sink{out->name, kNameCap - 1};
    out->name[0] = '\0';
    c.name(kRules, [&sink](const uint8_t *label, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            if (label[i] == '\0' || label[i] == '.') return false;
        }
        sink.add_label(label, n);
        return true;
    });
    sink.finish();
    const uint16_t qtype = c.u16();
    const uint16_t qclass = c.u16();
    if (!c.ok()) return;
    out->qtype = qtype;
    out->qclass = qclass;
    out->end = c.pos();
}

int32_t dns_parse_question(const uint8_t *msg, int32_t len, dns_question *out) {
    // The first question always starts right after the header; QDCOUNT is
    // the caller's business.
    wire_cursor c(msg, len, kHeaderLen);
    read_question(c, out);
    return c.ok() ? 0 : -1;
}
