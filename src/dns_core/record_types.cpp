// record_types.cpp - the table of record types and the codecs of the types
// a zone record may have.
#include "record_types.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

template <int Family, int32_t Len>
int32_t address_to_wire(const char *text, std::string_view, uint8_t *out, int32_t cap) {
    uint8_t wire[16];
    if (cap < Len || inet_pton(Family, text, wire) != 1) return -1;
    std::memcpy(out, wire, Len);
    return Len;
}

template <int Family, int32_t Len>
bool address_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                     int32_t cap) {
    if (rdlen != Len || rdata < 0 || rdata > len - Len) return false;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(Family, msg + rdata, text, sizeof text) == nullptr) return false;
    copy_text(out, static_cast<size_t>(cap), text);
    return true;
}

// ---------------------------------------------------------------------------
// Words of a value (RFC 1035 section 5.1): blank-separated, a word that
// starts with a quote runs to the next unescaped quote and may hold blanks.
// ---------------------------------------------------------------------------
constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the word at the start of s (s[0] is no blank); a quote left
// open runs to the end of s.
size_t word_length(std::string_view s) {
    size_t i = 0;
    if (s[0] == '"') {
        for (i = 1; i < s.size(); ++i) {
            if (s[i] == '\\') {
                ++i;
            } else if (s[i] == '"') {
                return i + 1;
            }
        }
        return s.size();
    }
    while (i < s.size() && !is_blank(s[i])) ++i;
    return i;
}

size_t skip_blanks(std::string_view s, size_t at) {
    while (at < s.size() && is_blank(s[at])) ++at;
    return at;
}

constexpr int kMaxValueWords = 4;

// The value's words, when the text is exactly that: no blank before the
// first or after the last, a blank after every quoted word, each quote
// closed. Their number, or -1.
int split_words(std::string_view text, std::string_view *words, int max) {
    int count = 0;
    size_t at = 0;
    if (text.empty() || is_blank(text[0]) || is_blank(text.back())) return -1;
    while (at < text.size()) {
        if (count == max) return -1;
        const size_t len = word_length(text.substr(at));
        const std::string_view word = text.substr(at, len);
        if (word[0] == '"' && (len < 2 || word.back() != '"')) return -1;
        words[count++] = word;
        at += len;
        if (at < text.size() && !is_blank(text[at])) return -1;
        at = skip_blanks(text, at);
    }
    return count;
}

// A character-string (RFC 1035 section 3.3) from its word, quoted or not,
// with \X and \DDD escapes, as its length byte and bytes at out. The bytes
// written, or -1: over 255 bytes, a control byte written raw (it must be
// \DDD), a bad escape, a quote inside a bare word, or no room.
int32_t string_to_wire(std::string_view word, uint8_t *out, int32_t cap) {
    if (word.size() >= 2 && word[0] == '"') word = word.substr(1, word.size() - 2);
    if (cap < 1) return -1;
    int32_t len = 0;
    for (size_t i = 0; i < word.size(); ++i) {
        auto c = static_cast<unsigned char>(word[i]);
        if (c < 0x20 || c == 0x7f || c == '"') return -1;
        if (c == '\\') {
            if (++i == word.size()) return -1;
            c = static_cast<unsigned char>(word[i]);
            if (c >= '0' && c <= '9') {
                if (word.size() - i < 3) return -1;
                unsigned value = 0;
                for (size_t d = 0; d < 3; ++d) {
                    const char digit = word[i + d];
                    if (digit < '0' || digit > '9') return -1;
                    value = value * 10 + static_cast<unsigned>(digit - '0');
                }
                if (value > 255) return -1;
                c = static_cast<unsigned char>(value);
                i += 2;
            } else if (c < 0x20 || c == 0x7f) {
                return -1;
            }
        }
        if (len == 255 || 1 + len >= cap) return -1;
        out[1 + len++] = c;
    }
    out[0] = static_cast<uint8_t>(len);
    return 1 + len;
}

