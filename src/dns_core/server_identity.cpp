// server_identity.cpp - the CH TXT identity answers and the NSID option.
#include "server_identity.h"

#include "options.h"
#include "quorvane_dns.h"
#include "reply_writer.h"

#include <cstring>
#include <string_view>

namespace {

// Two levels, because # takes its argument unexpanded: the outer macro expands the version macro
// to its number first, and the inner one quotes that. With one level the text would hold the
// macro's name.
#define QV_ID_TEXT_OF(x) #x
#define QV_ID_TEXT(x) QV_ID_TEXT_OF(x)
constexpr char kVersionText[] = QV_ID_TEXT(QUORVANE_DNS_VERSION_MAJOR) "." QV_ID_TEXT(
    QUORVANE_DNS_VERSION_MINOR) "." QV_ID_TEXT(QUORVANE_DNS_VERSION_PATCH);
#undef QV_ID_TEXT
#undef QV_ID_TEXT_OF

// Bytes from 0x80 up are no control bytes here, so UTF-8 text passes.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// 1 to cap bytes, none a control byte: a text that fits a line of the log
// and a TXT string as it is.
bool plain_text(std::string_view text, size_t cap) {
    if (text.empty() || text.size() > cap) return false;
    for (const char c : text) {
        if (is_control(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The text is stored without a NUL, so out is only meaningful together with len. The cap of 255 is
// also the most that len can hold.
bool parse_identity(const char *text, uint8_t (&out)[kIdentityCap], uint8_t *len) noexcept {
    if (text == nullptr) return false;
    const std::string_view t(text);
    if (!plain_text(t, kIdentityCap)) return false;
    std::memcpy(out, t.data(), t.size());
    *len = static_cast<uint8_t>(t.size());
    return true;
}

bool parse_nsid(const char *text, uint8_t (&out)[kNsidCap], uint8_t *len) noexcept {
    if (text == nullptr) return false;
    const std::string_view t(text);
    // The prefix commits to hex: "0xabc" has an odd digit count and is refused, not taken as text.
    // A bare "0x" is too short for this branch and becomes a two-byte text.
    if (t.size() > 2 && (t.substr(0, 2) == "0x" || t.substr(0, 2) == "0X")) {
        const std::string_view digits = t.substr(2);
        if (digits.size() % 2 != 0 || digits.size() / 2 > static_cast<size_t>(kNsidCap))
            return false;
        // Decoded aside first, so that a bad digit late in the value leaves out untouched.
        uint8_t bytes[kNsidCap];
        for (size_t i = 0; i < digits.size(); i += 2) {
            const int high = hex_value(digits[i]), low = hex_value(digits[i + 1]);
            if (high < 0 || low < 0) return false;
            // "4a" gives 4 << 4 | 10 = 74. Unlike the text form, hex can carry control bytes and
            // zero.
            bytes[i / 2] = static_cast<uint8_t>(high << 4 | low);
        }
        std::memcpy(out, bytes, digits.size() / 2);
        *len = static_cast<uint8_t>(digits.size() / 2);
        return true;
    }
    if (!plain_text(t, kNsidCap)) return false;
    std::memcpy(out, t.data(), t.size());
    *len = static_cast<uint8_t>(t.size());
    return true;
}

int32_t nsid_option_len(const edns_info &edns) noexcept {
    if (!edns.nsid_asked) return 0;
    const server_options &o = active_options();
    // 4 is the option's code and length, two bytes each: a 5-byte payload makes 9.
    return o.nsid_len > 0 ? 4 + o.nsid_len : 0;
}

int32_t write_nsid_option(uint8_t *out, int32_t cap, const edns_info &edns) noexcept {
    const int32_t n = nsid_option_len(edns);
    if (n == 0) return 0;
    if (n > cap) return -1;
    const server_options &o = active_options();
    write_u16(out, kOptionNsid);
    write_u16(out + 2, o.nsid_len);
    std::memcpy(out + 4, o.nsid, o.nsid_len);
    return n;
}

std::span<const uint8_t> chaos_identity_text(const dns_question &q) noexcept {
    const server_options &o = active_options();
    // The identity option gates the version names too, not just its own text.
    if (o.identity_len == 0) return {};
    const std::string_view name(q.name);
    // Compared byte for byte, so only a lower-case q.name matches. The span returned views the
    // active options' own bytes, not a copy.
    if (name == "id.server" || name == "hostname.bind") return {o.identity, o.identity_len};
    if (name == "version.bind" || name == "version.server")
        return {reinterpret_cast<const uint8_t *>(kVersionText), sizeof kVersionText - 1};
    return {};
}

int32_t build_chaos_identity(const uint8_t *query, uint8_t *reply, int32_t reply_cap,
                             const dns_header &hdr, const dns_question &q) noexcept {
    if (q.qclass != kClassCh || (q.qtype != kTypeTxt && q.qtype != kTypeAny)) return -1;
    const std::span<const uint8_t> text = chaos_identity_text(q);
    if (text.empty()) return -1;
    reply_writer w = begin_reply(reply, reply_cap, query, hdr, q, kRcodeNoError, kFlagAa);
    // The owner points at the question's name (offset 12); TTL 0: the text
    // may change with the next start.
    uint8_t rr[13] = {0xC0, 0x0C};
    write_u16(rr + 2, kTypeTxt);
    write_u16(rr + 4, kClassCh);
    write_u32(rr + 6, 0);
    // RDLENGTH counts the string's length byte as well: a 5-byte text gives 6 here and 5 in
    // rr[12].
    write_u16(rr + 10, static_cast<uint16_t>(text.size() + 1));
    rr[12] = static_cast<uint8_t>(text.size());
    w.append(rr, sizeof rr);
    w.append(text.data(), text.size());
    w.set_counts(1, 0, 0);
    // One check covers the writes above, since the writer's error is sticky.
    return w.ok() ? w.finish() : -1;
}
