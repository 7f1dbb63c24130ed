// zone_view.cpp - compiles the zone table into the view the query path
// reads, publishes it, and frees a replaced view once no reader holds it.
//
// Reclamation: a reader counts itself in its thread shard's slot under the
// current parity, checks the parity again and then loads the view. A
// publisher swaps the view, flips the parity and waits until every slot of
// the old parity drains; a reader that entered under the new parity loaded
// the new view, so once the old parity is empty nobody holds the old view.
// Readers never wait; a publisher waits for readers that each hold a view
// for one answer only. All of it in sequentially consistent order, so a
// reader's count and the publisher's check cannot both miss each other.
#include "zone_view.h"

#include "options.h"
#include "record_types.h"
#include "zone_serial.h"

#include <arpa/inet.h>
#include <sched.h>

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

namespace {

struct alignas(64) reader_slot {
    std::array<std::atomic<uint32_t>, 2> readers{};
};

std::array<reader_slot, kThreadShards> g_reader_slots{};
std::atomic<unsigned> g_parity{0};
std::atomic<const served_zone *> g_current{nullptr};
// One publisher at a time, taken with g_zone_lock held (see sync.h).
qv_mutex g_publish_mutex;

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

uint32_t key_hash(std::string_view key) noexcept {
    uint32_t h = kFnvOffset;
    for (const char c : key) h = (h ^ static_cast<uint8_t>(c)) * kFnvPrime;
    return h;
}

std::string_view text_view(const char *text, size_t cap) {
    return std::string_view(text, strnlen(text, cap));
}

// The records of one name and type while the view is built, in table order.
struct pending_rrset {
    uint16_t type;
    std::vector<int32_t> rows;
};

class view_builder {
public:
    explicit view_builder(served_zone &z) : z_(z) {}

    // The caller holds g_zone_lock.
    void build() NO_THREAD_SAFETY_ANALYSIS {
        z_.domain = std::string(text_view(g_domain, sizeof g_domain));
        lower_domain_ = z_.domain;
        for (char &c : lower_domain_) c = ascii_lower(c);
        const int32_t count = g_zone_count < kMaxZoneRecords ? g_zone_count : kMaxZoneRecords;
        name_of("@");  // the apex always exists
        for (int32_t i = 0; i < count; ++i) add_row(i);
        for (int32_t i = 0; i < count; ++i) note_ancestors(text_view(g_zones[i].name, kNameCap));
        rrsets_.resize(z_.names.size());
        for (int32_t i = 0; i < count; ++i) group_row(i);
        for (size_t n = 0; n < z_.names.size(); ++n) emit_name(n);
        fill_slots();
        link_cname_wildcards();
        fill_apex();
    }

private:
    int32_t name_of(std::string_view key) {
        const auto [it, added] =
            index_.try_emplace(std::string(key), static_cast<int32_t>(z_.names.size()));
        if (added) {
            served_name name;
            name.key = std::string(key);
            z_.names.push_back(std::move(name));
        }
        return it->second;
    }

    int32_t existing_name(std::string_view key) const {
        const auto it = index_.find(std::string(key));
        return it == index_.end() ? -1 : it->second;
    }

    void add_row(int32_t row) NO_THREAD_SAFETY_ANALYSIS {
        const int32_t n = name_of(text_view(g_zones[row].name, kNameCap));
        served_name &name = z_.names[static_cast<size_t>(n)];
        if (!name.has_records) z_.table_order.push_back(n);
        name.has_records = true;
    }

    // Every name that a key ends in after one of its dots (at least one
    // byte in) has descendants.
    void note_ancestors(std::string_view key) {
        for (size_t i = 1; i < key.size(); ++i) {
            if (key[i] != '.') continue;
            const int32_t n = name_of(key.substr(i + 1));
            z_.names[static_cast<size_t>(n)].has_descendants = true;
        }
    }

