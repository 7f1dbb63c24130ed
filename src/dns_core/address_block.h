// address_block.h - an address block (CIDR) of either family, and the
// recursion-allow list built from them: the networks whose clients may
// recurse through this server (its answer cache and its upstreams).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>

// network holds the address in network byte order: IPv4 in its first 4
// bytes. Bits below the prefix are zero.
struct address_block {
    uint8_t family = 0;  // AF_INET or AF_INET6; 0 matches nothing
    uint8_t prefix = 0;  // 0..32 or 0..128
    std::array<uint8_t, 16> network{};
};

// ADDR or ADDR/BITS of either family ("10.0.0.0/8", "fc00::/7"); host bits
// below the prefix are ignored. false, *out untouched, when it is neither.
bool parse_address_block(std::string_view text, address_block *out) noexcept;

// Whether the address (a sockaddr_in or sockaddr_in6) is in the block. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address it maps.
bool block_contains(const address_block &block, const sockaddr *addr) noexcept;

inline constexpr int kMaxRecursionAllow = 32;

// Who may recurse: the listed blocks, nobody (a purely authoritative
// server) or anybody (an open resolver).
enum class recursion_scope : uint8_t { listed, none, any };

struct recursion_acl {
    recursion_scope scope = recursion_scope::listed;
    std::array<address_block, kMaxRecursionAllow> blocks{};
    int32_t count = 0;
};

// The default: loopback and the private and link-local ranges of both
// families, 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16, ::1, fc00::/7
// and fe80::/10.
recursion_acl default_recursion_acl() noexcept;

// "none", "any" (letter case ignored) or a comma list of blocks, at most
// kMaxRecursionAllow. false, *out untouched, otherwise.
bool parse_recursion_acl(std::string_view text, recursion_acl *out) noexcept;

// Whether a client at addr may recurse under acl.
bool acl_allows(const recursion_acl &acl, const sockaddr *addr) noexcept;
// Whether addr is in one of the blocks acl lists: never under "none" or
// "any", which list none.
bool acl_lists(const recursion_acl &acl, const sockaddr *addr) noexcept;
