// zone_check.cpp - reports, line by line, what in a zone file is not served
// as it is written.
#include "zone_text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string_view>

using namespace zone_io;

namespace {

bool is_ipv4_text(const char *text) {
    in_addr addr{};
    return inet_pton(AF_INET, text, &addr) == 1;
}

bool is_ipv6_text(const char *text) {
    in6_addr addr{};
    return inet_pton(AF_INET6, text, &addr) == 1;
}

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
// any other target is handed to the upstreams.
bool target_in_zone(const char *value, std::string_view domain) {
    std::string_view target(value);
    if (target.size() > 1 && target.back() == '.') target.remove_suffix(1);
    if (ascii_iequal(target, domain)) return true;
    const size_t d = domain.size();
    return target.size() >= d + 2 && target[target.size() - d - 1] == '.' &&
           ascii_iequal(target.substr(target.size() - d), domain);
}

using problem_text = char[384];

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
                          "unsupported record type '%.*s' (only A, AAAA and CNAME are served)",
                          len_of(w.word[1]), w.word[1].data());
        }
        return true;
    case line_kind::record:
        break;
    }
    const zone_record &rec = line.record;
    if (past_limit) {
        std::snprintf(msg, sizeof msg, "record past the %dth is not loaded", kMaxZoneRecords);
    } else if (rec.type == kTypeA && !is_ipv4_text(rec.value)) {
        std::snprintf(msg, sizeof msg, "A value '%s' is not an IPv4 address", rec.value);
    } else if (rec.type == kTypeAaaa && !is_ipv6_text(rec.value)) {
        std::snprintf(msg, sizeof msg, "AAAA value '%s' is not an IPv6 address", rec.value);
    } else if (rec.internal[0] != '\0' && !is_ipv4_text(rec.internal)) {
        std::snprintf(msg, sizeof msg, "internal address '%s' is not an IPv4 address",
                      rec.internal);
    } else if (rec.type == kTypeCname && !target_in_zone(rec.value, domain)) {
        std::snprintf(msg, sizeof msg,
                      "CNAME target '%s' is outside the zone %.*s: it is forwarded, not served",
                      rec.value, len_of(domain), domain.data());
    } else {
        return false;
    }
    return true;
}

}  // namespace

int32_t check_zone_file(const char *path, FILE *out) {
    std::lock_guard writers(g_zone_write_mutex);
    char domain[kDomainCap];
    {
        std::shared_lock lock(g_zone_lock);
        copy_text(domain, sizeof domain, g_domain);
    }
    zone_text &t = spare_text();  // scratch: nothing is adopted
    if (read_file_bytes(path, t) != 0) return -1;
    const read_context ctx = context_for(domain);
    int32_t problems = 0;
    int32_t records = 0;
    long line_number = 1;
    bool continues_line = false;
    problem_text msg;
    for (size_t pos = 0; pos < t.length;) {
        const size_t len = next_piece_length(t.bytes + pos, t.length - pos);
        const std::string_view piece(t.bytes + pos, len);
        char line[kLineCap];
        copy_view(line, sizeof line, piece);
        const parsed_line parsed = parse_zone_piece(line, ctx);
        if (parsed.kind == line_kind::record) ++records;
        bool found = piece_problem(parsed, records > kMaxZoneRecords, domain, msg);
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
