// test_config.cpp - load_config: the five DNS_* variables, the upstream list and its built-in fallback.
#include "front_end.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The fixture unsets these names around each test, so a value from the shell or an earlier test
// can't reach load_config. A variable that a new test sets has to be listed here too, or it stays
// set for the tests after it.
const char *const kVariables[] = {"DNS_LISTEN", "DNS_UPSTREAM", "DNS_ZONE_FILE", "DNS_DEFAULT_TTL",
                                  "DNS_DOMAIN"};

// Reads the slots below g_upstream_count and ignores the rest, so storing 0 in the count is enough
// to empty the list. The slots hold addresses in network byte order, as inet_ntop reads them
// directly.
std::vector<std::string> upstream_list() {
    std::vector<std::string> out;
    const int32_t count = g_upstream_count.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        char text[INET_ADDRSTRLEN];
        const uint32_t address = g_upstreams[static_cast<size_t>(i)].load();
        inet_ntop(AF_INET, &address, text, sizeof text);
        out.emplace_back(text);
    }
    return out;
}

std::string addresses(int first, int count) {
    std::string list;
    for (int i = first; i < first + count; ++i) {
        if (!list.empty()) list += ",";
        list += "127.0.0." + std::to_string(i);
    }
    return list;
}

std::vector<std::string> address_list(int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i) out.push_back("127.0.0." + std::to_string(i));
    return out;
}

class LoadConfig : public ::testing::Test {
protected:
    // The other settings are process globals that carry over between tests, so a test that reads
    // one gives it a value first.
    void SetUp() override {
        unset_all();
        g_upstream_count.store(0);
    }
    void TearDown() override { unset_all(); }

    static void unset_all() {
        for (const char *name : kVariables) unsetenv(name);
    }

    // The 1 lets setenv overwrite, which the table loops need. An empty value leaves the variable
    // set to "", not unset.
    static void set(const char *name, const std::string &value) {
        setenv(name, value.c_str(), 1);
    }
};

