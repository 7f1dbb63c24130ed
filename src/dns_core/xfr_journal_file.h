// xfr_journal_file.h - the IXFR journal kept in the state directory beside
// the serial (serial_state.h), so that a secondary at any serial the journal
// holds still gets the incremental form after a restart (RFC 1995).
//
// The file "journal" is replaced atomically after every new serial. Its
// form, all numbers big-endian:
//   "QVJOURNL"  8 bytes of magic
//   version     u32, 1
//   body length u32, exactly the rest of the file
//   checksum    32 bytes, SHA-256 of the body
//   body        the view's SOA, u32 count and its records, u32 count and per
//               change its old SOA, new SOA, u32 count and the removed
//               records, u32 count and the added ones; each record a u16
//               length and that many bytes of wire form
// A file cut short, grown, from another program or another version fails
// one of these checks and is ignored with one line on standard error.
#pragma once

#include "options.h"
#include "xfr_zone.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The journal file's name in the state directory.
inline constexpr char kJournalStateName[] = "journal";

// The journal as it stands: the published view and the changes that led to
// it, oldest first.
struct journal_image {
    std::shared_ptr<const zone_view> view;
    std::vector<std::shared_ptr<const journal_change>> changes;
};

// The bounds a journal never passes, so that a file beyond them is no
// journal of ours: a view holds the apex NS RRset and at most one record per
// zone record; the changes hold at most one record more than the view (the
// journal's own trim) and two SOAs each. A record of the zone stays under
// 1,000 bytes (a 255-octet owner with a TXT value of 701 characters, or an
// SOA of two 255-octet names); one of the record cap always fits a transfer
// message beside the header, the question and a TSIG record.
inline constexpr size_t kJournalViewMaxRecords = size_t{kMaxZoneRecords} + size_t{kMaxApexNs};
inline constexpr size_t kJournalRecordCap = 2048;
inline constexpr size_t kJournalHeaderLen = 8 + 4 + 4 + 32;
inline constexpr size_t kJournalFileMax =
    kJournalHeaderLen + 4 + 4 + kJournalMaxChanges * (2 * (2 + kJournalRecordCap) + 8) +
    (1 + kJournalViewMaxRecords + kJournalViewMaxRecords + 1) * (2 + kJournalRecordCap);

// The file's bytes for j, appended to out; false (out as it was) when j
// passes a bound above or has no view. No lock, no I/O.
bool encode_journal_file(const journal_image &j, std::string &out);

// Reads a journal file's bytes, every length checked against what is left:
// true with out filled when the framing, the checksum, every record's wire
// form, the bounds and the chain of SOAs (each change's new SOA is the next
// one's old SOA, the last one's the view's) all hold. No lock, no I/O.
bool decode_journal_file(const uint8_t *data, size_t len, journal_image &out);

// The owner of a wire SOA (its first name), for telling zones apart.
std::string_view wire_owner(const wire_rr &rr);

// Writes the journal as it stands into dir's journal file, outside the
// journal's lock. A failure is reported on standard error with its errno,
// once for a run of failures with the same errno. The caller holds
// g_zone_write_mutex.
void save_journal_file(const char *dir);

// At a server start, before now is published: puts back the journal that
// dir's file keeps when it reads, is of now's zone and ends at served (the
// serial the state file says was served last), and returns true; now then
// goes out as one more change. Anything else (no file: silently) leaves the
// journal alone and returns false. The caller holds g_zone_write_mutex.
bool restore_journal_file(const char *dir, uint32_t served, const zone_view &now);

// The journal's side (xfr_journal.cpp): a copy of what it holds, taken under
// its lock, and the journal replaced by j.
journal_image journal_snapshot();
void journal_restore(journal_image j);
