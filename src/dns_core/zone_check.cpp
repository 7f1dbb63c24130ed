// zone_check.cpp - reports, line by line, what in a zone file is not served
// as it is written.
#include "zone_text.h"
#include "record_types.h"
#include "text_checks.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

using namespace zone_io;

namespace {

// An empty word is no number; without the first test the loop would find nothing wrong with it and
// answer true.
bool all_digits(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        if (!is_decimal_digit(c)) return false;
    }
    return true;
}

bool is_class_word(std::string_view word) {
    return ascii_iequal(word, "IN") || ascii_iequal(word, "CH") || ascii_iequal(word, "CS") ||
           ascii_iequal(word, "HS");
}

// Whether a CNAME target is a name of the zone, which the server follows;
// for any other target only the CNAME is served.
bool target_in_zone(const char *value, std::string_view domain) {
    char target[kNameCap];
    if (cname_target_name(value, domain, target) != target_fault::none) return false;
    std::string_view key;
    return name_under_zone(target, domain, &key);
}

// The last blank-separated word of a value: the target of a PTR, MX or SRV.
std::string_view last_word(std::string_view value) {
    while (!value.empty() && is_scan_blank(value.back())) value.remove_suffix(1);
    size_t start = value.size();
    while (start > 0 && !is_scan_blank(value[start - 1])) --start;
    return value.substr(start);
}

// A PTR, MX or SRV target written with a dot but no final dot is absolute,
// as a CNAME target is; a master file would read it under the domain.
bool dotted_target_outside(const char *value, std::string_view domain) {
    const std::string_view target = last_word(value);
    if (cname_target_form(target) != target_form::dotted) return false;
    char name[kNameCap];
    if (cname_target_name(target, domain, name) != target_fault::none) return false;
    std::string_view key;
    return !name_under_zone(name, domain, &key);
}

// Room for a message that quotes a 255-byte name and a 254-byte target.
using problem_text = char[4096];

// A target outside the zone. Written with a dot but no final dot, it is
// read as absolute, where a master file would read it under the domain: the
// warning says which name is served and how to write the other.
void target_outside_zone(const zone_record &rec, std::string_view domain, problem_text &msg) {
    const auto len_of = [](std::string_view v) { return static_cast<int>(v.size()); };
    if (cname_target_form(rec.value) == target_form::dotted) {
        std::snprintf(msg, sizeof msg,
                      "CNAME target '%s' has no final dot and is read as the absolute name "
                      "'%s.', outside the zone %.*s: only the CNAME is served; for the name "
                      "in the zone write '%s.%.*s.'",
                      rec.value, rec.value, len_of(domain), domain.data(), rec.value,
                      len_of(domain), domain.data());
        return;
    }
    std::snprintf(msg, sizeof msg,
                  "CNAME target '%s' is outside the zone %.*s: only the CNAME is served",
                  rec.value, len_of(domain), domain.data());
}

