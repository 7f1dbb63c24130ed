// test_zone_file.cpp - zone file reading rules, the load diagnostic, writing format, round trip and atomic replacement.
#include "front_end.h"
#include "test_util.h"
#include "zone_builder.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDefaultTtl = 77;

struct expected_record {
    std::string name;
    uint16_t type;
    std::string value;
    std::string internal;
    uint32_t ttl;
};

bool operator==(const expected_record &e, const zone_record &r) {
    return e.name == r.name && e.type == r.type && e.value == r.value && e.internal == r.internal &&
           e.ttl == r.ttl;
}

std::string describe(const zone_record &r) {
    std::ostringstream out;
    out << "{" << r.name << " " << r.type << " " << r.value << " internal:" << r.internal << " ttl "
        << r.ttl << "}";
    return out.str();
}

void expect_table(const std::vector<expected_record> &expected) {
    ASSERT_EQ(g_zone_count, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_TRUE(expected[i] == g_zones[i]) << describe(g_zones[i]);
    }
}

// What the checker writes about the file at path; *count is its result.
std::string check_report(const std::string &path, int32_t *count) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    if (out == nullptr) return "open_memstream failed";
    *count = check_zone_file(path.c_str(), out);
    std::fclose(out);
    std::string report(buffer, size);
    std::free(buffer);
    return report;
}

void add_record(const char *name, uint16_t type, const char *value, const char *internal,
                uint32_t ttl) {
    qv_test::add_to_zone({name, type, value, internal, ttl});
}

class ZoneFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv_zone_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        g_default_ttl.store(static_cast<int32_t>(kDefaultTtl));
        qv_test::reset_zone("home.arpa");
        point_at(dir_ / "zones.conf");
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void point_at(const fs::path &path) {
        copy_text(g_zone_file, sizeof g_zone_file, path.c_str());
    }
    // Callers of the zone file routines hold the zone writers' mutex.
    static int32_t load() {
        std::lock_guard lock(g_zone_write_mutex);
        return load_zone_file();
    }
    static int32_t save() {
        std::lock_guard lock(g_zone_write_mutex);
        return save_zone_file();
    }
    int32_t load_text(const std::string &text) {
        qv_test::write_file(dir_ / "zones.conf", text);
        return load();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }

    fs::path dir_;
};

TEST_F(ZoneFile, ReadingRules) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<expected_record> records;
    };
    const std::string long_value(70, 'v');
    const Case cases[] = {
        {"LF line ends",
         "host A 192.0.2.1\nwww CNAME host\n",
         {{"host", kTypeA, "192.0.2.1", "", kDefaultTtl},
          {"www", kTypeCname, "host", "", kDefaultTtl}}},
        {"CRLF line ends load the same",
         "host A 192.0.2.1\r\nwww CNAME host\r\n",
         {{"host", kTypeA, "192.0.2.1", "", kDefaultTtl},
          {"www", kTypeCname, "host", "", kDefaultTtl}}},
        {"type words in any case, no final line feed",
         "a1 a 192.0.2.1\nb1 Aaaa 2001:db8::1\nc1 cname A1.Example.",
         {{"a1", kTypeA, "192.0.2.1", "", kDefaultTtl},
          {"b1", kTypeAaaa, "2001:db8::1", "", kDefaultTtl},
          {"c1", kTypeCname, "A1.Example.", "", kDefaultTtl}}},
        {"name lower-cased, value kept unchecked",
         "HoSt.Sub A Not-An-Address\n",
         {{"host.sub", kTypeA, "Not-An-Address", "", kDefaultTtl}}},
        {"TTL then internal, and the other way round",
         "h1 A 192.0.2.1 300 internal:10.0.0.5\nh2 A 192.0.2.2 internal:10.0.0.6 400\n",
         {{"h1", kTypeA, "192.0.2.1", "10.0.0.5", 300},
          {"h2", kTypeA, "192.0.2.2", "10.0.0.6", 400}}},
        {"an IPv4 address in fourth place sets nothing",
         "h A 192.0.2.1 10.0.0.5\n",
         {{"h", kTypeA, "192.0.2.1", "", kDefaultTtl}}},
        {"TTL words: 0 keeps the default, 60s gives 60, # then 300 gives 300",
         "z A 192.0.2.1 0\ns A 192.0.2.2 60s\nc A 192.0.2.3 # 300\n",
         {{"z", kTypeA, "192.0.2.1", "", kDefaultTtl},
          {"s", kTypeA, "192.0.2.2", "", 60},
          {"c", kTypeA, "192.0.2.3", "", 300}}},
        {"empty internal:, upper-case INTERNAL: ignored",
         "e A 192.0.2.1 internal:\nu A 192.0.2.2 INTERNAL:10.0.0.5\n",
         {{"e", kTypeA, "192.0.2.1", "", kDefaultTtl},
          {"u", kTypeA, "192.0.2.2", "", kDefaultTtl}}},
        {"the fifth word wins, words after it are ignored",
         "h A 192.0.2.1 100 200 internal:10.0.0.9\n",
         {{"h", kTypeA, "192.0.2.1", "", 200}}},
        {"comments, blank lines and short lines are skipped",
         "# comment\n\n \t \n   # indented comment\nlonely A\nh A 192.0.2.1 #not-a-comment\n",
         {{"h", kTypeA, "192.0.2.1", "", kDefaultTtl}}},
        {"a word longer than its width spills into the next field",
         "h A " + long_value + " 300\n",
         {{"h", kTypeA, long_value.substr(0, 63), "", 300}}},
        {"the rest of an overlong comment line is a line of its own",
         std::string("#").append(1022, 'x') + "h A 192.0.2.9\n",
         {{"h", kTypeA, "192.0.2.9", "", kDefaultTtl}}},
        {"TTL numbers beyond 31 bits are clamped, never wrapped",
         "a A 192.0.2.1 2147483647\nb A 192.0.2.2 2147483648\nc A 192.0.2.3 4294967297\n"
         "d A 192.0.2.4 99999999999999999999999\n",
         {{"a", kTypeA, "192.0.2.1", "", 2147483647u},
          {"b", kTypeA, "192.0.2.2", "", 2147483647u},
          {"c", kTypeA, "192.0.2.3", "", 2147483647u},
          {"d", kTypeA, "192.0.2.4", "", 2147483647u}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load_text(c.text), 0);
        expect_table(c.records);
    }
}

