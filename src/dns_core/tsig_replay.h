// tsig_replay.h - the TSIG replay guard (RFC 8945 section 5.2.3): the newest
// Time Signed accepted from each recent source address.
#pragma once

#include <cstdint>

// Kept per address, since several secondaries may share the key and their
// clocks differ by seconds within the fudge: one guard for all would turn
// the slower one away. addr in host byte order; 0 when none was accepted.
uint64_t tsig_latest_signed_from(uint32_t addr);
// Records an accepted request. A source beyond the table (64 kept)
// replaces the oldest entry.
void tsig_note_signed_from(uint32_t addr, uint64_t time_signed);
