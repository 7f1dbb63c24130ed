// tsig_key.cpp - TSIG keys (RFC 8945 section 6): read from NAME:SECRET text
// or from a key file's key clause, their name as text, and their wiping.
#include "tsig.h"
#include "text_checks.h"

#include "dns_core.h"

#include <cstring>
#include <string_view>

namespace {

// A text name ("Key.Example." or "key.example") to canonical wire form.
bool name_from_text(const char *text, size_t len, uint8_t *out, int32_t *out_len) {
    // One final dot is dropped, so "." alone becomes empty and is refused. The wire form takes two
    // bytes more than the remaining text, so 253 bytes fill at most 255, the size of
    // tsig_key::name; the writes below rely on this limit.
    if (len > 0 && text[len - 1] == '.') --len;
    if (len == 0 || len > 253) return false;
    int32_t used = 0;
    size_t start = 0;
    // The bound is <= so that a dot left at the end still yields an empty label: "a.." is cut to
    // "a.", start reaches len, and the name is refused.
    while (start <= len) {
        size_t dot = start;
        while (dot < len && text[dot] != '.') ++dot;
        const size_t label = dot - start;
        if (label == 0 || label > 63) return false;
        out[used++] = static_cast<uint8_t>(label);
        for (size_t i = start; i < dot; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (is_blank_or_control(c) || c == '"' || c == '\\') return false;
            out[used++] = static_cast<uint8_t>(ascii_lower(static_cast<char>(c)));
        }
        start = dot + 1;
    }
    out[used++] = 0;
    *out_len = used;
    return true;
}

// ---- base64 (RFC 4648 section 4) -------------------------------------------

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes text (padding optional, no blanks) into out; the byte count, or
// -1 for a character outside the alphabet, a bad length or too many bytes.
int32_t base64_decode(const char *text, size_t len, uint8_t *out, int32_t cap) {
    while (len > 0 && text[len - 1] == '=') --len;
    // Each character carries 6 bits, so a single one left after the groups of four cannot make a
    // byte.
    if (len % 4 == 1) return -1;
    int32_t used = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) return -1;
        // Bits already written out stay in acc and move off its top; the cast to a byte drops
        // them. For "TW", 19 and 22 give 1238 with 12 bits, and 1238 >> 4 is 77, 'M'.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (used >= cap) return -1;
            out[used++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    return used;
}

// Zero decoded bytes count as failure too. A failed decode may leave part of the secret in
// key->secret with secret_len not updated, so the callers wipe the key.
bool set_secret(const char *b64, size_t len, tsig_key *key) {
    const int32_t n = base64_decode(b64, len, key->secret, kTsigSecretCap);
    if (n <= 0) return false;
    key->secret_len = n;
    return true;
}

}  // namespace

void tsig_key_wipe(tsig_key &key) noexcept {
    // The whole arrays are wiped, not just the used lengths, because a failed parse can leave
    // bytes behind while the length is still 0.
    secure_wipe(key.secret, sizeof key.secret);
    secure_wipe(key.name, sizeof key.name);
    key.name_len = 0;
    key.secret_len = 0;
}

bool tsig_key_from_text(const char *text, tsig_key *out) noexcept {
    tsig_key_wipe(*out);
    if (text == nullptr) return false;
    const std::string_view all(text);
    // NAME:SECRET or ALG:NAME:SECRET. Base64 holds no ':', a name may not.
    const size_t last = all.rfind(':');
    if (last == std::string_view::npos) return false;
    std::string_view head = all.substr(0, last);
    const std::string_view secret = all.substr(last + 1);
    // With two colons the first ends the algorithm: "hmac-sha256:k.example:c2VjcmV0" leaves
    // "k.example" as the name. With one colon, head is already the name.
    const size_t first = head.find(':');
    if (first != std::string_view::npos) {
        if (!ascii_iequal(head.substr(0, first), "hmac-sha256")) return false;
        head.remove_prefix(first + 1);
    }
    // A colon still in head means a third one in the text; name_from_text has no check of its own
    // for it.
    if (head.find(':') != std::string_view::npos ||
        !name_from_text(head.data(), head.size(), out->name, &out->name_len) ||
        !set_secret(secret.data(), secret.size(), out)) {
        tsig_key_wipe(*out);
        return false;
    }
    return true;
}