// A decimal number of at most max, digits only.
bool number_of(std::string_view word, uint32_t max, uint32_t *out) {
    if (word.empty() || word.size() > 5) return false;
    uint32_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > max) return false;
    *out = value;
    return true;
}

// A target name by the CNAME target rule, in wire form.
int32_t target_to_wire(std::string_view word, std::string_view domain, uint8_t *out,
                       int32_t cap) {
    if (word.empty() || word[0] == '"') return -1;
    char full[kNameCap];
    if (cname_target_name(word, domain, full) != target_fault::none) return -1;
    return dns_encode_name(out, cap, full);
}

// A CNAME's value is its target, whatever bytes it holds.
int32_t cname_to_wire(const char *text, std::string_view domain, uint8_t *out, int32_t cap) {
    char full[kNameCap];
    if (cname_target_name(text, domain, full) != target_fault::none) return -1;
    return dns_encode_name(out, cap, full);
}

int32_t name_to_wire(const char *text, std::string_view domain, uint8_t *out, int32_t cap) {
    std::string_view word;
    if (split_words(text, &word, 1) != 1) return -1;
    return target_to_wire(word, domain, out, cap);
}

// Numbers of 16 bits, then a target: MX (PREFERENCE EXCHANGE) with one, SRV
// (PRIORITY WEIGHT PORT TARGET) with three.
template <int Numbers>
int32_t numbers_name_to_wire(const char *text, std::string_view domain, uint8_t *out,
                             int32_t cap) {
    std::string_view words[Numbers + 1];
    if (split_words(text, words, Numbers + 1) != Numbers + 1 || cap < 2 * Numbers) return -1;
    for (int i = 0; i < Numbers; ++i) {
        uint32_t value = 0;
        if (!number_of(words[i], 0xFFFF, &value)) return -1;
        write_u16(out + 2 * i, static_cast<uint16_t>(value));
    }
    const int32_t len = target_to_wire(words[Numbers], domain, out + 2 * Numbers, cap - 2 * Numbers);
    return len < 0 ? -1 : 2 * Numbers + len;
}

// TXT: one or more quoted strings, or one bare word.
int32_t txt_to_wire(const char *text, std::string_view, uint8_t *out, int32_t cap) {
    std::string_view words[kMaxValueWords];
    std::string_view rest(text);
    int32_t len = 0;
    // Strings are taken a few words at a time: a TXT value may hold many.
    size_t at = 0;
    int strings = 0;
    while (at < rest.size()) {
        const size_t word_len = word_length(rest.substr(at));
        const std::string_view word = rest.substr(at, word_len);
        if (split_words(word, words, 1) != 1) return -1;
        if (word[0] != '"' && (at != 0 || word_len != rest.size())) return -1;
        const int32_t n = string_to_wire(word, out + len, cap - len);
        if (n < 0) return -1;
        len += n;
        ++strings;
        at += word_len;
        if (at == rest.size()) break;
        if (!is_blank(rest[at])) return -1;
        at = skip_blanks(rest, at);
        if (at == rest.size()) return -1;  // a blank at the end
    }
    return strings > 0 ? len : -1;
}

// CAA (RFC 8659 section 4.1.1): FLAGS TAG VALUE, the tag letters and digits.
int32_t caa_to_wire(const char *text, std::string_view, uint8_t *out, int32_t cap) {
    std::string_view words[3];
    uint32_t flags = 0;
    if (split_words(text, words, 3) != 3 || !number_of(words[0], 255, &flags)) return -1;
    const std::string_view tag = words[1];
    if (tag.empty() || tag.size() > 15 || cap < 2 + static_cast<int32_t>(tag.size())) return -1;
    for (const char c : tag) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return -1;
    }
    out[0] = static_cast<uint8_t>(flags);
    out[1] = static_cast<uint8_t>(tag.size());
    std::memcpy(out + 2, tag.data(), tag.size());
    const int32_t at = 2 + static_cast<int32_t>(tag.size());
    // The value is a string without a length byte: written as one, then
    // moved over it.
    uint8_t value[kValueWireCap];
    const int32_t n = string_to_wire(words[2], value, sizeof value);
    if (n < 0 || n - 1 > cap - at) return -1;
    std::memcpy(out + at, value + 1, static_cast<size_t>(n - 1));
    return at + n - 1;
}