TEST_F(ZoneFile, UnsupportedTypeIsReportedOnStderrAndSkipped) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_text("Mail HINFO pc.mail\nhost A 192.0.2.1\nx naptr hello\n"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "quorvane-dns: unsupported record type 'HINFO' for 'Mail' \xE2\x80\x94 rejected at "
              "load (only A/AAAA/CNAME/TXT/MX/SRV/PTR/CAA are served)\n"
              "quorvane-dns: unsupported record type 'naptr' for 'x' \xE2\x80\x94 rejected at load "
              "(only A/AAAA/CNAME/TXT/MX/SRV/PTR/CAA are served)\n");
    expect_table({{"host", kTypeA, "192.0.2.1", "", kDefaultTtl}});
}

TEST_F(ZoneFile, LoadsAtMost256Records) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += std::string("h").append(std::to_string(i)) + " A 192.0.2.1\n";
    EXPECT_EQ(load_text(text), 0);
    ASSERT_EQ(g_zone_count, kMaxZoneRecords);
    EXPECT_STREQ(g_zones[255].name, "h255");
}

TEST_F(ZoneFile, MissingFileEmptiesTheTable) {
    add_record("old", kTypeA, "192.0.2.1", "", 60);
    point_at(dir_ / "absent.conf");
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(g_zone_count, 0);
}

TEST_F(ZoneFile, WritesTheDocumentedFormat) {
    copy_text(g_domain, sizeof g_domain, "Example.Test");
    const std::string header =
        "# quorvane-dns zone file for Example.Test\n"
        "# name    type    value           ttl     [internal:ip]\n";
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), header);

    const std::string long_name(20, 'n');
    add_record("host", kTypeA, "192.0.2.10", "10.0.0.5", 300);
    add_record(long_name.c_str(), kTypeCname, "target.example.test", "", 0);
    add_record("v6", kTypeAaaa, "2001:db8::1", "", 60);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"),
              header + "host             A      192.0.2.10           300  internal:10.0.0.5\n" +
                  long_name + " CNAME  target.example.test  0\n" +
                  "v6               AAAA   2001:db8::1          60\n");
}

TEST_F(ZoneFile, WrittenTableReadsBackTheSame) {
    add_record("@", kTypeA, "192.0.2.1", "", 3600);
    add_record("host", kTypeA, "192.0.2.10", "10.0.0.5", 300);
    add_record("host", kTypeAaaa, "2001:db8::10", "", 86400);
    add_record("www", kTypeCname, "host.home.arpa.", "", 120);
    add_record("zero", kTypeA, "192.0.2.20", "192.168.1.20", 0);
    ASSERT_EQ(save(), 0);
    qv_test::reset_zone();
    ASSERT_EQ(load(), 0);
    expect_table({{"@", kTypeA, "192.0.2.1", "", 3600},
                  {"host", kTypeA, "192.0.2.10", "10.0.0.5", 300},
                  {"host", kTypeAaaa, "2001:db8::10", "", 86400},
                  {"www", kTypeCname, "host.home.arpa.", "", 120},
                  // A TTL of 0 is written as 0 and read back as the default.
                  {"zero", kTypeA, "192.0.2.20", "192.168.1.20", kDefaultTtl}});
}

// A save never creates a directory: the directory belongs to the operator
// (or a package), whose owner and mode the library cannot know.
TEST_F(ZoneFile, SaveNeverCreatesADirectory) {
    struct Case {
        const char *what;
        fs::path path;
        int err;  // 0: written
    };
    qv_test::write_file(dir_ / "plain", "not a directory");
    const Case cases[] = {
        {"one missing level fails", dir_ / "new" / "zones.conf", ENOENT},
        {"two missing levels fail", dir_ / "a" / "b" / "zones.conf", ENOENT},
        {"a regular file as parent fails", dir_ / "plain" / "zones.conf", ENOTDIR},
        // The temporary file beside it must not need a longer name.
        {"the longest file name is written", dir_ / std::string(255, 'z'), 0},
    };
    add_record("host", kTypeA, "192.0.2.1", "", 60);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        point_at(c.path);
        errno = 0;
        EXPECT_EQ(save(), c.err == 0 ? 0 : -1);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(fs::exists(c.path), c.err == 0);
    }
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_EQ(qv_test::read_file(dir_ / "plain"), "not a directory");
}

