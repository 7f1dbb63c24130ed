// zone_line.cpp - splits a piece of the zone file into words and reads the
// record it holds.
#include "zone_line.h"

#include "record_types.h"

#include <cstdio>
#include <cstring>

namespace zone_io {
namespace {

// The five fields as scanned by "%255s %15s %63s %63s %63s", except that
// the value of a CNAME line is its whole word: a target is never cut, and one
// too long to be a name is refused as a whole (parse_zone_piece).
constexpr size_t kFieldWidths[5] = {255, 15, 63, 63, 63};
constexpr int kValueField = 2;

uint16_t type_from_word(std::string_view word) {
    const record_type *type = zone_type_named(word);
    return type != nullptr ? type->code : 0;
}

line_words scan_words(const char *text) {
    line_words out;
    const char *p = text;
    for (int field = 0; field < 5; ++field) {
        while (is_scan_blank(*p)) ++p;
        if (*p == '\0') return out;
        const char *start = p;
        // A CNAME or PTR target is never cut either.
        const uint16_t value_type = field == kValueField ? type_from_word(out.word[1]) : 0;
        size_t width = value_type == kTypeCname || value_type == kTypePtr ? kPieceMax
                                                                           : kFieldWidths[field];
        // A value of several words (MX, SRV, TXT, CAA) is taken whole, as
        // its type counts its words; the words after it are read as ever.
        const record_type *type = field == kValueField ? zone_type_named(out.word[1]) : nullptr;
        if (type != nullptr && type->value_words != 1) {
            const std::string_view rest = without_line_end(std::string_view(p));
            width = record_value_span(*type, rest);
            p += width;
            out.word[field] = std::string_view(start, width);
            out.count = field + 1;
            continue;
        }
        while (*p != '\0' && !is_scan_blank(*p) && static_cast<size_t>(p - start) < width) {
            ++p;
        }
        out.word[field] = std::string_view(start, static_cast<size_t>(p - start));
        out.count = field + 1;
        // The rest of a cut word is the next field, as sscanf takes it.
        if (*p != '\0' && !is_scan_blank(*p)) out.cut = true;
    }
    while (is_scan_blank(*p)) ++p;
    out.extra = *p != '\0';
    return out;
}

}  // namespace

const char *word_for_type(uint16_t type) {
    const record_type *row = record_type_of(type);
    return row != nullptr && row->zone ? row->name : "A";
}

void copy_view(char *dst, size_t cap, std::string_view src) {
    const size_t len = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), len);
    dst[len] = '\0';
}

namespace {

// The leading decimal digits of word as a number, saturating at kMaxTtl: a
// larger TTL in the file is taken as the largest allowed value, and a
// number too large for 32 bits can never wrap to a small one.
uint32_t leading_number(std::string_view word) {
    uint64_t value = 0;
    for (char c : word) {
        if (!is_decimal_digit(c)) break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > static_cast<uint64_t>(kMaxTtl)) value = kMaxTtl;
    }
    return static_cast<uint32_t>(value);
}

enum class extra_effect { none, internal, ttl };

// Whether the record line the writer makes of this value (the value, then
// its TTL) reads back as the same value. A value of several words that is
// none of its type may not ("10" for an MX would take the TTL as its name,
// a quote left open would take the rest of the line): such a line is kept
// as it stands.
bool value_stands_alone(const record_type &type, std::string_view value) {
    if (type.value_words == 1) return true;
    char probe[kRecordValueCap + 3];
    if (value.size() + 3 > sizeof probe) return false;
    std::memcpy(probe, value.data(), value.size());
    std::memcpy(probe + value.size(), " 1", 3);
    return record_value_span(type, std::string_view(probe, value.size() + 2)) == value.size();
}

// The optional fourth and fifth words: "internal:<ip>" or a TTL. A word that
// holds a dot (an address placed where a TTL could stand) is no TTL.
extra_effect apply_extra_word(zone_record &record, std::string_view word) {
    if (word.substr(0, kInternalPrefixLen) == kInternalPrefix) {
        copy_view(record.internal, sizeof record.internal, word.substr(kInternalPrefixLen));
        return extra_effect::internal;
    }
    if (word.empty() || !is_decimal_digit(word[0])) return extra_effect::none;
    const uint32_t ttl = leading_number(word);
    if (ttl == 0 || word.find('.') != std::string_view::npos) return extra_effect::none;
    record.ttl = ttl;
    return extra_effect::ttl;
}

}  // namespace

