// test_zone_api.cpp - zone count, list, find, add and remove: JSON bytes, the add rules, refusals and the zone file they write.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "front_end.h"
#include "quorvane_dns.h"
#include "server_util.h"
#include "test_util.h"
#include "xfr_zone.h"
#include "zone_edit.h"
#include "zone_builder.h"
#include "zone_serial.h"

namespace {

namespace fs = std::filesystem;

using qv_test::temp_dir;
using qv_test::read_file;
using qv_test::write_file;

// Copies the library's text into a string of its own, so that a listing taken before an edit can
// be held and compared with one taken after it.
std::string list_text() { return dns_zone_list(); }

// Building a std::string from a null pointer is undefined, so a miss is turned into the text
// "(null)". A failed lookup then shows up as a readable mismatch instead of a crash.
std::string find_text(const char *name) {
    const char *text = dns_zone_find(name);
    return text != nullptr ? text : "(null)";
}

// A full table of A records r0, r1, ...
std::vector<qv_test::zone_line> full_table() {
    std::vector<qv_test::zone_line> lines;
    for (int32_t i = 0; i < kMaxZoneRecords; ++i) {
        lines.push_back({std::string("r").append(std::to_string(i)), kTypeA, "192.0.2.1", "", 60});
    }
    return lines;
}

// One record of each supported type. Only the first has a TTL and an internal address; the other
// two have no TTL and so show the default being filled in.
constexpr const char *kZoneText =
    "# test zone\n"
    "host    A     192.0.2.10  300 internal:10.0.0.5\n"
    "v6      AAAA  2001:db8::1\n"
    "www     CNAME host.example.test.\n";

// What kZoneText lists as: records in file order, the comment line left out, 120 where the file
// gives no TTL, and an "internal" member only for the record that has one.
constexpr const char *kZoneList =
    "[{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.10\",\"internal\":\"10.0.0.5\","
    "\"ttl\":300},"
    "{\"name\":\"v6\",\"type\":\"AAAA\",\"value\":\"2001:db8::1\",\"ttl\":120},"
    "{\"name\":\"www\",\"type\":\"CNAME\",\"value\":\"host.example.test.\",\"ttl\":120}]";

// An initialised library whose zone file in a temporary directory holds the
// given text; the default TTL is 120.
class ZoneApi : public ::testing::Test {
protected:
    // With an empty directory path the zone file would become "/zones.conf" in the root directory,
    // so the check comes before the path is built. A fatal failure here also keeps the test body
    // from running.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        zone_file_ = dir_.path() + "/zones.conf";
        load_zone(kZoneText);
    }
    // The table and the settings are globals shared by the tests of this process, so each test
    // hands the library back shut down. The uninitialised test further down counts on finding it
    // in that state.
    void TearDown() override { dns_shutdown(); }

    // Shuts down first, so it can be called again in the middle of a test; the table-driven tests
    // use it to give each case its own start. An ASSERT in here leaves only this function, and the
    // caller goes on.
    void load_zone(const std::string &text) {
        dns_shutdown();
        write_file(zone_file_, text);
        ASSERT_EQ(dns_init(zone_file_.c_str(), "example.test", 120), 0);
    }

    // The table as the zone file gives it back on a fresh read.
    std::string list_after_reread() {
        // The null domain and zero TTL give no new values. Refused cases still expect 120 after
        // this call for file lines without a TTL. The check is an EXPECT because ASSERT macros
        // cannot be used in a function that returns a value. The library is left initialised on
        // the same file.
        dns_shutdown();
        EXPECT_EQ(dns_init(zone_file_.c_str(), nullptr, 0), 0);
        return list_text();
    }

    // What a change that returned result leaves: a refusal (err not 0) sets
    // errno to err and leaves the file holding zone; the table lists as list,
    // also once read back from the file.
    void expect_change(int result, int err, const char *zone, const std::string &list) {
        // Read before anything else, since the listing and file calls below may overwrite errno.
        // Callers pass the library call itself as the first argument, so errno still holds what
        // that call left.
        const int seen_errno = errno;
        ASSERT_EQ(result, err == 0 ? 0 : -1);
        // The file is compared byte for byte only after a refusal. A successful edit writes the
        // file anew with its own header and columns, so there the reread below stands in for a
        // comparison of the text.
        if (err != 0) {
            EXPECT_EQ(seen_errno, err);
            EXPECT_EQ(read_file(zone_file_), zone);
        }
        EXPECT_EQ(list_text(), list);
        // Must come last: it shuts the library down and fills the table from the file, after which
        // the table the edit left behind can no longer be looked at.
        EXPECT_EQ(list_after_reread(), list);
    }

    // A new fixture object is made for each test, so each has its own directory and no zone file
    // is carried over from one test to the next.
    temp_dir dir_;
    std::string zone_file_;
};

TEST_F(ZoneApi, ListAndFindGiveTheExactJson) {
    EXPECT_EQ(dns_zone_count(), 3);
    EXPECT_EQ(list_text(), kZoneList);
    // The lookup ignores case, but the answer shows the name as it is stored, in lower case.
    EXPECT_EQ(find_text("HOST"),
              "{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.10\","
              "\"internal\":\"10.0.0.5\",\"ttl\":300}");
    EXPECT_EQ(find_text("v6"),
              "{\"name\":\"v6\",\"type\":\"AAAA\",\"value\":\"2001:db8::1\",\"ttl\":120}");
    // A miss, an empty name and a null name look the same in the return value: a null pointer, not
    // an empty object.
    EXPECT_EQ(dns_zone_find("missing"), nullptr);
    EXPECT_EQ(dns_zone_find(""), nullptr);
    EXPECT_EQ(dns_zone_find(nullptr), nullptr);
}

TEST_F(ZoneApi, ListShowsTypeTextsAndEscapesFields) {
    qv_test::set_zone({{"a", kTypeA, "192.0.2.1", "", 1},
                       {"c", kTypeCname, "t\"q", "", 2},
                       {"m", 15, "v", "", 3},
                       {"t", 16, "v", "", 4},
                       {"q\"uo\\te\ttab", kTypeAaaa, "::1", "in\"t", 4294967295u},
                       {"u", 99, "v", "", 6}});
    EXPECT_EQ(list_text(),
              "[{\"name\":\"a\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":1},"
              "{\"name\":\"c\",\"type\":\"CNAME\",\"value\":\"t\\\"q\",\"ttl\":2},"
              "{\"name\":\"m\",\"type\":\"MX\",\"value\":\"v\",\"ttl\":3},"
              "{\"name\":\"t\",\"type\":\"TXT\",\"value\":\"v\",\"ttl\":4},"
              "{\"name\":\"q\\\"uo\\\\tetab\",\"type\":\"AAAA\",\"value\":\"::1\","
              "\"internal\":\"in\\\"t\",\"ttl\":4294967295},"
              "{\"name\":\"u\",\"type\":\"UNKNOWN\",\"value\":\"v\",\"ttl\":6}]");
    qv_test::reset_zone();
    EXPECT_EQ(list_text(), "[]");
}