TEST_F(ZoneFile, NewFileFollowsTheUmaskAndAnOldOneKeepsItsMode) {
    add_record("host", kTypeA, "192.0.2.1", "", 60);
    struct mode_case {
        mode_t umask_bits;
        fs::perms created;
    };
    for (const mode_case c : {mode_case{077, fs::perms(0600)}, mode_case{022, fs::perms(0644)},
                              mode_case{0, fs::perms(0666)}}) {
        SCOPED_TRACE(c.umask_bits);
        fs::remove(dir_ / "zones.conf");
        const mode_t old_umask = umask(c.umask_bits);
        const int32_t saved = save();
        umask(old_umask);
        ASSERT_EQ(saved, 0);
        EXPECT_EQ(fs::status(dir_ / "zones.conf").permissions(), c.created);
    }
    fs::permissions(dir_ / "zones.conf", fs::perms(0640));
    const mode_t old_umask = umask(077);
    ASSERT_EQ(save(), 0);
    umask(old_umask);
    EXPECT_EQ(fs::status(dir_ / "zones.conf").permissions(), fs::perms(0640));
    EXPECT_EQ(entries(), std::vector<std::string>{"zones.conf"});
}

// The replacement keeps the old file's owner and group where this process
// may set them (here: as root, to another user's file).
TEST_F(ZoneFile, ExistingFileKeepsItsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    qv_test::write_file(dir_ / "zones.conf", "h A 192.0.2.1\n");
    const uid_t nobody = 65534;
    ASSERT_EQ(chown((dir_ / "zones.conf").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod((dir_ / "zones.conf").c_str(), 0604), 0);
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(save(), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "zones.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(nobody));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// A write that fails half-way (here: the file size limit, which binds root
// too, standing in for a full disk) must leave the old zone file as it was
// and no temporary file behind.
TEST_F(ZoneFile, FailedSaveLeavesTheOldFileUntouched) {
    const std::string old_text = "# the old zone\nhost A 192.0.2.1\n";
    qv_test::write_file(dir_ / "zones.conf", old_text);
    for (int i = 0; i < 200; ++i) {
        add_record(std::string("h").append(std::to_string(i)).c_str(), kTypeA, "192.0.2.1", "", 60);
    }

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int32_t result = save();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), old_text);
    EXPECT_EQ(entries(), std::vector<std::string>{"zones.conf"});
}

constexpr const char *kHeader =
    "# quorvane-dns zone file for home.arpa\n"
    "# name    type    value           ttl     [internal:ip]\n";

std::string record_line(const std::string &name, const char *type, const std::string &value,
                        uint32_t ttl, const std::string &internal = "") {
    char line[512];
    std::snprintf(line, sizeof line, "%-16s %-6s %-20s %u", name.c_str(), type, value.c_str(), ttl);
    return line + (internal.empty() ? "" : "  internal:" + internal) + "\n";
}

// A file of records only comes out as the writer has always written it; the
// header is recognised and never doubled.
TEST_F(ZoneFile, RecordsOnlyFileIsWrittenAsBefore) {
    ASSERT_EQ(load_text("host A 192.0.2.1 300 internal:10.0.0.5\r\nWWW cname host.home.arpa.\n"), 0);
    ASSERT_EQ(save(), 0);
    const std::string written = std::string(kHeader) +
                                record_line("host", "A", "192.0.2.1", 300, "10.0.0.5") +
                                record_line("www", "CNAME", "host.home.arpa.", kDefaultTtl);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), written);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(load(), 0);
        ASSERT_EQ(save(), 0);
        EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), written);
    }
}

// The writer's header is recognised at the top, also after the domain
// changed, when both of its lines are there or the title names the domain; a
// comment that merely begins like the title stays.
TEST_F(ZoneFile, HeaderLinesAreRecognisedNotDoubled) {
    const std::string column = "# name    type    value           ttl     [internal:ip]\n";
    const std::string rec = record_line("h", "A", "192.0.2.1", kDefaultTtl);
    struct header_case {
        const char *what;
        std::string top;
        std::string kept;
    };
    const header_case cases[] = {
        {"both lines, this domain", "# quorvane-dns zone file for home.arpa\n" + column, ""},
        {"both lines, an earlier domain", "# quorvane-dns zone file for old.test\n" + column, ""},
        {"the title alone, this domain", "# quorvane-dns zone file for home.arpa\n", ""},
        {"the column line alone", column, ""},
        {"a comment that begins like the title", "# quorvane-dns zone file for my house\n",
         "# quorvane-dns zone file for my house\n"},
        {"header lines further down are comments", "# mine\n" + column, "# mine\n" + column},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load_text(c.top + "h A 192.0.2.1\n"), 0);
        ASSERT_EQ(save(), 0);
        EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), kHeader + c.kept + rec);
    }
}

// Every line that is not a record of the table survives: comments, blank
// lines, other types, short lines, a last line without its line feed.
TEST_F(ZoneFile, SaveKeepsEveryOtherLineInItsPlace) {
    const std::string others_before = "# my zone\n\n   # indented\r\nmail HINFO pc unix\n";
    const std::string others_between = "nap NAPTR \"hello world\"\nlonely A\n\t\n";
    ASSERT_EQ(load_text(others_before + "a A 192.0.2.1\n" + others_between +
                        "b A 192.0.2.2 300\n# the end, no line feed"),
              0);
    ASSERT_EQ(g_zone_count, 2);
    // An update of a, a removal of b, and a new record c.
    qv_test::set_zone({{"a", kTypeA, "192.0.2.9", "", kDefaultTtl},
                       {"c", kTypeA, "192.0.2.9", "", kDefaultTtl}});
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"),
              std::string(kHeader) + others_before + record_line("a", "A", "192.0.2.9", kDefaultTtl) +
                  record_line("c", "A", "192.0.2.9", kDefaultTtl) + others_between +
                  "# the end, no line feed");
}

