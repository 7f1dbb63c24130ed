// record_types.cpp - the table of record types and the codecs of the types
// a zone record may have.
#include "record_types.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace {

template <int Family, int32_t Len>
int32_t address_to_wire(const char *text, uint8_t *out, int32_t cap) {
    uint8_t wire[16];
    if (cap < Len || inet_pton(Family, text, wire) != 1) return -1;
    std::memcpy(out, wire, Len);
    return Len;
}

template <int Family, int32_t Len>
bool address_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                     int32_t cap) {
    if (rdlen != Len || rdata < 0 || rdata > len - Len) return false;
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(Family, msg + rdata, text, sizeof text) == nullptr) return false;
    copy_text(out, static_cast<size_t>(cap), text);
    return true;
}

int32_t name_to_wire(const char *text, uint8_t *out, int32_t cap) {
    return dns_encode_name(out, cap, text);
}

// The name may use compression pointers to anywhere in the message (RFC
// 1035 section 4.1.4), so it is bounded by the message, not by RDLENGTH.
bool name_to_text(const uint8_t *msg, int32_t len, int32_t rdata, int32_t, char *out,
                  int32_t cap) {
    return dns_decode_name(msg, len, rdata, out, cap) >= 0;
}

constexpr std::array<record_type, 11> kTypes{{
    {kTypeA, "A", true, "an IPv4 address", address_to_wire<AF_INET, 4>,
     address_to_text<AF_INET, 4>},
    {kTypeNs, "NS", false, nullptr, nullptr, nullptr},
    {kTypeCname, "CNAME", true, "a domain name", name_to_wire, name_to_text},
    {kTypeSoa, "SOA", false, nullptr, nullptr, nullptr},
    {12, "PTR", false, nullptr, nullptr, nullptr},
    {15, "MX", false, nullptr, nullptr, nullptr},
    {16, "TXT", false, nullptr, nullptr, nullptr},
    {kTypeAaaa, "AAAA", true, "an IPv6 address", address_to_wire<AF_INET6, 16>,
     address_to_text<AF_INET6, 16>},
    {33, "SRV", false, nullptr, nullptr, nullptr},
    {65, "HTTPS", false, nullptr, nullptr, nullptr},
    {kTypeAny, "ANY", false, nullptr, nullptr, nullptr},
}};

}  // namespace

std::span<const record_type> record_types() noexcept { return kTypes; }

const record_type *record_type_of(uint16_t code) noexcept {
    for (const record_type &t : kTypes) {
        if (t.code == code) return &t;
    }
    return nullptr;
}

const record_type *zone_type_named(std::string_view word) noexcept {
    for (const record_type &t : kTypes) {
        if (t.zone && ascii_iequal(word, t.name)) return &t;
    }
    return nullptr;
}

const char *record_type_name(uint16_t code) noexcept {
    const record_type *t = record_type_of(code);
    return t != nullptr ? t->name : nullptr;
}

bool record_value_ok(const record_type &type, const char *text) noexcept {
    if (type.code == kTypeCname) return cname_target_name(text, "", nullptr) == target_fault::none;
    uint8_t wire[kWireNameCap];
    return type.text_to_wire != nullptr && type.text_to_wire(text, wire, sizeof wire) >= 0;
}
