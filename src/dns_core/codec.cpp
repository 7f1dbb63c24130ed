// codec.cpp - DNS wire format: header, names (with compression pointers on
// read), the first question and resource records (RFC 1035 section 4).
//
// Every function is pure over (pointer, length): no globals, no statics, no
// allocation, so they are safe on any thread and usable as fuzz entry points.
// Bounds are checked as "count > remaining" so no offset sum can overflow.
#include "dns_core.h"

#include <cstring>

namespace {


constexpr bool is_pointer(uint8_t b) { return (b & 0xC0) == 0xC0; }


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
    name_sink sink{out, out_cap - 1};
    int32_t pos = offset;  // invariant: 0 <= pos < len
    int32_t resume = -1;   // where parsing continues after the name
    int32_t jumps = 0;
    for (;;) {
        const uint8_t b = msg[pos];
        if (b == 0) {
            if (resume < 0) resume = pos + 1;
            break;
        }
        if (is_pointer(b)) {
            // RFC 1035 section 4.1.4: 14-bit offset from the message start.
            if (len - pos < 2) return -1;
            if (resume < 0) resume = pos + 2;
            const int32_t target = ((b & 0x3F) << 8) | msg[pos + 1];
            if (target >= len) return -1;
            if (++jumps > kMaxPointerJumps) return -1;
            pos = target;
            continue;
        }
        // 1..191: a label length. 0x40-0xBF are reserved by RFC 1035 but
        // read here as plain lengths of 64 to 191.
        const int32_t label_len = b;
        if (label_len > len - pos - 1) return -1;
        sink.add_label(msg + pos + 1, label_len);
        pos += 1 + label_len;
        if (pos == len) {
            // The last label ends with the message: accepted without the
            // zero byte; the caller sees the message end as the resume point.
            if (resume < 0) resume = len;
            break;
        }
    }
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

namespace {

// A compression pointer may only point to a prior occurrence of a name (RFC
// 1035 section 4.1.4), and nothing before the first question holds one. A
// pointer there would also make the question, echoed into a reply as sent,
// point at other bytes of the reply.
bool name_is_uncompressed(const uint8_t *msg, int32_t end, int32_t offset) {
    for (int32_t pos = offset; pos < end;) {
        if (msg[pos] == 0) return true;
        if (is_pointer(msg[pos])) return false;
        pos += 1 + msg[pos];
    }
    return true;
}

// RFC 1035 section 2.3.4: a name takes at most 255 octets in wire form.
constexpr int32_t kMaxWireNameLen = 255;

// Whether the text form of the uncompressed name at offset (which decodes)
// stands for that name and no other: at most 255 octets in wire form, and
// no NUL byte or "." inside a label, which the text form would cut or
// re-split. Such a question would otherwise be answered, logged and cached
// as another name.
bool name_has_faithful_text(const uint8_t *msg, int32_t end, int32_t offset) {
    int32_t wire_len = 1;  // the root byte
    for (int32_t pos = offset; pos < end && msg[pos] != 0;) {
        const uint8_t b = msg[pos];
        if (is_pointer(b) || b > end - pos - 1) return false;
        wire_len += 1 + b;
        if (wire_len > kMaxWireNameLen) return false;
        const uint8_t *label = msg + pos + 1;
        if (std::memchr(label, '\0', b) != nullptr || std::memchr(label, '.', b) != nullptr) {
            return false;
        }
        pos += 1 + b;
    }
    return true;
}

}  // namespace

int32_t dns_parse_question(const uint8_t *msg, int32_t len, dns_question *out) {
    // The first question always starts right after the header; QDCOUNT is
    // the caller's business.
    const int32_t at = dns_decode_name(msg, len, kHeaderLen, out->name, kNameCap);
    if (at < 0 || len - at < 4) return -1;
    if (!name_is_uncompressed(msg, at, kHeaderLen)) return -1;
    if (!name_has_faithful_text(msg, at, kHeaderLen)) return -1;
    out->qtype = read_u16(msg + at);
    out->qclass = read_u16(msg + at + 2);
    out->end = at + 4;
    return 0;
}