// Records past the 256th are lines the table does not hold: kept, and a new
// record goes behind the last record the table holds, so it loads again.
TEST_F(ZoneFile, RecordsPastTheLimitAreKeptAndNewOnesLoadAgain) {
    std::string text = "# 300 records\n";
    for (int i = 0; i < 300; ++i) text += "h" + std::to_string(i) + " A 192.0.2.1\n";
    ASSERT_EQ(load_text(text), 0);
    ASSERT_EQ(g_zone_count, kMaxZoneRecords);
    // Remove h0, add n.
    std::vector<qv_test::zone_line> lines = qv_test::zone_lines();
    lines.erase(lines.begin());
    lines.push_back(lines.back());
    lines.back().name = "n";
    qv_test::set_zone(lines);
    ASSERT_EQ(save(), 0);
    const std::string saved = qv_test::read_file(dir_ / "zones.conf");
    std::string expected = std::string(kHeader) + "# 300 records\n";
    for (int i = 1; i < 256; ++i) expected += record_line("h" + std::to_string(i), "A", "192.0.2.1", kDefaultTtl);
    expected += record_line("n", "A", "192.0.2.1", kDefaultTtl);
    for (int i = 256; i < 300; ++i) expected += "h" + std::to_string(i) + " A 192.0.2.1\n";
    EXPECT_EQ(saved, expected);
    ASSERT_EQ(load(), 0);
    EXPECT_STREQ(g_zones[255].name, "n");
}

// A line that the record format cannot carry whole (a word cut by its
// width, words that have no effect) stays as written while its record is
// unchanged, and is rewritten once the record changes.
TEST_F(ZoneFile, LinesTheFormatCannotCarryStayWhileUnchanged) {
    const std::string long_value(70, 'v');
    const std::string kept = "web A 192.0.2.1 # the web server\nv AAAA " + long_value + "\n";
    ASSERT_EQ(load_text(kept + "plain A 192.0.2.3\n"), 0);
    ASSERT_EQ(g_zone_count, 3);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"),
              std::string(kHeader) + kept + record_line("plain", "A", "192.0.2.3", kDefaultTtl));
    std::vector<qv_test::zone_line> lines = qv_test::zone_lines();
    lines[0].value = "192.0.2.2";
    qv_test::set_zone(lines);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"),
              std::string(kHeader) + record_line("web", "A", "192.0.2.2", kDefaultTtl) + "v AAAA " +
                  long_value + "\n" + record_line("plain", "A", "192.0.2.3", kDefaultTtl));
}

// A CNAME target is read whole, never cut. One of up to 255 octets as a full
// name loads as written and is written back so; a longer one, or one with a
// label no name can have, is a line that is not loaded: it gets its message
// and stays in the file as it stands.
TEST_F(ZoneFile, CnameTargetsLoadWholeOrNotAtAll) {
    using qv_test::name_of_length;
    const std::string too_long = "longer than 255 octets as a full name";
    struct target_case {
        const char *what;
        std::string target;
        std::string fault;  // empty: loaded
    };
    const target_case cases[] = {
        {"63 chars", name_of_length(63), ""},
        {"64 chars", name_of_length(64), ""},
        {"200 chars", name_of_length(200), ""},
        {"253 chars: 255 octets", name_of_length(253), ""},
        {"253 chars and the final dot", name_of_length(253) + ".", ""},
        {"a load balancer's name",
         "k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com.", ""},
        {"relative", "www", ""},
        {"dotted without a final dot", "www.lab", ""},
        {"254 chars: 256 octets", name_of_length(254), too_long},
        {"254 chars and the final dot", name_of_length(254) + ".", too_long},
        {"600 chars, once cut into three words", name_of_length(600), too_long},
        {"a label of 64 bytes", std::string(64, 'l') + ".example.",
         "no domain name (a label over 63 bytes)"},
        {"a relative label of 64 bytes", std::string(64, 'l'),
         "no domain name (a label over 63 bytes)"},
        {"an empty label", "a..example.", "no domain name (an empty label)"},
    };
    const std::string host_line = record_line("host", "A", "192.0.2.1", kDefaultTtl);
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = "lb CNAME " + c.target + "\n";
        testing::internal::CaptureStderr();
        ASSERT_EQ(load_text(line + host_line), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const expected_record host{"host", kTypeA, "192.0.2.1", "", kDefaultTtl};
        const expected_record lb{"lb", kTypeCname, c.target, "", kDefaultTtl};
        if (c.fault.empty()) {
            EXPECT_EQ(err, "");
            expect_table({lb, host});
        } else {
            EXPECT_EQ(err, "quorvane-dns: CNAME target '" + c.target + "' for 'lb' is " + c.fault +
                               " \xE2\x80\x94 rejected at load\n");
            expect_table({host});
        }
        ASSERT_EQ(save(), 0);
        const std::string lb_line =
            c.fault.empty() ? record_line("lb", "CNAME", c.target, kDefaultTtl) : line;
        EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), kHeader + lb_line + host_line);
        ASSERT_EQ(load(), 0);
        if (c.fault.empty()) expect_table({lb, host});
    }

    // A relative target is a name under the domain, and must fit with it.
    copy_text(g_domain, sizeof g_domain, name_of_length(240).c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_text("a CNAME www\nb CNAME " + std::string(20, 'r') + "\n"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("'" + std::string(20, 'r') + "' for 'b' is " + too_long),
              std::string::npos);
    expect_table({{"a", kTypeCname, "www", "", kDefaultTtl}});
}