// ---------------------------------------------------------------------------
// RDATA to text
// ---------------------------------------------------------------------------
// Appends text to out (cap bytes) at *used; false when it does not fit.
bool put(char *out, int32_t cap, int32_t *used, std::string_view text) {
    if (static_cast<int32_t>(text.size()) >= cap - *used) return false;
    std::memcpy(out + *used, text.data(), text.size());
    *used += static_cast<int32_t>(text.size());
    out[*used] = '\0';
    return true;
}

bool put_number(char *out, int32_t cap, int32_t *used, uint32_t value) {
    char digits[12];
    const int n = std::snprintf(digits, sizeof digits, "%u", value);
    return n > 0 && put(out, cap, used, std::string_view(digits, static_cast<size_t>(n)));
}

// Bytes as one quoted string: \" and \\ escaped, bytes outside printable
// ASCII as \DDD.
bool put_quoted(char *out, int32_t cap, int32_t *used, const uint8_t *bytes, int32_t len) {
    if (!put(out, cap, used, "\"")) return false;
    for (int32_t i = 0; i < len; ++i) {
        const uint8_t c = bytes[i];
        char esc[5];
        std::string_view piece;
        if (c == '"' || c == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(c);
            piece = std::string_view(esc, 2);
        } else if (c < 0x20 || c >= 0x7f) {
            std::snprintf(esc, sizeof esc, "\\%03u", c);
            piece = std::string_view(esc, 4);
        } else {
            esc[0] = static_cast<char>(c);
            piece = std::string_view(esc, 1);
        }
        if (!put(out, cap, used, piece)) return false;
    }
    return put(out, cap, used, "\"");
}

// A name in the RDATA, ending exactly where the RDATA ends ("." for the
// root). It may point back into the message (RFC 1035 section 4.1.4).
// Absolute (a final dot) reads back as the same name wherever the text goes.
bool put_name(const uint8_t *msg, int32_t len, int32_t at, int32_t end, char *out, int32_t cap,
              int32_t *used, bool absolute) {
    char name[kNameCap];
    if (dns_decode_name(msg, len, at, name, sizeof name) != end) return false;
    if (name[0] == '\0') return put(out, cap, used, ".");
    return put(out, cap, used, name) && (!absolute || put(out, cap, used, "."));
}

bool rdata_in(int32_t len, int32_t rdata, int32_t rdlen) {
    return rdata >= 0 && rdlen >= 0 && rdata <= len && rdlen <= len - rdata;
}

// A CNAME target as dns_resolve reports it: without the final dot.
bool cname_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                   int32_t cap) {
    int32_t used = 0;
    return rdata_in(len, rdata, rdlen) &&
           put_name(msg, len, rdata, rdata + rdlen, out, cap, &used, false);
}

bool name_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                  int32_t cap) {
    int32_t used = 0;
    return rdata_in(len, rdata, rdlen) &&
           put_name(msg, len, rdata, rdata + rdlen, out, cap, &used, true);
}

template <int Numbers>
bool numbers_name_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen,
                          char *out, int32_t cap) {
    if (!rdata_in(len, rdata, rdlen) || rdlen < 2 * Numbers + 1 || cap < 1) return false;
    int32_t used = 0;
    out[0] = '\0';
    for (int i = 0; i < Numbers; ++i) {
        if (!put_number(out, cap, &used, read_u16(msg + rdata + 2 * i)) ||
            !put(out, cap, &used, " "))
            return false;
    }
    return put_name(msg, len, rdata + 2 * Numbers, rdata + rdlen, out, cap, &used, true);
}

bool txt_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                 int32_t cap) {
    if (!rdata_in(len, rdata, rdlen) || rdlen < 1 || cap < 1) return false;
    int32_t used = 0;
    out[0] = '\0';
    for (int32_t at = rdata; at < rdata + rdlen;) {
        const int32_t n = msg[at];
        if (n > rdata + rdlen - at - 1) return false;
        if (at != rdata && !put(out, cap, &used, " ")) return false;
        if (!put_quoted(out, cap, &used, msg + at + 1, n)) return false;
        at += 1 + n;
    }
    return true;
}

