// tsig_replay.h - the TSIG replay guard (RFC 8945 section 5.2.3), kept per
// key and asked only once a request's MAC has verified: the MACs accepted
// while they could still pass the time check, and the newest Time Signed
// accepted under the key.
#pragma once

#include "tsig.h"

#include <cstdint>

// Checks the TSIG of a request against key, in RFC 8945 section 5.2's
// order: the record's form, the key, the MAC, then the time. Only a request
// whose MAC verified is held against the guard, from whatever source it
// comes: one whose MAC was already accepted is a replay (but for the one
// retry tsig_replay_expect_retry allows), and so is one
// signed more than its fudge (at most kTsigFudge) before the newest
// accepted under the key; both get badtime. An accepted request (ok) is
// recorded; a badtrunc one is not. Unsigned and forged requests never
// reach the guard or its lock.
tsig_check tsig_check_request(const uint8_t *msg, int32_t len, const tsig_key &key,
                              uint64_t now);

// The guard itself, for a request whose check gave check (its key name,
// MAC, Time Signed and fudge) at now. true when it is no replay; with
// record set it is then remembered. Each key's record has a lock of its
// own, held for the check and the record as one step, so no copy slips in
// between them; only verified requests take it.
//
// A key's record keeps 1,024 MACs. A MAC is forgotten once its request can
// no longer pass the time check (kTsigFudge after its Time Signed). When
// more are live than that, the one signed first is given up, and from then
// on no request signed at or before its time is taken: a replay never
// passes, and only a flood of signed requests can turn a late one away.
bool tsig_replay_pass(const tsig_check &check, uint64_t now, bool record);

// The signed reply to the accepted request of check went out over UDP cut
// with TC: the same request may come once more (a client asking again over
// TCP may send the very same message, as kdig does). Only once per
// request: a cut reply to that retry arms nothing.
void tsig_replay_expect_retry(const tsig_check &check, uint64_t now);

// How many times the guard was asked since the process started (for tests:
// a query that was never signed must leave it alone).
uint64_t tsig_replay_visits();
// Tests only: every key's record emptied.
void tsig_replay_reset();
