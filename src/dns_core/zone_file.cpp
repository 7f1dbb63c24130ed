// zone_file.cpp - reads the text zone file into the zone table and writes the table back atomically.
#include "dns_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// fgets with this buffer hands over at most 1023 bytes at a time; the rest of
// a longer line arrives as a piece of its own.
constexpr int kLineCap = 1024;

// RFC 2181 section 8: a TTL is a 31-bit number; a larger one in the file is
// taken as the largest allowed value instead of wrapping around.
constexpr uint64_t kMaxTtl = 2147483647u;

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

constexpr const char kInternalPrefix[] = "internal:";
constexpr size_t kInternalPrefixLen = sizeof kInternalPrefix - 1;

// The table being read and the copy being written. Both routines run only
// with g_zone_write_mutex held, which serialises every use of this storage;
// keeping it static spares the caller's stack some 100 KB.
struct zone_work_area {
    std::array<zone_record, kMaxZoneRecords> records;
    int32_t count;
    char path[kZoneFileCap];
    char domain[kDomainCap];
};
zone_work_area g_zone_work{};

uint16_t type_from_word(const char *word) {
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

constexpr bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal digits of word as a number, saturating at kMaxTtl so
// that a number too large for 32 bits can never wrap to a small one.
uint32_t leading_number(const char *word) {
    uint64_t value = 0;
    for (; is_decimal_digit(*word); ++word) {
        value = value * 10 + static_cast<uint64_t>(*word - '0');
        if (value > kMaxTtl) value = kMaxTtl;
    }
    return static_cast<uint32_t>(value);
}

// The optional fourth and fifth words: "internal:<ip>" or a TTL. A word that
// holds a dot (an address placed where a TTL could stand) is no TTL.
void apply_extra_word(zone_record &record, const char *word) {
    if (std::strncmp(word, kInternalPrefix, kInternalPrefixLen) == 0) {
        copy_text(record.internal, sizeof record.internal, word + kInternalPrefixLen);
        return;
    }
    if (!is_decimal_digit(word[0])) return;
    const uint32_t ttl = leading_number(word);
    if (ttl != 0 && std::strchr(word, '.') == nullptr) record.ttl = ttl;
}

void report_unsupported_type(const char *type_word, const char *name) {
    // The dash is U+2014 EM DASH, spelled out in UTF-8.
    std::fprintf(stderr,
                 "quorvane-dns: unsupported record type '%s' for '%s' "
                 "\xE2\x80\x94 rejected at load (only A/AAAA/CNAME are served)\n",
                 type_word, name);
}

// Turns one piece of the file into a record; false for blank lines,
// comments, short lines and lines of a type the server does not serve.
bool parse_zone_line(char *line, zone_record &out) {
    trim(line);
    if (line[0] == '\0' || line[0] == '#') return false;

    char name[kNameCap];
    char type_word[16];
    char value[kValueCap];
    char fourth[kValueCap];
    char fifth[kValueCap];
    const int fields =
        std::sscanf(line, "%255s %15s %63s %63s %63s", name, type_word, value, fourth, fifth);
    if (fields < 3) return false;

    const uint16_t type = type_from_word(type_word);
    if (type == 0) {
        report_unsupported_type(type_word, name);
        return false;
    }
    str_lower(out.name, name, sizeof out.name);
    out.type = type;
    copy_text(out.value, sizeof out.value, value);
    out.internal[0] = '\0';
    out.ttl = static_cast<uint32_t>(g_default_ttl.load(std::memory_order_relaxed));
    if (fields >= 4) apply_extra_word(out, fourth);
    if (fields >= 5) apply_extra_word(out, fifth);
    return true;
}

// Parses the file into the work area; returns the number of records read.
int32_t read_zone_records(FILE *file) {
    char line[kLineCap];
    int32_t count = 0;
    while (count < kMaxZoneRecords && std::fgets(line, sizeof line, file) != nullptr) {
        if (parse_zone_line(line, g_zone_work.records[count])) ++count;
    }
    return count;
}

void publish_zone_records(int32_t count) {
    std::unique_lock lock(g_zone_lock);
    for (int32_t i = 0; i < count; ++i) g_zones[i] = g_zone_work.records[i];
    g_zone_count = count;
}

void snapshot_zone() {
    std::shared_lock lock(g_zone_lock);
    const int32_t count = g_zone_count;
    for (int32_t i = 0; i < count; ++i) g_zone_work.records[i] = g_zones[i];
    g_zone_work.count = count;
    copy_text(g_zone_work.path, sizeof g_zone_work.path, g_zone_file);
    copy_text(g_zone_work.domain, sizeof g_zone_work.domain, g_domain);
}

// Creates the directory that holds the file, one level only; an existing
// directory is the normal case, so the outcome is not looked at.
void make_parent_directory(const char *path) {
    char dir[kZoneFileCap];
    copy_text(dir, sizeof dir, path);
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr) return;
    *slash = '\0';
    (void)mkdir(dir, kDirectoryMode);
}

