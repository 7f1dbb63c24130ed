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
#include "dns_core.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// fgets with a buffer of this size hands over at most 1023 bytes at a time;
// the rest of a longer line arrives as a piece of its own.
constexpr int kLineCap = 1024;
constexpr size_t kPieceMax = kLineCap - 1;

// The reader holds at most this much of a file. 256 records of the longest
// record line take about 100 KB, so 1 MiB leaves room for ten times as many
// comment lines, and a path that names a huge file by mistake can neither
// exhaust memory nor keep the zone locks for long. A file that goes beyond
// either bound is read up to it, and never rewritten: a save would lose the
// rest.
constexpr size_t kMaxZoneFileBytes = size_t{1} << 20;
constexpr int32_t kMaxZoneFilePieces = 16384;

// RFC 2181 section 8: a TTL is a 31-bit number; a larger one in the file is
// taken as the largest allowed value instead of wrapping around.
constexpr uint64_t kMaxTtl = 2147483647u;

// A new file gets 0666 less the umask, as files that other programs create.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kDirectoryMode = 0755;
// Symbolic links followed to reach the file that is rewritten (as the
// kernel's own limit for a path).
constexpr int kMaxLinkHops = 40;

constexpr const char kInternalPrefix[] = "internal:";
constexpr size_t kInternalPrefixLen = sizeof kInternalPrefix - 1;

constexpr const char kTitlePrefix[] = "# quorvane-dns zone file for ";
constexpr const char kColumnLine[] = "# name    type    value           ttl     [internal:ip]\n";

// Temporary files of a save: ".quorvane-zone.<pid>.<6 chars>"; older
// versions used ".quorvane-zone.<6 chars>".
constexpr const char kTempPrefix[] = ".quorvane-zone.";
constexpr size_t kTempPrefixLen = sizeof kTempPrefix - 1;
constexpr size_t kTempRandomLen = 6;

// The bytes sscanf's %s and " " treat as blanks in the C locale. The reader
// splits words with exactly these, whatever locale the host has set, and
// the comment test skips them too, so a line the writer puts out always
// reads back as the record it holds.
constexpr bool is_scan_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// One piece of the file
// ---------------------------------------------------------------------------
enum class line_kind : uint8_t { blank, comment, short_line, unsupported, record };

// The five fields as scanned by "%255s %15s %63s %63s %63s".
constexpr size_t kFieldWidths[5] = {255, 15, 63, 63, 63};

struct line_words {
    std::string_view word[5];
    int count = 0;
    bool cut = false;    // a word was longer than its width
    bool extra = false;  // words after the fifth
};

