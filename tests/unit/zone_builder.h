// zone_builder.h - the zone a unit test serves, built from readable lines
// (name, type, value, internal address, TTL). The table, its domain and the
// view the query path reads are written as the zone API writes them: under
// the writers' mutex and the zone lock held exclusive, whose release
// publishes the view of the table as it then stands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dns_core.h"

namespace qv_test {

// One record of the table. name is a zone key as the table stores it: "@"
// for the domain, "www" for a name under it, a name outside the domain as
// it stands. A value or internal address is text, as the zone file holds it.
struct zone_line {
    std::string name;
    uint16_t type = kTypeA;
    std::string value;
    std::string internal{};
    uint32_t ttl = 300;
};

namespace zone_builder_detail {

// A text the table cannot hold whole fails the test: a builder that cut it
// silently would serve another zone than the one the test reads as.
inline void copy_field(char *dst, size_t cap, const std::string &text, const char *field) {
    EXPECT_LT(text.size(), cap) << field << " does not fit the table: " << text;
    copy_text(dst, cap, text.c_str());
}

inline zone_record record_of(const zone_line &line) {
    zone_record rec{};
    copy_field(rec.name, sizeof rec.name, line.name, "name");
    rec.type = line.type;
    copy_field(rec.value, sizeof rec.value, line.value, "value");
    copy_field(rec.internal, sizeof rec.internal, line.internal, "internal address");
    rec.ttl = line.ttl;
    return rec;
}

// Runs change on the table with both writers' locks held; the view is
// published as the zone lock is released.
template <typename Change>
void change_zone(Change change) {
    std::lock_guard writer(g_zone_write_mutex);
    std::unique_lock zone(g_zone_lock);
    change();
}

}  // namespace zone_builder_detail

// The table holds exactly lines, in their order, under domain (the domain
// stays when it is null); both change in one step, so no reader sees one
// without the other.
inline void set_zone(const std::vector<zone_line> &lines, const char *domain = nullptr) {
    ASSERT_LE(lines.size(), static_cast<size_t>(kMaxZoneRecords)) << "more lines than the table holds";
    zone_builder_detail::change_zone([&] {
        if (domain != nullptr) copy_domain(g_domain, domain);
        g_zone_count = 0;
        for (const zone_line &line : lines) {
            g_zones[static_cast<size_t>(g_zone_count++)] = zone_builder_detail::record_of(line);
        }
    });
}

// The lines after the records the table already holds.
inline void add_to_zone(const std::vector<zone_line> &lines) {
    zone_builder_detail::change_zone([&] {
        for (const zone_line &line : lines) {
            ASSERT_LT(g_zone_count, kMaxZoneRecords) << "the table is full";
            g_zones[static_cast<size_t>(g_zone_count++)] = zone_builder_detail::record_of(line);
        }
    });
}

inline void add_to_zone(const zone_line &line) { add_to_zone(std::vector<zone_line>{line}); }

// The table as it stands, as lines: to change a record of a zone a test
// loaded, and set the lines again.
inline std::vector<zone_line> zone_lines() {
    std::shared_lock zone(g_zone_lock);
    std::vector<zone_line> lines;
    for (int32_t i = 0; i < g_zone_count; ++i) {
        const zone_record &rec = g_zones[static_cast<size_t>(i)];
        lines.push_back({rec.name, rec.type, rec.value, rec.internal, rec.ttl});
    }
    return lines;
}

// An empty table, and its view published; the domain set to domain first
// when one is given. What a test starts from and leaves behind.
inline void reset_zone(const char *domain = nullptr) {
    zone_builder_detail::change_zone([&] {
        if (domain != nullptr) copy_domain(g_domain, domain);
        g_zone_count = 0;
    });
}

}  // namespace qv_test