bool caa_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                 int32_t cap) {
    if (!rdata_in(len, rdata, rdlen) || rdlen < 2 || cap < 1) return false;
    const uint8_t *p = msg + rdata;
    const int32_t tag_len = p[1];
    if (tag_len < 1 || tag_len > rdlen - 2) return false;
    int32_t used = 0;
    out[0] = '\0';
    return put_number(out, cap, &used, p[0]) && put(out, cap, &used, " ") &&
           put(out, cap, &used,
               std::string_view(reinterpret_cast<const char *>(p + 2),
                                static_cast<size_t>(tag_len))) &&
           put(out, cap, &used, " ") &&
           put_quoted(out, cap, &used, p + 2 + tag_len, rdlen - 2 - tag_len);
}

constexpr std::array<record_type, 12> kTypes{{
    {kTypeA, "A", true, "an IPv4 address", address_to_wire<AF_INET, 4>,
     address_to_text<AF_INET, 4>, 1, -1, false},
    {kTypeNs, "NS", false, nullptr, nullptr, nullptr, 1, 0, true},
    {kTypeCname, "CNAME", true, "a domain name", cname_to_wire, cname_to_text, 1, 0, false},
    {kTypeSoa, "SOA", false, nullptr, nullptr, nullptr, 7, -1, false},
    {kTypePtr, "PTR", true, "a domain name", name_to_wire, name_to_text, 1, 0, false},
    {kTypeMx, "MX", true, "a preference and a domain name (10 mail)", numbers_name_to_wire<1>,
     numbers_name_to_text<1>, 2, 2, true},
    {kTypeTxt, "TXT", true, "one or more quoted strings (\"text\" \"more\")", txt_to_wire,
     txt_to_text, 0, -1, false},
    {kTypeAaaa, "AAAA", true, "an IPv6 address", address_to_wire<AF_INET6, 16>,
     address_to_text<AF_INET6, 16>, 1, -1, false},
    {kTypeSrv, "SRV", true, "a priority, weight, port and domain name (10 60 5060 sip)",
     numbers_name_to_wire<3>, numbers_name_to_text<3>, 4, 6, true},
    {65, "HTTPS", false, nullptr, nullptr, nullptr, 1, -1, false},
    {kTypeCaa, "CAA", true, "flags, a tag and a quoted value (0 issue \"ca.example\")",
     caa_to_wire, caa_to_text, 3, -1, false},
    {kTypeAny, "ANY", false, nullptr, nullptr, nullptr, 1, -1, false},
}};

}  // namespace

std::span<const record_type> record_types() noexcept { return kTypes; }

const record_type *record_type_of(uint16_t code) noexcept {
    for (const record_type &t : kTypes) {
        if (t.code == code) return &t;
    }
    return nullptr;
}

const record_type *zone_type_named(std::string_view word) noexcept {
    for (const record_type &t : kTypes) {
        if (t.zone && ascii_iequal(word, t.name)) return &t;
    }
    return nullptr;
}

const char *record_type_name(uint16_t code) noexcept {
    const record_type *t = record_type_of(code);
    return t != nullptr ? t->name : nullptr;
}

bool record_value_ok(const record_type &type, const char *text) noexcept {
    uint8_t wire[kValueWireCap];
    return type.text_to_wire != nullptr && type.text_to_wire(text, "", wire, sizeof wire) >= 0;
}

size_t record_value_span(const record_type &type, std::string_view text) noexcept {
    size_t end = 0;
    size_t at = 0;
    for (int words = 0; at < text.size(); ++words) {
        if (type.value_words > 0 && words == type.value_words) break;
        // TXT: quoted strings, or one bare word alone.
        if (type.value_words == 0 && words > 0 && (text[0] != '"' || text[at] != '"')) break;
        end = at + word_length(text.substr(at));
        at = skip_blanks(text, end);
    }
    return end;
}
