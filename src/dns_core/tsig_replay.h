// tsig_replay.h - the TSIG replay guard (RFC 8945 section 5.2.3): the newest
// Time Signed accepted from each recent source address, asked only once a
// request's MAC has verified.
#pragma once

#include "tsig.h"

#include <cstdint>

// Checks the TSIG of a request from source (IPv4, host byte order; 0 when
// unknown) against key, in RFC 8945 section 5.2's order: the record's form,
// the key, the MAC, then the time. Only a request whose MAC verified is
// held against the guard: one older than the newest already accepted from
// the same address is a replay and gets badtime. An accepted request (ok)
// becomes the newest from its address; a badtrunc one does not. Unsigned
// and forged requests never reach the guard or its lock.
tsig_check tsig_check_request(const uint8_t *msg, int32_t len, const tsig_key &key, uint64_t now,
                              uint32_t source);

// The guard itself. Kept per address, since several secondaries may share
// the key and their clocks differ by seconds within the fudge: one guard
// for all would turn the slower one away. true when time_signed is no
// older than the newest accepted from addr; with record set it then
// becomes the newest. The check and the record are one step under the
// guard's lock, so no older request slips in between them. A source beyond
// the table (64 kept) replaces the oldest entry.
bool tsig_replay_pass(uint32_t addr, uint64_t time_signed, bool record);

// How many times the guard was asked since the process started (for tests:
// a query that was never signed must leave it alone).
uint64_t tsig_replay_visits();
