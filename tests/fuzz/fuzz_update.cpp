// fuzz_update.cpp - a dynamic update read and carried out on a copy of a
// small zone table, as the front end does before it saves the copy.
// Properties: no read outside the input; the table never holds more records
// than its room; an update that passed leaves every record with a value its
// type takes and no CNAME beside other data of its name; one that failed
// reports an rcode other than NOERROR; an update that changed nothing says so.
//
// Input: the UPDATE message as it came (TSIG already removed).
#include <array>

#include "fuzz_common.h"
#include "record_types.h"
#include "update_apply.h"

namespace {

constexpr const char *kDomain = "fuzz.example";
constexpr int32_t kRoom = 8;  // small, so that a full table is reached

void put(std::array<zone_record, kRoom> &t, int32_t i, const char *name, uint16_t type,
         const char *value) {
    t[static_cast<size_t>(i)] = zone_record{};
    copy_text(t[static_cast<size_t>(i)].name, kNameCap, name);
    t[static_cast<size_t>(i)].type = type;
    copy_text(t[static_cast<size_t>(i)].value, kRecordValueCap, value);
    t[static_cast<size_t>(i)].ttl = 300;
}

bool same_records(const std::array<zone_record, kRoom> &a, const std::array<zone_record, kRoom> &b,
                  int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const zone_record &x = a[static_cast<size_t>(i)];
        const zone_record &y = b[static_cast<size_t>(i)];
        if (std::strcmp(x.name, y.name) != 0 || x.type != y.type ||
            std::strcmp(x.value, y.value) != 0 || x.ttl != y.ttl)
            return false;
    }
    return true;
}

void check_table(const zone_record *records, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const zone_record &r = records[i];
        QV_FUZZ_CHECK(r.name[0] != '\0', "record %d has no name", i);
        if (r.type == kTypeCname) {
            QV_FUZZ_CHECK(cname_target_name(r.value, kDomain, nullptr) == target_fault::none,
                          "CNAME %s has a target that names nothing", r.value);
        } else {
            const record_type *row = record_type_of(r.type);
            QV_FUZZ_CHECK(row != nullptr && record_value_ok(*row, r.value),
                          "record %s of type %u holds '%s'", r.name, r.type, r.value);
        }
        for (int32_t j = 0; j < count; ++j) {
            const zone_record &o = records[j];
            QV_FUZZ_CHECK(std::strcmp(o.name, r.name) != 0 ||
                              (o.type == kTypeCname) == (r.type == kTypeCname),
                          "a CNAME beside other data at %s", r.name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > static_cast<size_t>(kMaxUpdateMessage)) return 0;
    const auto len = static_cast<int32_t>(size);
    // The message in a buffer of its own size, so a read past it is caught.
    std::vector<uint8_t> msg(data, data + size);
    static update_message m;
    std::array<zone_record, kRoom> table{};
    put(table, 0, "@", kTypeA, "192.0.2.1");
    put(table, 1, "www", kTypeA, "192.0.2.2");
    put(table, 2, "www", kTypeAaaa, "2001:db8::2");
    put(table, 3, "alias", kTypeCname, "www");
    put(table, 4, "a.b", kTypeA, "192.0.2.4");
    constexpr int32_t kStart = 5;
    const std::array<zone_record, kRoom> before = table;
    if (read_update(msg.data(), len, kDomain, m) != kRcodeNoError) return 0;
    update_table t{table.data(), kStart, kRoom, kDomain};
    const update_outcome outcome = carry_out_update(t, msg.data(), len, m);
    QV_FUZZ_CHECK(t.count >= 0 && t.count <= kRoom, "%d records in a room of %d", t.count, kRoom);
    if (outcome.rcode != kRcodeNoError) {
        QV_FUZZ_CHECK(outcome.why != nullptr, "rcode %u without a reason", outcome.rcode);
        return 0;
    }
    check_table(table.data(), t.count);
    if (!outcome.changed)
        QV_FUZZ_CHECK(t.count == kStart && same_records(table, before, kStart),
                      "an update said unchanged changed the table");
    return 0;
}
