// wire_name.h - the one reader of names in wire form (RFC 1035 section
// 4.1.4) that every message reader uses, and the bounded cursor with a
// sticky error that walks a message.
//
// Header-only so that each reader's label sink is inlined into the walk.
#pragma once

#include "wire.h"

#include <cstdint>

// What a name's length byte is (RFC 1035 section 4.1.4, RFC 6891 section 5):
// 0x00-0x3F a label of that length (0 the root), 0xC0-0xFF a compression
// pointer. The 0x40 form (extended labels, retired by RFC 6891) and the 0x80
// form (never assigned) are refused wherever a name is read.
enum class label_form : uint8_t { label, pointer, reserved };
constexpr label_form label_form_of(uint8_t b) {
    switch (b & 0xC0) {
    case 0x00: return label_form::label;
    case 0xC0: return label_form::pointer;
    default: return label_form::reserved;
    }
}

// What a reader does with a compression pointer.
enum class name_pointers : uint8_t {
    follow,           // to anywhere in the message, at most kMaxPointerJumps of them
    follow_backward,  // only to an offset before the pointer itself: no loop can form
    stop,             // the name ends at the pointer, whose target is not read
    refuse,           // the name may hold none (nothing before the first question can be pointed at)
};

struct name_rules {
    name_pointers pointers = name_pointers::follow;
    // The longest name taken, in wire octets with the root byte; 0 for no
    // limit (a reader that cuts a long name instead, or one that stops at a
    // pointer and so never sees the whole name).
    int32_t max_wire_len = kWireNameCap;
    // A last label that ends with the message ends the name without its
    // root byte; the name then ends at the message end.
    bool open_end = false;
};

// Walks the name at pos in msg[0, len). on_label(bytes, length) is called
// for each label but the root, in order, after its bytes were found inside
// the message; it returns false to refuse the name. Returns the offset just
// past the name where it stands (just past its first pointer when it has
// one), or -1 when a label or pointer runs past the message, a pointer
// points outside it, backwards-only is broken or more than kMaxPointerJumps
// are followed, a reserved form or a refused pointer is met, the name is
// longer than rules.max_wire_len, or on_label refused it.
// Bounds are checked as "count > remaining", so no offset sum can overflow.
template <class OnLabel>
int32_t walk_name(const uint8_t *msg, int32_t len, int32_t pos, const name_rules &rules,
                  OnLabel &&on_label) {
    if (pos < 0) return -1;
    int32_t resume = -1;   // where reading goes on after the name
    int32_t wire_len = 1;  // the root byte
    int32_t jumps = 0;
    for (;;) {
        if (pos >= len) return -1;
        const uint8_t b = msg[pos];
        const label_form form = label_form_of(b);
        if (form == label_form::reserved) return -1;
        if (form == label_form::pointer) {
            if (rules.pointers == name_pointers::refuse || len - pos < 2) return -1;
            if (resume < 0) resume = pos + 2;
            if (rules.pointers == name_pointers::stop) return resume;
            // A 14-bit offset from the start of the message.
            const int32_t target = ((b & 0x3F) << 8) | msg[pos + 1];
            if (target >= len) return -1;
            if (rules.pointers == name_pointers::follow_backward) {
                if (target >= pos) return -1;
            } else if (++jumps > kMaxPointerJumps) {
                return -1;
            }
            pos = target;
            continue;
        }
        if (b == 0) return resume < 0 ? pos + 1 : resume;
        if (b > len - pos - 1) return -1;
        if (rules.max_wire_len > 0) {
            wire_len += 1 + b;
            if (wire_len > rules.max_wire_len) return -1;
        }
        if (!on_label(msg + pos + 1, static_cast<int32_t>(b))) return -1;
        pos += 1 + b;
        if (rules.open_end && pos == len) return resume < 0 ? len : resume;
    }
}

// The offset just past the name at pos, or -1 (walk_name without a sink).
inline int32_t skip_wire_name(const uint8_t *msg, int32_t len, int32_t pos,
                              const name_rules &rules) {
    return walk_name(msg, len, pos, rules, [](const uint8_t *, int32_t) { return true; });
}

// A read position in msg[0, len) with a sticky error: a read that does not
// fit fails the cursor, and every later read then fails too and gives 0,
// so a reader checks ok() once after a run of reads.
class wire_cursor {
public:
    wire_cursor(const uint8_t *msg, int32_t len, int32_t pos = 0)
        : msg_(msg), len_(len), pos_(pos), failed_(pos < 0 || len < 0 || pos > len) {}

    bool ok() const { return !failed_; }
    int32_t pos() const { return pos_; }
    int32_t len() const { return len_; }
    const uint8_t *msg() const { return msg_; }
    void fail() { failed_ = true; }

    uint16_t u16() {
        if (!take(2)) return 0;
        return static_cast<uint16_t>((msg_[pos_ - 2] << 8) | msg_[pos_ - 1]);
    }
    uint32_t u32() {
        if (!take(4)) return 0;
        const uint8_t *p = msg_ + pos_ - 4;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    void skip(int32_t n) { take(n); }

    // Reads the name here (walk_name); a refused name fails the cursor.
    template <class OnLabel>
    void name(const name_rules &rules, OnLabel &&on_label) {
        if (failed_) return;
        const int32_t next = walk_name(msg_, len_, pos_, rules, on_label);
        if (next < 0) {
            failed_ = true;
            return;
        }
        pos_ = next;
    }
    void skip_name(const name_rules &rules) {
        name(rules, [](const uint8_t *, int32_t) { return true; });
    }

private:
    bool take(int32_t n) {
        if (failed_ || n < 0 || n > len_ - pos_) {
            failed_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }

    const uint8_t *msg_;
    int32_t len_;
    int32_t pos_;
    bool failed_;
};