    void group_row(int32_t row) NO_THREAD_SAFETY_ANALYSIS {
        const zone_record &rec = g_zones[row];
        const int32_t n = existing_name(text_view(rec.name, kNameCap));
        std::vector<pending_rrset> &sets = rrsets_[static_cast<size_t>(n)];
        for (pending_rrset &set : sets) {
            if (set.type != rec.type) continue;
            // A name has one CNAME (RFC 1034 section 3.6.2): the first.
            if (rec.type != kTypeCname) set.rows.push_back(row);
            return;
        }
        sets.push_back(pending_rrset{rec.type, {row}});
    }

    bool same_bytes(int32_t len_a, uint32_t at_a, int32_t len_b, uint32_t at_b) const {
        if (len_a != len_b) return false;
        return len_a <= 0 || std::memcmp(z_.at(at_a), z_.at(at_b), static_cast<size_t>(len_a)) == 0;
    }

    // An RRset is a set (RFC 2181 section 5): a record whose public RDATA
    // the set already holds is served once, as the first of them is (its
    // internal address included).
    bool already_held(const served_rrset &set, const served_record &rec) const {
        for (uint32_t i = set.first; i < set.first + set.count; ++i) {
            const served_record &other = z_.records[i];
            if (same_bytes(other.rdlen, other.rdata_at, rec.rdlen, rec.rdata_at)) return true;
        }
        return false;
    }

    uint32_t add_bytes(const uint8_t *data, size_t len) {
        const auto at = static_cast<uint32_t>(z_.bytes.size());
        z_.bytes.insert(z_.bytes.end(), data, data + len);
        return at;
    }

    // A name text in wire form; -1 when it has none.
    int32_t add_wire_name(const std::string &text, uint32_t *at) {
        uint8_t wire[kWireNameCap + 1];
        const int32_t len = dns_encode_name(wire, sizeof wire, text.c_str());
        if (len < 0) return -1;
        *at = add_bytes(wire, static_cast<size_t>(len));
        return len;
    }

    void emit_name(size_t n) NO_THREAD_SAFETY_ANALYSIS {
        served_name &name = z_.names[n];
        if (name.has_records) {
            const std::string under =
                name.key == "@" ? lower_domain_ : name.key + "." + lower_domain_;
            name.zone_owner_len = add_wire_name(under, &name.zone_owner_at);
            name.own_owner_len = add_wire_name(name.key, &name.own_owner_at);
        }
        name.rrsets_at = static_cast<uint32_t>(z_.rrsets.size());
        for (const pending_rrset &set : rrsets_[n]) {
            served_rrset out;
            out.type = set.type;
            out.first = static_cast<uint32_t>(z_.records.size());
            for (const int32_t row : set.rows) {
                const served_record rec = record_of(g_zones[row]);
                if (rec.rdlen >= 0 && already_held(out, rec)) continue;
                z_.records.push_back(rec);
                ++out.count;
            }
            z_.rrsets.push_back(out);
        }
        name.rrset_count = static_cast<uint32_t>(z_.rrsets.size()) - name.rrsets_at;
    }

    // A value text in the wire form of its type; -1 when it has none.
    int32_t add_value(const record_type &type, const char *text, size_t cap, uint32_t *at) {
        char copy[kRecordValueCap];
        copy_text(copy, sizeof copy, std::string(text_view(text, cap)).c_str());
        uint8_t wire[kValueWireCap];
        const int32_t len = type.text_to_wire(copy, z_.domain, wire, sizeof wire);
        if (len < 0) return -1;
        *at = add_bytes(wire, static_cast<size_t>(len));
        return len;
    }

    served_record record_of(const zone_record &rec) {
        served_record out;
        out.ttl = rec.ttl;
        const record_type *type = record_type_of(rec.type);
        if (type == nullptr || !type->zone) return out;
        if (rec.type == kTypeCname) {
            cname_of(rec, &out);
            return out;
        }
        out.rdlen = add_value(*type, rec.value, sizeof rec.value, &out.rdata_at);
        target_of(*type, &out);
        // The split horizon is for IPv4 clients, so for A records only.
        if (rec.type == kTypeA && rec.internal[0] != '\0') {
            out.internal_len =
                add_value(*type, rec.internal, sizeof rec.internal, &out.internal_at);
        }
        return out;
    }