line_words scan_words(const char *text) {
    line_words out;
    const char *p = text;
    for (int field = 0; field < 5; ++field) {
        while (is_scan_blank(*p)) ++p;
        if (*p == '\0') return out;
        const char *start = p;
        while (*p != '\0' && !is_scan_blank(*p) &&
               static_cast<size_t>(p - start) < kFieldWidths[field]) {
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

struct read_context {
    std::string_view domain;
    uint32_t default_ttl;
};

struct parsed_line {
    line_kind kind = line_kind::blank;
    line_words words;
    zone_record record{};
    // Reading this piece loses something that the record format cannot
    // carry: a cut word, words after the fifth, or a fourth or fifth word
    // that has no effect. Such a piece is copied as it stands for as long
    // as its record is unchanged.
    bool lossy = false;
};

uint16_t type_from_word(std::string_view word) {
    if (ascii_iequal(word, "A")) return kTypeA;
    if (ascii_iequal(word, "AAAA")) return kTypeAaaa;
    if (ascii_iequal(word, "CNAME")) return kTypeCname;
    return 0;
}

const char *word_for_type(uint16_t type) {
    if (type == kTypeAaaa) return "AAAA";
    if (type == kTypeCname) return "CNAME";
    return "A";
}

void copy_view(char *dst, size_t cap, std::string_view src) {
    const size_t len = src.size() < cap - 1 ? src.size() : cap - 1;
    std::memcpy(dst, src.data(), len);
    dst[len] = '\0';
}

// The leading decimal digits of word as a number, saturating at kMaxTtl so
// that a number too large for 32 bits can never wrap to a small one.
uint32_t leading_number(std::string_view word) {
    uint64_t value = 0;
    for (char c : word) {
        if (!is_decimal_digit(c)) break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > kMaxTtl) value = kMaxTtl;
    }
    return static_cast<uint32_t>(value);
}

enum class extra_effect { none, internal, ttl };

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

// What one piece of the file is; text is the piece, NUL-terminated (a NUL
// byte inside it ends the text, as it ends what fgets gives to sscanf).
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
    out.kind = line_kind::record;
    zone_record &rec = out.record;
    char name[kNameCap];
    copy_view(name, sizeof name, w.word[0]);
    zone_key_of(name, ctx.domain, rec.name);
    rec.type = type;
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
    return out;
}

void report_unsupported_type(std::string_view type_word, std::string_view name) {
    // The dash is U+2014 EM DASH, spelled out in UTF-8.
    std::fprintf(stderr,
                 "quorvane-dns: unsupported record type '%.*s' for '%.*s' "
                 "\xE2\x80\x94 rejected at load (only A/AAAA/CNAME are served)\n",
                 static_cast<int>(type_word.size()), type_word.data(),
                 static_cast<int>(name.size()), name.data());
}

// ---------------------------------------------------------------------------
// The file held in memory
// ---------------------------------------------------------------------------
enum class piece_kind : uint8_t { header, other, record };

struct zone_piece {
    uint32_t offset;
    uint16_t length;
    piece_kind kind;
    bool lossy;
    int16_t record;  // for record pieces: index into zone_text::records
};

// What tells one version of a file from another: a rewrite through a rename
// gives a new inode, an edit in place a new size or modification time.
struct file_identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    static file_identity of(const struct stat &st) {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    bool operator==(const file_identity &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

file_identity identity_at(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? file_identity::of(st) : file_identity{};
}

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

// The text of the zone file and a second one that a load or a save builds
// before it takes its place. Used only with g_zone_write_mutex held; static,
// so that no call needs some 2 MB of stack or of heap.
zone_text g_texts[2];
int g_current_text = 0;

zone_text &current_text() { return g_texts[g_current_text]; }
zone_text &spare_text() { return g_texts[1 - g_current_text]; }
void adopt_spare_text() { g_current_text = 1 - g_current_text; }

size_t next_piece_length(const char *data, size_t left) {
    const size_t n = left < kPieceMax ? left : kPieceMax;
    const void *lf = std::memchr(data, '\n', n);
    return lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - data) + 1 : n;
}

bool ends_line(std::string_view piece) { return !piece.empty() && piece.back() == '\n'; }

std::string_view without_line_end(std::string_view piece) {
    if (ends_line(piece)) piece.remove_suffix(1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    return piece;
}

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

// Refuses anything but a regular file: a FIFO or a device such as /dev/zero
// would block or never end. O_NONBLOCK keeps the open of a FIFO from waiting
// for a writer before the check.
int open_regular_file(const char *path) {
    struct stat st {};
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return -1;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd.release();
}

// Reads at most kMaxZoneFileBytes of path into t. 0, or -1 with errno set.
int read_file_bytes(const char *path, zone_text &t) {
    t.clear(path);
    unique_fd fd(open_regular_file(path));
    if (!fd.valid()) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    t.file = file_identity::of(st);
    while (t.length < kMaxZoneFileBytes) {
        const ssize_t n = read(fd.get(), t.bytes + t.length, kMaxZoneFileBytes - t.length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        t.length += static_cast<size_t>(n);
    }
    char more;
    t.complete = t.length < kMaxZoneFileBytes || read(fd.get(), &more, 1) == 0;
    t.valid = true;
    return 0;
}

// Splits t into pieces and reads the records from them, as the loader does:
// at most 256 records, the rest of the file kept as other pieces. When
// report is set, a line of an unsupported type is reported on stderr.
void read_pieces(zone_text &t, const read_context &ctx, bool report) {
    size_t pos = 0;
    while (pos < t.length) {
        if (t.piece_count == kMaxZoneFilePieces) {
            t.length = pos;  // nothing beyond the last piece is held
            t.complete = false;
            return;
        }
        const size_t len = next_piece_length(t.bytes + pos, t.length - pos);
        zone_piece &piece = t.pieces[t.piece_count];
        piece = {static_cast<uint32_t>(pos), static_cast<uint16_t>(len), piece_kind::other,
                 false, -1};
        if (t.piece_count < 2 && is_header_piece(t, t.piece_count, ctx.domain)) {
            piece.kind = piece_kind::header;
        } else if (t.record_count < kMaxZoneRecords) {
            char line[kLineCap];
            copy_view(line, sizeof line, t.piece_text(piece));
            const parsed_line parsed = parse_zone_piece(line, ctx);
            if (parsed.kind == line_kind::record) {
                piece.kind = piece_kind::record;
                piece.lossy = parsed.lossy;
                piece.record = static_cast<int16_t>(t.record_count);
                t.records[t.record_count++] = parsed.record;
            } else if (parsed.kind == line_kind::unsupported && report) {
                report_unsupported_type(parsed.words.word[1], parsed.words.word[0]);
            }
        }
        ++t.piece_count;
        pos += len;
    }
}

void report_partial_read(const char *path) {
    std::fprintf(stderr,
                 "quorvane-dns: zone file '%s' holds more than %zu bytes or %d lines; only "
                 "that much is read, and the file is not rewritten by zone changes\n",
                 path, kMaxZoneFileBytes, static_cast<int>(kMaxZoneFilePieces));
}

read_context context_for(std::string_view domain) {
    return {domain, static_cast<uint32_t>(g_default_ttl.load(std::memory_order_relaxed))};
}

// ---------------------------------------------------------------------------
// Where a save writes
// ---------------------------------------------------------------------------
void directory_of(const char *path, char *dir, size_t cap) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        copy_text(dir, cap, ".");
    } else if (slash == path) {
        copy_text(dir, cap, "/");
    } else {
        copy_view(dir, cap, std::string_view(path, static_cast<size_t>(slash - path)));
    }
}

// The file a save replaces: the zone-file path with every symbolic link of
// its last component followed, so the link stays a link and its target is
// rewritten in the target's own directory. A dangling link gives the file it
// names. false when the chain is too long or a name does not fit.
bool resolve_target(const char *path, char (&out)[PATH_MAX]) {
    copy_text(out, sizeof out, path);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char link[PATH_MAX];
        const ssize_t n = readlink(out, link, sizeof link - 1);
        if (n < 0) return false;
        link[n] = '\0';
        if (link[0] == '/') {
            copy_text(out, sizeof out, link);
            continue;
        }
        char dir[PATH_MAX];
        directory_of(out, dir, sizeof dir);
        char joined[PATH_MAX];
        const int len = std::snprintf(joined, sizeof joined, "%s/%s", dir, link);
        if (len < 0 || static_cast<size_t>(len) >= sizeof joined) return false;
        copy_text(out, sizeof out, joined);
    }
    errno = ELOOP;
    return false;
}

// Creates the directory that holds the file, one level only; an existing
// directory is the normal case, so the outcome is not looked at.
void make_parent_directory(const char *path) {
    if (std::strchr(path, '/') == nullptr) return;
    char dir[PATH_MAX];
    directory_of(path, dir, sizeof dir);
    (void)mkdir(dir, kDirectoryMode);
}

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// An existing file keeps its permission bits, and its owner and group where
// this process may set them; a new one keeps what open gave it (0666 less
// the umask). The owner goes first: a change of owner clears set-id bits.
void carry_over_attributes(int fd, bool existed, const struct stat &old) {
    if (!existed) return;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)fchmod(fd, old.st_mode & 07777);
}

