// test_record_types.cpp - the table of record types: names both ways, and
// each zone type's codec turning a value to wire form and back.
#include "record_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

TEST(RecordTypes, ZoneTypesAreFoundByNameAndHaveACodec) {
    for (const char *word : {"A", "aaaa", "CName"}) {
        SCOPED_TRACE(word);
        const record_type *t = zone_type_named(word);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->zone);
        EXPECT_NE(t->text_to_wire, nullptr);
        EXPECT_NE(t->wire_to_text, nullptr);
        EXPECT_NE(t->value_is, nullptr);
        EXPECT_EQ(record_type_of(t->code), t);
    }
    // Named, but not a type a zone record may have.
    EXPECT_EQ(zone_type_named("MX"), nullptr);
    EXPECT_STREQ(record_type_name(15), "MX");
    EXPECT_STREQ(record_type_name(kTypeAny), "ANY");
    EXPECT_EQ(record_type_name(99), nullptr);
    EXPECT_EQ(zone_type_named(""), nullptr);
}

TEST(RecordTypes, ValuesGoToWireFormAndBack) {
    struct codec_case {
        uint16_t type;
        const char *text;
        bytes wire;       // empty: no such value
        const char *back;  // the text the wire form reads as
    };
    const std::vector<codec_case> cases = {
        {kTypeA, "192.0.2.1", {192, 0, 2, 1}, "192.0.2.1"},
        {kTypeA, "192.0.2.256", {}, nullptr},
        {kTypeA, "2001:db8::1", {}, nullptr},
        {kTypeAaaa, "2001:DB8:0:0::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "2001:db8::1"},
        {kTypeAaaa, "1::2::3", {}, nullptr},
        {kTypeCname, "www.example.org", {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                         3, 'o', 'r', 'g', 0},
         "www.example.org"},
        {kTypeCname, "a..b", {}, nullptr},
    };
    for (const codec_case &c : cases) {
        SCOPED_TRACE(c.text);
        const record_type *t = record_type_of(c.type);
        ASSERT_NE(t, nullptr);
        uint8_t wire[kWireNameCap + 1];
        const int32_t len = t->text_to_wire(c.text, wire, sizeof wire);
        if (c.wire.empty()) {
            EXPECT_EQ(len, -1);
            continue;
        }
        ASSERT_EQ(len, static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(bytes(wire, wire + len), c.wire);
        char text[kNameCap];
        ASSERT_TRUE(t->wire_to_text(wire, len, 0, len, text, sizeof text));
        EXPECT_STREQ(text, c.back);
        // An address's RDATA must be whole; a short one does not read.
        if (c.type != kTypeCname) {
            EXPECT_FALSE(t->wire_to_text(wire, len, 0, len - 1, text, sizeof text));
        }
    }
}

}  // namespace
