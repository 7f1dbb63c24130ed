// query_account.h - what happened to one query, and the one place it is
// counted.
//
// answer_query (query_path.cpp) says what it did with a query in a
// query_account; the transport that took the query counts it once, with
// account_query: a UDP worker or the TCP loop for a reply sent at once (or
// none), the forwarder when a forwarded query is answered or given up, and
// handle_query for the tests, the fuzzer and the benchmark.
//
// The counters are per thread: each thread that counts owns a slot of its
// own while it lives, written by that thread alone with plain (relaxed) loads
// and stores, so a count takes no lock, no read-modify-write of a shared
// line and no system call. A thread beyond the slots counts into a shared
// overflow slot with atomic adds. Reads sum the slots; a count finished
// before a read is always in it. The statistics report's counters (g_stats)
// live in the same slots.
#pragma once

// dns_core.h includes this header for query_result; it needs only wire.h.

#include "wire.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Where a reply came from.
enum class answer_source : uint8_t {
    zone,      // the zone: answers, negative answers, the SOA of a transfer request
    cache,     // the answer cache
    upstream,  // an upstream's answer, through the forwarder
    refused,   // REFUSED or NOTAUTH: not this server's to answer
    error,     // FORMERR, NOTIMP, BADVERS, SERVFAIL, a TSIG error, or no reply
};
inline constexpr size_t kAnswerSources = 5;

// How the query came in.
enum class query_transport : uint8_t {
    udp,
    tcp,
    engine,  // handle_query: the tests, the fuzzer and the benchmark
};
inline constexpr size_t kQueryTransports = 3;

// The counters of the statistics report, kept in the same per-thread slots
// as the rest (g_stats names them, dns_core.h).
enum class stat_index : uint8_t { queries_total, queries_local, forwarded, cache_hits, nxdomain,
                                  failures };
inline constexpr size_t kStatCounters = 6;

// One of those counters: its sum over the slots. store is for tests
// resetting the statistics, while no thread counts.
class query_stat {
public:
    explicit constexpr query_stat(stat_index index) noexcept : index_(index) {}
    query_stat(const query_stat &) = delete;
    query_stat &operator=(const query_stat &) = delete;
    uint64_t load(std::memory_order order = std::memory_order_relaxed) const noexcept;
    void store(uint64_t value, std::memory_order order = std::memory_order_relaxed) noexcept;

private:
    stat_index index_;
};

// One query as counted. The flags are the counters of the statistics
// report (dns_server_stats) and the failure count, each as its path sets it.
struct query_account {
    bool question = false;   // QR clear and a first question that read: queries_total, by qtype
    uint16_t qtype = 0;      // with question
    int16_t rcode = -1;      // the reply's 12-bit RCODE (BADVERS is 16); -1: no reply sent
    answer_source source = answer_source::error;
    bool local = false;      // queries_local
    bool nxdomain = false;   // nxdomain (NXDOMAIN and NODATA of the question's own name)
    bool failure = false;    // failures
    bool cache_hit = false;  // cache_hits (reported within queries_forwarded)
    bool forwarded = false;  // forwarded: an upstream's answer delivered
};

// Counts one query once: the statistics counters its flags name, and the
// counts by RCODE, by qtype, by transport and by answer source. Any thread;
// no lock, no allocation.
void account_query(const query_account &account, query_transport transport) noexcept;

// A forwarded query at its end (the forwarder, or a serving thread whose
// forwarder could not take it): the reply sent (reply_len bytes, or -1 for
// none), an upstream's answer when answered, else its SERVFAIL, counted as
// a failure. Forwarded queries all have a question, of type qtype.
query_account forward_end_account(uint16_t qtype, const uint8_t *reply, int32_t reply_len,
                                  bool answered) noexcept;

// The qtypes counted one by one; every other qtype is counted as "other",
// the last entry of query_counters::by_qtype.
struct counted_qtype {
    uint16_t code;
    std::string_view name;
};
inline constexpr std::array<counted_qtype, 18> kCountedQtypes{{
    {kTypeA, "A"},       {kTypeNs, "NS"},     {kTypeCname, "CNAME"},  {kTypeSoa, "SOA"},
    {12, "PTR"},         {15, "MX"},         {16, "TXT"},          {kTypeAaaa, "AAAA"},
    {33, "SRV"},       {35, "NAPTR"},       {43, "DS"},             {48, "DNSKEY"},
    {64, "SVCB"},        {65, "HTTPS"},       {257, "CAA"},           {kTypeAny, "ANY"},
    {kTypeAxfr, "AXFR"}, {kTypeIxfr, "IXFR"},
}};
inline constexpr size_t kQtypeCounters = kCountedQtypes.size() + 1;  // + "other"
// RCODEs 0 to 15 (the header's four bits), 16 for BADVERS (RFC 6891 section
// 6.1.3) and a last counter for queries that got no reply.
inline constexpr size_t kRcodeCounters = 18;
inline constexpr size_t kNoReplyCounter = kRcodeCounters - 1;

// Every counter at one moment, as plain numbers. The statistics report and
// the metrics endpoint read this; nothing else.
struct query_counters {
    // The statistics report's counters (dns_server_stats prints queries_total,
    // queries_local, forwarded + cache_hits as queries_forwarded, nxdomain).
    uint64_t queries_total = 0;
    uint64_t queries_local = 0;
    uint64_t forwarded = 0;
    uint64_t cache_hits = 0;
    uint64_t nxdomain = 0;
    uint64_t failures = 0;
    // Index: the RCODE (0..16); kNoReplyCounter: no reply sent.
    std::array<uint64_t, kRcodeCounters> by_rcode{};
    // Index: the entry of kCountedQtypes; kCountedQtypes.size(): other.
    // Queries with a question only (queries_total).
    std::array<uint64_t, kQtypeCounters> by_qtype{};
    // Index: query_transport. Every message counted, with or without reply.
    std::array<uint64_t, kQueryTransports> by_transport{};
    // Index: answer_source. Every message counted.
    std::array<uint64_t, kAnswerSources> by_source{};
};

// A snapshot of every query counter: sums over the threads' slots, each
// counter read once with relaxed order (the counters never go back, and no
// other memory is published through them). Cheap enough for every scrape
// (a few thousand loads), and safe on any thread at any time, also while the
// server runs and before it first starts (all zero then). The internal
// interface for the statistics report (dns_server_stats) and the metrics
// endpoint of quorvane-dnsd.
query_counters query_counters_snapshot() noexcept;

// The names the counters go by: an RCODE's mnemonic ("NOERROR", "BADVERS";
// "none" for kNoReplyCounter, "RCODE12" style for the unassigned), a
// transport's ("udp", "tcp", "engine") and a source's ("zone", "cache",
// "upstream", "refused", "error"). Static texts.
std::string_view rcode_counter_name(size_t index) noexcept;
std::string_view transport_name(query_transport transport) noexcept;
std::string_view answer_source_name(answer_source source) noexcept;

// Tests only: every counter back to zero, the statistics report's included
// (no thread may count meanwhile).
void reset_query_counts_for_tests() noexcept;