// The file being replaced keeps its permission bits; a new one gets 0644.
mode_t mode_for_replacement(const char *path) {
    struct stat st {};
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return kNewFileMode;
}

bool write_zone_text(FILE *file, const zone_work_area &zone) {
    if (std::fprintf(file, "# quorvane-dns zone file for %s\n", zone.domain) < 0) return false;
    if (std::fputs("# name    type    value           ttl     [internal:ip]\n", file) < 0) {
        return false;
    }
    for (int32_t i = 0; i < zone.count; ++i) {
        const zone_record &r = zone.records[i];
        if (std::fprintf(file, "%-16s %-6s %-20s %u", r.name, word_for_type(r.type), r.value,
                         r.ttl) < 0) {
            return false;
        }
        if (r.internal[0] != '\0' && std::fprintf(file, "  internal:%s", r.internal) < 0) {
            return false;
        }
        if (std::fputc('\n', file) == EOF) return false;
    }
    return std::ferror(file) == 0;
}

// Writes the zone into a fresh temporary file beside the target and renames
// it over the target, so that a crash, a full disk or a failed write leaves
// either the old file or the complete new one, never a half-written zone.
int32_t write_zone_atomically(const zone_work_area &zone) {
    // The temporary name has a fixed length of its own, so that any file
    // name that can be written in place can also be written this way.
    char temp_path[kZoneFileCap + 32];
    const char *slash = std::strrchr(zone.path, '/');
    const int dir_len = slash == nullptr ? 0 : static_cast<int>(slash - zone.path + 1);
    const int len = std::snprintf(temp_path, sizeof temp_path, "%.*s.quorvane-zone.XXXXXX",
                                  dir_len, zone.path);
    if (len < 0 || static_cast<size_t>(len) >= sizeof temp_path) return -1;

    const mode_t mode = mode_for_replacement(zone.path);
    // mkostemp creates the file with mode 0600: owner-only until complete.
    const int fd = mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0) return -1;
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        unlink(temp_path);
        return -1;
    }
    bool ok = write_zone_text(file, zone) && std::fflush(file) == 0 && fsync(fd) == 0 &&
              fchmod(fd, mode) == 0;
    ok = (std::fclose(file) == 0) && ok;
    if (ok) ok = std::rename(temp_path, zone.path) == 0;
    if (!ok) {
        unlink(temp_path);
        return -1;
    }
    return 0;
}

}  // namespace

int32_t load_zone_file() {
    char path[kZoneFileCap];
    {
        std::shared_lock lock(g_zone_lock);
        copy_text(path, sizeof path, g_zone_file);
    }
    // "e": the descriptor is close-on-exec from the start, so a child that
    // the host starts on another thread never inherits it.
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        publish_zone_records(0);
        return -1;
    }
    const int32_t count = read_zone_records(file);
    std::fclose(file);
    publish_zone_records(count);
    return 0;
}

int32_t save_zone_file() {
    snapshot_zone();
    make_parent_directory(g_zone_work.path);
    return write_zone_atomically(g_zone_work);
}

int32_t reload_zone_file() {
    std::lock_guard writers(g_zone_write_mutex);
    if (load_zone_file() != 0) return -1;
    std::shared_lock lock(g_zone_lock);
    return g_zone_count;
}

int32_t check_zone_file(const char *path, FILE *) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) return -1;
    std::fclose(file);
    return 0;
}
