// startup_checks.h - settings refused before anything is served: a zone
// domain that is not a DNS name, and an upstream that is this server.
#pragma once

#include "options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvd {

// A domain of 1..63-byte labels, at most 253 characters written without
// the final dot, with no blank or control byte.
bool check_domain(const std::string &domain, std::string *error);

// Upstreams are asked on port 53: one that is our own listening address
// (the same address, or the loopback or any-address that reaches it) would
// send every outside name back to us. local_addresses are this machine's
// IPv4 addresses (network byte order), used when we listen on all of them.
// Addresses are in network byte order.
bool check_upstreams_are_not_us(const listen_target &where,
                                const std::vector<uint32_t> &upstreams,
                                const std::vector<uint32_t> &local_addresses,
                                std::string *error);

// This machine's IPv4 interface addresses (getifaddrs), network byte order.
std::vector<uint32_t> local_ipv4_addresses();

}  // namespace qvd