// The checker tells how each CNAME target is read: whole, under the domain
// when relative, absolute when dotted (with a warning when that leaves the
// zone), or not at all.
TEST_F(ZoneFile, CheckTellsHowCnameTargetsAreRead) {
    const std::string lb = "k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com.";
    const std::string over = qv_test::name_of_length(254);
    qv_test::write_file(dir_ / "zones.conf", "lb CNAME " + lb +
                                                 "\n"
                                                 "alias CNAME www\n"
                                                 "deep CNAME www.lab\n"
                                                 "full CNAME www.home.arpa\n"
                                                 "apex CNAME @\n"
                                                 "long CNAME " + over + "\n"
                                                 "www A 192.0.2.1\n");
    const std::string path = (dir_ / "zones.conf").string();
    int32_t count = 0;
    const std::string report = check_report(path, &count);
    EXPECT_EQ(report,
              path + ":1: CNAME target '" + lb +
                  "' is outside the zone home.arpa: only the CNAME is served\n" + path +
                  ":3: CNAME target 'www.lab' has no final dot and is read as the absolute name "
                  "'www.lab.', outside the zone home.arpa: only the CNAME is served; for the "
                  "name in the zone write 'www.lab.home.arpa.'\n" +
                  path + ":6: CNAME target '" + over +
                  "' is longer than 255 octets as a full name: the line is not loaded\n");
    EXPECT_EQ(count, 3);
}

// The reader and the writer agree on every blank: a line that starts with
// a carriage return, vertical tab or form feed before "#" is a comment, so
// load, save and load give the same table.
TEST_F(ZoneFile, EveryBlankBeforeAHashMakesAComment) {
    for (const char *blank : {"\r", "\v", "\f", " \r\t"}) {
        SCOPED_TRACE(static_cast<int>(blank[0]));
        ASSERT_EQ(load_text(std::string(blank) + "#x A 192.0.2.1\nh A 192.0.2.2\n"), 0);
        expect_table({{"h", kTypeA, "192.0.2.2", "", kDefaultTtl}});
        ASSERT_EQ(save(), 0);
        ASSERT_EQ(load(), 0);
        expect_table({{"h", kTypeA, "192.0.2.2", "", kDefaultTtl}});
    }
    // Blanks other than space and tab also separate words.
    ASSERT_EQ(load_text("h\vA\f192.0.2.3\r77\n"), 0);
    expect_table({{"h", kTypeA, "192.0.2.3", "", 77}});
}

TEST_F(ZoneFile, FullNamesUnderTheDomainAreTheRelativeNames) {
    ASSERT_EQ(load_text("Home.Arpa. A 192.0.2.1\nwww.HOME.arpa A 192.0.2.2\nmail.home.arpa. A 192.0.2.3\n"
                        "www.other.test A 192.0.2.4\nother.test. A 192.0.2.5\nxhome.arpa A 192.0.2.6\n"),
              0);
    expect_table({{"@", kTypeA, "192.0.2.1", "", kDefaultTtl},
                  {"www", kTypeA, "192.0.2.2", "", kDefaultTtl},
                  {"mail", kTypeA, "192.0.2.3", "", kDefaultTtl},
                  {"www.other.test", kTypeA, "192.0.2.4", "", kDefaultTtl},
                  {"other.test.", kTypeA, "192.0.2.5", "", kDefaultTtl},
                  {"xhome.arpa", kTypeA, "192.0.2.6", "", kDefaultTtl}});
}

// The zone path is a link: the link stays, its target is rewritten in the
// target's directory, and nothing is left in either directory.
TEST_F(ZoneFile, SymlinkedPathIsWrittenThroughToItsTarget) {
    fs::create_directory(dir_ / "real");
    qv_test::write_file(dir_ / "real" / "zone", "# kept\nhost A 192.0.2.1\n");
    fs::create_symlink("real/zone", dir_ / "link1");
    fs::create_symlink(dir_ / "link1", dir_ / "link2");
    point_at(dir_ / "link2");
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(g_zone_count, 1);
    ASSERT_EQ(save(), 0);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link1"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link2"));
    EXPECT_EQ(qv_test::read_file(dir_ / "real" / "zone"),
              std::string(kHeader) + "# kept\n" + record_line("host", "A", "192.0.2.1", kDefaultTtl));
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), {}), 1);
}

