// xfr_journal_file.cpp - the IXFR journal's file in the state directory:
// its form written and read back with every byte bounds-checked, saved after
// each new serial and put back at a start.
#include "xfr_journal_file.h"

#include "serial_state.h"
#include "sha256.h"
#include "wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr uint32_t kVersion = 1;
constexpr size_t kRrFixed = 10;  // TYPE CLASS TTL RDLENGTH
constexpr size_t kSoaRdataMin = 1 + 1 + 20;  // two root names and the five numbers
// The smallest record on file: its length, a root owner and the fixed part.
constexpr size_t kRecordMinOnFile = 2 + 1 + kRrFixed;

// --- writing -------------------------------------------------------------

void put_u16(std::string &out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_u32(std::string &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

bool put_rr(std::string &out, const wire_rr &rr) {
    if (rr.empty() || rr.size() > kJournalRecordCap) return false;
    put_u16(out, static_cast<uint16_t>(rr.size()));
    out.append(rr);
    return true;
}

bool put_rrs(std::string &out, const std::vector<wire_rr> &rrs) {
    put_u32(out, static_cast<uint32_t>(rrs.size()));
    for (const wire_rr &rr : rrs) {
        if (!put_rr(out, rr)) return false;
    }
    return true;
}

void checksum(const char *data, size_t len, uint8_t out[kSha256Len]) {
    sha256 h;
    h.update(reinterpret_cast<const uint8_t *>(data), len);
    h.finish(out);
}

// --- reading -------------------------------------------------------------

// A cursor over the file's bytes with a sticky failure: after one read past
// the end every read fails, and the caller checks once.
class reader {
public:
    reader(const uint8_t *data, size_t len) : data_(data), left_(len) {}
    bool ok() const { return ok_; }
    size_t left() const { return left_; }
    void fail() { ok_ = false; }

    const uint8_t *take(size_t n) {
        if (!ok_ || n > left_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t *p = data_;
        data_ += n;
        left_ -= n;
        return p;
    }
    uint16_t u16() {
        const uint8_t *p = take(2);
        return p == nullptr ? 0 : read_u16(p);
    }
    uint32_t u32() {
        const uint8_t *p = take(4);
        return p == nullptr ? 0 : read_u32(p);
    }

private:
    const uint8_t *data_;
    size_t left_;
    bool ok_ = true;
};

// The length of the uncompressed wire name at the start of p (RFC 1035
// section 3.1: labels of at most 63 octets, 255 octets in all), or 0 when
// it is none within len bytes.
size_t wire_name_len(const uint8_t *p, size_t len) {
    size_t at = 0;
    while (at < len) {
        const size_t label = p[at];
        if (label == 0) return at + 1 <= 255 ? at + 1 : 0;
        if (label > 63 || label >= len - at) return 0;  // a pointer, or cut short
        at += label + 1;
        if (at > 255) return 0;
    }
    return 0;
}

// Whether rr is one whole record: an owner, the fixed part, and exactly
// RDLENGTH bytes of data; of type SOA with room for its numbers when soa.
bool whole_record(const wire_rr &rr, bool soa) {
    const auto *p = reinterpret_cast<const uint8_t *>(rr.data());
    const size_t owner = wire_name_len(p, rr.size());
    if (owner == 0 || rr.size() - owner < kRrFixed) return false;
    const size_t rdlen = read_u16(p + owner + 8);
    if (rdlen != rr.size() - owner - kRrFixed) return false;
    if (!soa) return true;
    return read_u16(p + owner) == kTypeSoa && read_u16(p + owner + 2) == kClassIn &&
           rdlen >= kSoaRdataMin;
}

bool get_rr(reader &in, wire_rr &out, bool soa) {
    const size_t len = in.u16();
    if (len == 0 || len > kJournalRecordCap) in.fail();
    const uint8_t *p = in.take(len);
    if (p == nullptr) return false;
    out.assign(reinterpret_cast<const char *>(p), len);
    if (!whole_record(out, soa)) in.fail();
    return in.ok();
}

// A count and that many records, the count bounded by max and by what the
// bytes left could hold before anything is reserved.
bool get_rrs(reader &in, std::vector<wire_rr> &out, size_t max) {
    const size_t count = in.u32();
    if (count > max || count > in.left() / kRecordMinOnFile) in.fail();
    if (!in.ok()) return false;
    out.resize(count);
    for (wire_rr &rr : out) {
        if (!get_rr(in, rr, false)) return false;
    }
    return true;
}

bool get_body(reader &in, journal_image &out) {
    auto view = std::make_shared<zone_view>();
    if (!get_rr(in, view->soa, true)) return false;
    view->serial = wire_soa_serial(view->soa);
    if (!get_rrs(in, view->records, kJournalViewMaxRecords)) return false;
    // The journal's trim keeps the changes to one record more than the view.
    size_t records_left = view->records.size() + 1;
    const size_t count = in.u32();
    if (count > kJournalMaxChanges || count > in.left() / (2 * kRecordMinOnFile + 8)) in.fail();
    if (!in.ok()) return false;
    out.changes.clear();
    out.changes.reserve(count);
    const std::string_view owner = wire_owner(view->soa);
    const wire_rr *next_from = nullptr;  // the SOA the previous change ended at
    for (size_t i = 0; i < count; ++i) {
        auto c = std::make_shared<journal_change>();
        if (!get_rr(in, c->from_soa, true) || !get_rr(in, c->to_soa, true)) return false;
        if (wire_owner(c->from_soa) != owner || wire_owner(c->to_soa) != owner) return false;
        if (next_from != nullptr && *next_from != c->from_soa) return false;
        if (!get_rrs(in, c->removed, records_left)) return false;
        records_left -= c->removed.size();
        if (!get_rrs(in, c->added, records_left)) return false;
        records_left -= c->added.size();
        out.changes.push_back(std::move(c));
        next_from = &out.changes.back()->to_soa;
    }
    if (next_from != nullptr && *next_from != view->soa) return false;
    if (in.left() != 0) return false;
    out.view = std::move(view);
    return true;
}

// --- the state directory -------------------------------------------------

// The errno of the last failed save, 0 after a success: one message for a
// run of the same failure. Used with g_zone_write_mutex held.
int g_journal_save_error = 0;

using journal_path = char[kStateDirCap + sizeof kJournalStateName];

bool journal_file_path(const char *dir, journal_path &out) {
    const int len = std::snprintf(out, sizeof out, "%s/%s", dir, kJournalStateName);
    return len > 0 && static_cast<size_t>(len) < sizeof out;
}

constexpr char kIgnored[] = "; ignored, so secondaries get full transfers";

}  // namespace

std::string_view wire_owner(const wire_rr &rr) {
    const size_t len = wire_name_len(reinterpret_cast<const uint8_t *>(rr.data()), rr.size());
    return std::string_view(rr.data(), len);
}

bool encode_journal_file(const journal_image &j, std::string &out) {
    if (!j.view || j.changes.size() > kJournalMaxChanges ||
        j.view->records.size() > kJournalViewMaxRecords)
        return false;
    std::string body;
    bool ok = put_rr(body, j.view->soa) && put_rrs(body, j.view->records);
    put_u32(body, static_cast<uint32_t>(j.changes.size()));
    for (const auto &c : j.changes) {
        ok = ok && put_rr(body, c->from_soa) && put_rr(body, c->to_soa) &&
             put_rrs(body, c->removed) && put_rrs(body, c->added);
    }
    if (!ok || kJournalHeaderLen + body.size() > kJournalFileMax) return false;
    uint8_t sum[kSha256Len];
    checksum(body.data(), body.size(), sum);
    out.append(kMagic, sizeof kMagic);
    put_u32(out, kVersion);
    put_u32(out, static_cast<uint32_t>(body.size()));
    out.append(reinterpret_cast<const char *>(sum), sizeof sum);
    out.append(body);
    return true;
}

bool decode_journal_file(const uint8_t *data, size_t len, journal_image &out) {
    out = {};
    if (len < kJournalHeaderLen || len > kJournalFileMax) return false;
    reader in(data, len);
    const uint8_t *magic = in.take(sizeof kMagic);
    if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) return false;
    if (in.u32() != kVersion) return false;
    if (in.u32() != len - kJournalHeaderLen) return false;  // cut short or grown
    const uint8_t *sum = in.take(kSha256Len);
    uint8_t want[kSha256Len];
    checksum(reinterpret_cast<const char *>(data + kJournalHeaderLen), len - kJournalHeaderLen,
             want);
    if (std::memcmp(sum, want, kSha256Len) != 0) return false;
    journal_image got;
    if (!get_body(in, got)) return false;
    out = std::move(got);
    return true;
}

void save_journal_file(const char *dir) {
    journal_path path;
    if (!journal_file_path(dir, path)) return;  // the serial's own save reports the length
    int err = 0;
    try {
        std::string bytes;
        if (!encode_journal_file(journal_snapshot(), bytes)) {
            err = EOVERFLOW;
        } else if (replace_state_file(dir, kJournalStateName, bytes.data(), bytes.size()) != 0) {
            err = errno;
        }
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
    }
    if (err != 0 && err != g_journal_save_error) {
        std::fprintf(stderr, "quorvane-dns: cannot save the journal in state file '%s' (%s); "
                     "a restart sends full transfers\n", path, std::strerror(err));
    }
    g_journal_save_error = err;
}

bool restore_journal_file(const char *dir, uint32_t served, const zone_view &now) {
    g_journal_save_error = 0;
    journal_path path;
    if (!journal_file_path(dir, path)) return false;
    try {
        std::string bytes;
        if (read_state_file(dir, kJournalStateName, bytes, kJournalFileMax) != 0) {
            if (errno != ENOENT) {
                std::fprintf(stderr, "quorvane-dns: cannot read journal file '%s' (%s)%s\n", path,
                             std::strerror(errno), kIgnored);
            }
            return false;
        }
        journal_image j;
        if (!decode_journal_file(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), j)) {
            std::fprintf(stderr, "quorvane-dns: journal file '%s' is cut short or no journal%s\n",
                         path, kIgnored);
            return false;
        }
        if (wire_owner(j.view->soa) != wire_owner(now.soa)) {
            std::fprintf(stderr, "quorvane-dns: journal file '%s' is of another zone%s\n", path,
                         kIgnored);
            return false;
        }
        if (j.view->serial != served) {
            std::fprintf(stderr, "quorvane-dns: journal file '%s' ends at serial %u, not at %u "
                         "served last%s\n", path, j.view->serial, served, kIgnored);
            return false;
        }
        journal_restore(std::move(j));
        return true;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "quorvane-dns: cannot read journal file '%s' (%s)%s\n", path,
                     std::strerror(ENOMEM), kIgnored);
        return false;
    }
}