    // The name of the view that a PTR, MX or SRV target names, as the RDATA
    // holds it.
    void target_of(const record_type &type, served_record *out) {
        if (type.target_at < 0 || out->rdlen < 0) return;
        char target[kNameCap];
        if (dns_decode_name(z_.at(out->rdata_at), out->rdlen, type.target_at, target,
                            sizeof target) < 0)
            return;
        target_in_view(target, out);
    }

    void target_in_view(std::string_view target, served_record *out) const {
        std::string_view key;
        out->target_in_zone = name_under_zone(target, z_.domain, &key);
        if (out->target_in_zone) out->target_name = existing_name(key);
    }

    // The target as cname_target.cpp reads it, and the name of the view it
    // leads to.
    void cname_of(const zone_record &rec, served_record *out) {
        char target[kNameCap];
        if (cname_target_name(text_view(rec.value, sizeof rec.value), z_.domain, target) !=
            target_fault::none)
            return;
        out->rdlen = add_wire_name(target, &out->rdata_at);
        if (out->rdlen < 0) return;
        target_in_view(target, out);
    }

    // A CNAME target of the zone that does not exist leads to the wildcard
    // that covers it (RFC 4592 section 4.3), so that a chain goes on with
    // the records the target is answered with. Needs the slots.
    void link_cname_wildcards() {
        for (const served_rrset &set : z_.rrsets) {
            if (set.type != kTypeCname) continue;
            served_record &rec = z_.records[set.first];
            if (!rec.target_in_zone || rec.rdlen < 0) continue;
            if (rec.target_name >= 0) {
                const served_name &n = z_.names[static_cast<size_t>(rec.target_name)];
                if (n.has_records || n.has_descendants || n.key == "@") continue;
            }
            char target[kNameCap];
            if (dns_decode_name(z_.at(rec.rdata_at), rec.rdlen, 0, target, sizeof target) < 0)
                continue;
            std::string_view key;
            if (!name_under_zone(target, z_.domain, &key)) continue;
            const served_name *wild = z_.wildcard_for(key);
            if (wild != nullptr) rec.target_name = static_cast<int32_t>(wild - z_.names.data());
        }
    }

    // The apex NS names of the zone that the view holds, for their glue.
    void fill_apex_ns_targets() {
        apex_ns_list names;
        const int32_t count = apex_ns_names(names);
        for (int32_t i = 0; i < count; ++i) {
            std::string_view name = names[static_cast<size_t>(i)].data();
            if (!name.empty() && name.back() == '.') name.remove_suffix(1);
            served_record probe;
            target_in_view(name, &probe);
            if (probe.target_name >= 0) z_.apex_ns_targets.push_back(probe.target_name);
        }
    }

    void fill_slots() {
        size_t size = 8;
        while (size < z_.names.size() * 2) size *= 2;
        z_.slots.assign(size, -1);
        z_.slot_mask = static_cast<uint32_t>(size - 1);
        for (size_t n = 0; n < z_.names.size(); ++n) {
            uint32_t slot = key_hash(z_.names[n].key) & z_.slot_mask;
            while (z_.slots[slot] >= 0) slot = (slot + 1) & z_.slot_mask;
            z_.slots[slot] = static_cast<int32_t>(n);
        }
    }

    // The apex records exactly as the builders write them.
    void fill_apex() {
        uint8_t buf[kMessageCap];
        const int32_t soa_len = dns_append_zone_soa(buf, sizeof buf, 0);
        z_.soa_ok = soa_len > 0;
        if (z_.soa_ok) z_.soa.assign(buf, buf + soa_len);
        int32_t added = 0;
        const int32_t ns_len = dns_append_apex_ns(buf, sizeof buf, 0, &added);
        z_.apex_ns_ok = ns_len >= 0;
        if (z_.apex_ns_ok) {
            z_.apex_ns.assign(buf, buf + ns_len);
            z_.apex_ns_records = added;
        }
        fill_apex_ns_targets();
        z_.serial = g_zone_serial.load(std::memory_order_relaxed);
        z_.cyclic = rrset_order_cyclic();
    }

