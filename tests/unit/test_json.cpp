// test_json.cpp - json_escape: backslashes before quotes and backslashes, control bytes dropped, output cut inside its capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dns_core.h"

namespace {

struct escape_case {
    const char *what;
    std::string source;
    int32_t cap;
    std::string expected;
};

TEST(JsonEscape, EscapesDropsAndCutsAsDocumented) {
    const escape_case cases[] = {
        {"empty source", "", 512, ""},
        {"plain text unchanged", "host.example", 512, "host.example"},
        {"quote and backslash escaped", "a\"b\\c", 512, "a\\\"b\\\\c"},
        {"tab and line feed dropped", "a\tb\nc", 512, "abc"},
        {"every control byte dropped", std::string("\x01\x02\x1f" "x", 4), 512, "x"},
        {"DEL and high bytes copied", "\x7f\xc3\xa9\xff", 512, "\x7f\xc3\xa9\xff"},
        {"long plain text stops at cap-2", std::string(200, 'x'), 128, std::string(126, 'x')},
        {"a pair may take the last byte before the NUL", std::string(125, 'x') + "\"", 128,
         std::string(125, 'x') + "\\\""},
        {"dropped bytes do not count", std::string(130, '\t') + "ab", 5, "ab"},
        {"smallest capacity", "abc", 3, "a"},
        {"smallest capacity with a quote", "\"x", 3, "\\\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out(static_cast<size_t>(c.cap) + 16, '#');
        json_escape(out.data(), c.cap, c.source.c_str());
        const size_t len = std::strlen(out.c_str());
        EXPECT_EQ(std::string(out.c_str(), len), c.expected);
        EXPECT_LT(len, static_cast<size_t>(c.cap));
        // Nothing is written past the NUL.
        EXPECT_EQ(out.find_first_not_of('#', len + 1), std::string::npos);
    }
}

// A name of 255 characters that all need escaping, the worst case that the
// zone and resolve reports pass, comes out whole in 510 bytes.
TEST(JsonEscape, WorstCaseNameFitsNameCapacity) {
    const std::string source(255, '\\');
    char out[512];
    json_escape(out, sizeof out, source.c_str());
    EXPECT_EQ(std::string(out), std::string(510, '\\'));
}

}  // namespace