namespace {

// A tiny reader of the key file's grammar: words, quoted strings and the
// punctuation { } ;, with comments skipped.
struct key_file_reader {
    // Tokens are views into the caller's text, which must outlive them; it needs no terminating
    // NUL, as each read is checked against end.
    const char *p;
    const char *end;

    void skip_blanks() {
        while (p < end) {
            if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
                ++p;
            } else if (*p == '#' || (*p == '/' && end - p >= 2 && p[1] == '/')) {
                while (p < end && *p != '\n') ++p;
            } else if (*p == '/' && end - p >= 2 && p[1] == '*') {
                p += 2;
                while (p < end && !(*p == '*' && end - p >= 2 && p[1] == '/')) ++p;
                p = end - p >= 2 ? p + 2 : end;
            } else {
                return;
            }
        }
    }
    // The next token: a quoted string (without quotes), a word, or one of
    // { } ;. Empty at the end of the text or for an unterminated string.
    std::string_view next(bool *quoted) {
        skip_blanks();
        *quoted = false;
        if (p >= end) return {};
        const char *start = p;
        if (*p == '"') {
            ++start;
            ++p;
            while (p < end && *p != '"') ++p;
            if (p >= end) return {};
            *quoted = true;
            // The length is taken before p steps over the closing quote.
            return std::string_view(start, static_cast<size_t>(p++ - start));
        }
        if (*p == '{' || *p == '}' || *p == ';') return std::string_view(p++, 1);
        // Neither '#' nor '/' ends a word, so an unquoted secret such as ab//cd stays whole;
        // comments are recognised only between tokens.
        while (p < end && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '{' &&
               *p != '}' && *p != ';' && *p != '"')
            ++p;
        return std::string_view(start, static_cast<size_t>(p - start));
    }
    // The token is consumed even when it does not match, and a quoted ";" or "{" never counts as
    // punctuation.
    bool expect(std::string_view what) {
        bool quoted = false;
        return next(&quoted) == what && !quoted;
    }
};

// Reads what follows the word key. On false, *out may be partly filled, and the caller wipes it.
bool read_key_clause(key_file_reader &r, tsig_key *out) {
    bool quoted = false;
    const std::string_view name = r.next(&quoted);
    if (name.empty() || !r.expect("{")) return false;
    if (!name_from_text(name.data(), name.size(), out->name, &out->name_len)) return false;
    bool algorithm_ok = false;
    for (;;) {
        const std::string_view word = r.next(&quoted);
        if (word == "}" && !quoted) break;
        const std::string_view value = r.next(&quoted);
        // An empty value also ends the loop when the text stops before the closing brace.
        if (value.empty() || !r.expect(";")) return false;
        if (word == "algorithm") {
            algorithm_ok = ascii_iequal(value, "hmac-sha256");
            if (!algorithm_ok) return false;
        } else if (word == "secret") {
            if (!set_secret(value.data(), value.size(), out)) return false;
        } else {
            return false;
        }
    }
    // The secret_len test relies on the caller's wipe having set it to 0 before the clause was
    // read.
    return algorithm_ok && out->secret_len > 0 && r.expect(";");
}

}  // namespace

bool tsig_key_from_file_text(const char *text, size_t len, tsig_key *out) noexcept {
    tsig_key_wipe(*out);
    if (text == nullptr) return false;
    key_file_reader r{text, text + len};
    bool quoted = false;
    // The clause must be the first thing after blanks and comments; text after its final ";" is
    // not read.
    if (r.next(&quoted) == "key" && !quoted && read_key_clause(r, out)) return true;
    tsig_key_wipe(*out);
    return false;
}

void tsig_key_name_text(const tsig_key &key, char *out, size_t cap) noexcept {
    size_t used = 0;
    int32_t pos = 0;
    while (pos < key.name_len && key.name[pos] != 0) {
        const int32_t label = key.name[pos];
        // One byte is kept for the NUL throughout, so a name too long for cap is cut:
        // "key.example" needs 12 bytes.
        if (used > 0 && used + 1 < cap) out[used++] = '.';
        for (int32_t i = 1; i <= label && pos + i < key.name_len && used + 1 < cap; ++i)
            out[used++] = static_cast<char>(key.name[pos + i]);
        // Moves by the full label even when the copy was cut short, so pos stays on a length byte.
        pos += 1 + label;
    }
    if (cap > 0) out[used < cap ? used : cap - 1] = '\0';
}
