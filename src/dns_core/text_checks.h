// text_checks.h - the checks of text that names, domains and addresses share.
#pragma once

#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <string_view>

// A blank (space, tab, line feed and the rest at or below 0x20), another
// control byte, or DEL: what no word of the zone file, no domain and no
// query-log field may hold, since each of them is split at blanks and read
// back line by line.
constexpr bool is_blank_or_control(unsigned char b) { return b <= 0x20 || b == 0x7F; }

// No byte of text is a blank, a control byte or DEL.
constexpr bool is_plain_text(std::string_view text) {
    for (const char c : text) {
        if (is_blank_or_control(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// RFC 1035 section 2.3.4: names of 255 octets or less in wire form. A
// name's text without the final dot takes two octets fewer than its wire
// form (the first length byte and the root).
inline constexpr size_t kMaxNameTextLen = kWireNameCap - 2;

// Why a name's text (without its final dot) has no wire form, or null when
// every label holds 1 to 63 bytes (RFC 1035 section 2.3.4). The length of
// the whole name is the caller's to check: a zone key counts with its domain.
constexpr const char *label_fault(std::string_view name) {
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const size_t length = dot - start;
        if (length == 0) return "an empty label";
        if (length > static_cast<size_t>(kMaxLabelLen)) return "a label longer than 63 bytes";
        if (dot == name.size()) return nullptr;
        start = dot + 1;
    }
}

// Why text cannot name the zone, or null when it can: the one domain check
// of dns_init and quorvane-dnsd. One final dot is allowed; the domain must
// be below the root, a name of 255 octets or less with labels of 1 to 63
// bytes, and hold no blank, control byte or DEL (it is written into the zone
// file's title line and compared with names that never hold one).
constexpr const char *domain_fault(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (domain.empty()) return "the zone needs a name below the root";
    if (domain.size() > kMaxNameTextLen) return "longer than 253 characters";
    if (const char *fault = label_fault(domain)) return fault;
    if (!is_plain_text(domain)) return "a blank or control character";
    return nullptr;
}

// Dotted-quad IPv4 text, as inet_pton reads it (four decimal parts, no
// leading zeros beyond one digit, nothing after).
inline bool is_ipv4_text(const char *text) {
    in_addr addr{};
    return inet_pton(AF_INET, text, &addr) == 1;
}