// Names and values made only of characters that need escaping overflow the
// list buffer. The short first record shifts the others so that the space
// left before the object that does not fit is still above the stop margin:
// the array must end before that object, inside the buffer.
TEST_F(ZoneApi, ListStaysInsideItsBufferAndEndsWithBracket) {
    const std::string quotes_name(255, '"');
    const std::string quotes_value(63, '"');
    const std::string quotes_txt(kRecordValueCap - 1, '"');
    std::vector<qv_test::zone_line> lines = {{"x", kTypeA, quotes_value, quotes_value, 60}};
    lines.resize(kMaxZoneRecords, {quotes_name, kTypeA, quotes_txt, quotes_value, 60});
    qv_test::set_zone(lines);

    auto escaped = [](const std::string &text) {
        std::string out;
        for (char ch : text) out += std::string("\\") + ch;
        return out;
    };
    auto object = [&](const std::string &name, const std::string &value) {
        return "{\"name\":\"" + name + "\",\"type\":\"A\",\"value\":\"" +
               escaped(value) + "\",\"internal\":\"" + escaped(quotes_value) +
               "\",\"ttl\":60}";
    };
    const std::string first = object("x", quotes_value);
    const std::string other = object(escaped(quotes_name), quotes_txt);

    const std::string list = dns_zone_list();
    ASSERT_LT(list.size(), kJsonListCap);
    ASSERT_GT(list.size(), first.size());
    const size_t others = (list.size() - 2 - first.size()) / (other.size() + 1);
    std::string expected = "[" + first;
    for (size_t i = 0; i < others; ++i) expected += "," + other;
    expected += "]";
    EXPECT_EQ(list, expected);
    EXPECT_LT(others + 1, static_cast<size_t>(kMaxZoneRecords));
    // The array is cut only when the next object cannot fit any more.
    EXPECT_LT(kJsonListCap - list.size(), other.size() + 3);
}

// One row for the add and the remove tests. zone is loaded before the call and is also the exact
// file text expected after a refusal; list is the table expected in both outcomes. The remove rows
// leave address and internal null.
struct change_case {
    const char *what;
    const char *zone;
    const char *name;
    const char *address;
    const char *internal;
    int result;
    std::string list;
};

// The rows below keep only the c_str() pointer of this text. It stays valid because the string
// lives as long as the program and is constant.
const std::string kHostLine = "host A 192.0.2.10 300 internal:10.0.0.5\n";
const std::string kHostJson =
    "{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.10\",\"internal\":\"10.0.0.5\","
    "\"ttl\":300}";