    served_zone &z_;
    std::string lower_domain_;
    std::unordered_map<std::string, int32_t> index_;
    std::vector<std::vector<pending_rrset>> rrsets_;
};

// Frees old once no reader can hold it. The caller holds g_publish_mutex.
void retire(const served_zone *old) {
    const unsigned parity = g_parity.load(std::memory_order_relaxed);
    g_parity.store(parity ^ 1u, std::memory_order_seq_cst);
    for (reader_slot &slot : g_reader_slots) {
        while (slot.readers[parity].load(std::memory_order_seq_cst) != 0) sched_yield();
    }
    delete old;
}

}  // namespace

const served_name *served_zone::find(std::string_view key) const noexcept {
    if (slots.empty()) return nullptr;
    for (uint32_t slot = key_hash(key) & slot_mask;; slot = (slot + 1) & slot_mask) {
        const int32_t n = slots[slot];
        if (n < 0) return nullptr;
        const served_name &name = names[static_cast<size_t>(n)];
        if (name.key.size() == key.size() &&
            std::memcmp(name.key.data(), key.data(), key.size()) == 0)
            return &name;
    }
}

const served_rrset *served_zone::rrset_of(const served_name &name, uint16_t type) const noexcept {
    for (uint32_t i = 0; i < name.rrset_count; ++i) {
        const served_rrset &set = rrsets[name.rrsets_at + i];
        if (set.type == type) return &set;
    }
    return nullptr;
}

// The closest encloser is the longest ancestor of the name that exists
// (RFC 4592 section 3.3.1): a name with records, an empty non-terminal, or
// the apex. A name that exists itself matches no wildcard.
const served_name *served_zone::wildcard_for(std::string_view key) const noexcept {
    const auto exists = [](const served_name *n) {
        return n != nullptr && (n->has_records || n->has_descendants);
    };
    if (key == "@" || exists(find(key))) return nullptr;
    char wild[kNameCap + 2] = {'*'};
    for (size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
        const std::string_view parent = key.substr(dot + 1);
        if (!exists(find(parent))) continue;
        if (parent.size() + 2 > sizeof wild) return nullptr;
        wild[1] = '.';
        std::memcpy(wild + 2, parent.data(), parent.size());
        const served_name *w = find(std::string_view(wild, parent.size() + 2));
        return w != nullptr && w->has_records ? w : nullptr;
    }
    const served_name *w = find("*");
    return w != nullptr && w->has_records ? w : nullptr;
}

void publish_zone_view_held() noexcept {
    // Built under the publisher's lock too: the last view built has read
    // every serial, TTL and name stored before it.
    exclusive_guard publisher(g_publish_mutex);
    served_zone *view = nullptr;
    try {
        view = new served_zone;
        view_builder(*view).build();
    } catch (const std::bad_alloc &) {
        delete view;
        return;
    }
    retire(g_current.exchange(view, std::memory_order_seq_cst));
}

void publish_zone_view() noexcept {
    shared_guard zone(g_zone_lock);
    publish_zone_view_held();
}

served_zone_reader::served_zone_reader() noexcept : shard_(thread_shard()) {
    reader_slot &slot = g_reader_slots[shard_];
    for (;;) {
        parity_ = g_parity.load(std::memory_order_seq_cst);
        slot.readers[parity_].fetch_add(1, std::memory_order_seq_cst);
        if (g_parity.load(std::memory_order_seq_cst) == parity_) break;
        slot.readers[parity_].fetch_sub(1, std::memory_order_release);
    }
    zone_ = g_current.load(std::memory_order_seq_cst);
}

served_zone_reader::~served_zone_reader() {
    g_reader_slots[shard_].readers[parity_].fetch_sub(1, std::memory_order_release);
}
