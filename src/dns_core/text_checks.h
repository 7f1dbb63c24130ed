// text_checks.h - the checks of text that names, domains and addresses share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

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

// Dotted-quad IPv4 text, as inet_pton reads it (four decimal parts, no
// leading zeros beyond one digit, nothing after).
inline bool is_ipv4_text(const char *text) {
    in_addr addr{};
    return inet_pton(AF_INET, text, &addr) == 1;
}
