// answer_cache.h - upstream answers in a form that replies are rebuilt from
// (with the rule of how long each may be kept), and the answer cache that
// keeps them. Asking the upstreams is upstream.h's. Included by dns_core.h
// at its end; nothing here is exported.
#pragma once

#include "dns_core.h"

// Records of one upstream answer that a rebuild can hold: the smallest
// record (root owner, no RDATA) takes 11 bytes of a 4096-byte message.
inline constexpr int kMaxStoredRecords = 384;
// No answer is kept longer than a day, whatever its records say.
inline constexpr uint32_t kCacheTtlCap = 86400;
// EDNS(0) payload size that this server offers and asks with (RFC 6891;
// 1232 avoids IP fragmentation on any common path).
inline constexpr uint16_t kEdnsPayload = 1232;

// An upstream reply taken apart: the records of its three sections with
// every name written out in full (no compression pointers), so they can be
// put behind any question, and the places of their TTLs, so they can be
// aged. The OPT record and any TSIG are not kept.
struct stored_answer {
    uint8_t records[kMessageCap];
    int32_t records_len;
    uint16_t count;  // records kept, in section order
    uint16_t ancount, nscount, arcount;
    uint16_t end_at[kMaxStoredRecords];  // offset just past each record
    uint16_t ttl_at[kMaxStoredRecords];  // offset of each record's TTL field
    bool asked_owner[kMaxStoredRecords];  // the owner is the question's name
    uint16_t rcode;                      // the header's RCODE
    bool authentic;                      // AD was set
    bool truncated;                      // TC was set
    bool complete;                       // every record fitted
    // Seconds the answer may be kept; 0 when it must not be (see
    // store_upstream_reply).
    uint32_t ttl;
};

// The query a reply is built for: its question bytes as the client wrote
// them, its ID and flags, and what its OPT record says.
struct client_view {
    const uint8_t *query = nullptr;
    int32_t question_end = 0;  // offset just past QCLASS of the first question
    uint16_t id = 0;
    uint16_t flags = 0;
    edns_info edns;
    // A CNAME chain of the zone that leads to the question answered: its
    // records go first in the answer section, right after the question,
    // as they are (their compression pointers count on that place).
    const uint8_t *chain = nullptr;
    int32_t chain_len = 0;
    uint16_t chain_records = 0;
};

// Reads the client side of a query: question end, ID, flags and its OPT
// record (dns_parse_edns). false when the message has no whole header and
// question or its additional section does not read.
bool read_client_view(const uint8_t *query, int32_t len, client_view *out);

// Takes an upstream reply (already accepted as the answer to the query
// sent) apart into out. -1 when a record does not decode or runs past the
// message. out->ttl follows the caching rules: only NOERROR and NXDOMAIN
// without TC, with every record kept; a positive answer lives for the
// smallest TTL of its answer records; a negative one (NXDOMAIN, or NOERROR
// with no answer record) for the smaller of its SOA's TTL and MINIMUM
// (RFC 2308 section 5; without an SOA it is not kept); a TTL with the top
// bit set counts as 0 (RFC 2181 section 8), 0 is never kept, and no TTL
// exceeds kCacheTtlCap.
int32_t store_upstream_reply(const uint8_t *msg, int32_t len, stored_answer *out);

// Builds the reply to client c from a stored answer that has been kept for
// `aged` seconds: c's ID, RD and CD, QR and RA, the upstream's RCODE, AD
// only for a client that set AD or DO (RFC 6840 section 5.8), c's question
// bytes as written (and its letter case in every owner that is the
// question's name), every TTL reduced by `aged` (never below 0), and an OPT
// (version 0, payload 1232, DO copied) only when c sent one. At most
// `limit` bytes (and cap): records that do not fit are left out whole,
// with the counts to match and TC set when an answer or authority record
// had to go (RFC 2181 section 9). The reply length, or -1 when even the
// header and question do not fit.
int32_t build_stored_reply(const stored_answer &a, const client_view &c, uint32_t aged,
                           int32_t limit, uint8_t *reply, int32_t cap);

// The answer cache: kCacheSlots fixed slots in kCacheShards shards, each
// with its own lock, slots and least-recently-used order. A question's shard
// and its place in the shard's index come from a keyed hash of the question
// (SipHash-2-4 under a key drawn at random once per process), so names an
// outsider makes up cannot be aimed at one shard. Lookups take their shard's
// lock shared (the lock counts readers per thread, so hits on many threads
// share no cache line), changes exclusive. Expiry runs on CLOCK_MONOTONIC.
// When a shard is full, an expired entry of it or else its least recently
// used one makes room.
inline constexpr int kCacheShards = 16;
inline constexpr int kCacheShardSlots = kCacheSlots / kCacheShards;
static_assert(kCacheShardSlots * kCacheShards == kCacheSlots);
//
// Serves a live entry for q as the reply to c (see build_stored_reply),
// counting a cache hit. The reply length, or -1 on a miss.
int32_t cache_lookup(const wire_question &q, const client_view &c, int32_t limit,
                     uint8_t *reply, int32_t cap);
// Keeps a for q for a.ttl seconds (nothing when that is 0), in place of an
// entry for the same question when there is one.
void cache_store(const wire_question &q, const stored_answer &a);
void cache_clear();
// Live entries of the whole cache, and of one shard.
int32_t cache_entries();
int32_t cache_shard_entries(int shard);
// The shard that holds q (for tests: questions that compete for slots).
int cache_shard_of(const wire_question &q);
// The test clock: milliseconds added to CLOCK_MONOTONIC for the cache.
extern std::atomic<int64_t> g_cache_clock_offset_ms;
