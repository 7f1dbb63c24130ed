// fuzz_zone_file.cpp - the zone-file reader and writer on arbitrary files.
//
// Properties, for any file:
//   - load, save, load gives the same table;
//   - the save leaves no other file in the directory;
//   - every line that is not a record survives the save, unchanged (checked
//     with kKeepsOtherLines, once the writer copies such lines).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <mutex>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

// Both wait for the reader and the writer to agree on every blank byte and
// for the writer to copy the lines it did not load.
constexpr bool kRoundTrip = true;
constexpr bool kKeepsOtherLines = true;
constexpr size_t kMaxLinesChecked = 40;

struct record_text {
    std::string name, value, internal;
    uint16_t type;
    uint32_t ttl;
    bool operator==(const record_text &) const = default;
};

std::string g_dir;
std::string g_path;

std::vector<record_text> table() {
    std::shared_lock lock(g_zone_lock);
    std::vector<record_text> out;
    for (int32_t i = 0; i < g_zone_count; ++i) {
        const zone_record &r = g_zones[static_cast<size_t>(i)];
        out.push_back({r.name, r.value, r.internal, r.type, r.ttl});
    }
    return out;
}

// The file's times set an hour ahead of the clock, one nanosecond further on
// each write: the reader cannot judge such a file by its age and takes it as
// it stood through the read, instead of waiting for a fresh file to settle.
void stamp_ahead() {
    static int64_t writes = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec ahead{now.tv_sec + 3600, ++writes % 1000000000};
    const timespec times[2] = {ahead, ahead};
    if (utimensat(AT_FDCWD, g_path.c_str(), times, 0) != 0) std::abort();
}

std::vector<record_text> load(const std::string &text) {
    qv_fuzz::write_text(g_path, text.data(), text.size());
    stamp_ahead();
    std::lock_guard writer(g_zone_write_mutex);
    load_zone_file();
    return table();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> directory_entries() {
    std::vector<std::string> out;
    DIR *dir = opendir(g_dir.c_str());
    if (dir == nullptr) std::abort();
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(dir);
    return out;
}

void print_table(const char *title, const std::vector<record_text> &t) {
    std::fprintf(stderr, "%s (%zu records)\n", title, t.size());
    for (const record_text &r : t) {
        std::fprintf(stderr, "  [%s] %u [%s] [%s] %u\n", r.name.c_str(), r.type, r.value.c_str(),
                     r.internal.c_str(), r.ttl);
    }
}

// The writer's own header lines, which every save writes afresh: the title
// as the first line, and the column line anywhere.
bool is_writer_header(const std::string &line, size_t index) {
    std::string text = line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return (index == 0 && text.rfind("# quorvane-dns zone file for ", 0) == 0) ||
           text == "# name    type    value           ttl     [internal:ip]";
}

// The lines that give no record when read alone (comments, blanks, other
// types, short lines), which a save must copy.
void check_other_lines_kept(const std::string &input, const std::string &saved) {
    const std::vector<std::string> saved_lines = lines_of(saved);
    const std::vector<std::string> input_lines = lines_of(input);
    // Each line is read alone from a file of its own: kept to small inputs.
    if (input_lines.size() > kMaxLinesChecked) return;
    for (size_t index = 0; index < input_lines.size(); ++index) {
        const std::string &line = input_lines[index];
        if (is_writer_header(line, index)) continue;
        if (line.find('\0') != std::string::npos) continue;  // not a text line
        if (!load(line + "\n").empty()) continue;
        bool found = false;
        for (const std::string &s : saved_lines) found = found || s == line;
        QV_FUZZ_CHECK(found, "line lost by the save: '%s'", line.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = qv_fuzz::scratch_dir() + "/zone";
    if (mkdir(g_dir.c_str(), 0700) != 0) std::abort();
    g_path = g_dir + "/zone.conf";
    qv_fuzz::write_text(g_path, "", 0);
    if (dns_init(g_path.c_str(), qv_fuzz::kZoneDomain, 120) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::vector<record_text> first = load(input);
    {
        std::lock_guard writer(g_zone_write_mutex);
        QV_FUZZ_CHECK(save_zone_file() == 0, "save failed");
    }
    const std::vector<std::string> entries = directory_entries();
    QV_FUZZ_CHECK(entries.size() == 1 && entries[0] == "zone.conf",
                  "%zu files after the save", entries.size());
    const std::string saved = qv_fuzz::read_text(g_path);
    const std::vector<record_text> second = load(saved);
    if (kRoundTrip && second != first) {
        print_table("loaded", first);
        print_table("after save and load", second);
    }
    QV_FUZZ_CHECK(!kRoundTrip || second == first, "the table changed through a save");
    if (kKeepsOtherLines) check_other_lines_kept(input, saved);
    return 0;
}
