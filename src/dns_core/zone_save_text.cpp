// zone_save_text.cpp - the text a save writes: the writer's header lines,
// then the file's pieces with the table laid over them (a piece that holds a
// record of the table in the record format, a removed record's piece gone,
// every other piece byte for byte, new records after the last record piece).
#include "xfr_policy.h"
#include "zone_serial.h"
#include "zone_text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace zone_io {

const uint32_t *g_serial_of_edit = nullptr;

}  // namespace zone_io

using namespace zone_io;

namespace {

class text_builder {
public:
    text_builder(zone_text &t, std::string_view domain) : t_(t), domain_(domain) {}

    bool ok() const { return ok_; }

    void add(std::string_view text, piece_kind kind, bool lossy = false, int16_t record = -1) {
        if (!ok_) return;
        if (text.size() > kMaxZoneFileBytes - t_.length || t_.piece_count == kMaxZoneFilePieces) {
            ok_ = false;
            return;
        }
        std::memcpy(t_.bytes + t_.length, text.data(), text.size());
        t_.pieces[t_.piece_count++] = {static_cast<uint32_t>(t_.length),
                                       static_cast<uint16_t>(text.size()), kind, lossy, record};
        t_.length += text.size();
    }

    // A record starts a line of its own, also after a piece without a line
    // feed (the file's unterminated last line, or a 1023-byte piece).
    void start_line() {
        if (t_.length > 0 && t_.bytes[t_.length - 1] != '\n') add("\n", piece_kind::other);
    }

    void add_record(const zone_record &rec, std::string_view as_read, bool lossy) {
        if (!ok_ || t_.record_count == kMaxZoneRecords) {
            ok_ = false;
            return;
        }
        const auto index = static_cast<int16_t>(t_.record_count);
        start_line();
        if (!as_read.empty()) {
            add(as_read, piece_kind::record, lossy, index);
        } else {
            char line[kLineCap];
            char name[kZoneFileNameCap];
            zone_file_name_of(rec.name, domain_, name);
            int len = std::snprintf(line, sizeof line, "%-16s %-6s %-20s %u", name,
                                    word_for_type(rec.type), rec.value, rec.ttl);
            if (len > 0 && rec.internal[0] != '\0') {
                len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len),
                                     "  internal:%s", rec.internal);
            }
            if (len <= 0 || static_cast<size_t>(len) + 1 >= sizeof line) {
                ok_ = false;
                return;
            }
            line[len++] = '\n';
            add(std::string_view(line, static_cast<size_t>(len)), piece_kind::record, false, index);
        }
        t_.records[t_.record_count++] = rec;
    }

private:
    zone_text &t_;
    std::string_view domain_;
    bool ok_ = true;
};

// The domain in the title line: a control byte there would end the comment
// and start lines of its own.
void add_title(text_builder &out, std::string_view domain) {
    char line[sizeof kTitlePrefix + kDomainCap + 1];
    size_t len = sizeof kTitlePrefix - 1;
    std::memcpy(line, kTitlePrefix, len);
    for (char c : domain) {
        const auto b = static_cast<unsigned char>(c);
        line[len++] = (b < 0x20 || b == 0x7F) ? '?' : c;
    }
    line[len++] = '\n';
    out.add(std::string_view(line, len), piece_kind::header);
}

// The serial line: the served serial while it moves, else the one the
// file held (a run without transfers keeps it for the next run with them).
// A host's edit saves before it publishes, so its save is given the serial
// the change will be published under; the caller then notes it as the
// file's. Used with g_zone_write_mutex held.
void add_serial_line(text_builder &out) {
    if (g_serial_of_edit != nullptr) {
        char line[32];
        const size_t len = format_serial_line(line, sizeof line, *g_serial_of_edit);
        if (len > 0) out.add(std::string_view(line, len), piece_kind::header);
        return;
    }
    const bool moves = g_serial_moves.load(std::memory_order_relaxed);
    if (!moves && !g_file_serial.present) return;
    const uint32_t serial =
        moves ? g_zone_serial.load(std::memory_order_relaxed) : g_file_serial.value;
    char line[32];
    const size_t len = format_serial_line(line, sizeof line, serial);
    if (len > 0) out.add(std::string_view(line, len), piece_kind::header);
    if (moves) g_file_serial = {true, serial};
}

bool same_record(const zone_record &a, const zone_record &b) {
    return std::strcmp(a.name, b.name) == 0 && a.type == b.type &&
           std::strcmp(a.value, b.value) == 0 && std::strcmp(a.internal, b.internal) == 0 &&
           a.ttl == b.ttl;
}

bool same_key(const zone_record &a, const zone_record &b) {
    return a.type == b.type && std::strcmp(a.name, b.name) == 0;
}

// Lays the table over the pieces of the file. The table is the file's
// records in their order with some removed and new ones at the end, so one
// walk matches them: a record piece whose name and type are those of the
// next table record holds it; any other record piece was removed. Returns the
// index of the last piece that holds a table record (-1 when none does) and
// fills matched[i] for every piece.
int32_t match_records(const zone_text &t, const table_snapshot &snap, bool *matched) {
    int32_t next = 0;
    int32_t last = -1;
    for (int32_t i = 0; i < t.piece_count; ++i) {
        const zone_piece &p = t.pieces[i];
        matched[i] = p.kind == piece_kind::record && next < snap.count &&
                     same_key(t.records[p.record], snap.records[next]);
        if (matched[i]) {
            ++next;
            last = i;
        }
    }
    return last;
}

bool g_matched[kMaxZoneFilePieces];

}  // namespace

namespace zone_io {

void build_save_text(const zone_text &from, const table_snapshot &snap, zone_text &out) {
    out.clear(snap.path);
    text_builder b(out, std::string_view(snap.domain));
    add_title(b, std::string_view(snap.domain));
    b.add(kColumnLine, piece_kind::header);
    add_serial_line(b);
    const int32_t last = match_records(from, snap, g_matched);
    int32_t next = 0;
    auto add_new_records = [&] {
        for (; next < snap.count; ++next) b.add_record(snap.records[next], {}, false);
    };
    for (int32_t i = 0; i < from.piece_count; ++i) {
        const zone_piece &p = from.pieces[i];
        if (p.kind == piece_kind::other) {
            b.add(from.piece_text(p), piece_kind::other);
        } else if (g_matched[i]) {
            const zone_record &rec = snap.records[next++];
            const bool keep_as_read = p.lossy && same_record(rec, from.records[p.record]);
            b.add_record(rec, keep_as_read ? from.piece_text(p) : std::string_view(), p.lossy && keep_as_read);
        }
        if (i == last) add_new_records();
    }
    add_new_records();
    if (b.ok()) {
        out.valid = true;
        out.complete = true;
    }
}

bool key_in(const zone_record &rec, const zone_record *records, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (same_key(rec, records[i])) return true;
    }
    return false;
}

}  // namespace zone_io
