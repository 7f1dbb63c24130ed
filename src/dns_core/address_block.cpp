// address_block.cpp - address blocks of both families and the
// recursion-allow list (see address_block.h).
#include "address_block.h"

#include "dns_core.h"
#include "io_result.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Returns a narrower view of the same characters, so nothing is copied. Only spaces and tabs go,
// and text made only of them becomes empty.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Zeroes the bits of network below prefix.
void mask_below(address_block &b) {
    const int bytes = b.family == AF_INET ? 4 : 16;
    for (int i = 0; i < bytes; ++i) {
        // How many leading bits of byte i belong to the prefix, clamped to 0..8. For /12 the bytes
        // keep 8, 4, 0, 0 bits, giving masks 0xFF, 0xF0, 0, 0.
        const int keep = std::max(0, std::min(8, b.prefix - 8 * i));
        const auto mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
        b.network[static_cast<size_t>(i)] &= mask;
    }
    for (int i = bytes; i < 16; ++i) b.network[static_cast<size_t>(i)] = 0;
}

bool prefix_matches(const uint8_t *network, const uint8_t *addr, int prefix) {
    const int whole = prefix / 8;
    if (std::memcmp(network, addr, static_cast<size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    // Must come before the byte at index whole is read: for a full /32 or /128 that byte lies past
    // the end of the address.
    if (rest == 0) return true;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (network[whole] & mask) == (addr[whole] & mask);
}

// A block of the built-in lists, which always parse.
address_block block_of(const char *text) {
    address_block b;
    // On a failed parse b would keep family 0, which block_contains matches with nothing.
    ignore_result(parse_address_block(text, &b));
    return b;
}

}  // namespace

bool parse_address_block(std::string_view text, address_block *out) noexcept {
    text = trimmed(text);
    const size_t slash = text.find('/');
    // Without a slash, find gives npos and substr takes the whole text.
    const std::string_view addr = text.substr(0, slash);
    char buf[INET6_ADDRSTRLEN];
    // The size test leaves room for the terminating NUL that inet_pton needs, as a string_view
    // carries none.
    if (addr.empty() || addr.size() >= sizeof buf) return false;
    std::memcpy(buf, addr.data(), addr.size());
    buf[addr.size()] = '\0';
    address_block b;
    if (inet_pton(AF_INET, buf, b.network.data()) == 1) {
        b.family = AF_INET;
    } else if (inet_pton(AF_INET6, buf, b.network.data()) == 1) {
        b.family = AF_INET6;
    } else {
        return false;
    }
    const unsigned most = b.family == AF_INET ? 32 : 128;
    // A bare address is a block of one host: /32 or /128.
    unsigned bits = most;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // from_chars takes no leading space or sign and stops at the first other character, so the
        // end test refuses "8x"; a number too large for unsigned comes back in ec.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            bits > most) {
            return false;
        }
    }
    b.prefix = static_cast<uint8_t>(bits);
    mask_below(b);
    *out = b;
    return true;
}

bool block_contains(const address_block &block, const sockaddr *addr) noexcept {
    if (addr == nullptr) return false;
    if (addr->sa_family == AF_INET) {
        if (block.family != AF_INET) return false;
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        return prefix_matches(block.network.data(),
                              reinterpret_cast<const uint8_t *>(&in->sin_addr), block.prefix);
    }
    if (addr->sa_family != AF_INET6) return false;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&in6->sin6_addr);
    // An IPv6 block is compared with all 16 bytes as they stand, mapped addresses included; only
    // IPv4 blocks see the embedded address.
    if (block.family == AF_INET6) return prefix_matches(block.network.data(), bytes, block.prefix);
    // ::ffff:a.b.c.d is an IPv4 client on a dual-stack socket.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return block.family == AF_INET && std::memcmp(bytes, kMapped, sizeof kMapped) == 0 &&
           prefix_matches(block.network.data(), bytes + 12, block.prefix);
}

recursion_acl default_recursion_acl() noexcept {
    static constexpr const char *kDefault[] = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12",
                                               "192.168.0.0/16", "169.254.0.0/16", "::1/128",
                                               "fc00::/7",       "fe80::/10"};
    recursion_acl acl;
    for (const char *text : kDefault) acl.blocks[static_cast<size_t>(acl.count++)] = block_of(text);
    return acl;
}

bool parse_recursion_acl(std::string_view text, recursion_acl *out) noexcept {
    const std::string_view word = trimmed(text);
    recursion_acl acl;
    if (ascii_iequal(word, "none")) {
        acl.scope = recursion_scope::none;
    } else if (ascii_iequal(word, "any")) {
        acl.scope = recursion_scope::any;
    } else {
        std::string_view rest = text;
        while (true) {
            const size_t comma = rest.find(',');
            const std::string_view piece = trimmed(rest.substr(0, comma));
            // Empty pieces are skipped, so a doubled or trailing comma does no harm.
            if (!piece.empty()) {
                // The count is tested first, so a 33rd block fails before it could index past the
                // array. Duplicates each take a place.
                if (acl.count == kMaxRecursionAllow ||
                    !parse_address_block(piece, &acl.blocks[static_cast<size_t>(acl.count)])) {
                    return false;
                }
                ++acl.count;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // Blank text or bare commas are refused rather than taken as a list that would admit
        // nobody.
        if (acl.count == 0) return false;
    }
    *out = acl;
    return true;
}

// Under "any" the address is not looked at, so even a null one is allowed; otherwise null is
// refused, through block_contains.
bool acl_allows(const recursion_acl &acl, const sockaddr *addr) noexcept {
    return acl.scope == recursion_scope::any || acl_lists(acl, addr);
}

bool acl_lists(const recursion_acl &acl, const sockaddr *addr) noexcept {
    if (acl.scope != recursion_scope::listed) return false;
    for (int32_t i = 0; i < acl.count; ++i) {
        if (block_contains(acl.blocks[static_cast<size_t>(i)], addr)) return true;
    }
    return false;
}
