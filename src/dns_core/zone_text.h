// zone_text.h - the zone file as last read or written, held in memory as
// pieces, shared by the loader, the save and the checker.
#pragma once

#include "dns_core.h"
#include "file_replace.h"
#include "zone_line.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zone_io {

// The reader holds at most this much of a file. 256 records of the longest
// record line take about 100 KB, so 1 MiB leaves room for ten times as many
// comment lines, and a path that names a huge file by mistake can neither
// exhaust memory nor keep the zone locks for long. A file that goes beyond
// either bound is never taken as the zone (a load or a reload refuses it
// with EFBIG) and never rewritten: a save would lose the rest.
constexpr size_t kMaxZoneFileBytes = size_t{1} << 20;
constexpr int32_t kMaxZoneFilePieces = 16384;

enum class piece_kind : uint8_t { header, other, record };

struct zone_piece {
    uint32_t offset;
    uint16_t length;
    piece_kind kind;
    bool lossy;
    int16_t record;  // for record pieces: index into zone_text::records
};

struct zone_text {
    char path[kZoneFileCap];  // the zone-file path this text belongs to
    file_identity file;       // the version of the file it holds
    bool valid;               // holds the file at path ("no file" included)
    bool complete;            // every byte of the file is held: it may be rewritten
    size_t length;
    int32_t piece_count;
    int32_t record_count;
    char bytes[kMaxZoneFileBytes];
    zone_piece pieces[kMaxZoneFilePieces];
    zone_record records[kMaxZoneRecords];  // each record piece as it was read

    void clear(const char *for_path) {
        copy_text(path, sizeof path, for_path);
        file = {};
        valid = false;
        complete = false;
        length = 0;
        piece_count = 0;
        record_count = 0;
    }
    std::string_view piece_text(const zone_piece &p) const {
        return std::string_view(bytes + p.offset, p.length);
    }
};

// The text that is not the current one: a load or a save builds the next
// text there, and the checker uses it as scratch. Only with
// g_zone_write_mutex held.
zone_text &spare_text();

// How a path is opened: the zone path by open_zone_file's rules for links;
// a file named to be checked as given.
enum class file_access : uint8_t { zone_path, as_given };

// Called by read_file_bytes, when given, after each read's first look at
// the file and before its bytes are read (attempt counts from 0): tests
// change the file there.
struct read_interference {
    void (*call)(int attempt, void *arg);
    void *arg;
};

// Reads at most kMaxZoneFileBytes of path into t, as one version of the file
// (zone_read.cpp): a read that the file changed under, or that finds the
// file changed in the last few tens of ms, is made again after a pause.
// known is the version last read or written whole, which is taken without
// waiting. 0, or -1 with errno set: the open's or the read's, or EAGAIN when
// the file did not stand still over five reads (it is being written).
int read_file_bytes(const char *path, zone_text &t, file_access access,
                    const file_identity &known = {},
                    const read_interference *between = nullptr);

// How lines are read for the zone of domain, with the current default TTL.
read_context context_for(std::string_view domain);

// The writer's column line, the second of the file.
inline constexpr char kColumnLine[] = "# name    type    value           ttl     [internal:ip]\n";

// The table a save writes, copied under the shared lock.
struct table_snapshot {
    zone_record records[kMaxZoneRecords];
    int32_t count;
    char path[kZoneFileCap];
    char domain[kDomainCap];
};

// The serial line the next save writes, when a host's edit gives it (the
// serial the change will be published under); null otherwise. Used with
// g_zone_write_mutex held.
extern const uint32_t *g_serial_of_edit;

// The text of a save of snap over the file text from, into out (zone_save_text.cpp).
void build_save_text(const zone_text &from, const table_snapshot &snap, zone_text &out);
// A record of rec's name and type is among records.
bool key_in(const zone_record &rec, const zone_record *records, int32_t count);

}  // namespace zone_io