// Links that a save must not write through: each save fails with its errno,
// and the file the link names is neither changed nor created. A link owned
// by another user, or one in a sticky directory that others may write and
// whose owner is not the link's, could have been planted by someone else.
TEST_F(ZoneFile, LinksThatMayNotBeFollowedAreRefused) {
    constexpr uid_t kOther = 65534;
    const bool root = geteuid() == 0;
    fs::create_directory(dir_ / "real");
    fs::create_directory(dir_ / "shared");
    fs::permissions(dir_ / "shared", fs::perms::all | fs::perms::sticky_bit);
    const std::string target_text = "host A 192.0.2.1\n";
    qv_test::write_file(dir_ / "real" / "zone", target_text);
    const fs::path target = dir_ / "real" / "zone";

    struct link_case {
        const char *what;
        bool needs_root;
        std::function<fs::path()> make;  // the zone path
        int error;
    };
    const link_case cases[] = {
        {"dangling: never followed to create a file", false,
         [&] {
             fs::create_symlink(dir_ / "real" / "new", dir_ / "dangling");
             return dir_ / "dangling";
         },
         ENOENT},
        {"owned by another user", true,
         [&] {
             fs::create_symlink(target, dir_ / "foreign");
             EXPECT_EQ(lchown((dir_ / "foreign").c_str(), kOther, kOther), 0);
             return dir_ / "foreign";
         },
         EACCES},
        {"own link in a sticky directory of another user", true,
         [&] {
             fs::create_directory(dir_ / "theirs");
             fs::permissions(dir_ / "theirs", fs::perms::all | fs::perms::sticky_bit);
             EXPECT_EQ(chown((dir_ / "theirs").c_str(), kOther, kOther), 0);
             fs::create_symlink(target, dir_ / "theirs" / "zone");
             return dir_ / "theirs" / "zone";
         },
         EACCES},
        {"another user's link in a sticky directory", true,
         [&] {
             fs::create_symlink(target, dir_ / "shared" / "zone");
             EXPECT_EQ(lchown((dir_ / "shared" / "zone").c_str(), kOther, kOther), 0);
             return dir_ / "shared" / "zone";
         },
         EACCES},
        {"a trusted link to another user's link", true,
         [&] {
             fs::create_symlink(target, dir_ / "shared" / "inner");
             EXPECT_EQ(lchown((dir_ / "shared" / "inner").c_str(), kOther, kOther), 0);
             fs::create_symlink(dir_ / "shared" / "inner", dir_ / "outer");
             return dir_ / "outer";
         },
         EACCES},
        {"a chain of 41 links", false,
         [&] {
             fs::path next = target;
             for (int i = 0; i < 41; ++i) {
                 const fs::path link = dir_ / ("chain" + std::to_string(i));
                 fs::create_symlink(next, link);
                 next = link;
             }
             return next;
         },
         ELOOP},
        {"a link to a directory", false,
         [&] {
             fs::create_symlink(dir_ / "real", dir_ / "to-dir");
             return dir_ / "to-dir";
         },
         EISDIR},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) continue;
        point_at(c.make());
        qv_test::reset_zone();
        add_record("new", kTypeA, "192.0.2.9", "", 60);
        errno = 0;
        EXPECT_EQ(save(), -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        EXPECT_EQ(qv_test::read_file(target), target_text);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), {}), 1);
        errno = 0;
        std::lock_guard lock(g_zone_write_mutex);
        EXPECT_EQ(refresh_zone_table(), c.error == ENOENT ? 0 : -1) << "nor read through";
        EXPECT_EQ(g_zone_count, 1);
    }
    // Root's own link in a sticky directory that root owns is followed (the
    // file was never read under this path, so its line is kept as it stands).
    if (root) {
        fs::create_symlink(target, dir_ / "shared" / "own");
        point_at(dir_ / "shared" / "own");
        EXPECT_EQ(save(), 0);
        EXPECT_EQ(qv_test::read_file(target),
                  std::string(kHeader) + target_text + record_line("new", "A", "192.0.2.9", 60));
    }
}

