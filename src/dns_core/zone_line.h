// zone_line.h - the one parser of zone-file lines, shared by the loader, the
// save and the checker so that they never disagree on what a line is.
#pragma once

#include "dns_core.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zone_io {

// fgets with a buffer of this size hands over at most 1023 bytes at a time;
// the rest of a longer line arrives as a piece of its own.
constexpr int kLineCap = 1024;
constexpr size_t kPieceMax = kLineCap - 1;

// The writer's title line, the first of the file: this prefix, then the
// zone domain.
constexpr const char kTitlePrefix[] = "# quorvane-dns zone file for ";

constexpr const char kInternalPrefix[] = "internal:";
constexpr size_t kInternalPrefixLen = sizeof kInternalPrefix - 1;

// The bytes sscanf's %s and " " treat as blanks in the C locale. The reader
// splits words with exactly these, whatever locale the host has set, and
// the comment test skips them too, so a line the writer puts out always
// reads back as the record it holds.
constexpr bool is_scan_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// bad_target: a CNAME line whose target is no domain name that a reply can
// carry (a label over 63 bytes, an empty label, over 255 octets in full). It
// is not loaded, like a line of an unsupported type: serving the target cut,
// or as another name, would send clients elsewhere.
// long_value: a value longer than a record holds (kRecordValueCap - 1
// chars); not loaded either, as cutting it would serve another value.
enum class line_kind : uint8_t {
    blank,
    comment,
    short_line,
    unsupported,
    bad_target,
    long_value,
    record
};

struct line_words {
    std::string_view word[5];
    int count = 0;
    bool cut = false;    // a word was longer than its width
    bool extra = false;  // words after the fifth
};

struct read_context {
    std::string_view domain;
    uint32_t default_ttl;
};

struct parsed_line {
    line_kind kind = line_kind::blank;
    line_words words;
    zone_record record{};
    target_fault fault = target_fault::none;  // for bad_target
    // Reading this piece loses something that the record format cannot
    // carry: a cut word, words after the fifth, or a fourth or fifth word
    // that has no effect. Such a piece is copied as it stands for as long
    // as its record is unchanged.
    bool lossy = false;
};

const char *word_for_type(uint16_t type);

// Copies src into dst, cut to cap - 1 bytes, NUL-terminated.
void copy_view(char *dst, size_t cap, std::string_view src);

// What one piece of the file is; text is the piece, NUL-terminated (a NUL
// byte inside it ends the text, as it ends what fgets gives to sscanf).
parsed_line parse_zone_piece(const char *text, const read_context &ctx);

void report_unsupported_type(std::string_view type_word, std::string_view name);
// The message of a bad_target line on stderr.
void report_bad_target(const parsed_line &line);
// The message of a long_value line on stderr.
void report_long_value(const parsed_line &line);

// The length of the piece that starts at data: up to and including a line
// feed, at most kPieceMax bytes.
size_t next_piece_length(const char *data, size_t left);

inline bool ends_line(std::string_view piece) { return !piece.empty() && piece.back() == '\n'; }

inline std::string_view without_line_end(std::string_view piece) {
    if (ends_line(piece)) piece.remove_suffix(1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    return piece;
}

}  // namespace zone_io
