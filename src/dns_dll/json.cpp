// json.cpp - turns stored text into the inside of a JSON string for every JSON report.
#include "front_end.h"

namespace {

constexpr bool needs_backslash(unsigned char b) { return b == '"' || b == '\\'; }

// Control bytes would make the string invalid JSON (RFC 8259 section 7); they
// are dropped rather than written as \u escapes.
constexpr bool is_dropped_control(unsigned char b) { return b >= 0x01 && b <= 0x1F; }

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (RFC 3629 section 4:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the
// bytes there are not one. p points at a byte of 0x80 or above; the text is
// NUL-terminated, and a NUL is no continuation byte, so no read passes it.
int utf8_sequence_length(const unsigned char *p) {
    const unsigned char b = p[0];
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int len = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high) return 0;
    for (int i = 2; i < len; ++i) {
        if (!is_continuation(p[i])) return 0;
    }
    return len;
}

// A byte that is not part of valid UTF-8, in the DNS presentation form
// \DDD (RFC 4343 section 2.1, as dig prints it), its backslash escaped for
// JSON: five bytes.
constexpr int32_t kDecimalEscapeLen = 5;

void write_decimal_escape(char *out, unsigned char b) {
    out[0] = '\\';
    out[1] = '\\';
    out[2] = static_cast<char>('0' + b / 100);
    out[3] = static_cast<char>('0' + b / 10 % 10);
    out[4] = static_cast<char>('0' + b % 10);
}

}  // namespace

// Every unit (an escape pair, a UTF-8 sequence, a \DDD escape) is written
// whole or not at all, so a cut text is still valid JSON and valid UTF-8: a
// half escape would swallow the closing quote the caller writes, half a
// sequence would be invalid UTF-8.
void json_escape(char *out, int32_t cap, const char *src) {
    if (out == nullptr || cap <= 0) return;
    int32_t len = 0;
    if (src != nullptr) {
        const auto *p = reinterpret_cast<const unsigned char *>(src);
        while (*p != '\0') {
            const unsigned char b = *p;
            int32_t consumed = 1;
            if (needs_backslash(b)) {
                if (len + 2 >= cap) break;
                out[len++] = '\\';
                out[len++] = static_cast<char>(b);
            } else if (b < 0x80) {
                if (!is_dropped_control(b)) {
                    if (len + 1 >= cap) break;  // only reachable with cap below 3
                    out[len++] = static_cast<char>(b);
                }
            } else if (const int seq = utf8_sequence_length(p); seq > 0) {
                if (len + seq >= cap) break;
                for (int i = 0; i < seq; ++i) out[len++] = static_cast<char>(p[i]);
                consumed = seq;
            } else {
                if (len + kDecimalEscapeLen >= cap) break;
                write_decimal_escape(out + len, b);
                len += kDecimalEscapeLen;
            }
            p += consumed;
            if (len >= cap - 2) break;
        }
    }
    out[len] = '\0';
}