// The first thing wrong with a piece, written into msg; false when nothing is.
bool piece_problem(const parsed_line &line, bool past_limit, std::string_view domain,
                   problem_text &msg) {
    const line_words &w = line.words;
    const auto len_of = [](std::string_view v) { return static_cast<int>(v.size()); };
    switch (line.kind) {
    case line_kind::blank:
    case line_kind::comment:
        return false;
    case line_kind::short_line:
        if (!w.word[0].empty() && w.word[0][0] == '$') {
            std::snprintf(msg, sizeof msg, "the %.*s directive of RFC 1035 master files is not read",
                          len_of(w.word[0]), w.word[0].data());
        } else {
            std::snprintf(msg, sizeof msg,
                          "too few words: a record is NAME TYPE VALUE [TTL] [internal:IP]");
        }
        return true;
    case line_kind::unsupported:
        if (w.word[0][0] == '$') {
            std::snprintf(msg, sizeof msg, "the %.*s directive of RFC 1035 master files is not read",
                          len_of(w.word[0]), w.word[0].data());
        } else if (all_digits(w.word[1]) || is_class_word(w.word[1])) {
            std::snprintf(msg, sizeof msg,
                          "RFC 1035 master-file syntax (NAME TTL CLASS TYPE VALUE) is not read; "
                          "write NAME TYPE VALUE [TTL]");
        } else {
            std::snprintf(msg, sizeof msg,
                          "unsupported record type '%.*s' (only A, AAAA, CNAME, TXT, MX, SRV, "
                          "PTR and CAA are served)",
                          len_of(w.word[1]), w.word[1].data());
        }
        return true;
    case line_kind::bad_target:
        std::snprintf(msg, sizeof msg, "CNAME target '%.*s' is %s: the line is not loaded",
                      len_of(w.word[2]), w.word[2].data(), target_fault_text(line.fault));
        return true;
    case line_kind::long_value:
        std::snprintf(msg, sizeof msg,
                      "%.*s value longer than %d characters: the line is not loaded",
                      len_of(w.word[1]), w.word[1].data(), kRecordValueCap - 1);
        return true;
    case line_kind::record:
        break;
    }
    const zone_record &rec = line.record;
    const record_type *type = record_type_of(rec.type);
    // A CNAME's value is checked as a target below, against the domain.
    const bool value_bad = type != nullptr && type->zone && rec.type != kTypeCname &&
                           !record_value_ok(*type, rec.value);
    if (past_limit) {
        std::snprintf(msg, sizeof msg, "record past the %dth is not loaded", kMaxZoneRecords);
    } else if (value_bad) {
        std::snprintf(msg, sizeof msg, "%s value '%s' is not %s", type->name, rec.value,
                      type->value_is);
    } else if (rec.internal[0] != '\0' && !is_ipv4_text(rec.internal)) {
        std::snprintf(msg, sizeof msg, "internal address '%s' is not an IPv4 address",
                      rec.internal);
    } else if (rec.type == kTypeCname && !target_in_zone(rec.value, domain)) {
        target_outside_zone(rec, domain, msg);
    } else if (rec.type != kTypeCname && type != nullptr && type->target_at >= 0 &&
               dotted_target_outside(rec.value, domain)) {
        const std::string_view target = last_word(rec.value);
        std::snprintf(msg, sizeof msg,
                      "%s target '%.*s' has no final dot and is read as the absolute name "
                      "'%.*s.', outside the zone %.*s; for the name in the zone write '%.*s.%.*s.'",
                      type->name, len_of(target), target.data(), len_of(target), target.data(),
                      len_of(domain), domain.data(), len_of(target), target.data(),
                      len_of(domain), domain.data());
    } else {
        return false;
    }
    return true;
}

// The fourth and fifth words as the reader takes them: "internal:IP", a
// TTL (leading digits, no dot, not 0), or nothing at all.
enum class word_role : uint8_t { internal, ttl, negative_ttl, none };

// Has to agree with apply_extra_word in zone_line.cpp, which decides what a load really takes from
// these words. A change to one needs the same change in the other, or the report no longer matches
// the table.
word_role role_of(std::string_view word) {
    if (word.substr(0, kInternalPrefixLen) == kInternalPrefix) return word_role::internal;
    // Tested before the digit check below, which would turn "-300" into none and lose the more
    // exact message about a negative TTL.
    if (word.size() > 1 && word[0] == '-' && all_digits(word.substr(1)))
        return word_role::negative_ttl;
    if (word.empty() || !is_decimal_digit(word[0]) || word.find('.') != std::string_view::npos)
        return word_role::none;
    // Looks for a digit other than 0 among the leading digits, which is the same as asking whether
    // their number is above 0. "0300" and "300s" are TTLs; "0" and "0s5" are not, since the scan
    // stops at the s.
    for (char c : word) {
        if (c != '0' && is_decimal_digit(c)) return word_role::ttl;
        if (!is_decimal_digit(c)) break;
    }
    return word_role::none;  // a TTL of 0 is not taken
}

// Words of a record line that the reader drops or that undo each other.
bool extra_word_problem(const line_words &w, problem_text &msg) {
    const auto len_of = [](std::string_view v) { return static_cast<int>(v.size()); };
    if (w.extra) {
        std::snprintf(msg, sizeof msg,
                      "extra words after the fifth are ignored: a record is NAME TYPE VALUE "
                      "[TTL] [internal:IP]");
        return true;
    }
    word_role roles[2] = {word_role::none, word_role::none};
    // Words 3 and 4 (counted from 0) go to slots 0 and 1. A record of just three words skips the
    // loop.
    for (int i = 3; i < w.count; ++i) {
        const std::string_view word = w.word[i];
        roles[i - 3] = role_of(word);
        if (roles[i - 3] == word_role::negative_ttl) {
            std::snprintf(msg, sizeof msg,
                          "negative TTL '%.*s' is ignored: the record gets the default TTL",
                          len_of(word), word.data());
            return true;
        }
        if (roles[i - 3] == word_role::none) {
            std::snprintf(msg, sizeof msg, "extra word '%.*s' is ignored", len_of(word),
                          word.data());
            return true;
        }
        // "300s" gives a TTL of 300, so the record is loaded, but not quite as it is written.
        if (roles[i - 3] == word_role::ttl && !all_digits(word)) {
            std::snprintf(msg, sizeof msg, "TTL '%.*s' is read as its leading digits",
                          len_of(word), word.data());
            return true;
        }
    }
    // Words with the role none or negative_ttl have returned by now, so equal roles mean two TTLs
    // or two internal addresses. With "300 600" the record gets 600. The count test matters
    // because unused slots both hold none and would compare equal.
    if (w.count == 5 && roles[0] == roles[1]) {
        std::snprintf(msg, sizeof msg, "two %s: only the second is used",
                      roles[0] == word_role::ttl ? "TTLs" : "internal addresses");
        return true;
    }
    return false;
}

