// test_zone_view.cpp - the view the query path reads: what it holds for a
// table, when a change is published, and that a replaced view outlives
// every reader that still holds it.
#include "dns_core.h"
#include "zone_view.h"
#include "zone_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using row = qv_test::zone_line;

// Replaces the table and its domain in one change, as every writer does.
void set_table(const std::vector<row> &rows) { qv_test::set_zone(rows, "home.arpa"); }

std::string bytes_at(const served_zone &z, uint32_t at, int32_t len) {
    return std::string(reinterpret_cast<const char *>(z.at(at)), static_cast<size_t>(len));
}

class ZoneView : public ::testing::Test {
protected:
    void TearDown() override { qv_test::reset_zone(); }
};

TEST_F(ZoneView, NamesDescendantsAndRecordsInWireForm) {
    set_table({
        {"host", kTypeA, "192.0.2.1", "10.0.0.1"},
        {"host", kTypeAaaa, "2001:db8::1"},
        {"a.b.c", kTypeA, "192.0.2.2"},
        {"www", kTypeCname, "host"},
        {"out", kTypeCname, "www.example.org."},
        {"bad", kTypeA, "192.0.2.300", "not-an-address"},
        {"x.example.org", kTypeA, "192.0.2.3"},
    });
    const served_zone_reader reader;
    const served_zone *z = reader.zone();
    ASSERT_NE(z, nullptr);

    struct name_case {
        const char *key;
        bool present, records, descendants;
    };
    const name_case names[] = {
        {"@", true, false, false},  // the apex is always there
        {"host", true, true, false},
        {"a.b.c", true, true, false},
        {"b.c", true, false, true},  // empty non-terminals
        {"c", true, false, true},
        {"example.org", true, false, true},
        {"b", false, false, false},
        {"HOST", false, false, false},  // keys are matched as stored
        {"ost", false, false, false},
    };
    for (const name_case &c : names) {
        SCOPED_TRACE(c.key);
        const served_name *n = z->find(c.key);
        ASSERT_EQ(n != nullptr, c.present);
        if (n == nullptr) continue;
        EXPECT_EQ(n->has_records, c.records);
        EXPECT_EQ(n->has_descendants, c.descendants);
    }

    const served_name *host = z->find("host");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(bytes_at(*z, host->zone_owner_at, host->zone_owner_len),
              std::string("\4host\4home\4arpa\0", 16));
    const served_rrset *a = z->rrset_of(*host, kTypeA);
    ASSERT_NE(a, nullptr);
    const served_record &addr = z->records[a->first];
    EXPECT_EQ(bytes_at(*z, addr.rdata_at, addr.rdlen), std::string("\xC0\x00\x02\x01", 4));
    EXPECT_EQ(bytes_at(*z, addr.internal_at, addr.internal_len),
              std::string("\x0A\x00\x00\x01", 4));
    const served_rrset *aaaa = z->rrset_of(*host, kTypeAaaa);
    ASSERT_NE(aaaa, nullptr);
    EXPECT_EQ(z->records[aaaa->first].rdlen, 16);
    EXPECT_EQ(z->rrset_of(*host, kTypeCname), nullptr);

    // A CNAME target as the query path follows it: in wire form, with the
    // name of the view it leads to, or leaving the zone.
    const served_record &www = z->records[z->rrset_of(*z->find("www"), kTypeCname)->first];
    EXPECT_EQ(bytes_at(*z, www.rdata_at, www.rdlen), std::string("\4host\4home\4arpa\0", 16));
    ASSERT_TRUE(www.target_in_zone);
    EXPECT_EQ(&z->names[static_cast<size_t>(www.target_name)], host);
    const served_record &out = z->records[z->rrset_of(*z->find("out"), kTypeCname)->first];
    EXPECT_FALSE(out.target_in_zone);
    EXPECT_EQ(out.target_name, -1);

    // Values without a wire form stay in the view, marked unservable.
    const served_record &bad = z->records[z->rrset_of(*z->find("bad"), kTypeA)->first];
    EXPECT_EQ(bad.rdlen, -1);
    EXPECT_EQ(bad.internal_len, -1);

    // A name outside the domain is owned as it stands.
    const served_name *outside = z->find("x.example.org");
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(bytes_at(*z, outside->own_owner_at, outside->own_owner_len),
              std::string("\1x\7example\3org\0", 15));
}

// Every change reaches the view without the writer asking for it: the
// table through the exclusive lock's release, the SOA TTL through its
// setter.
TEST_F(ZoneView, ChangesArePublishedWhereTheyAreMade) {
    set_table({{"host", kTypeA, "192.0.2.1"}});
    {
        const served_zone_reader reader;
        ASSERT_NE(reader.zone()->find("host"), nullptr);
    }
    set_table({{"other", kTypeA, "192.0.2.1"}});
    {
        const served_zone_reader reader;
        EXPECT_EQ(reader.zone()->find("host"), nullptr);
        EXPECT_NE(reader.zone()->find("other"), nullptr);
    }
    const int32_t ttl = default_ttl_setting();
    set_default_ttl_setting(4321);
    {
        const served_zone_reader reader;
        const std::vector<uint8_t> &soa = reader.zone()->soa;
        ASSERT_TRUE(reader.zone()->soa_ok);
        // The owner (home.arpa, 11 bytes), type, class, then the TTL.
        ASSERT_GT(soa.size(), 19u);
        EXPECT_EQ(read_u32(soa.data() + 15), 4321u);
    }
    set_default_ttl_setting(ttl);
}

// Readers on several threads while views are replaced: each reader sees a
// whole view, and a replaced view is freed only after its last reader (the
// sanitizers see any read of a freed one).
TEST_F(ZoneView, ReplacedViewsOutliveTheirReaders) {
    set_table({{"one", kTypeA, "192.0.2.1"}});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const served_zone_reader reader;
                const served_zone *z = reader.zone();
                const served_name *one = z->find("one");
                const served_name *two = z->find("two");
                // Each version has exactly one of the two names.
                if ((one != nullptr) == (two != nullptr)) torn.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        set_table({{i % 2 == 0 ? "one" : "two", kTypeA, "192.0.2.1"}});
    }
    stop.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