// Before an edit the file is read again when its bytes changed since the
// last read or write, and only then.
TEST_F(ZoneFile, RefreshReadsAFileChangedByHand) {
    auto refresh = [] {
        std::lock_guard lock(g_zone_write_mutex);
        return refresh_zone_table();
    };
    ASSERT_EQ(load_text("www A 192.0.2.10\nold A 192.0.2.20\n"), 0);
    EXPECT_EQ(refresh(), 0) << "unchanged";
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(refresh(), 0) << "as written";
    const fs::path path = dir_ / "zones.conf";
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    EXPECT_EQ(refresh(), 0) << "touched, same bytes";

    // The same size and inode: only the bytes tell.
    const std::string edited = std::string(kHeader) + record_line("www", "A", "192.0.2.99", kDefaultTtl);
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << edited;
    fs::resize_file(path, edited.size());
    EXPECT_EQ(refresh(), 1);
    ASSERT_EQ(g_zone_count, 1);
    EXPECT_STREQ(g_zones[0].value, "192.0.2.99");

    fs::remove(path);
    EXPECT_EQ(refresh(), 0) << "gone: written again from the table";
    EXPECT_EQ(g_zone_count, 1);

    // A hand edit the reader cannot take keeps the table and the file.
    const std::string big = "a A 192.0.2.1\n" + std::string(size_t{1} << 20, '#');
    qv_test::write_file(path, big);
    errno = 0;
    EXPECT_EQ(refresh(), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(g_zone_count, 1);
    EXPECT_EQ(qv_test::read_file(path), big);
}

TEST_F(ZoneFile, PathsThatAreNotRegularFilesAreNotRead) {
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    for (const fs::path &path : {fs::path("/dev/zero"), dir_ / "fifo", dir_ / "dir"}) {
        SCOPED_TRACE(path);
        qv_test::reset_zone();
        add_record("kept", kTypeA, "192.0.2.1", "", 60);
        point_at(path);
        errno = 0;
        EXPECT_EQ(reload_zone_file(), -1) << "returns, never blocks";
        EXPECT_NE(errno, 0);
        EXPECT_EQ(g_zone_count, 1) << "a reload keeps the table";
        EXPECT_EQ(save(), -1) << "never replaced by a save";
        EXPECT_EQ(load(), -1);
    }
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
}

TEST_F(ZoneFile, ReloadReplacesTheTableOrKeepsIt) {
    ASSERT_EQ(load_text("a A 192.0.2.1\n"), 0);
    qv_test::write_file(dir_ / "zones.conf", "a A 192.0.2.1\nb AAAA 2001:db8::2\n");
    EXPECT_EQ(reload_zone_file(), 2);
    EXPECT_EQ(g_zone_count, 2);
    fs::remove(dir_ / "zones.conf");
    errno = 0;
    EXPECT_EQ(reload_zone_file(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(g_zone_count, 2);
}

// A reload takes the new file whole or not at all: a line the reader cannot
// load keeps the table that is served, and each such line is reported. The
// first load of the same file skips the line instead (see above).
TEST_F(ZoneFile, ReloadRefusesAFileWithALineItCannotLoad) {
    struct Case {
        const char *what;
        std::string text;
        int err;
        std::string message;  // on stderr, whole
    };
    std::string full;
    for (int i = 0; i <= kMaxZoneRecords; ++i) full += "h" + std::to_string(i) + " A 192.0.2.1\n";
    const char *dash = " \xE2\x80\x94 ";
    const Case cases[] = {
        {"a line of three words that is no record", "garbage line here\n", EINVAL,
         std::string("quorvane-dns: unsupported record type 'line' for 'garbage'") + dash +
             "rejected at load (only A/AAAA/CNAME/TXT/MX/SRV/PTR/CAA are served)\n"},
        {"an unsupported type among good records", "new A 192.0.2.2\nmail HINFO pc.mail\n", EINVAL,
         std::string("quorvane-dns: unsupported record type 'HINFO' for 'mail'") + dash +
             "rejected at load (only A/AAAA/CNAME/TXT/MX/SRV/PTR/CAA are served)\n"},
        {"too few words", "new A 192.0.2.2\n  garbage \r\nwww A\n", EINVAL,
         std::string("quorvane-dns: too few words in 'garbage'") + dash +
             "rejected at reload (a record is NAME TYPE VALUE [TTL] [internal:IP])\n"
             "quorvane-dns: too few words in 'www A'" + dash +
             "rejected at reload (a record is NAME TYPE VALUE [TTL] [internal:IP])\n"},
        {"a CNAME target that is no domain name", "lb CNAME " + std::string(64, 'x') + ".example.\n",
         EINVAL,
         "quorvane-dns: CNAME target '" + std::string(64, 'x') +
             ".example.' for 'lb' is no domain name (a label over 63 bytes)" + dash +
             "rejected at load\n"},
        {"a record past the 256th", full, EINVAL,
         std::string("quorvane-dns: A record 'h256' past the 256th") + dash +
             "rejected at reload (the table holds 256)\n"},
        {"a file past 1 MiB", "new A 192.0.2.2\n" + std::string(size_t{1} << 20, '#'), EFBIG,
         "quorvane-dns: zone file '" + (dir_ / "zones.conf").string() +
             "' holds more than 1048576 bytes or 16384 lines" + dash + "rejected at reload\n"},
    };
    // What the reader passes over by design is no reason to refuse: the
    // writer's own header, comments, blank lines, CRLF line ends.
    qv_test::reset_zone();
    add_record("host", kTypeA, "192.0.2.1", "", 300);
    ASSERT_EQ(save(), 0);
    qv_test::write_file(dir_ / "zones.conf", qv_test::read_file(dir_ / "zones.conf") +
                                                 "# by hand\n\n \t\r\nwww A 192.0.2.2\r\n");
    qv_test::reset_zone();
    testing::internal::CaptureStderr();
    EXPECT_EQ(reload_zone_file(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_table({{"host", kTypeA, "192.0.2.1", "", 300}, {"www", kTypeA, "192.0.2.2", "", kDefaultTtl}});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load_text("kept A 192.0.2.1\n"), 0);
        qv_test::write_file(dir_ / "zones.conf", c.text);
        errno = 0;
        int32_t refused = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(reload_zone_file(&refused), -1);
        const int err = errno;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(refused, c.err == EINVAL ? static_cast<int32_t>(std::count(
                                                 c.message.begin(), c.message.end(), '\n'))
                                           : 0);
        expect_table({{"kept", kTypeA, "192.0.2.1", "", kDefaultTtl}});
        EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), c.text) << "the file is not written";
    }
}

// A file beyond either bound of the reader is never taken as the zone, at
// the first load as at a reload: the part that fits would serve as the whole
// zone (a huge junk file at the path would empty it). Nor is it ever
// rewritten: a save would lose the rest.
TEST_F(ZoneFile, FileBeyondTheReaderBoundsIsNotLoadedNorRewritten) {
    std::string past_bytes = "first A 192.0.2.1\n";
    while (past_bytes.size() <= (size_t{1} << 20)) past_bytes += "# " + std::string(1000, 'c') + "\n";
    past_bytes += "last A 192.0.2.2\n";
    std::string past_lines = "first A 192.0.2.1\n";
    for (int i = 0; i < 16384; ++i) past_lines += "#\n";  // 16385 lines in about 32 KB
    past_lines += "last A 192.0.2.2\n";
    const struct {
        const char *what;
        const std::string &text;
    } cases[] = {{"past 1 MiB", past_bytes}, {"past 16384 lines", past_lines}};
    const std::string message = "quorvane-dns: zone file '" + (dir_ / "zones.conf").string() +
                                "' holds more than 1048576 bytes or 16384 lines \xE2\x80\x94 "
                                "rejected at load\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        add_record("stale", kTypeA, "192.0.2.9", "", 60);
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(load_text(c.text), -1);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        expect_table({});
        add_record("new", kTypeA, "192.0.2.3", "", 60);
        errno = 0;
        EXPECT_EQ(save(), -1);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), c.text);

        // A reload refuses it as well, and keeps the table.
        ASSERT_EQ(load_text("kept A 192.0.2.1\n"), 0);
        qv_test::write_file(dir_ / "zones.conf", c.text);
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(reload_zone_file(), -1);
        EXPECT_EQ(errno, EFBIG);
        testing::internal::GetCapturedStderr();
        expect_table({{"kept", kTypeA, "192.0.2.1", "", kDefaultTtl}});
        EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"), c.text);
        qv_test::reset_zone();
    }
}