// The records read so far, to find a second CNAME of one name, a record
// written twice, and a CNAME beside other records of its name (RFC 1034
// section 3.6.2). Several records of one name and type are an RRset, served
// whole.
struct seen_record {
    std::string name;
    uint16_t type;
    std::string value;
    long line;
};

bool name_problem(const zone_record &rec, const std::vector<seen_record> &seen,
                  problem_text &msg) {
    for (const seen_record &s : seen) {
        if (s.name != rec.name) continue;
        if (s.type == rec.type && rec.type == kTypeCname) {
            std::snprintf(msg, sizeof msg,
                          "second CNAME record of '%s' (the first is on line %ld): a name has one "
                          "CNAME; only the first is served",
                          rec.name, s.line);
            return true;
        }
        if (s.type == rec.type && ascii_iequal(s.value, rec.value)) {
            std::snprintf(msg, sizeof msg,
                          "the %s record of '%s' on line %ld again: it is served once",
                          word_for_type(rec.type), rec.name, s.line);
            return true;
        }
        if (s.type == rec.type) continue;
        if (s.type == kTypeCname || rec.type == kTypeCname) {
            std::snprintf(msg, sizeof msg,
                          "a CNAME beside other records of '%s' (line %ld): a name with a CNAME "
                          "can have no other record",
                          rec.name, s.line);
            return true;
        }
    }
    return false;
}

}  // namespace

int32_t check_zone_file(const char *path, FILE *out) {
    exclusive_guard writers(g_zone_write_mutex);
    char domain[kDomainCap];
    {
        shared_guard lock(g_zone_lock);
        copy_text(domain, sizeof domain, g_domain);
    }
    zone_text &t = spare_text();  // scratch: nothing is adopted
    if (read_file_bytes(path, t, file_access::as_given) != 0) return -1;
    const read_context ctx = context_for(domain);
    int32_t problems = 0;
    int32_t records = 0;
    long line_number = 1;
    bool continues_line = false;
    problem_text msg;
    std::vector<seen_record> seen;
    for (size_t pos = 0; pos < t.length;) {
        const size_t len = next_piece_length(t.bytes + pos, t.length - pos);
        const std::string_view piece(t.bytes + pos, len);
        char line[kLineCap];
        copy_view(line, sizeof line, piece);
        const parsed_line parsed = parse_zone_piece(line, ctx);
        if (parsed.kind == line_kind::record) ++records;
        bool found = piece_problem(parsed, records > kMaxZoneRecords, domain, msg);
        if (parsed.kind == line_kind::record && records <= kMaxZoneRecords) {
            found = found || extra_word_problem(parsed.words, msg) ||
                    name_problem(parsed.record, seen, msg);
            seen.push_back({parsed.record.name, parsed.record.type, parsed.record.value,
                            line_number});
        }
        if (!found && continues_line && parsed.kind != line_kind::blank) {
            std::snprintf(msg, sizeof msg,
                          "longer than %zu bytes: the rest is read as a line of its own",
                          kPieceMax);
            found = true;
        }
        if (found) {
            std::fprintf(out, "%s:%ld: %s\n", path, line_number, msg);
            ++problems;
        }
        continues_line = !ends_line(piece);
        if (!continues_line) ++line_number;
        pos += len;
    }
    if (!t.complete) {
        std::fprintf(out, "%s:%ld: the file goes on past %zu bytes; the rest is not read\n", path,
                     line_number, kMaxZoneFileBytes);
        ++problems;
    }
    return problems;
}

// Reads the first line only and takes no lock. False when the file cannot be opened or is empty,
// or when that line lacks the title prefix or has nothing after it; out is written only on true.
bool zone_file_title_domain(const char *path, char *out, size_t cap) {
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[kLineCap];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    const std::string_view text = without_line_end(line);
    constexpr size_t prefix_len = sizeof kTitlePrefix - 1;
    if (text.substr(0, prefix_len) != kTitlePrefix || text.size() == prefix_len) return false;
    // A domain longer than cap - 1 bytes is cut to fit, and cap must be at least 1 for the
    // terminating zero.
    copy_view(out, cap, text.substr(prefix_len));
    return true;
}
