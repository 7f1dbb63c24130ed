// test_zone_file.cpp - zone file reading rules, the load diagnostic, writing format, round trip and atomic replacement.
#include "dns_core.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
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

void add_record(const char *name, uint16_t type, const char *value, const char *internal,
                uint32_t ttl) {
    zone_record &r = g_zones[g_zone_count++];
    copy_text(r.name, sizeof r.name, name);
    r.type = type;
    copy_text(r.value, sizeof r.value, value);
    copy_text(r.internal, sizeof r.internal, internal);
    r.ttl = ttl;
}

class ZoneFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qv_zone_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        g_zone_count = 0;
        g_default_ttl.store(static_cast<int32_t>(kDefaultTtl));
        point_at(dir_ / "zones.conf");
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void point_at(const fs::path &path) {
        copy_text(g_zone_file, sizeof g_zone_file, path.c_str());
    }
    static void write_text(const fs::path &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_text(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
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
        write_text(dir_ / "zones.conf", text);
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
    EXPECT_EQ(load_text("Mail MX 10.mail\nhost A 192.0.2.1\nx txt hello\n"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "quorvane-dns: unsupported record type 'MX' for 'Mail' \xE2\x80\x94 rejected at load "
              "(only A/AAAA/CNAME are served)\n"
              "quorvane-dns: unsupported record type 'txt' for 'x' \xE2\x80\x94 rejected at load "
              "(only A/AAAA/CNAME are served)\n");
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
    EXPECT_EQ(read_text(dir_ / "zones.conf"), header);

    const std::string long_name(20, 'n');
    add_record("host", kTypeA, "192.0.2.10", "10.0.0.5", 300);
    add_record(long_name.c_str(), kTypeCname, "target.example.test", "", 0);
    add_record("v6", kTypeAaaa, "2001:db8::1", "", 60);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(read_text(dir_ / "zones.conf"),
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
    g_zone_count = 0;
    ASSERT_EQ(load(), 0);
    expect_table({{"@", kTypeA, "192.0.2.1", "", 3600},
                  {"host", kTypeA, "192.0.2.10", "10.0.0.5", 300},
                  {"host", kTypeAaaa, "2001:db8::10", "", 86400},
                  {"www", kTypeCname, "host.home.arpa.", "", 120},
                  // A TTL of 0 is written as 0 and read back as the default.
                  {"zero", kTypeA, "192.0.2.20", "192.168.1.20", kDefaultTtl}});
}

TEST_F(ZoneFile, SaveCreatesOneMissingDirectoryLevelOnly) {
    struct Case {
        const char *what;
        fs::path path;
        int32_t result;
    };
    write_text(dir_ / "plain", "not a directory");
    const Case cases[] = {
        {"one missing level is created", dir_ / "new" / "zones.conf", 0},
        {"two missing levels fail", dir_ / "a" / "b" / "zones.conf", -1},
        {"a regular file as parent fails", dir_ / "plain" / "zones.conf", -1},
        // The temporary file beside it must not need a longer name.
        {"the longest file name is written", dir_ / std::string(255, 'z'), 0},
    };
    add_record("host", kTypeA, "192.0.2.1", "", 60);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        point_at(c.path);
        EXPECT_EQ(save(), c.result);
        EXPECT_EQ(fs::exists(c.path), c.result == 0);
    }
    EXPECT_EQ(read_text(dir_ / "plain"), "not a directory");
}

TEST_F(ZoneFile, SaveKeepsThePermissionBitsOrUses0644) {
    const mode_t old_umask = umask(077);
    add_record("host", kTypeA, "192.0.2.1", "", 60);
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(fs::status(dir_ / "zones.conf").permissions(), fs::perms(0644));

    fs::permissions(dir_ / "zones.conf", fs::perms(0640));
    ASSERT_EQ(save(), 0);
    EXPECT_EQ(fs::status(dir_ / "zones.conf").permissions(), fs::perms(0640));
    EXPECT_EQ(entries(), std::vector<std::string>{"zones.conf"});
    umask(old_umask);
}

// A write that fails half-way (here: the file size limit, which binds root
// too, standing in for a full disk) must leave the old zone file as it was
// and no temporary file behind.
TEST_F(ZoneFile, FailedSaveLeavesTheOldFileUntouched) {
    const std::string old_text = "# the old zone\nhost A 192.0.2.1\n";
    write_text(dir_ / "zones.conf", old_text);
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
    EXPECT_EQ(read_text(dir_ / "zones.conf"), old_text);
    EXPECT_EQ(entries(), std::vector<std::string>{"zones.conf"});
}

}  // namespace