TEST_F(LoadConfig, ListenAddressDropsThePort) {
    struct Case {
        const char *what;
        std::string value;
        std::string expected;
    };
    // The order matters: the last row leaves 127 a's in g_listen_addr for the check after the
    // loop. Its value has 133 characters, and the first 127 hold no colon to split at.
    const Case cases[] = {
        {"address and port", "127.0.0.1:53", "127.0.0.1"},
        {"address only", "10.1.2.3", "10.1.2.3"},
        {"port only", ":53", ""},
        {"the last colon splits", "[::1]:5300", "[::1]"},
        {"cut to 127 bytes before the colon is looked for", std::string(130, 'a') + ":53",
         std::string(127, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set("DNS_LISTEN", c.value);
        load_config();
        EXPECT_EQ(std::string(g_listen_addr), c.expected);
    }
    set("DNS_LISTEN", "");
    // Differs from ":53" above, which does store an empty address.
    load_config();
    EXPECT_EQ(std::string(g_listen_addr), std::string(127, 'a')) << "empty counts as absent";
}

TEST_F(LoadConfig, UpstreamListParsing) {
    struct Case {
        const char *what;
        const char *value;  // null: unset
        std::vector<std::string> expected;
    };
    const std::vector<std::string> built_in = {"9.9.9.9", "1.1.1.1"};
    // Must outlive the table, whose row keeps a pointer into this string.
    const std::string ten = addresses(1, 10);
    const Case cases[] = {
        {"blanks, junk and empty pieces skipped", " \t127.0.0.2 ,not-an-ip,,127.0.0.3,",
         {"127.0.0.2", "127.0.0.3"}},
        {"at most eight addresses", ten.c_str(), address_list(1, 8)},
        {"only dotted quads count", "127.1,0x7f.0.0.1,127.0.0.256,127.0.0.9",
         {"127.0.0.9"}},
        {"no valid address falls back to the built-in resolvers", "bogus, ,", built_in},
        {"unset falls back to the built-in resolvers", nullptr, built_in},
        {"empty falls back to the built-in resolvers", "", built_in},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // load_config appends to the list, so without this reset a row would start with the
        // addresses of the row before, and the fallback rows would not see an empty list.
        g_upstream_count.store(0);
        if (c.value != nullptr) set("DNS_UPSTREAM", c.value);
        else unsetenv("DNS_UPSTREAM");
        load_config();
        EXPECT_EQ(upstream_list(), c.expected);
    }
}

// The first call stores .1 to .5; the second adds .1 to .3 and stops at eight, with duplicates
// kept.
TEST_F(LoadConfig, RepeatedCallsAppendUpToEightAndKeepTheList) {
    set("DNS_UPSTREAM", addresses(1, 5));
    load_config();
    load_config();
    std::vector<std::string> expected = address_list(1, 5);
    const std::vector<std::string> again = address_list(1, 3);
    expected.insert(expected.end(), again.begin(), again.end());
    EXPECT_EQ(upstream_list(), expected);

    // With a list already present, an unset variable must not bring in the built-in resolvers.
    unsetenv("DNS_UPSTREAM");
    load_config();
    EXPECT_EQ(upstream_list(), expected);
}

TEST_F(LoadConfig, DefaultTtl) {
    struct Case {
        const char *what;
        const char *value;  // null: unset
        int32_t expected;
    };
    // Text that is not a number gives 0, not the default of 60, which is kept for unset and empty.
    const Case cases[] = {
        {"a number", "300", 300},
        {"not a number", "abc", 0},
        {"negative", "-5", -5},
        {"leading blanks and a sign, stops at a non-digit", "  +42s", 42},
        {"above the signed 32-bit range is clamped", "99999999999", INT32_MAX},
        {"below the signed 32-bit range is clamped", "-99999999999", INT32_MIN},
        {"one past the range", "2147483648", INT32_MAX},
        {"unset resets to 60", nullptr, 60},
        {"empty resets to 60", "", 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // No row expects 1234, so a call that leaves the old value in place fails.
        g_default_ttl.store(1234);
        if (c.value != nullptr) set("DNS_DEFAULT_TTL", c.value);
        else unsetenv("DNS_DEFAULT_TTL");
        load_config();
        EXPECT_EQ(g_default_ttl.load(), c.expected);
    }
}

TEST_F(LoadConfig, ZoneFileAndDomainAreCopiedCutOrKept) {
    set("DNS_ZONE_FILE", "/var/lib/qv/zones.conf");
    set("DNS_DOMAIN", "LAN.Example");
    // The three later calls in this test build on the values stored here.
    load_config();
    EXPECT_STREQ(g_zone_file, "/var/lib/qv/zones.conf");
    EXPECT_STREQ(g_domain, "LAN.Example") << "letter case is kept";

    set("DNS_ZONE_FILE", "");
    unsetenv("DNS_DOMAIN");
    load_config();
    EXPECT_STREQ(g_zone_file, "/var/lib/qv/zones.conf");
    EXPECT_STREQ(g_domain, "LAN.Example");

    set("DNS_ZONE_FILE", "/" + std::string(600, 'z'));
    set("DNS_DOMAIN", std::string(300, 'd'));
    // The path has 601 characters and 511 are kept, the slash and 510 z's. The domain goes from
    // 300 to 255.
    load_config();
    EXPECT_EQ(std::string(g_zone_file), "/" + std::string(510, 'z'));
    EXPECT_EQ(std::string(g_domain), std::string(255, 'd'));

    set("DNS_DOMAIN", "lan.example.");
    load_config();
    EXPECT_STREQ(g_domain, "lan.example") << "one trailing dot is dropped";
}

TEST_F(LoadConfig, ListenAndUpstreamsUnsetKeepTheirValues) {
    // Written straight into the global, because DNS_LISTEN stays unset for the whole test.
    copy_text(g_listen_addr, sizeof g_listen_addr, "192.0.2.53");
    set("DNS_UPSTREAM", "127.0.0.7");
    load_config();
    unsetenv("DNS_UPSTREAM");
    load_config();
    EXPECT_STREQ(g_listen_addr, "192.0.2.53");
    EXPECT_EQ(upstream_list(), std::vector<std::string>{"127.0.0.7"});
}

}  // namespace
