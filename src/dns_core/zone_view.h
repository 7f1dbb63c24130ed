// zone_view.h - the zone as the query path serves it: an immutable view
// compiled from the table after every change, with names found by hash, the
// records of each name and type in wire form, and the apex SOA and NS
// records ready to copy. One view is published at a time through an atomic
// pointer; a query reads it with no lock.
#pragma once

#include "dns_core.h"

#include <string>
#include <string_view>
#include <vector>

// One record of the table as a reply carries it.
struct served_record {
    uint32_t ttl = 0;
    // The RDATA in wire form at rdata_at of served_zone::bytes; -1 when the
    // value has none (an A or AAAA value that is no address, a CNAME target
    // that names nothing, a type the zone cannot serve): the record fails
    // the answer it is asked for.
    int32_t rdlen = -1;
    uint32_t rdata_at = 0;
    // A records: the split-horizon address for private clients, 4 bytes at
    // internal_at; 0 when none is set, -1 when the one set is no address.
    int32_t internal_len = 0;
    uint32_t internal_at = 0;
    // CNAME, PTR, MX and SRV records: the name of the zone the target is
    // (an index into served_zone::names, -1 when no name of the view has
    // that key; for a CNAME whose target does not exist, the wildcard that
    // covers it, if any), and whether the target is the domain or under it
    // at all.
    int32_t target_name = -1;
    bool target_in_zone = false;
};

// The records of one name and type, in table order: every record of the
// table, a record written twice once, and of CNAME records the first only.
struct served_rrset {
    uint16_t type = 0;
    uint32_t first = 0;  // index into served_zone::records
    uint32_t count = 0;
};

// A name of the view: a key of the table ("@", "www", or a name outside the
// domain as stored), or a name with records below it only.
struct served_name {
    std::string key;
    bool has_records = false;
    // A key of the table ends in ".<key>" (RFC 8020: an empty non-terminal
    // exists).
    bool has_descendants = false;
    // The owner a reply writes for this name, in wire form at owner_at of
    // served_zone::bytes: the key under the domain when asked in it (in
    // lower case; the domain itself for "@"), and the key as it stands when
    // asked as a name outside the domain. -1 when that name has no wire form.
    int32_t zone_owner_len = -1;
    uint32_t zone_owner_at = 0;
    int32_t own_owner_len = -1;
    uint32_t own_owner_at = 0;
    uint32_t rrsets_at = 0;  // index into served_zone::rrsets
    uint32_t rrset_count = 0;
};

struct served_zone {
    std::string domain;  // g_domain as set
    std::vector<served_name> names;
    std::vector<int32_t> table_order;  // the names with records, in table order
    std::vector<int32_t> slots;  // open addressing over names, -1 empty
    uint32_t slot_mask = 0;
    std::vector<served_rrset> rrsets;
    std::vector<served_record> records;
    std::vector<uint8_t> bytes;  // every RDATA and owner name
    // The apex SOA record (owner, type, class, TTL, RDATA) as the negative
    // answers carry it, and the apex NS RRset; empty with *_ok false when
    // they cannot be built.
    std::vector<uint8_t> soa;
    bool soa_ok = false;
    std::vector<uint8_t> apex_ns;
    int32_t apex_ns_records = 0;
    bool apex_ns_ok = false;
    // The apex NS names that are names of the view, for their glue.
    std::vector<int32_t> apex_ns_targets;
    uint32_t serial = 0;
    bool cyclic = false;  // rrset-order cyclic: each query starts its RRsets one further on

    // The name of that key, or null. No allocation.
    const served_name *find(std::string_view key) const noexcept;
    // The records of that type at name, or null when it has none.
    const served_rrset *rrset_of(const served_name &name, uint16_t type) const noexcept;
    const uint8_t *at(uint32_t offset) const noexcept { return bytes.data() + offset; }
    // RFC 4592: the wildcard "*.<closest encloser>" that a name of the
    // domain (by key, "@" for the apex) that does not exist matches, or
    // null: none, or the name exists. No allocation.
    const served_name *wildcard_for(std::string_view key) const noexcept;
};

// publish_zone_view_held (dns_core.h) compiles the table, g_domain, the
// serial, the SOA TTL and the apex NS names into a new view and publishes
// it; the view it replaces is freed once no reader can hold it. Its caller
// holds g_zone_lock (shared or exclusive). It keeps the current view when
// memory runs out.

// Holds the published view for one query: no lock, no allocation; the view
// stays valid until the reader is destroyed. Readers must not nest, and a
// thread that holds one publishes no view.
class served_zone_reader {
public:
    served_zone_reader() noexcept;
    ~served_zone_reader();
    served_zone_reader(const served_zone_reader &) = delete;
    served_zone_reader &operator=(const served_zone_reader &) = delete;
    // Null before the first view is published.
    const served_zone *zone() const noexcept { return zone_; }

private:
    unsigned shard_;
    unsigned parity_;
    const served_zone *zone_;
};