parsed_line parse_zone_piece(const char *text, const read_context &ctx) {
    parsed_line out;
    const char *first = text;
    while (is_scan_blank(*first)) ++first;
    if (*first == '\0') return out;
    if (*first == '#') {
        out.kind = line_kind::comment;
        return out;
    }
    out.words = scan_words(first);
    const line_words &w = out.words;
    if (w.count < 3) {
        out.kind = line_kind::short_line;
        return out;
    }
    const uint16_t type = type_from_word(w.word[1]);
    if (type == 0) {
        out.kind = line_kind::unsupported;
        return out;
    }
    if (w.word[kValueField].size() > static_cast<size_t>(kRecordValueCap - 1)) {
        out.kind = line_kind::long_value;
        return out;
    }
    if (type == kTypeCname) {
        out.fault = cname_target_name(w.word[kValueField], ctx.domain, nullptr);
        if (out.fault != target_fault::none) {
            out.kind = line_kind::bad_target;
            return out;
        }
    }
    out.kind = line_kind::record;
    zone_record &rec = out.record;
    char name[kNameCap];
    copy_view(name, sizeof name, w.word[0]);
    zone_key_of(name, ctx.domain, rec.name);
    rec.type = type;
    // A CNAME target that reads fits whole (at most 254 bytes), and so does
    // every other value that is not too long.
    copy_view(rec.value, sizeof rec.value, w.word[2]);
    rec.internal[0] = '\0';
    rec.ttl = ctx.default_ttl;
    out.lossy = w.cut || w.extra;
    extra_effect effects[2] = {extra_effect::none, extra_effect::none};
    for (int i = 3; i < w.count; ++i) effects[i - 3] = apply_extra_word(rec, w.word[i]);
    for (int i = 3; i < w.count; ++i) {
        if (effects[i - 3] == extra_effect::none) out.lossy = true;
    }
    // When both words set the same field, the fifth wins over the fourth.
    if (w.count == 5 && effects[0] == effects[1]) out.lossy = true;
    if (!value_stands_alone(*zone_type_named(w.word[1]), w.word[kValueField])) out.lossy = true;
    return out;
}

void report_unsupported_type(std::string_view type_word, std::string_view name) {
    // The dash is U+2014 EM DASH, spelled out in UTF-8.
    std::fprintf(stderr,
                 "quorvane-dns: unsupported record type '%.*s' for '%.*s' "
                 "\xE2\x80\x94 rejected at load (only A/AAAA/CNAME/TXT/MX/SRV/PTR/CAA are "
                 "served)\n",
                 static_cast<int>(type_word.size()), type_word.data(),
                 static_cast<int>(name.size()), name.data());
}

void report_bad_target(const parsed_line &line) {
    const std::string_view target = line.words.word[kValueField];
    const std::string_view name = line.words.word[0];
    std::fprintf(stderr,
                 "quorvane-dns: CNAME target '%.*s' for '%.*s' is %s "
                 "\xE2\x80\x94 rejected at load\n",
                 static_cast<int>(target.size()), target.data(), static_cast<int>(name.size()),
                 name.data(), target_fault_text(line.fault));
}

void report_long_value(const parsed_line &line) {
    const std::string_view name = line.words.word[0];
    std::fprintf(stderr,
                 "quorvane-dns: %.*s value for '%.*s' is longer than %d characters "
                 "\xE2\x80\x94 rejected at load\n",
                 static_cast<int>(line.words.word[1].size()), line.words.word[1].data(),
                 static_cast<int>(name.size()), name.data(), kRecordValueCap - 1);
}

size_t next_piece_length(const char *data, size_t left) {
    const size_t n = left < kPieceMax ? left : kPieceMax;
    const void *lf = std::memchr(data, '\n', n);
    return lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - data) + 1 : n;
}

}  // namespace zone_io
