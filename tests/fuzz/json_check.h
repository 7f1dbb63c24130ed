// json_check.h - a strict validator for the JSON texts the library hands out:
// RFC 8259 grammar over RFC 3629 UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF), so a host with the strictest parser can read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv_fuzz {

// Length of the well-formed UTF-8 sequence at s[i], or 0 (RFC 3629 section 4).
inline size_t utf8_sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && b(k) >= lo && b(k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

inline bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

class json_parser {
public:
    explicit json_parser(std::string_view text) : s_(text) {}

    // The whole text is one JSON value with only white space around it.
    bool document() {
        skip_ws();
        if (!value(0)) return false;
        skip_ws();
        return pos_ == s_.size();
    }

    // The inside of a string, as written between the quotes.
    bool string_body() {
        while (pos_ < s_.size()) {
            if (!string_char()) return false;
        }
        return true;
    }

private:
    static constexpr int kMaxDepth = 64;

    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    bool eat(char c) {
        if (!at(c)) return false;
        ++pos_;
        return true;
    }
    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool value(int depth) {
        if (depth > kMaxDepth || pos_ >= s_.size()) return false;
        switch (s_[pos_]) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

    bool object(int depth) {
        ++pos_;
        skip_ws();
        if (eat('}')) return true;
        for (;;) {
            skip_ws();
            if (!at('"') || !string()) return false;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (eat('}')) return true;
            if (!eat(',')) return false;
        }
    }

    bool array(int depth) {
        ++pos_;
        skip_ws();
        if (eat(']')) return true;
        for (;;) {
            skip_ws();
            if (!value(depth + 1)) return false;
            skip_ws();
            if (eat(']')) return true;
            if (!eat(',')) return false;
        }
    }

    bool string() {
        ++pos_;
        while (pos_ < s_.size()) {
            if (eat('"')) return true;
            if (!string_char()) return false;
        }
        return false;
    }

    static bool is_hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // One character of a string: an escape, or a UTF-8 sequence that is no
    // control character and no unescaped quote or backslash.
    bool string_char() {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c < 0x20 || c == '"') return false;
        if (c == '\\') {
            if (pos_ + 1 >= s_.size()) return false;
            const char e = s_[pos_ + 1];
            if (e == 'u') {
                if (pos_ + 6 > s_.size()) return false;
                for (size_t k = 2; k < 6; ++k) {
                    if (!is_hex(s_[pos_ + k])) return false;
                }
                pos_ += 6;
                return true;
            }
            if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
            pos_ += 2;
            return true;
        }
        const size_t n = utf8_sequence(s_, pos_);
        if (n == 0) return false;
        pos_ += n;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }
    bool digits() {
        const size_t start = pos_;
        while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
        return pos_ > start;
    }
    bool number() {
        eat('-');
        if (eat('0')) {
            if (pos_ < s_.size() && digit(s_[pos_])) return false;
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (at('e') || at('E')) {
            ++pos_;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// Until json_escape writes bytes of 0x80 and above that are not UTF-8 in the
// \DDD form, the library's texts are checked for the JSON grammar only, with
// every such byte taken as a letter.
inline constexpr bool kStrictUtf8 = true;

inline std::string as_checked(std::string_view text) {
    std::string copy(text);
    if (!kStrictUtf8) {
        for (char &c : copy) {
            if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
        }
    }
    return copy;
}

inline bool valid_json(std::string_view text) {
    return json_parser(as_checked(text)).document();
}
inline bool valid_json_string_body(std::string_view text) {
    return json_parser(as_checked(text)).string_body();
}

}  // namespace qv_fuzz
