// fuzz_json.cpp - json_escape and the JSON reports built from arbitrary
// stored text: zone list and find, query log, statistics. Every text must be
// strict JSON in valid UTF-8 (RFC 8259 section 8.1).
//
// Input: a byte choosing json_escape's capacity, then up to 8 records and log
// entries, each as length-prefixed texts (name, value, internal, client) and
// a byte of type.
#include <mutex>
#include <string>

#include "fuzz_common.h"
#include "json_check.h"

namespace {

constexpr int32_t kEscapeCaps[] = {3, 4, 5, 8, 64, 128, 512, 1024};
constexpr int kMaxEntries = 8;
constexpr uint16_t kTypes[] = {kTypeA, kTypeAaaa, kTypeCname, 15, 16, 99};

bool valid(std::string_view text, bool body) {
    return body ? qv_fuzz::valid_json_string_body(text) : qv_fuzz::valid_json(text);
}

void check_escape(const std::string &src, int32_t cap) {
    std::string out(static_cast<size_t>(cap), '\x7f');
    json_escape(out.data(), cap, src.c_str());
    const size_t len = strnlen(out.data(), static_cast<size_t>(cap));
    QV_FUZZ_CHECK(len < static_cast<size_t>(cap), "escape output not terminated (cap %d)", cap);
    QV_FUZZ_CHECK(valid(std::string_view(out.data(), len), true), "escaped text invalid: %s",
                  out.c_str());
}

void check_document(const char *what, const char *text) {
    QV_FUZZ_CHECK(text != nullptr, "%s gave null", what);
    QV_FUZZ_CHECK(valid(text, false), "%s invalid JSON: %s", what, text);
}

// A text of at most cap-1 bytes without NUL, so it can be stored as it came.
std::string stored_text(qv_fuzz::input_reader &in, size_t cap) {
    std::string text = in.take(in.byte() % cap);
    for (char &c : text) {
        if (c == '\0') c = '.';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qv_fuzz::init_fuzz_zone();
    // The reports that the first server start turns on.
    g_qlog_enabled.store(true, std::memory_order_release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    qv_fuzz::input_reader in(data, size);
    const int32_t cap = kEscapeCaps[in.byte() % (sizeof kEscapeCaps / sizeof kEscapeCaps[0])];
    check_escape(std::string(reinterpret_cast<const char *>(data), size).c_str(), cap);

    std::string first_name;
    int entries = 0;
    {
        std::lock_guard writer(g_zone_write_mutex);
        std::unique_lock zone(g_zone_lock);
        g_zone_count = 0;
        while (entries < kMaxEntries && in.rest_size() > 0) {
            zone_record &rec = g_zones[static_cast<size_t>(entries)];
            copy_text(rec.name, sizeof rec.name, stored_text(in, kNameCap).c_str());
            copy_text(rec.value, sizeof rec.value, stored_text(in, kRecordValueCap).c_str());
            copy_text(rec.internal, sizeof rec.internal, stored_text(in, kAddressCap).c_str());
            rec.type = kTypes[in.byte() % (sizeof kTypes / sizeof kTypes[0])];
            rec.ttl = in.u16() * 65537u;
            if (entries == 0) first_name = rec.name;
            ++entries;
            g_zone_count = entries;
        }
    }
    for (int i = 0; i < entries; ++i) {
        const zone_record &rec = g_zones[static_cast<size_t>(i)];
        check_escape(rec.name, cap);
        dns_question q{};
        copy_text(q.name, sizeof q.name, rec.name);
        q.qtype = static_cast<uint16_t>(rec.ttl);
        qlog_write(q, htonl(0xC6336401), i % 2 ? query_outcome::local : query_outcome::forwarded);
    }
    check_document("dns_zone_list", dns_zone_list());
    if (!first_name.empty()) {
        const char *found = dns_zone_find(first_name.c_str());
        if (found != nullptr) check_document("dns_zone_find", found);
    }
    // Older entries were checked when they were written.
    check_document("dns_server_query_log", dns_server_query_log(entries + 1));
    check_document("dns_server_query_log(1)", dns_server_query_log(1));
    check_document("dns_server_stats", dns_server_stats());
    return 0;
}
