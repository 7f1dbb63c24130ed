// test_zone_store.cpp - the zone table's text routines: trim, str_lower, find_zone_record.
#include "front_end.h"
#include "zone_builder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Pins down the edge cases of trimming, lowercasing and name lookup with GoogleTest. The trim
// cases run from a table through one scratch buffer, and the lowercasing cases compare against a
// separately built string. The lookup tests share the global zone table through a fixture that
// empties it before each test, so the expected indexes follow the order of the add calls.
TEST(Trim, StripsBlanksAtTheEndsAndKeepsInnerOnes) {
    struct Case {
        const char *what;
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"leading spaces, trailing space CR LF", "  host  A\t1.2.3.4 \r\n", "host  A\t1.2.3.4"},
        {"only spaces and tabs", " \t \t", ""},
        {"a single line feed stays", "\n", "\n"},
        {"a single space goes", " ", ""},
        {"form feed at the end is no blank", "abc\f", "abc\f"},
        {"vertical tab at the end is no blank", "abc\v", "abc\v"},
        {"CR and LF at the start stay", "\r\nabc", "\r\nabc"},
        {"tabs before and after", "\t\tword\t\t", "word"},
        {"empty text", "", ""},
        {"nothing to strip", "x", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // trim edits its argument in place, so each literal is copied into a writable buffer
        // first.
        char buf[64];
        copy_text(buf, sizeof buf, c.in);
        trim(buf);
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(StrLower, LowersAsciiAndCutsAtTheCapacity) {
    std::string mixed;
    for (int i = 0; i < 300; ++i) mixed += (i % 2 == 0) ? 'A' + (i % 26) : 'a' + (i % 26);
    char out[kNameCap];
    str_lower(out, mixed.c_str(), sizeof out);
    // 300 letters go in and 255 are expected back: the last byte of the buffer holds the
    // terminator.
    std::string expected = mixed.substr(0, 255);
    for (char &ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string(out), expected);

    // Filled beforehand, so a call that wrote nothing would fail; a capacity of 1 has room for the
    // terminator alone.
    char tiny[4] = "xyz";
    str_lower(tiny, "ABC", 1);
    EXPECT_STREQ(tiny, "");

    str_lower(out, "Host-1.Example", sizeof out);
    EXPECT_STREQ(out, "host-1.example");
}

class FindZoneRecord : public ::testing::Test {
protected:
    void SetUp() override { qv_test::reset_zone(); }
    void add(const char *name, uint16_t type) { qv_test::add_to_zone({name, type, "192.0.2.1"}); }
};

TEST_F(FindZoneRecord, FindsTheFirstRecordOfANameInAnyCase) {
    EXPECT_EQ(find_zone_record("host"), -1);  // empty table

    add("other", kTypeA);
    add("host", kTypeAaaa);
    add("host", kTypeA);
    // Slots 1 and 2 both hold host with different types; the lower index wins.
    EXPECT_EQ(find_zone_record("HOST"), 1);
    EXPECT_EQ(find_zone_record("host"), 1);
    EXPECT_EQ(find_zone_record("missing"), -1);
    EXPECT_EQ(find_zone_record("hos"), -1);
}

TEST_F(FindZoneRecord, ComparesOnlyTheFirst255CharactersOfALongName) {
    const std::string stored(255, 'n');
    add(stored.c_str(), kTypeA);
    // 260 characters match the stored 255, since the tail is ignored; 254 do not.
    EXPECT_EQ(find_zone_record((stored + "EXTRA").c_str()), 0);
    EXPECT_EQ(find_zone_record(stored.substr(0, 254).c_str()), -1);
}

// The raw table: a record left in a slot past the count is no record.
TEST_F(FindZoneRecord, IgnoresSlotsBeyondTheCount) {
    add("host", kTypeA);
    // The record is still in slot 0; only the count hides it.
    g_zone_count = 0;
    EXPECT_EQ(find_zone_record("host"), -1);
}

}  // namespace
