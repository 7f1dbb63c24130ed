// zone_file.cpp - reads the text zone file into the zone table and writes the
// table back atomically, keeping every line of the file that is not a record
// of the table.
//
// The file as last read or written is held in memory as a list of pieces
// (what one fgets with a 1024-byte buffer returns: up to and including a line
// feed, at most 1023 bytes). A save writes the header, then the pieces in
// their order: a piece that holds a record of the table is written in the
// record format, a removed record's piece goes, every other piece is copied
// byte for byte, and new records follow the last record piece. So comments,
// blank lines, other types, records past the 256th and anything the reader
// skips survive every save.
//
// One parser, parse_zone_piece, decides what a piece is, for the loader, the
// writer and check_zone_file alike, so they never disagree.
#include "serial_state.h"
#include "xfr_policy.h"
#include "zone_serial.h"
#include "zone_text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

using namespace zone_io;

namespace {

// The text of the zone file and a second one that a load or a save builds
// before it takes its place. Used only with g_zone_write_mutex held; static,
// so that no call needs some 2 MB of stack or of heap.
zone_text g_texts[2];
int g_current_text = 0;

zone_text &current_text() { return g_texts[g_current_text]; }
void adopt_spare_text() { g_current_text = 1 - g_current_text; }

bool is_title_line(std::string_view piece) {
    return ends_line(piece) &&
           without_line_end(piece).substr(0, sizeof kTitlePrefix - 1) == kTitlePrefix;
}

bool is_column_line(std::string_view piece) {
    return ends_line(piece) && without_line_end(piece) == without_line_end(kColumnLine);
}

// The writer's own two header lines, at the top of the file: never copied,
// since every save writes them afresh. A title line is taken for the
// writer's when the column line follows it or it names the current domain;
// any other comment that merely begins the same way stays.
bool is_header_piece(const zone_text &t, int32_t index, std::string_view domain) {
    const std::string_view piece = t.piece_text(t.pieces[index]);
    if (index == 0 && is_title_line(piece)) {
        const std::string_view named = without_line_end(piece).substr(sizeof kTitlePrefix - 1);
        if (named == domain) return true;
        const size_t next = t.pieces[0].length;
        const size_t len = next_piece_length(t.bytes + next, t.length - next);
        return next < t.length && is_column_line(std::string_view(t.bytes + next, len));
    }
    if (!is_column_line(piece)) return false;
    return index == 0 || (index == 1 && t.pieces[0].kind == piece_kind::header);
}

// What the reader does about a line it cannot load. The first load of the
// zone skips it with a message, so that a stray line costs only itself;
// a reload refuses the whole file instead, so that a slip in a hand edit
// never takes down the zone that is served; a save's own re-read of the
// file says nothing (it keeps every line anyway).
enum class unloadable_lines : uint8_t { quiet, skip, refuse };

// Lines a reload refuses besides those of an unsupported type. The
// first load skips these silently.
void report_short_line(const line_words &w) {
    const std::string_view second = w.count > 1 ? w.word[1] : std::string_view();
    std::fprintf(stderr,
                 "quorvane-dns: too few words in '%.*s%s%.*s' \xE2\x80\x94 rejected at reload (a "
                 "record is NAME TYPE VALUE [TTL] [internal:IP])\n",
                 static_cast<int>(w.word[0].size()), w.word[0].data(), w.count > 1 ? " " : "",
                 static_cast<int>(second.size()), second.data());
}

void report_record_past_limit(const zone_record &rec) {
    std::fprintf(stderr,
                 "quorvane-dns: %s record '%s' past the %dth \xE2\x80\x94 rejected at reload "
                 "(the table holds %d)\n",
                 word_for_type(rec.type), rec.name, kMaxZoneRecords, kMaxZoneRecords);
}

// Whether a piece that the reader does not take into the table is a line
// it cannot load, reporting it as mode asks: a line of an unsupported type
// or with a CNAME target that is no domain name always, a line of fewer than three words or a record past the table's
// limit only when a reload refuses the file for it.
bool piece_unloadable(const parsed_line &parsed, bool past_limit, unloadable_lines mode) {
    const bool refuse = mode == unloadable_lines::refuse;
    switch (parsed.kind) {
    case line_kind::unsupported:
        if (mode != unloadable_lines::quiet)
            report_unsupported_type(parsed.words.word[1], parsed.words.word[0]);
        return true;
    case line_kind::bad_target:
        if (mode != unloadable_lines::quiet) report_bad_target(parsed);
        return true;
    case line_kind::long_value:
        if (mode != unloadable_lines::quiet) report_long_value(parsed);
        return true;
    case line_kind::short_line:
        if (refuse) report_short_line(parsed.words);
        return refuse;
    case line_kind::record:
        if (past_limit && refuse) report_record_past_limit(parsed.record);
        return past_limit && refuse;
    case line_kind::blank:
    case line_kind::comment:
        break;
    }
    return false;
}

// Splits t into pieces and reads the records from them, as the loader does:
// at most 256 records, the rest of the file kept as other pieces. Returns
// the number of lines that cannot be loaded, as mode counts and reports them.
int32_t read_pieces(zone_text &t, const read_context &ctx, unloadable_lines mode) {
    int32_t unloadable = 0;
    size_t pos = 0;
    while (pos < t.length) {
        if (t.piece_count == kMaxZoneFilePieces) {
            t.length = pos;  // nothing beyond the last piece is held
            t.complete = false;
            return unloadable;
        }
        const size_t len = next_piece_length(t.bytes + pos, t.length - pos);
        zone_piece &piece = t.pieces[t.piece_count];
        piece = {static_cast<uint32_t>(pos), static_cast<uint16_t>(len), piece_kind::other,
                 false, -1};
        uint32_t serial = 0;
        const bool table_full = t.record_count == kMaxZoneRecords;
        if (t.piece_count < 2 && is_header_piece(t, t.piece_count, ctx.domain)) {
            piece.kind = piece_kind::header;
        } else if (t.piece_count < 3 && parse_serial_line(t.piece_text(piece), &serial)) {
            piece.kind = piece_kind::header;  // the writer's serial line
        } else if (!table_full || mode == unloadable_lines::refuse) {
            char line[kLineCap];
            copy_view(line, sizeof line, t.piece_text(piece));
            const parsed_line parsed = parse_zone_piece(line, ctx);
            if (parsed.kind == line_kind::record && !table_full) {
                piece.kind = piece_kind::record;
                piece.lossy = parsed.lossy;
                piece.record = static_cast<int16_t>(t.record_count);
                t.records[t.record_count++] = parsed.record;
            } else if (piece_unloadable(parsed, table_full, mode)) {
                ++unloadable;
            }
        }
        ++t.piece_count;
        pos += len;
    }
    return unloadable;
}

// A file past the reader's bounds is never taken as the zone, at the first
// load either: the part that fits would serve as the whole zone, and a huge
// junk file at the path would empty it.
void report_partial_read(const char *path, unloadable_lines mode) {
    std::fprintf(stderr,
                 "quorvane-dns: zone file '%s' holds more than %zu bytes or %d lines "
                 "\xE2\x80\x94 rejected at %s\n",
                 path, kMaxZoneFileBytes, static_cast<int>(kMaxZoneFilePieces),
                 mode == unloadable_lines::refuse ? "reload" : "load");
}

// Takes the serial line of a text just read.
void note_file_serial(const zone_text &t) {
    g_file_serial = {};
    for (int32_t i = 0; i < t.piece_count && i < 3; ++i) {
        uint32_t serial = 0;
        if (t.pieces[i].kind == piece_kind::header &&
            parse_serial_line(t.piece_text(t.pieces[i]), &serial))
            g_file_serial = {true, serial};
    }
}

table_snapshot g_snapshot;  // used with g_zone_write_mutex held

// records null: the table as it stands.
void take_snapshot(table_snapshot &snap, const zone_record *records, int32_t count) {
    shared_guard lock(g_zone_lock);
    if (records == nullptr) {
        records = g_zones.data();
        count = g_zone_count;
    }
    snap.count = count;
    for (int32_t i = 0; i < count; ++i) snap.records[i] = records[i];
    copy_text(snap.path, sizeof snap.path, g_zone_file);
    copy_text(snap.domain, sizeof snap.domain, g_domain);
}

// The version of the file at path that the current text holds whole, if
// any: a read that finds it again need not wait for the file to stand still.
file_identity version_held(const char *path) {
    const zone_text &t = current_text();
    return t.valid && t.complete && std::strcmp(t.path, path) == 0 ? t.file : file_identity{};
}

bool same_bytes(const zone_text &a, const zone_text &b) {
    return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Reads the file at path into the spare text as it is now (a missing file is
// an empty one) and makes it the current text. A record line takes part in
// the save's match when keep_record says so; any other is kept as it stands.
template <typename KeepRecord>
bool reread_for_save(const char *path, const read_context &ctx, KeepRecord keep_record) {
    zone_text &fresh = spare_text();
    if (read_file_bytes(path, fresh, file_access::zone_path, version_held(path)) != 0) {
        if (errno != ENOENT) return false;
        fresh.clear(path);
        fresh.valid = true;
        fresh.complete = true;
    }
    read_pieces(fresh, ctx, unloadable_lines::quiet);
    for (int32_t i = 0; i < fresh.piece_count; ++i) {
        zone_piece &p = fresh.pieces[i];
        if (p.kind == piece_kind::record && !keep_record(fresh.records[p.record])) {
            p.kind = piece_kind::other;
        }
    }
    adopt_spare_text();
    if (!current_text().complete) errno = EFBIG;
    return current_text().complete;
}

// Makes the current text describe the file at path before a save lays the
// table over it, so that the save loses nothing it did not load:
//   - the text of the last load or save, while the file is still that
//     version;
//   - the file as it is now when it changed since (edited by hand, or by
//     another program): its record lines of a name and type that the table
//     or the earlier text holds are matched as usual, and lines added there
//     are kept as they stand;
//   - the file as it is now, every line kept, when no file was read for this
//     path (the path changed since).
bool text_ready_for(const char *path, const read_context &ctx, const table_snapshot &snap) {
    zone_text &t = current_text();
    if (!t.valid || std::strcmp(t.path, path) != 0) {
        return reread_for_save(path, ctx, [](const zone_record &) { return false; });
    }
    if (identity_at(path) == t.file) {
        if (!t.complete) errno = EFBIG;
        return t.complete;
    }
    return reread_for_save(path, ctx, [&](const zone_record &rec) {
        return key_in(rec, snap.records, snap.count) || key_in(rec, t.records, t.record_count);
    });
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------
void publish_records(const zone_text &t) {
    exclusive_guard lock(g_zone_lock);
    for (int32_t i = 0; i < t.record_count; ++i) g_zones[i] = t.records[i];
    g_zone_count = t.record_count;
}

struct zone_settings {
    char path[kZoneFileCap];
    char domain[kDomainCap];
};

zone_settings read_settings() {
    zone_settings s;
    shared_guard lock(g_zone_lock);
    copy_text(s.path, sizeof s.path, g_zone_file);
    copy_text(s.domain, sizeof s.domain, g_domain);
    return s;
}

// Reads the file at path into the spare text. 0, or -1 with errno set:
// the read's own (EAGAIN for a file that did not stand still), EFBIG for a
// file past the reader's bounds, and, when mode refuses them, EINVAL for
// lines that cannot be loaded. unloadable receives the number of lines that
// cannot be loaded.
int read_zone_text(const char *path, std::string_view domain, unloadable_lines mode,
                   int32_t &unloadable) {
    unloadable = 0;
    remove_stale_temporaries(path);
    zone_text &t = spare_text();
    if (read_file_bytes(path, t, file_access::zone_path, version_held(path)) != 0) return -1;
    unloadable = read_pieces(t, context_for(domain), mode);
    if (!t.complete) report_partial_read(path, mode);
    const bool lines_refused = mode == unloadable_lines::refuse && unloadable > 0;
    if (lines_refused || !t.complete) {
        errno = lines_refused ? EINVAL : EFBIG;
        return -1;
    }
    return 0;
}

}  // namespace

namespace zone_io {

zone_text &spare_text() { return g_texts[1 - g_current_text]; }

read_context context_for(std::string_view domain) {
    return {domain, static_cast<uint32_t>(g_default_ttl.load(std::memory_order_relaxed))};
}

}  // namespace zone_io

int32_t load_zone_file() {
    const zone_settings s = read_settings();
    int32_t skipped = 0;
    if (read_zone_text(s.path, s.domain, unloadable_lines::skip, skipped) != 0) {
        const int err = errno;
        // The table is empty from here on. A file that is missing may be
        // created by the next save; one that exists but cannot be read is
        // never replaced.
        zone_text &t = spare_text();
        t.clear(s.path);
        t.valid = t.complete = err == ENOENT;
        adopt_spare_text();
        g_file_serial = {};
        publish_records(current_text());
        errno = err;
        return -1;
    }
    adopt_spare_text();
    note_file_serial(current_text());
    publish_records(current_text());
    return 0;
}

namespace {

int32_t save_snapshot(const zone_record *records, int32_t count) {
    table_snapshot &snap = g_snapshot;
    take_snapshot(snap, records, count);
    if (!text_ready_for(snap.path, context_for(snap.domain), snap)) return -1;
    zone_text &out = spare_text();
    build_save_text(current_text(), snap, out);
    if (!out.complete) {
        errno = EFBIG;
        return -1;
    }
    zone_target target;
    if (find_zone_target(snap.path, target) != 0) return -1;
    if (replace_file(target, out.bytes, out.length, out.file) != 0) return -1;
    adopt_spare_text();
    return 0;
}

}  // namespace

int32_t save_zone_records(const zone_record *records, int32_t count, const uint32_t *serial) {
    g_serial_of_edit = serial;
    const int32_t result = save_snapshot(records, count);
    g_serial_of_edit = nullptr;
    return result;
}

int32_t save_zone_file() { return save_snapshot(nullptr, 0); }

int32_t refresh_zone_table() {
    const zone_settings s = read_settings();
    zone_text &fresh = spare_text();
    if (read_file_bytes(s.path, fresh, file_access::zone_path, version_held(s.path)) != 0) {
        // A file that is gone is written again from the table by the save.
        return errno == ENOENT ? 0 : -1;
    }
    zone_text &held = current_text();
    if (held.valid && std::strcmp(held.path, s.path) == 0 && same_bytes(held, fresh)) {
        held.file = fresh.file;  // touched or copied back, not changed
        return 0;
    }
    read_pieces(fresh, context_for(s.domain), unloadable_lines::skip);
    // A file past the bounds would lose its rest in the save that follows.
    if (!fresh.complete) {
        errno = EFBIG;
        return -1;
    }
    adopt_spare_text();
    note_file_serial(current_text());
    publish_records(current_text());
    return 1;
}

int32_t reload_zone_file(int32_t *refused_lines) {
    exclusive_guard writers(g_zone_write_mutex);
    const zone_settings s = read_settings();
    // A file that cannot be read, or holds a line that cannot be loaded,
    // leaves the table, the serial and the secondaries as they were.
    int32_t unloadable = 0;
    const int read = read_zone_text(s.path, s.domain, unloadable_lines::refuse, unloadable);
    if (refused_lines != nullptr) *refused_lines = unloadable;
    if (read != 0) return -1;
    adopt_spare_text();
    note_file_serial(current_text());
    publish_records(current_text());
    // Transfers on: the reload goes out under a new serial, kept in the file.
    if (zone_changed()) {
        save_zone_file_for_serial();
        zone_change_announced();
    }
    return current_text().record_count;
}