// A temporary name in dir that tells which process made it, so the next
// load can tell a save that was cut short from one still running.
bool temp_name(const char *dir, char (&out)[PATH_MAX]) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    char random[kTempRandomLen + 1];
    for (size_t i = 0; i < kTempRandomLen; ++i) {
        random[i] = kAlphabet[qv_rand32() % (sizeof kAlphabet - 1)];
    }
    random[kTempRandomLen] = '\0';
    const int len = std::snprintf(out, sizeof out, "%s/%s%ld.%s", dir, kTempPrefix,
                                  static_cast<long>(getpid()), random);
    return len > 0 && static_cast<size_t>(len) < sizeof out;
}

bool file_complete(int fd, const char *data, size_t len, bool existed, const struct stat &old) {
    if (!write_all(fd, data, len) || fsync(fd) != 0) return false;
    carry_over_attributes(fd, existed, old);
    return true;
}

// Writes data as the new content of target, so that a crash, a full disk or a
// failed write leaves either the old file or the complete new one. The file
// is first written without a name (O_TMPFILE), so a crash while writing
// leaves nothing; it is then given a temporary name and renamed over the
// target. Only a crash between those two calls can leave a temporary file,
// which the next load removes. Where O_TMPFILE is not supported, the file is
// written under the temporary name from the start.
int32_t replace_file(const char *target, const char *data, size_t len, file_identity &written) {
    char dir[PATH_MAX];
    directory_of(target, dir, sizeof dir);
    struct stat old {};
    const bool existed = stat(target, &old) == 0 && S_ISREG(old.st_mode);
    char temp[PATH_MAX];
    if (!temp_name(dir, temp)) return -1;

    bool named = false;
    unique_fd fd(open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
    if (fd.valid()) {
        if (!file_complete(fd.get(), data, len, existed, old)) return -1;
        char proc_path[64];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd.get());
        named = linkat(AT_FDCWD, proc_path, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0;
        if (!named) fd.reset();  // no /proc, or linkat refused: the named way
    }
    if (!named) {
        fd = unique_fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
        if (!fd.valid()) return -1;
        if (!file_complete(fd.get(), data, len, existed, old)) {
            unlink(temp);
            return -1;
        }
    }
    // Renaming changes neither inode, size nor modification time.
    struct stat st {};
    written = fstat(fd.get(), &st) == 0 ? file_identity::of(st) : file_identity{};
    fd.reset();
    if (std::rename(temp, target) != 0) {
        unlink(temp);
        return -1;
    }
    return 0;
}

bool is_temp_suffix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether name is a temporary file of a save that no running save of a
// process can still finish: one of this process (whose saves are serialised
// with this load), of a process that is gone, or of the older pattern
// without a process number.
bool is_stale_temp(const char *name) {
    if (std::strncmp(name, kTempPrefix, kTempPrefixLen) != 0) return false;
    const char *rest = name + kTempPrefixLen;
    const size_t rest_len = std::strlen(rest);
    if (rest_len < kTempRandomLen) return false;
    for (size_t i = rest_len - kTempRandomLen; i < rest_len; ++i) {
        if (!is_temp_suffix_char(rest[i]) && !(rest[i] >= 'A' && rest[i] <= 'Z')) return false;
    }
    if (rest_len == kTempRandomLen) return true;  // the older pattern
    char *end = nullptr;
    const long pid = std::strtol(rest, &end, 10);
    if (end != rest + rest_len - kTempRandomLen - 1 || *end != '.' || pid <= 0) return false;
    if (pid == static_cast<long>(getpid())) return true;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes what saves cut short (by a crash or kill -9) left beside the file.
void remove_stale_temporaries(const char *path) {
    char target[PATH_MAX];
    if (!resolve_target(path, target)) return;
    char dir[PATH_MAX];
    directory_of(target, dir, sizeof dir);
    DIR *d = opendir(dir);
    if (d == nullptr) return;
    const int dir_fd = dirfd(d);
    while (const dirent *entry = readdir(d)) {
        if (is_stale_temp(entry->d_name)) (void)unlinkat(dir_fd, entry->d_name, 0);
    }
    closedir(d);
}

// ---------------------------------------------------------------------------
// Building the text of a save
// ---------------------------------------------------------------------------
class text_builder {
public:
    explicit text_builder(zone_text &t) : t_(t) {}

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
            int len = std::snprintf(line, sizeof line, "%-16s %-6s %-20s %u", rec.name,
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

bool same_record(const zone_record &a, const zone_record &b) {
    return std::strcmp(a.name, b.name) == 0 && a.type == b.type &&
           std::strcmp(a.value, b.value) == 0 && std::strcmp(a.internal, b.internal) == 0 &&
           a.ttl == b.ttl;
}

bool same_key(const zone_record &a, const zone_record &b) {
    return a.type == b.type && std::strcmp(a.name, b.name) == 0;
}

// The table a save writes, copied under the shared lock.
struct table_snapshot {
    zone_record records[kMaxZoneRecords];
    int32_t count;
    char path[kZoneFileCap];
    char domain[kDomainCap];
};
table_snapshot g_snapshot;  // used with g_zone_write_mutex held

void take_snapshot(table_snapshot &snap) {
    std::shared_lock lock(g_zone_lock);
    snap.count = g_zone_count;
    for (int32_t i = 0; i < snap.count; ++i) snap.records[i] = g_zones[i];
    copy_text(snap.path, sizeof snap.path, g_zone_file);
    copy_text(snap.domain, sizeof snap.domain, g_domain);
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

void build_save_text(const zone_text &from, const table_snapshot &snap, zone_text &out) {
    out.clear(snap.path);
    text_builder b(out);
    add_title(b, std::string_view(snap.domain));
    b.add(kColumnLine, piece_kind::header);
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

// Reads the file at path into the spare text as it is now (a missing file is
// an empty one) and makes it the current text. A record line takes part in
// the save's match when keep_record says so; any other is kept as it stands.
template <typename KeepRecord>
bool reread_for_save(const char *path, const read_context &ctx, KeepRecord keep_record) {
    zone_text &fresh = spare_text();
    if (read_file_bytes(path, fresh) != 0) {
        if (errno != ENOENT) return false;
        fresh.clear(path);
        fresh.valid = true;
        fresh.complete = true;
    }
    read_pieces(fresh, ctx, false);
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
    std::unique_lock lock(g_zone_lock);
    for (int32_t i = 0; i < t.record_count; ++i) g_zones[i] = t.records[i];
    g_zone_count = t.record_count;
}

struct zone_settings {
    char path[kZoneFileCap];
    char domain[kDomainCap];
};

zone_settings read_settings() {
    zone_settings s;
    std::shared_lock lock(g_zone_lock);
    copy_text(s.path, sizeof s.path, g_zone_file);
    copy_text(s.domain, sizeof s.domain, g_domain);
    return s;
}

// Reads the file at path into the spare text. 0, or -1 with errno set.
int read_zone_text(const char *path, std::string_view domain) {
    remove_stale_temporaries(path);
    zone_text &t = spare_text();
    if (read_file_bytes(path, t) != 0) return -1;
    read_pieces(t, context_for(domain), true);
    if (!t.complete) report_partial_read(path);
    return 0;
}

// ---------------------------------------------------------------------------
// Checking
// ---------------------------------------------------------------------------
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

int32_t load_zone_file() {
    const zone_settings s = read_settings();
    if (read_zone_text(s.path, s.domain) != 0) {
        const int err = errno;
        // The table is empty from here on. A file that is missing may be
        // created by the next save; one that exists but cannot be read is
        // never replaced.
        zone_text &t = spare_text();
        t.clear(s.path);
        t.valid = t.complete = err == ENOENT;
        adopt_spare_text();
        publish_records(current_text());
        errno = err;
        return -1;
    }
    adopt_spare_text();
    publish_records(current_text());
    return 0;
}

int32_t save_zone_file() {
    table_snapshot &snap = g_snapshot;
    take_snapshot(snap);
    if (!text_ready_for(snap.path, context_for(snap.domain), snap)) return -1;
    zone_text &out = spare_text();
    build_save_text(current_text(), snap, out);
    if (!out.complete) {
        errno = EFBIG;
        return -1;
    }
    char target[PATH_MAX];
    if (!resolve_target(snap.path, target)) return -1;
    make_parent_directory(target);
    if (replace_file(target, out.bytes, out.length, out.file) != 0) return -1;
    adopt_spare_text();
    return 0;
}

int32_t reload_zone_file() {
    std::lock_guard writers(g_zone_write_mutex);
    const zone_settings s = read_settings();
    if (read_zone_text(s.path, s.domain) != 0) return -1;  // the table stays
    adopt_spare_text();
    publish_records(current_text());
    return current_text().record_count;
}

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
