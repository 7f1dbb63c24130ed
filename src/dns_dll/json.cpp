// json.cpp - turns stored text into the inside of a JSON string for every JSON report.
#include "dns_core.h"

namespace {

constexpr bool needs_backslash(unsigned char b) { return b == '"' || b == '\\'; }

// Control bytes would make the string invalid JSON (RFC 8259 section 7); they
// are dropped rather than written as \u escapes, which keeps every output
// shorter than or as long as its doubled-quote worst case.
constexpr bool is_dropped_control(unsigned char b) { return b >= 0x01 && b <= 0x1F; }

}  // namespace

void json_escape(char *out, int32_t cap, const char *src) {
    if (out == nullptr || cap <= 0) return;
    int32_t len = 0;
    if (src != nullptr) {
        for (const char *p = src; *p != '\0'; ++p) {
            const auto b = static_cast<unsigned char>(*p);
            if (needs_backslash(b)) {
                // A pair must fit whole: half an escape would swallow the
                // closing quote that the caller writes after this text.
                if (len + 2 >= cap) break;
                out[len++] = '\\';
                out[len++] = static_cast<char>(b);
            } else if (!is_dropped_control(b)) {
                if (len + 1 >= cap) break;  // only reachable with cap below 3
                out[len++] = static_cast<char>(b);
            }
            if (len >= cap - 2) break;
        }
    }
    out[len] = '\0';
}