// Add works on A records only. It changes the first A of the name, keeps that record's TTL, and
// keeps its internal address unless a new one is given. Without an A it appends one with the
// default TTL, even beside an AAAA, but not beside a CNAME.
TEST_F(ZoneApi, AddAppendsOrUpdatesAndWritesTheZoneFile) {
    const change_case cases[] = {
        {"new name: lower-cased A record with the default TTL", kHostLine.c_str(), "NEW",
         "192.0.2.20", nullptr, 0,
         "[" + kHostJson +
             ",{\"name\":\"new\",\"type\":\"A\",\"value\":\"192.0.2.20\",\"ttl\":120}]"},
        {"new name with an internal address", kHostLine.c_str(), "new", "192.0.2.20", "10.1.1.1",
         0,
         "[" + kHostJson +
             ",{\"name\":\"new\",\"type\":\"A\",\"value\":\"192.0.2.20\","
             "\"internal\":\"10.1.1.1\",\"ttl\":120}]"},
        {"update keeps internal and TTL (null internal)", kHostLine.c_str(), "Host", "192.0.2.99",
         nullptr, 0,
         "[{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.99\",\"internal\":\"10.0.0.5\","
         "\"ttl\":300}]"},
        {"update keeps internal (empty internal)", kHostLine.c_str(), "host", "192.0.2.99", "", 0,
         "[{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.99\",\"internal\":\"10.0.0.5\","
         "\"ttl\":300}]"},
        {"update replaces a given internal", kHostLine.c_str(), "host", "192.0.2.99", "10.9.9.9",
         0,
         "[{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.99\",\"internal\":\"10.9.9.9\","
         "\"ttl\":300}]"},
        {"only the first A of the name changes", "h A 192.0.2.1\nh A 192.0.2.2\n", "h",
         "192.0.2.9", nullptr, 0,
         "[{\"name\":\"h\",\"type\":\"A\",\"value\":\"192.0.2.9\",\"ttl\":120},"
         "{\"name\":\"h\",\"type\":\"A\",\"value\":\"192.0.2.2\",\"ttl\":120}]"},
        {"the A behind an AAAA is updated, the AAAA kept", "d AAAA 2001:db8::1\nd A 192.0.2.1\n",
         "d", "192.0.2.9", nullptr, 0,
         "[{\"name\":\"d\",\"type\":\"AAAA\",\"value\":\"2001:db8::1\",\"ttl\":120},"
         "{\"name\":\"d\",\"type\":\"A\",\"value\":\"192.0.2.9\",\"ttl\":120}]"},
        {"a name with only an AAAA gets a new A", "d AAAA 2001:db8::1\n", "d", "192.0.2.9",
         nullptr, 0,
         "[{\"name\":\"d\",\"type\":\"AAAA\",\"value\":\"2001:db8::1\",\"ttl\":120},"
         "{\"name\":\"d\",\"type\":\"A\",\"value\":\"192.0.2.9\",\"ttl\":120}]"},
        {"a name with a CNAME is refused", "w CNAME host\n", "W", "192.0.2.9", nullptr, -1,
         "[{\"name\":\"w\",\"type\":\"CNAME\",\"value\":\"host\",\"ttl\":120}]"},
        {"the domain is stripped once only", "", "dev.example.test.example.test", "192.0.2.9",
         nullptr, 0,
         "[{\"name\":\"dev.example.test\",\"type\":\"A\",\"value\":\"192.0.2.9\","
         "\"ttl\":120}]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load_zone(c.zone);
        // Fatal on purpose of the later checks: which of the two branches below applies depends on
        // this result. A mismatch ends the whole test, so the remaining rows are not run.
        ASSERT_EQ(dns_zone_add(c.name, c.address, c.internal), c.result);
        EXPECT_EQ(list_text(), c.list);
        if (c.result == 0) {
            EXPECT_EQ(list_after_reread(), c.list);
        } else {
            // The table keeping its contents is not enough for a refusal; the file must still hold
            // the original bytes, without the header and columns a save would bring.
            EXPECT_EQ(read_file(zone_file_), c.zone);
        }
    }
}

// Names that make no DNS name under the zone: every call that takes a name
// refuses them with EINVAL, changes nothing and writes nothing; a name is
// never cut to make it fit.
TEST_F(ZoneApi, NamesThatAreNoNameUnderTheZoneAreRefused) {
    const std::string label64(64, 'a');
    const std::string long_a = std::string(150, 'a') + "." + std::string(149, 'a');
    const std::string long_b = std::string(150, 'a') + "." + std::string(148, 'a') + "b";
    // Under example.test (12 octets): 253 text octets at most in all.
    const std::string longest = std::string(63, 'x') + "." + std::string(63, 'x') + "." +
                                std::string(63, 'x') + "." + std::string(48, 'x');
    struct bad_name {
        const char *what;
        std::string name;
    };
    const bad_name cases[] = {
        {"empty label", "a..b"},
        {"the root", "."},
        {"two dots", ".."},
        {"absolute name outside the zone", "x."},
        {"'@' as an absolute name", "@."},
        {"'@' as a label", "a.@"},
        {"a 64-byte label", label64},
        {"a 64-byte label in full", label64 + ".example.test"},
        {"a 64-byte label under a dotted name", "a." + label64 + ".b"},
        {"a leading dot", ".www"},
        {"absolute outside", "outside.example.com."},
        {"the domain as a suffix of a label", "wwwexample.test."},
        {"300 chars", long_a},
        {"another 300 chars", long_b},
        {"one octet over 255 in full", longest + "x"},
        {"one octet over 255 in full, given in full", longest + "x.example.test"},
        {"name with a blank", "a b"},
        {"a dotted name beginning with '#'", "#a.b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(dns_zone_add(c.name.c_str(), "192.0.2.1", nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dns_zone_set(c.name.c_str(), "AAAA", "2001:db8::5", nullptr, 0), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dns_zone_find(c.name.c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dns_zone_remove(c.name.c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(dns_zone_unset(c.name.c_str(), "A"), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(list_text(), kZoneList);
        EXPECT_EQ(read_file(zone_file_), kZoneText);
    }
    // The longest name that fits is taken whole, given in full or relative,
    // and reads back.
    ASSERT_EQ(dns_zone_add((longest + ".example.test").c_str(), "192.0.2.1", nullptr), 0);
    ASSERT_EQ(dns_zone_add(longest.c_str(), "192.0.2.2", nullptr), 0);
    EXPECT_EQ(find_text((longest + ".example.test.").c_str()),
              "{\"name\":\"" + longest + "\",\"type\":\"A\",\"value\":\"192.0.2.2\",\"ttl\":120}");
    EXPECT_EQ(dns_zone_count(), 4);
    const std::string before = list_text();
    EXPECT_EQ(list_after_reread(), before);
}

// A key that is itself the domain, or ends in it, keeps that key through a
// save and a fresh read of the file.
TEST_F(ZoneApi, KeysThatEndInTheDomainReadBackAsWritten) {
    load_zone("");
    // Only one ending is taken off, so the key stored is "example.test". That is a different
    // record from "@", which stands for the domain itself, although the key and the domain are
    // spelled alike.
    ASSERT_EQ(dns_zone_add("example.test.example.test", "192.0.2.1", nullptr), 0);
    ASSERT_EQ(dns_zone_add("a.example.test.example.test.", "192.0.2.2", nullptr), 0);
    ASSERT_EQ(dns_zone_add("@", "192.0.2.3", nullptr), 0);
    const std::string want =
        "[{\"name\":\"example.test\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":120},"
        "{\"name\":\"a.example.test\",\"type\":\"A\",\"value\":\"192.0.2.2\",\"ttl\":120},"
        "{\"name\":\"@\",\"type\":\"A\",\"value\":\"192.0.2.3\",\"ttl\":120}]";
    EXPECT_EQ(list_text(), want);
    // The hard part is the file. A bare "example.test" given as a name means the domain itself, so
    // a key spelled that way must be written in a form that does not turn into "@" when it is read
    // again.
    EXPECT_EQ(list_after_reread(), want);
    // The list's names are the keys a lookup takes back.
    EXPECT_NE(dns_zone_find("a.example.test.example.test"), nullptr);
    // The full name loses one ending and hits the key "example.test". The "@" record stays, which
    // is why two of the three records are left.
    EXPECT_EQ(dns_zone_remove("example.test.example.test"), 0);
    EXPECT_EQ(dns_zone_count(), 2);
}

TEST_F(ZoneApi, AddRefusesBadInputWithoutChangeOrWrite) {
    struct refusal {
        const char *what;
        const char *name;
        const char *address;
        const char *internal;
    };
    // The blank, line feed and # rows guard the file format, where blanks separate fields, a line
    // is a record and # opens a comment. The line feed row would otherwise put a second record,
    // host2, into the file.
    const refusal cases[] = {
        {"null name", nullptr, "192.0.2.1", nullptr},
        {"empty name", "", "192.0.2.1", nullptr},
        {"null address", "n", nullptr, nullptr},
        {"empty address", "n", "", nullptr},
        {"three-part address", "n", "192.0.2", nullptr},
        {"IPv6 address", "n", "2001:db8::1", nullptr},
        {"address with a blank", "n", "192.0.2.1 ", nullptr},
        {"three-part internal", "n", "192.0.2.1", "10.0.0"},
        {"IPv6 internal", "n", "192.0.2.1", "::1"},
        {"name with a space", "a b", "192.0.2.1", nullptr},
        {"name with a tab", "a\tb", "192.0.2.1", nullptr},
        {"name with a line feed", "a\nhost2 A 192.0.2.66", "192.0.2.1", nullptr},
        {"name with a carriage return", "a\r", "192.0.2.1", nullptr},
        {"name with a control byte", "a\x01", "192.0.2.1", nullptr},
        {"name with DEL", "a\x7f", "192.0.2.1", nullptr},
        {"name beginning with #", "#a", "192.0.2.1", nullptr},
        {"existing name with a bad byte", "host ", "192.0.2.1", nullptr},
        {"name with a CNAME record", "WWW", "192.0.2.1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(dns_zone_add(c.name, c.address, c.internal), -1);
        // A CNAME already there stands alone; the rest are bad arguments.
        EXPECT_EQ(errno, std::strcmp(c.what, "name with a CNAME record") == 0 ? EEXIST : EINVAL);
        EXPECT_EQ(list_text(), kZoneList);
        EXPECT_EQ(read_file(zone_file_), kZoneText);
    }
    // Bytes that only look unusual are accepted: '#' inside, '"' and UTF-8.
    EXPECT_EQ(dns_zone_add("a#b\"\xc3\xa9", "192.0.2.1", nullptr), 0);
    // The quote is escaped in the JSON, while the two bytes of the UTF-8 letter pass through
    // unchanged.
    EXPECT_EQ(find_text("a#b\"\xc3\xa9"),
              "{\"name\":\"a#b\\\"\xc3\xa9\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":120}");
}

TEST_F(ZoneApi, FullTableRefusesNewRecordsButUpdates) {
    std::vector<qv_test::zone_line> lines = full_table();
    lines.back() = {"v6only", kTypeAaaa, "::1", "", 60};
    qv_test::set_zone(lines);

    errno = 0;
    EXPECT_EQ(dns_zone_add("brand-new", "192.0.2.2", nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    EXPECT_EQ(dns_zone_add("v6only", "192.0.2.2", nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(dns_zone_count(), kMaxZoneRecords);
    EXPECT_EQ(read_file(zone_file_), kZoneText);

    EXPECT_EQ(dns_zone_add("R7", "192.0.2.77", nullptr), 0);
    EXPECT_EQ(find_text("r7"),
              "{\"name\":\"r7\",\"type\":\"A\",\"value\":\"192.0.2.77\",\"ttl\":60}");
    EXPECT_EQ(dns_zone_count(), kMaxZoneRecords);
}

// Remove takes no type: it drops the first record with the name, whatever its type, and closes the
// gap so that the order of the others is kept.
TEST_F(ZoneApi, RemoveTakesTheFirstRecordOfTheName) {
    const char *zone = "d A 192.0.2.1\nd AAAA 2001:db8::1\nlast A 192.0.2.3\n";
    const std::string a = "{\"name\":\"d\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":120}";
    const std::string aaaa =
        "{\"name\":\"d\",\"type\":\"AAAA\",\"value\":\"2001:db8::1\",\"ttl\":120}";
    const std::string last =
        "{\"name\":\"last\",\"type\":\"A\",\"value\":\"192.0.2.3\",\"ttl\":120}";
    const change_case cases[] = {
        {"first of two records; the rest move up in order", zone, "D", nullptr, nullptr, 0,
         "[" + aaaa + "," + last + "]"},
        {"last record of the table", zone, "last", nullptr, nullptr, 0, "[" + a + "," + aaaa + "]"},
        {"unknown name", zone, "nope", nullptr, nullptr, -1, "[" + a + "," + aaaa + "," + last + "]"},
        {"empty name", zone, "", nullptr, nullptr, -1, "[" + a + "," + aaaa + "," + last + "]"},
        {"null name", zone, nullptr, nullptr, nullptr, -1, "[" + a + "," + aaaa + "," + last + "]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load_zone(c.zone);
        ASSERT_EQ(dns_zone_remove(c.name), c.result);
        EXPECT_EQ(list_text(), c.list);
        if (c.result == 0) {
            EXPECT_EQ(list_after_reread(), c.list);
        } else {
            EXPECT_EQ(read_file(zone_file_), c.zone);
        }
    }
    load_zone(zone);
    // Each call takes one record away: first the A goes and find shows the AAAA, then the AAAA
    // goes and the name is unknown. Only "last" remains.
    ASSERT_EQ(dns_zone_remove("d"), 0);
    EXPECT_EQ(find_text("d"), aaaa);
    ASSERT_EQ(dns_zone_remove("d"), 0);
    EXPECT_EQ(dns_zone_find("d"), nullptr);
    EXPECT_EQ(dns_zone_count(), 1);
}

// An edit that cannot be saved returns -1 with the save's errno and leaves
// the table as it was: -1 means nothing changed, whatever the cause.
TEST_F(ZoneApi, EditThatCannotBeSavedChangesNothing) {
    struct edit_case {
        const char *what;
        std::function<int()> edit;
    };
    const edit_case edits[] = {
        {"add of a new name", [] { return dns_zone_add("new", "192.0.2.1", nullptr); }},
        {"update", [] { return dns_zone_add("host", "192.0.2.99", "10.9.9.9"); }},
        {"remove", [] { return dns_zone_remove("v6"); }},
    };
    // The save creates no directory, not even one missing level.
    for (const char *missing : {"/absent/zones.conf", "/absent/deeper/zones.conf"}) {
        for (const edit_case &c : edits) {
            SCOPED_TRACE(std::string(c.what) + " at " + missing);
            const std::string path = dir_.path() + missing;
            dns_shutdown();
            ASSERT_EQ(dns_init(path.c_str(), "example.test", 120), 0);
            qv_test::set_zone({{"host", kTypeA, "192.0.2.10", "10.0.0.5", 300},
                               {"v6", kTypeAaaa, "2001:db8::1", "", 120}});
            const std::string before = list_text();
            errno = 0;
            EXPECT_EQ(c.edit(), -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_EQ(list_text(), before);
            EXPECT_FALSE(fs::exists(dir_.path() + "/absent"));
        }
    }
}

// A file edited by hand since the library last wrote it is read again
// before an edit, and the edit lands on top: the hand edits stay in the file
// and reach the table.
TEST_F(ZoneApi, HandEditsOfTheFileWin) {
    // The hand edit that follows does three things at once: it changes www, drops old and brings
    // in hand. That old is gone from the expected list shows that the file replaces the table and
    // is not merged into it.
    load_zone("www A 192.0.2.10\nold A 192.0.2.20\n");
    write_file(zone_file_, "www A 192.0.2.99\nhand A 192.0.2.30\n");
    ASSERT_EQ(dns_zone_add("printer", "192.0.2.40", nullptr), 0);
    const std::string expected =
        "[{\"name\":\"www\",\"type\":\"A\",\"value\":\"192.0.2.99\",\"ttl\":120},"
        "{\"name\":\"hand\",\"type\":\"A\",\"value\":\"192.0.2.30\",\"ttl\":120},"
        "{\"name\":\"printer\",\"type\":\"A\",\"value\":\"192.0.2.40\",\"ttl\":120}]";
    EXPECT_EQ(list_text(), expected);
    EXPECT_EQ(list_after_reread(), expected);

    // A removal of a name that only the hand edit added works the same way.
    write_file(zone_file_, read_file(zone_file_) + "late A 192.0.2.50\n");
    // The table does not hold "late" yet. The removal can succeed only if the changed file is read
    // before the name is looked up.
    ASSERT_EQ(dns_zone_remove("late"), 0);
    EXPECT_EQ(list_after_reread(), expected);

    // A hand edit the reader cannot take: the edit is refused, the table
    // kept, and the hand-edited file left as it is.
    const std::string big = read_file(zone_file_) + std::string(size_t{1} << 20, '#');
    write_file(zone_file_, big);
    errno = 0;
    EXPECT_EQ(dns_zone_add("more", "192.0.2.60", nullptr), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(list_text(), expected);
    // Saving here would replace a file whose contents the library could not take in, and the hand
    // edits would be lost.
    EXPECT_EQ(read_file(zone_file_), big);
}

// A host that never gives dns_init a zone-file path saves its edits at the
// built-in path (here pointed into a temporary directory), and a file
// already there is kept: its records are read before the first edit.
TEST(ZoneApiBuiltInPath, EditsAreSavedThereOnTopOfItsRecords) {
    // This test has no fixture, so it brings the library into a known state itself and shuts it
    // down again at the end.
    dns_shutdown();
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/zones.conf";
    write_file(path, "kept A 192.0.2.9\n");
    copy_text(g_zone_file, sizeof g_zone_file, path.c_str());
    // Puts back the state of a host that has passed no path. An earlier dns_init with a path in
    // the same process may have set the flag, and the case would then not be the one tested here.
    g_zone_path_set_by_init = false;
    ASSERT_EQ(dns_init(nullptr, "mem.test", 60), 0);
    EXPECT_EQ(dns_zone_count(), 0);  // no file is read at initialisation
    // This first edit reads the file before it adds, so "kept" ends up ahead of "host". It has no
    // TTL in the file and takes the 60 given to dns_init.
    EXPECT_EQ(dns_zone_add("host", "192.0.2.1", nullptr), 0);
    EXPECT_EQ(dns_zone_add("other", "192.0.2.2", nullptr), 0);
    EXPECT_EQ(dns_zone_remove("other"), 0);
    EXPECT_EQ(list_text(), "[{\"name\":\"kept\",\"type\":\"A\",\"value\":\"192.0.2.9\",\"ttl\":60},"
                           "{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":60}]");
    const std::string saved = read_file(path);
    EXPECT_NE(saved.find("kept"), std::string::npos);
    EXPECT_NE(saved.find("host"), std::string::npos);
    EXPECT_EQ(saved.find("other"), std::string::npos);
    dns_shutdown();
}

// Before dns_init and after dns_shutdown the table is not the file's: add
// and remove are refused and write nothing, list and find refuse, count works.
TEST(ZoneApiUninitialised, EditsAreRefusedAndNoFileIsWritten) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/zones.conf";
    copy_text(g_zone_file, sizeof g_zone_file, path.c_str());
    // Runs the same refusals in both states. The second argument is the expected file text, with
    // "(none)" standing for a file that does not exist, so a refused edit may neither create nor
    // alter it.
    auto expect_refusals = [&](const char *when, const std::string &file) {
        SCOPED_TRACE(when);
        EXPECT_EQ(dns_zone_add("host", "192.0.2.1", nullptr), -1);
        EXPECT_EQ(dns_zone_add("new", "192.0.2.2", nullptr), -1);
        EXPECT_EQ(dns_zone_remove("host"), -1);
        EXPECT_EQ(dns_zone_count(), 0);
        EXPECT_STREQ(dns_zone_list(), "[]");
        EXPECT_EQ(dns_zone_find("host"), nullptr);
        EXPECT_EQ(fs::exists(path) ? read_file(path) : "(none)", file);
    };
    expect_refusals("before dns_init", "(none)");

    // Thirty records make a wrongful save plain to see: after the shutdown the table is empty, and
    // writing it out would wipe them all from the file.
    std::string zone = "# thirty records\n";
    for (int i = 0; i < 30; ++i) zone += "h" + std::to_string(i) + " A 192.0.2.1\n";
    write_file(path, zone);
    ASSERT_EQ(dns_init(path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(dns_zone_count(), 30);
    dns_shutdown();
    expect_refusals("after dns_shutdown", zone);
}

// "www", "WWW.example.test" and "www.example.test." are one name for add,
// find and remove; a name with a final dot outside the zone is refused.
TEST_F(ZoneApi, FullNamesUnderTheDomainAreTheRelativeNames) {
    load_zone("");
    ASSERT_EQ(dns_zone_add("WWW.Example.Test.", "192.0.2.1", nullptr), 0);
    EXPECT_EQ(find_text("www"),
              "{\"name\":\"www\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":120}");
    for (const char *name : {"www", "www.example.test", "www.EXAMPLE.test."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_text(name), find_text("www"));
        ASSERT_EQ(dns_zone_add(name, "192.0.2.2", nullptr), 0);
        EXPECT_EQ(dns_zone_count(), 1) << "updated, not added";
    }
    ASSERT_EQ(dns_zone_add("example.test.", "192.0.2.3", nullptr), 0);
    EXPECT_NE(dns_zone_find("@"), nullptr);
    errno = 0;
    EXPECT_EQ(dns_zone_add("www.other.test.", "192.0.2.4", nullptr), -1) << "outside the zone";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dns_zone_remove("www.example.test."), 0);
    EXPECT_EQ(dns_zone_remove("EXAMPLE.TEST"), 0);
    EXPECT_EQ(list_text(), "[]");
    EXPECT_EQ(list_after_reread(), list_text());
}

// One row for the set and the unset tests. err decides both the return value and the errno
// expected by expect_change. The unset rows leave value and internal null and ttl 0, since that
// call takes only a name and a type.
struct set_case {
    const char *what;
    const char *zone;
    const char *name;
    const char *type;
    const char *value;
    const char *internal;
    int ttl;
    int err;  // 0: the set succeeds
    std::string list;
};

// Builds one object with the members in the order the listing uses and leaves out "internal" when
// it is null. It does not escape anything, so it suits only values without quotes or backslashes.
std::string record_json(const char *name, const char *type, const char *value, int ttl,
                        const char *internal = nullptr) {
    std::string out = std::string("{\"name\":\"") + name + "\",\"type\":\"" + type +
                      "\",\"value\":\"" + value + "\",";
    if (internal != nullptr) out += std::string("\"internal\":\"") + internal + "\",";
    return out + "\"ttl\":" + std::to_string(ttl) + "}";
}

// A name without the domain is a name under the zone, dotted or not, in every
// call that takes a name, exactly as the zone file reads the same word: the
// API and the file agree on the key, and what one writes the other finds.
TEST_F(ZoneApi, DottedNamesWithoutTheDomainAreNamesUnderTheZone) {
    load_zone("x.file A 192.0.2.1\n");
    struct dotted_case {
        const char *given;  // to add and set
        const char *other;  // the same name as another call gives it
        const char *key;
    };
    const dotted_case cases[] = {
        {"a.b", "A.B.example.test.", "a.b"},
        {"deep.ent", "deep.ent.example.test", "deep.ent"},
        {"Printer.Lab", "printer.lab", "printer.lab"},
        {"www.other.test", "www.other.test.example.test", "www.other.test"},
        // The domain is stripped once: this is www.example.test under it.
        {"www.example.test.example.test", "www.example.test.example.test.", "www.example.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        const std::string a = record_json(c.key, "A", "192.0.2.9", 120);
        ASSERT_EQ(dns_zone_add(c.given, "192.0.2.9", nullptr), 0) << std::strerror(errno);
        EXPECT_EQ(find_text(c.other), a);
        ASSERT_EQ(dns_zone_set(c.other, "AAAA", "2001:db8::9", nullptr, 0), 0);
        const std::string both = "[" + record_json("x.file", "A", "192.0.2.1", 120) + "," + a +
                                 "," + record_json(c.key, "AAAA", "2001:db8::9", 120) + "]";
        EXPECT_EQ(list_after_reread(), both) << read_file(zone_file_);
        EXPECT_EQ(dns_zone_unset(c.given, "AAAA"), 0);
        EXPECT_EQ(dns_zone_remove(c.other), 0);
        EXPECT_EQ(list_after_reread(), "[" + record_json("x.file", "A", "192.0.2.1", 120) + "]");
    }
    // A key the file made is found, changed and removed by the same word.
    ASSERT_EQ(dns_zone_add("x.file", "192.0.2.2", nullptr), 0);
    EXPECT_EQ(dns_zone_count(), 1) << "updated, not added";
    EXPECT_EQ(dns_zone_remove("X.File"), 0);
    EXPECT_EQ(list_after_reread(), "[]");
}

TEST_F(ZoneApi, SetAddsOrReplacesTheOneRecordOfANameAndType) {
    const std::string a1 = record_json("h", "A", "192.0.2.1", 120);
    const std::string six = record_json("h", "AAAA", "2001:db8::1", 120);
    const char *two_a = "h A 192.0.2.1\nh AAAA 2001:db8::1\nh A 192.0.2.2\n";
    const std::string over_255 = qv_test::name_of_length(254) + ".";
    const std::string long_label = std::string(64, 'l') + ".test.";
    const set_case cases[] = {
        {"new AAAA with the default TTL", "", "h", "aaaa", "2001:db8::9", nullptr, 0, 0,
         "[" + record_json("h", "AAAA", "2001:db8::9", 120) + "]"},
        {"new CNAME with its own TTL", "", "alias.example.test.", "CNAME", "h.example.test.",
         nullptr, 300, 0, "[" + record_json("alias", "CNAME", "h.example.test.", 300) + "]"},
        {"A with an internal address", "", "@", "A", "192.0.2.7", "10.0.0.7", 60, 0,
         "[" + record_json("@", "A", "192.0.2.7", 60, "10.0.0.7") + "]"},
        {"replaces the first A in place, drops the other A, keeps the AAAA", two_a, "H", "A",
         "192.0.2.9", nullptr, 0, 0, "[" + record_json("h", "A", "192.0.2.9", 120) + "," + six + "]"},
        {"replacing drops an internal address not given", "h A 192.0.2.1 internal:10.0.0.1\n", "h",
         "A", "192.0.2.1", nullptr, 0, 0, "[" + a1 + "]"},
        {"AAAA beside an A", "h A 192.0.2.1\n", "h", "AAAA", "2001:db8::1", nullptr, 0, 0,
         "[" + a1 + "," + six + "]"},
        {"CNAME beside an A", "h A 192.0.2.1\n", "h", "CNAME", "x.test.", nullptr, 0, EEXIST,
         "[" + a1 + "]"},
        {"A beside a CNAME", "h CNAME x.test.\n", "h", "A", "192.0.2.1", nullptr, 0, EEXIST,
         "[" + record_json("h", "CNAME", "x.test.", 120) + "]"},
        {"unknown type", "", "h", "HINFO", "pc", nullptr, 0, EINVAL, "[]"},
        {"null type", "", "h", nullptr, "192.0.2.1", nullptr, 0, EINVAL, "[]"},
        {"IPv6 text for A", "", "h", "A", "2001:db8::1", nullptr, 0, EINVAL, "[]"},
        {"IPv4 text for AAAA", "", "h", "AAAA", "192.0.2.1", nullptr, 0, EINVAL, "[]"},
        {"internal address on AAAA", "", "h", "AAAA", "2001:db8::1", "10.0.0.1", 0, EINVAL, "[]"},
        {"bad internal address", "", "h", "A", "192.0.2.1", "10.0.0", 0, EINVAL, "[]"},
        {"CNAME target with a blank", "", "h", "CNAME", "a b", nullptr, 0, EINVAL, "[]"},
        {"CNAME target with an empty label", "", "h", "CNAME", "a..b", nullptr, 0, EINVAL, "[]"},
        {"CNAME target over 255 octets", "", "h", "CNAME", over_255.c_str(), nullptr, 0, EINVAL,
         "[]"},
        {"CNAME target with a label over 63 bytes", "", "h", "CNAME", long_label.c_str(), nullptr,
         0, EINVAL, "[]"},
        {"empty value", "", "h", "A", "", nullptr, 0, EINVAL, "[]"},
        {"negative TTL", "", "h", "A", "192.0.2.1", nullptr, -1, EINVAL, "[]"},
        {"null name", "", nullptr, "A", "192.0.2.1", nullptr, 0, EINVAL, "[]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load_zone(c.zone);
        errno = 0;
        expect_change(dns_zone_set(c.name, c.type, c.value, c.internal, c.ttl), c.err, c.zone, c.list);
    }
}

// An append puts one more record of the name and type at the end of the
// table, where the RRset's order comes from; a set replaces the RRset whole.
TEST_F(ZoneApi, AppendAddsOneRecordToTheRrsetOfANameAndType) {
    const std::string a1 = record_json("h", "A", "192.0.2.1", 120);
    const std::string a2 = record_json("h", "A", "192.0.2.2", 120);
    const std::string other = record_json("o", "A", "192.0.2.9", 120);
    const std::string cname = record_json("c", "CNAME", "x.test.", 120);
    const set_case cases[] = {
        {"a second A, after the other names", "h A 192.0.2.1\no A 192.0.2.9\n", "H", "a",
         "192.0.2.2", nullptr, 0, 0, "[" + a1 + "," + other + "," + a2 + "]"},
        {"with its own internal address and TTL", "h A 192.0.2.1\n", "h", "A", "192.0.2.2",
         "10.0.0.2", 30, 0, "[" + a1 + "," + record_json("h", "A", "192.0.2.2", 30, "10.0.0.2") + "]"},
        {"the first record of a name", "", "h", "A", "192.0.2.1", nullptr, 0, 0, "[" + a1 + "]"},
        {"a value the set already holds", "h A 192.0.2.1\n", "h", "A", "192.0.2.1", nullptr, 0,
         EEXIST, "[" + a1 + "]"},
        {"a second CNAME", "c CNAME x.test.\n", "c", "CNAME", "y.test.", nullptr, 0, EEXIST,
         "[" + cname + "]"},
        {"an A beside a CNAME", "c CNAME x.test.\n", "c", "A", "192.0.2.1", nullptr, 0, EEXIST,
         "[" + cname + "]"},
        {"a CNAME beside an A", "h A 192.0.2.1\n", "h", "CNAME", "x.test.", nullptr, 0, EEXIST,
         "[" + a1 + "]"},
        {"IPv6 text for A", "h A 192.0.2.1\n", "h", "A", "2001:db8::1", nullptr, 0, EINVAL,
         "[" + a1 + "]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load_zone(c.zone);
        errno = 0;
        expect_change(dns_zone_append(c.name, c.type, c.value, c.internal, c.ttl), c.err, c.zone,
                      c.list);
    }
    // A set afterwards leaves the name one record of the type again.
    load_zone("h A 192.0.2.1\nh A 192.0.2.2\nh A 192.0.2.3\n");
    ASSERT_EQ(dns_zone_set("h", "A", "192.0.2.2", nullptr, 0), 0);
    EXPECT_EQ(list_after_reread(), "[" + a2 + "]");
}

// A CNAME target of up to 255 octets as a full name is taken whole: the
// JSON texts and the zone file hold it exactly as given, also once read back;
// one that is relative counts with the domain.
TEST_F(ZoneApi, SetTakesCnameTargetsWholeAndKeepsThemAsGiven) {
    using qv_test::name_of_length;
    const std::string quotes = name_of_length(250, '"');
    const std::string targets[] = {
        name_of_length(63),
        name_of_length(64),
        name_of_length(200),
        name_of_length(253),
        name_of_length(253) + ".",
        "k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com.",
        "www",
        "www.lab",
        quotes,
    };
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        load_zone("");
        ASSERT_EQ(dns_zone_set("alias", "CNAME", target.c_str(), nullptr, 0), 0);
        std::string json_value;
        for (const char c : target) json_value += c == '"' ? std::string("\\\"") : std::string(1, c);
        const std::string json = record_json("alias", "CNAME", json_value.c_str(), 120);
        EXPECT_EQ(find_text("alias"), json);
        EXPECT_NE(read_file(zone_file_).find(" " + target + " "), std::string::npos);
        EXPECT_EQ(list_after_reread(), "[" + json + "]");
    }
    // A relative target must fit under the domain: 12 + 1 + 240 chars do,
    // one more does not.
    const std::string long_domain = name_of_length(240);
    dns_shutdown();
    write_file(zone_file_, "");
    ASSERT_EQ(dns_init(zone_file_.c_str(), long_domain.c_str(), 120), 0);
    EXPECT_EQ(dns_zone_set("a", "CNAME", std::string(12, 'r').c_str(), nullptr, 0), 0);
    errno = 0;
    EXPECT_EQ(dns_zone_set("b", "CNAME", std::string(13, 'r').c_str(), nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dns_zone_count(), 1);
}

TEST_F(ZoneApi, SetIntoAFullTableOnlyReplaces) {
    qv_test::set_zone(full_table());
    errno = 0;
    EXPECT_EQ(dns_zone_set("r1", "AAAA", "2001:db8::1", nullptr, 0), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(dns_zone_set("r1", "A", "192.0.2.5", nullptr, 0), 0);
    EXPECT_EQ(find_text("r1"), record_json("r1", "A", "192.0.2.5", 120));
}

TEST_F(ZoneApi, UnsetRemovesEveryRecordOfTheNameAndTypeOnly) {
    const char *zone = "h A 192.0.2.1\nh AAAA 2001:db8::1\nh A 192.0.2.2\nother A 192.0.2.3\n";
    const std::string six = record_json("h", "AAAA", "2001:db8::1", 120);
    const std::string other = record_json("other", "A", "192.0.2.3", 120);
    const std::string all = "[" + record_json("h", "A", "192.0.2.1", 120) + "," + six + "," +
                            record_json("h", "A", "192.0.2.2", 120) + "," + other + "]";
    const set_case cases[] = {
        {"both A records go, the AAAA stays", zone, "H.example.test", "a", nullptr, nullptr, 0, 0,
         "[" + six + "," + other + "]"},
        {"the AAAA alone", zone, "h", "AAAA", nullptr, nullptr, 0, 0,
         "[" + record_json("h", "A", "192.0.2.1", 120) + "," +
             record_json("h", "A", "192.0.2.2", 120) + "," + other + "]"},
        {"no record of that type", zone, "other", "CNAME", nullptr, nullptr, 0, ENOENT, all},
        {"no such name", zone, "nope", "A", nullptr, nullptr, 0, ENOENT, all},
        {"unknown type", zone, "h", "HINFO", nullptr, nullptr, 0, EINVAL, all},
        {"bad name", zone, "a..b", "A", nullptr, nullptr, 0, EINVAL, all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load_zone(c.zone);
        errno = 0;
        expect_change(dns_zone_unset(c.name, c.type), c.err, c.zone, c.list);
    }
}

// A hand edit of the file takes effect with a reload; a file that cannot be
// read leaves the table as it was.
TEST_F(ZoneApi, ReloadTakesHandEditsAndKeepsTheTableWhenTheFileIsGone) {
    write_file(zone_file_, "edited A 192.0.2.44\n");
    ASSERT_EQ(dns_zone_reload(), 0);
    EXPECT_EQ(list_text(), "[" + record_json("edited", "A", "192.0.2.44", 120) + "]");
    // With the file gone the reload fails. The check below wants the edited record still listed,
    // so the old table may be given up only once the new contents have been read.
    fs::remove(zone_file_);
    errno = 0;
    EXPECT_EQ(dns_zone_reload(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(list_text(), "[" + record_json("edited", "A", "192.0.2.44", 120) + "]");
    dns_shutdown();
    EXPECT_EQ(dns_zone_reload(), -1);  // not initialised
}

// A reload that finds a line it cannot load keeps everything the served
// zone is: the table, and with transfers on the serial and the journal, so
// the secondaries are not told of a change that did not happen.
TEST_F(ZoneApi, RefusedReloadKeepsTheTableAndTheSerial) {
    ASSERT_EQ(dns_set_option("transfer-allow", "127.0.0.1"), 0);
    const int port = qv_test::free_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    const std::string list = list_text();
    const uint32_t serial = g_zone_serial.load();
    const size_t journal = journal_size();

    write_file(zone_file_, "garbage line here\n");
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(dns_zone_reload(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("'line' for 'garbage'"),
              std::string::npos);
    EXPECT_EQ(list_text(), list);
    EXPECT_EQ(g_zone_serial.load(), serial);
    EXPECT_EQ(journal_size(), journal);
    EXPECT_EQ(read_file(zone_file_), "garbage line here\n") << "the file is not written";

    write_file(zone_file_, "fixed A 192.0.2.45\n");
    ASSERT_EQ(dns_zone_reload(), 0);
    EXPECT_EQ(list_text(), "[" + record_json("fixed", "A", "192.0.2.45", 120) + "]");
    EXPECT_EQ(g_zone_serial.load(), serial_after(serial));
    dns_server_stop();
    ASSERT_EQ(dns_set_option("transfer-allow", nullptr), 0);
}

// While serving: a set, an unset and a reload are answered from the next
// query on.
TEST_F(ZoneApi, SetUnsetAndReloadWhileServing) {
    const int port = qv_test::free_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    // Sends a real query to the running server and returns a copy of the answer, so the checks see
    // what is served and not only what is in the table.
    auto resolve = [port](const char *name) {
        const char *text = dns_resolve(name, "127.0.0.1", port);
        return std::string(text != nullptr ? text : "(null)");
    };
    ASSERT_EQ(dns_zone_set("web", "A", "192.0.2.80", nullptr, 30), 0);
    ASSERT_EQ(dns_zone_set("alias", "CNAME", "web.example.test.", nullptr, 0), 0);
    // One query for the alias brings back both the CNAME and the A it leads to. The target was set
    // with a final dot, and the answer shows it without one. The TTLs are the default 120 and the
    // given 30.
    EXPECT_EQ(resolve("alias.example.test"),
              "{\"status\":\"NOERROR\",\"answers\":[{\"name\":\"alias.example.test\","
              "\"type\":\"CNAME\",\"value\":\"web.example.test\",\"ttl\":120},"
              "{\"name\":\"web.example.test\",\"type\":\"A\",\"value\":\"192.0.2.80\","
              "\"ttl\":30}]}");
    ASSERT_EQ(dns_zone_set("web", "A", "192.0.2.81", nullptr, 30), 0);
    EXPECT_NE(resolve("web.example.test").find("192.0.2.81"), std::string::npos);
    ASSERT_EQ(dns_zone_unset("web", "A"), 0);
    EXPECT_EQ(resolve("web.example.test").find("192.0.2.8"), std::string::npos);
    write_file(zone_file_, "web A 192.0.2.82\n");
    ASSERT_EQ(dns_zone_reload(), 0);
    EXPECT_NE(resolve("web.example.test").find("192.0.2.82"), std::string::npos);
    // The server must still be running after all the edits, so none of them may work by stopping
    // it.
    EXPECT_EQ(dns_server_status(), 1);
}

// A hand-written file with comments, other types, blank lines and 300
// records, through an update, a removal and an add: every line that is not
// a table record stays in its place, and the file reads back as the table.
TEST_F(ZoneApi, EditsKeepTheRestOfAHandWrittenFile) {
    std::string records;
    for (int i = 0; i < 300; ++i) records += "r" + std::to_string(i) + " A 192.0.2.1\n";
    const std::string head = "# home zone\n\nmail HINFO pc unix\nnap NAPTR \"v=spf1 -all\"\n";
    load_zone(head + "host A 192.0.2.10\n\n# the rest\n" + records);
    ASSERT_EQ(dns_zone_count(), 256);
    ASSERT_EQ(dns_zone_add("host", "192.0.2.11", nullptr), 0);
    ASSERT_EQ(dns_zone_remove("r0"), 0);
    ASSERT_EQ(dns_zone_add("new", "192.0.2.12", nullptr), 0);

    auto line = [](const std::string &name, const std::string &value) {
        char text[128];
        std::snprintf(text, sizeof text, "%-16s %-6s %-20s %u\n", name.c_str(), "A", value.c_str(), 120u);
        return std::string(text);
    };
    std::string expected =
        "# quorvane-dns zone file for example.test\n"
        "# name    type    value           ttl     [internal:ip]\n" +
        head + line("host", "192.0.2.11") + "\n# the rest\n";
    for (int i = 1; i < 255; ++i) expected += line("r" + std::to_string(i), "192.0.2.1");
    expected += line("new", "192.0.2.12");
    for (int i = 255; i < 300; ++i) expected += "r" + std::to_string(i) + " A 192.0.2.1\n";
    EXPECT_EQ(read_file(zone_file_), expected);
    const std::string listed = list_text();
    EXPECT_EQ(list_after_reread(), listed);
}

}  // namespace