// A path that was never read (the path changed since the last load) is
// rewritten without losing what the file at it holds.
TEST_F(ZoneFile, FileThatWasNeverLoadedLosesNothing) {
    qv_test::write_file(dir_ / "other.conf", "# other\nold A 192.0.2.1\n");
    add_record("new", kTypeA, "192.0.2.2", "", 60);
    point_at(dir_ / "other.conf");
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(qv_test::read_file(dir_ / "other.conf"),
              std::string(kHeader) + "# other\nold A 192.0.2.1\n" + record_line("new", "A", "192.0.2.2", 60));
}

// A file changed behind the table's back (by hand, or by another program)
// is read again before the save, so the save keeps what was added there:
// lines and records of names the table never held. The table's own records
// are written as the table has them.
TEST_F(ZoneFile, EditsMadeToTheFileSinceItWasReadAreKept) {
    ASSERT_EQ(load_text("a A 192.0.2.1\ngone A 192.0.2.8\n"), 0);
    ASSERT_EQ(save(), 0);
    // Meanwhile, by hand: a comment and a record added, a's address changed.
    qv_test::write_file(dir_ / "zones.conf", std::string(kHeader) + "# added by hand\n" +
                                        "a A 192.0.2.7\ngone A 192.0.2.8\nb A 192.0.2.2\n");
    // The table: a updated, gone removed, c added.
    qv_test::set_zone({{"a", kTypeA, "192.0.2.9", "", kDefaultTtl},
                       {"c", kTypeA, "192.0.2.9", "", kDefaultTtl}});
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(qv_test::read_file(dir_ / "zones.conf"),
              std::string(kHeader) + "# added by hand\n" +
                  record_line("a", "A", "192.0.2.9", kDefaultTtl) +
                  record_line("c", "A", "192.0.2.9", kDefaultTtl) + "b A 192.0.2.2\n");
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(g_zone_count, 3);
}

// What saves cut short left beside the file goes at the next load; the
// temporary file of a save still running in another process stays.
TEST_F(ZoneFile, LoadRemovesTemporariesOfSavesThatEnded) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a process that is gone
    const std::string gone = ".quorvane-zone." + std::to_string(child) + ".abc123";
    const std::string mine = ".quorvane-zone." + std::to_string(getpid()) + ".zzz999";
    const std::string running = ".quorvane-zone.1.abc123";  // init never ends
    for (const std::string &name : {gone, mine, running, std::string(".quorvane-zone.Ab12Cd"),
                                    std::string(".quorvane-zone.note"), std::string("keep.txt")}) {
        qv_test::write_file(dir_ / name, "x");
    }
    ASSERT_EQ(load_text("h A 192.0.2.1\n"), 0);
    auto names = entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{running, ".quorvane-zone.note", "keep.txt",
                                               "zones.conf"}));
}

TEST_F(ZoneFile, CheckReportsEveryLineNotServedAsWritten) {
    std::string text =
        "# fine\n"
        "www A 192.0.2.1\n"
        "mail HINFO pc unix\n"
        "lonely A\n"
        "bad A 192.0.2\n"
        "bad6 AAAA 192.0.2.1\n"
        "int A 192.0.2.1 internal:10.0.0\n"
        "out CNAME www.example.com.\n"
        "in CNAME www.home.arpa.\n"
        "www 3600 IN A 192.0.2.1\n"
        "www IN A 192.0.2.1\n"
        "$ORIGIN home.arpa.\n"
        "$TTL 3600\n"
        "\r# a comment after a carriage return\n";
    for (int i = 0; i < 257; ++i) text += "h" + std::to_string(i) + " A 192.0.2.1\n";
    qv_test::write_file(dir_ / "zones.conf", text);
    const std::string path = (dir_ / "zones.conf").string();
    int32_t count = 0;
    const std::string report = check_report(path, &count);
    std::vector<std::string> expected = {
        ":3: unsupported record type 'HINFO' (only A, AAAA, CNAME, TXT, MX, SRV, PTR and CAA are "
        "served)",
        ":4: too few words: a record is NAME TYPE VALUE [TTL] [internal:IP]",
        ":5: A value '192.0.2' is not an IPv4 address",
        ":6: AAAA value '192.0.2.1' is not an IPv6 address",
        ":7: internal address '10.0.0' is not an IPv4 address",
        ":8: CNAME target 'www.example.com.' is outside the zone home.arpa: only the CNAME "
        "is served",
        ":10: RFC 1035 master-file syntax (NAME TTL CLASS TYPE VALUE) is not read; write NAME "
        "TYPE VALUE [TTL]",
        ":11: RFC 1035 master-file syntax (NAME TTL CLASS TYPE VALUE) is not read; write NAME "
        "TYPE VALUE [TTL]",
        ":12: the $ORIGIN directive of RFC 1035 master files is not read",
        ":13: the $TTL directive of RFC 1035 master files is not read",
    };
    // 6 records above and 257 below: the last 7 lines are past the limit.
    for (int line = 265; line <= 271; ++line) {
        expected.push_back(":" + std::to_string(line) + ": record past the 256th is not loaded");
    }
    std::string wanted;
    for (const std::string &line : expected) wanted += path + line + "\n";
    EXPECT_EQ(report, wanted);
    EXPECT_EQ(count, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(check_zone_file((dir_ / "absent").c_str(), stdout), -1);
    EXPECT_EQ(check_zone_file("/dev/zero", stdout), -1);
}

}  // namespace
