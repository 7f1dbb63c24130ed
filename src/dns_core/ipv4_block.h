// ipv4_block.h - an IPv4 address block (CIDR), as the transfer-allow list holds them.
#pragma once

#include <cstdint>

// Host byte order: an address a is in the block when (a & mask) == network.
struct ipv4_block {
    uint32_t network = 0;
    uint32_t mask = 0;
};
