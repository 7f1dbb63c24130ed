// dns_core.h - the engine's (dns_core) interface, which the front end
// (dns_dll) uses: limits, shared types, the shared globals and operations.
// Nothing here is exported from the shared library.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <cstdio>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------
inline constexpr int kMaxZoneRecords = 256;
inline constexpr int kNameCap = 256;      // zone names and decoded names, NUL included
inline constexpr int kAddressCap = 64;    // address texts (internal address, A and AAAA values), NUL included
// A record's value as written: an address, a target (a CNAME target of at
// most 254 chars: 253 and the final dot, 255 octets in wire form), or the
// presentation form of a TXT, MX, SRV or CAA value, of at most 700 chars,
// NUL excluded. A record line of the longest name and value stays under the
// zone file's 1023-byte line.
inline constexpr int kRecordValueCap = 701;
inline constexpr int kDomainCap = 256;    // g_domain, NUL included
inline constexpr int kZoneFileCap = 512;  // g_zone_file, NUL included
inline constexpr int kMaxUpstreams = 8;
inline constexpr int kMessageCap = 4096;  // largest message received or built
inline constexpr int kUdpReplyLimit = 512;  // RFC 1035 section 4.2.1
inline constexpr int kCacheSlots = 1024;

#include "query_account.h"
#include "sync.h"
#include "unique_fd.h"
#include "wire.h"

// ---------------------------------------------------------------------------
// Small shared helpers
// ---------------------------------------------------------------------------
// The library folds case in the "C" locale only (A-Z), so results never
// depend on a locale the host process may have set.
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a == b) return true;  // names usually come in the stored case already
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Shared types
// ---------------------------------------------------------------------------
struct zone_record {
    char name[kNameCap];      // zone key, lower case
    uint16_t type;            // a zone type of record_types.h
    char value[kRecordValueCap];  // the value's presentation form, as it came in
    char internal[kAddressCap];   // split-horizon IPv4 text for A records; "" when unset
    uint32_t ttl;
};

struct dns_header {
    uint16_t id;
    uint16_t flags;
    uint16_t qdcount;
    uint16_t ancount;
    uint16_t nscount;
    uint16_t arcount;
};

struct dns_question {
    char name[kNameCap];  // lower case, labels joined by '.', no trailing dot
    uint16_t qtype;
    uint16_t qclass;
    int32_t end;          // offset just past QCLASS
};

// Counters are never reset; relaxed increments are enough because no other
// memory is published through them. Each is counted by every serving thread
// for nearly every query, hence kept per thread (account_query,
// query_account.h, is the one place they are counted).
struct dns_stats {
    query_stat queries_total{stat_index::queries_total};
    query_stat queries_local{stat_index::queries_local};
    query_stat forwarded{stat_index::forwarded};
    query_stat cache_hits{stat_index::cache_hits};
    query_stat nxdomain{stat_index::nxdomain};
    query_stat failures{stat_index::failures};
};

inline void stat_inc(sharded_counter &counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline void stat_inc(std::atomic<uint64_t> &counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// The first question in the form that the answer cache and the check of an
// upstream's reply compare: the name as labels with their lengths (A-Z
// folded to a-z, ending in the root byte), never as text, so a label holding
// a NUL or a "." can never stand for another name.
struct wire_question {
    uint8_t name[kWireNameCap];
    int32_t name_len;  // 1..255, the root byte included
    uint16_t qtype;
    uint16_t qclass;
};

// What one handle_query call did, for the query log's result class. The
// order of the tests matches the log's rules: local, then nxdomain, then
// servfail (FORMERR included); anything else is "forwarded".
enum class query_outcome : uint8_t { forwarded, local, nxdomain, servfail };

// ---------------------------------------------------------------------------
// Settings and zone table (zone_store.cpp)
//
// Locking: g_zone_lock guards g_zones, g_zone_count, g_domain and g_zone_file.
// Readers (handle_query for one local answer, find_zone_record callers, the
// zone list/find calls, save_zone_file's snapshot) take it shared. Writers
// (load_zone_file, zone add/remove, dns_init, dns_shutdown) take it exclusive
// only for the in-memory change, never across a file or network call.
// g_zone_write_mutex serialises the writers across a change and its save, so
// the zone file always ends equal to the table.
// Lock order: see sync.h.
// ---------------------------------------------------------------------------
// The query path answers from a view compiled from the table
// (zone_view.h), never from the table itself. Every change of the table,
// g_domain or g_zone_file is made under g_zone_lock held exclusive, and its
// release publishes the view of the table as it then stands, so no writer
// can forget to. The serial, the SOA TTL and the apex NS names live outside
// the table: whoever changes one of them calls publish_zone_view.
void publish_zone_view_held() noexcept;
class CAPABILITY("mutex") zone_table_lock : public reader_sharded_rw_lock {
public:
    void unlock() noexcept RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        publish_zone_view_held();
        reader_sharded_rw_lock::unlock();
    }
};
extern zone_table_lock g_zone_lock;
extern qv_mutex g_zone_write_mutex;
extern char g_domain[kDomainCap] GUARDED_BY(g_zone_lock);
extern std::atomic<int32_t> g_default_ttl;
extern char g_zone_file[kZoneFileCap] GUARDED_BY(g_zone_lock);
// Addresses in network byte order: the "upstream" option's list while
// "forward" is on, none otherwise. The option writes an address before it
// publishes the larger count with release order; readers load the count with
// acquire order and read only the slots below it.
extern std::array<std::atomic<uint32_t>, kMaxUpstreams> g_upstreams;
extern std::atomic<int32_t> g_upstream_count;
// The UDP port of the upstream resolvers: 53. Only tests change it, to reach
// a fake resolver without privileges.
extern std::atomic<uint16_t> g_upstream_port;

extern std::array<zone_record, kMaxZoneRecords> g_zones GUARDED_BY(g_zone_lock);
extern int32_t g_zone_count GUARDED_BY(g_zone_lock);

extern dns_stats g_stats;

// Strips blanks, CR and LF from the end (never the first char) and spaces and
// tabs from the start, in place.
void trim(char *text);
// Bounded lower-casing copy: at most cap-1 bytes, always NUL-terminated.
void str_lower(char *dst, const char *src, size_t cap);
// Stores a zone domain into dst (kDomainCap chars): cut to 255 chars, one
// trailing dot dropped. Caller holds g_zone_lock exclusively for g_domain.
void copy_domain(char *dst, const char *src);
// The one test of "is this name of the zone" (zone_store.cpp): true for the
// domain itself, with key "@", and for a name under it ("a.<domain>",
// letter case ignored), with key the labels before ".<domain>" as a view
// into name, case kept. false for any other name, key untouched: the
// domain's ".<domain>" and "x<domain>" are not under it. The answer path
// uses the view as it is; zone_key_of below makes the stored key of it.
bool name_under_zone(std::string_view name, std::string_view domain, std::string_view *key);
// The zone key under which a record named `name` is stored, written into
// key (kNameCap chars, lower case, cut to 255): "@" for the domain itself and
// the labels before ".<domain>" for a name under it, each also with one
// trailing dot ("www.home.arpa." is "www"); any other name as it is.
void zone_key_of(const char *name, std::string_view domain, char *key);
// The name field the zone file holds for a record of key `key`: the key
// itself, unless the reader would take it for another key (a key equal to
// the domain, or ending in ".<domain>", would lose the domain once more):
// then the name in full with its final dot, which the reader strips once.
inline constexpr int kZoneFileNameCap = kNameCap + kDomainCap + 2;
void zone_file_name_of(const char *key, std::string_view domain, char *out);
// Index of the first record named `name` (any case, relative or in full
// under g_domain), or -1. Caller holds g_zone_lock (shared or exclusive).
int32_t find_zone_record(const char *name) REQUIRES_SHARED(g_zone_lock);
// Bounded copy that cuts to cap-1 bytes and always NUL-terminates.
void copy_text(char *dst, size_t cap, const char *src);
// g_domain set to domain as given (cut to fit), and read into out (cap
// bytes). Each takes g_zone_lock itself.
void set_zone_domain(const char *domain);
void get_zone_domain(char *out, size_t cap);
// A copy of the first record of that key, or of the table's first record
// when no record has it; false when the table is empty. Takes g_zone_lock
// shared.
bool copy_zone_record_of_key(const char *key, zone_record *out);
// The view of the table, g_domain, the serial, the SOA TTL and the apex NS
// names published for the query path (zone_view.cpp). Takes g_zone_lock
// shared itself: never called with it held.
void publish_zone_view() noexcept;

// ---------------------------------------------------------------------------
// CNAME targets (cname_target.cpp)
//
// A target is kept as it was written (the file and the JSON texts show it so)
// and read against the zone domain where it is served or carried:
//   - "www." (a final dot) is absolute, as in every master file;
//   - "www" (no dot at all) is relative, www.<domain>, as in every master
//     file; "@" is the domain itself;
//   - "www.example.org" (a dot, no final dot) is absolute, as if it ended in
//     a dot: zone files have always written full names so, and they keep
//     their meaning. The checker warns when such a target does not end in
//     the domain, since a master file would read it as relative.
// ---------------------------------------------------------------------------
enum class target_form : uint8_t { absolute, relative, dotted };
target_form cname_target_form(std::string_view value);
// Why a value names no target: an empty label, a label over 63 bytes, or a
// full name over 255 octets in wire form.
enum class target_fault : uint8_t { none, empty_label, long_label, too_long };
// The full name a CNAME value points to in the zone of domain, lower case,
// without the final dot ("" for the root "."), into out (kNameCap chars)
// when out is not null. Anything but none: no such name, out untouched.
// No allocation, no formatting: the query path calls it.
target_fault cname_target_name(std::string_view value, std::string_view domain, char *out);
// The fault as the zone-file messages say it ("longer than 255 octets as a
// full name", ...).
const char *target_fault_text(target_fault fault);

// ---------------------------------------------------------------------------
// Zone file (zone_file.cpp)
// ---------------------------------------------------------------------------
// Replaces the zone table with the records of g_zone_file and keeps the
// file's lines for the next save. 0 when the file was read, -1 with errno set
// when it cannot be (missing, unreadable, a link that may not be followed,
// or not a regular file: a FIFO or a device is never opened for a blocking
// read); the table is then empty. A file of more than 1 MiB or 16384 lines
// is not taken either (EFBIG, with a message on stderr), nor one that does
// not stand still while it is read (EAGAIN): neither is ever rewritten.
// Removes the temporary files that saves cut short left beside the file.
// Takes the zone lock itself; the caller holds g_zone_write_mutex.
int32_t load_zone_file();
// Writes records (count of them) to g_zone_file: the header, then the lines
// of the file as last read or written, each line of a table record in the
// record format at its place, a removed record's line left out, every other
// line copied, new records after the last record line. A symbolic link at the
// zone path is written through to its target, in the target's directory,
// only when it is owned by this process's effective user or by root and,
// in a sticky directory that others may write, by the directory's owner; a
// dangling link is never followed (ENOENT), any other link is refused
// (EACCES, or ELOOP past 40 links) and nothing is written. The new file is
// written unnamed (O_TMPFILE) where the file system allows, fsync'ed and
// renamed over the old one. 0 on success, -1 with errno on any failure, the
// old file left untouched; a file that exists but was not read whole is
// never replaced (EFBIG). The table itself is not changed; the caller holds
// g_zone_write_mutex. serial, when not null, is the serial line the file
// takes (the serial a change is about to be published under); null writes
// the line as every other save does.
int32_t save_zone_records(const zone_record *records, int32_t count, const uint32_t *serial);
// save_zone_records of the table as it stands.
int32_t save_zone_file();
// Reads g_zone_file again, records included, when it changed since it was
// last read or written (its bytes differ from the text held; a touched file
// whose bytes are the same is not read again), and publishes its records as
// the table. 1 when the table was replaced, 0 when the file is unchanged or
// missing (a missing file is written again from the table by the next save),
// -1 with errno when it cannot be read (unreadable, not a regular file, a
// link that may not be followed, past the bounds: EFBIG, or being written:
// EAGAIN): the table and the file are then left as they are. The caller
// holds g_zone_write_mutex.
int32_t refresh_zone_table();

// ---------------------------------------------------------------------------
// Message codec (codec.cpp)
// ---------------------------------------------------------------------------
int32_t dns_parse_header(const uint8_t *msg, int32_t len, dns_header *out);
int32_t dns_decode_name(const uint8_t *msg, int32_t len, int32_t offset, char *out,
                        int32_t out_cap);
int32_t dns_encode_name(uint8_t *out, int32_t cap, const char *name);
int32_t dns_append_rr(uint8_t *msg, int32_t cap, int32_t pos, const char *owner,
                      uint16_t type, uint32_t ttl, const uint8_t *rdata, int32_t rdlen);
// Reads the first question (right after the header). -1 when it does not
// decode, or when its name has no faithful text form: longer than 255 octets
// in wire form, or a NUL byte or a "." inside a label.
int32_t dns_parse_question(const uint8_t *msg, int32_t len, dns_question *out);

// ---------------------------------------------------------------------------
// EDNS(0) and the UDP size of a reply (edns.cpp, RFC 6891)
// ---------------------------------------------------------------------------
// The UDP payload size this server advertises and the most it sends over
// UDP (kEdnsPayload, 1232 bytes) and the OPT type (kTypeOpt) are defined in
// answer_cache.h, included at the end.
inline constexpr int32_t kOptRecordLen = 11;  // root owner, no options
// A COOKIE option's data (RFC 7873 section 4): an 8-byte client cookie and
// a server cookie of 8 to 32 bytes.
inline constexpr int32_t kCookieDataCap = 40;

// What a query's OPT record says. Without one (present false) the client
// takes 512-byte UDP replies and gets no OPT back.
struct edns_info {
    bool present = false;
    bool do_bit = false;   // DNSSEC OK, copied into the reply's OPT
    uint8_t version = 0;   // above 0: BADVERS
    uint16_t payload = 0;  // the client's UDP payload size as written
    // DNS Cookies (dns_cookie.h). The parse fills cookie_len with the
    // query's COOKIE option as it came (0: none; 8: a client cookie alone;
    // 16..40: with a server cookie); settle_query_cookie then checks the
    // server cookie (server_cookie_valid) and puts the reply's own behind
    // the client cookie (cookie_answer), which the reply's OPT carries.
    uint8_t cookie_len = 0;
    bool cookie_answer = false;
    bool server_cookie_valid = false;  // ours, for this client, and in time
    uint8_t cookie[kCookieDataCap] = {};
    // The query carried an NSID option (RFC 5001): the reply gives the
    // server's back while the nsid option is set (server_identity.h).
    bool nsid_asked = false;
};
// The bytes of the OPT record dns_append_opt writes for edns.
int32_t reply_opt_len(const edns_info &edns);
enum class edns_verdict : uint8_t { ok, formerr };
// Reads the OPT record of a query (header hdr) from its additional section,
// walking every record behind the question (which ends at after_question)
// with bounds checks. formerr when a counted record is missing or cut short,
// when there are two OPT records, when an OPT's owner is not the root
// (RFC 6891 section 6.1.1), or when its COOKIE option has a length RFC 7873
// section 5.2.2 refuses; out is then "no OPT". The COOKIE goes into out
// (cookie_len, cookie) as it came; other options and flags are ignored.
edns_verdict dns_parse_edns(const uint8_t *msg, int32_t len, int32_t after_question,
                            const dns_header &hdr, edns_info *out);
// The largest UDP reply for this client: 512 without an OPT, else its
// payload size bounded to 512..1232.
int32_t edns_udp_limit(const edns_info &edns);
// Appends the reply's OPT record (version 0, payload 1232, DO as in edns,
// the given upper extended-RCODE bits, and the COOKIE option when
// edns.cookie_answer, no other option) to the len-byte reply and adds it to
// ARCOUNT. The new length, or -1 when it does not fit. Kept for the fuzzer;
// builders end a reply with reply_writer::finish, handing the cookie in as
// reply_tail::options (reply_writer.cpp writes the OPT for both).
int32_t dns_append_opt(uint8_t *reply, int32_t reply_cap, int32_t len, const edns_info &edns,
                       uint8_t extended_rcode = 0);
// Cuts a reply longer than limit (at least 12) down to whole records (RFC
// 2181 section 9): the header, the question, then records in order while
// they fit, nothing after the first one left out, and the reply's OPT record
// kept last. The counts are set to what is kept, and TC when an answer or
// authority record was left out. A reply whose records do not read keeps
// the ones before the fault. Returns the new length (len when it fits).
int32_t dns_truncate_for_udp(uint8_t *reply, int32_t len, int32_t limit);

// ---------------------------------------------------------------------------
// Response builders (builders.cpp). The SOA ones read g_domain: callers hold
// g_zone_lock shared.
// ---------------------------------------------------------------------------
int32_t dns_build_formerr(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap);
int32_t dns_build_servfail(const uint8_t *query, int32_t query_len, uint8_t *reply,
                           int32_t reply_cap);
int32_t dns_finish_response(uint8_t *reply, int32_t reply_cap, const uint8_t *query,
                            const dns_header &hdr, const dns_question &q, bool want_soa,
                            uint16_t rcode, uint16_t extra_flags);
int32_t dns_append_zone_soa(uint8_t *reply, int32_t reply_cap, int32_t pos);
// Appends the apex NS RRset at pos: one record per name of apex_ns_names
// (the ns option's names, else ns1.<domain>, the SOA's MNAME), owned by the
// domain, with the SOA's TTL. *added receives the records written. The new
// end, or -1 when they do not fit.
int32_t dns_append_apex_ns(uint8_t *reply, int32_t reply_cap, int32_t pos, int32_t *added);
// NOTIMP (RFC 1035 section 4.1.1) for a query of an opcode this server does
// not implement: the query's ID, opcode and RD, its first question when one
// reads (QDCOUNT 1, else 0), no records. -1 under 12 bytes or with a reply
// capacity below 4096.
int32_t dns_build_notimp(const uint8_t *query, int32_t query_len, uint8_t *reply,
                         int32_t reply_cap);

// ---------------------------------------------------------------------------
// Query handler (query_path.cpp, query.cpp)
// ---------------------------------------------------------------------------
// Turns one query into one reply without the forwarder: answer_query, and
// for a query that must go upstream (answer_query says forward) the reply a
// serving thread sends when the forwarder cannot take it: SERVFAIL for the
// query's ID and question, with an OPT when the query had one, counted as a
// failure, outcome servfail. It never waits and does no network I/O, so the
// unit tests, the fuzzer and the benchmark call it; the server does not.
// client is the UDP sender (null for TCP); outcome, when given, receives
// the result class of this call. Returns the reply length, or -1 when
// nothing is to be sent. Allocates nothing.
int32_t handle_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                     int32_t reply_cap, const sockaddr_in *client,
                     query_outcome *outcome = nullptr);

// The checks every message passes before it is answered; answer_query (and
// so handle_query, which goes through it) begins with it, so no serving path
// can skip them. In this order:
//   - under 12 bytes: no reply;
//   - QR set: no reply (a response is never answered, RFC 1035 section 4.1.1,
//     so a spoofed or looping response cannot start an exchange);
//   - an opcode other than QUERY: NOTIMP with the query's opcode, its first
//     question when it reads, and no records;
//   - QDCOUNT other than 1 (RFC 9619) or a first question that does not
//     read (dns_parse_question): FORMERR;
//   - an additional section that does not read, two OPT records, or an OPT
//     whose owner is not the root (dns_parse_edns): FORMERR without an OPT;
//   - an OPT of a version above 0: BADVERS with the question echoed and an
//     OPT of version 0;
//   - a class other than IN and ANY: REFUSED with the question echoed.
// edns receives what the query's OPT record says ("none" unless it read);
// the REFUSED reply carries an OPT when the query had one.
// Nothing is counted here (answer_query's account says what to count).
// pass: hdr and q hold the query, to be answered. Otherwise reply_len
// is the reply (or -1 for none). question_ok tells whether q holds the
// bytes after the header read as a question (whatever QDCOUNT says), so that
// a refused message can still be logged under its name.
enum class screen_verdict : uint8_t { pass, reply };
struct query_screen {
    screen_verdict verdict = screen_verdict::reply;
    int32_t reply_len = -1;
    bool question_ok = false;
};
query_screen screen_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, dns_header &hdr, dns_question &q,
                          edns_info &edns);

// How the attempt to answer from the zone ended (query.cpp).
enum class local_end : uint8_t { replied, forward };
struct local_result {
    local_end end = local_end::forward;
    int32_t len = -1;
    query_outcome outcome = query_outcome::forwarded;
    bool failure = false;  // a chain SERVFAIL (whether it could be built or not)
    // A CNAME chain that leaves the zone: the offset of the last target in
    // the reply, and the CNAME records right after the question (the query
    // path may follow the target through the forwarder instead of sending
    // this reply). -1 and 0 otherwise.
    int32_t chain_target_at = -1;
    uint16_t chain_records = 0;
};
// The answer from the zone for a query that passed screen_query, without
// its OPT record, or forward when the zone cannot answer it (also before any
// view is published). It reads the published view only, with no lock.
local_result answer_from_zone(const uint8_t *query, int32_t query_len, uint8_t *reply,
                              int32_t reply_cap, const sockaddr_in *client,
                              const dns_header &hdr, const dns_question &q);

// ---------------------------------------------------------------------------
// Serving runtime interfaces shared by the UDP workers, the TCP loop, the
// forwarder and the front-end program.
// ---------------------------------------------------------------------------
inline constexpr int kMaxUdpThreads = 64;
// UDP server threads started by dns_server_start: the "udp-threads"
// option, 1 unless set. Read once per start.
extern std::atomic<int> g_udp_threads;
// IP_FREEBIND on the listening sockets, so a start may bind an address that
// is not (yet) on an interface: the "freebind" option, off unless set.
// Read once per start.
extern std::atomic<bool> g_bind_freebind;
// The default TTL (the SOA's too), for tests.
// TCP loops, each on its own thread with its own listening socket: the
// tcp-threads option (options.h), 1 unless set.
inline constexpr int kMaxTcpThreads = kMaxUdpThreads;
int32_t default_ttl_setting() noexcept;
void set_default_ttl_setting(int32_t ttl) noexcept;
// "auto" gives the CPUs this process may run on (sched_getaffinity), capped
// at kMaxUdpThreads; "1".."64" gives that number; anything else gives -1.
int parse_thread_count(const char *text);

// What a serving thread does with one query after answer_query.
enum class query_action : uint8_t { send, drop, forward };
struct query_result {
    query_action action = query_action::drop;
    int32_t reply_len = -1;                       // for send
    query_outcome outcome = query_outcome::servfail;  // for the log
    bool question_ok = false;                     // q holds the parsed question
    edns_info edns;                               // the query's OPT, if it read
    int32_t udp_limit = kUdpReplyLimit;           // the most this client takes over UDP
    query_account account;                        // what to count (account_query), once sent
    // forward of a CNAME chain that leaves the zone: the chain's records in
    // the reply buffer, right after the question (chain_len bytes,
    // chain_records records), and the offset there of the target name the
    // upstreams are asked for. 0 when the query itself is forwarded.
    int32_t chain_len = 0;
    uint16_t chain_records = 0;
    int32_t chain_target_at = -1;
};
// Answers one query from the zone or the answer cache without any network
// I/O: local answers, negative answers, FORMERR, cache hits, the REFUSED of
// a query with RD clear that the zone cannot answer, and the SERVFAIL of a
// query that cannot go upstream are sent at once. Every reply built here
// for a query with an OPT record carries one (reply_writer::finish); a cache
// hit is sent as the cache gives it. The reply may be longer than
// udp_limit: a UDP sender cuts it with dns_truncate_for_udp. forward: a
// cache miss that needs an upstream; the caller hands the query to
// forwarder_submit. q receives the question, parsed once for the handler
// and the log (valid when question_ok).
// Nothing is counted here: account says what happened (RCODE, source,
// qtype and the report's counters), and the caller counts it once with
// account_query (query_account.h) for a reply sent or a message dropped;
// for forward, the forwarder counts the query when it ends (a caller that
// sends the SERVFAIL of a forward that cannot start counts failed_forward).
// A signed query (RFC 8945) is checked after those checks: a failed check
// is answered with the TSIG error alone, and the reply to a good one is
// signed, cut to the question with TC first when it would not fit
// reply_limit with the signature (0: over UDP, the client's udp_limit; the
// TCP loop gives 4096); a signed query is never forwarded (REFUSED).
query_result answer_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, const sockaddr_in *client, dns_question &q,
                          int32_t reply_limit = 0);

// ---------------------------------------------------------------------------
// Zone file extras for the front end (zone_file.cpp)
// ---------------------------------------------------------------------------
// Re-reads g_zone_file while serving. On success the table is replaced and
// the number of records is returned. The table is kept, and -1 returned with
// errno set, when the file cannot be read (or is not a regular file), when
// a line cannot be loaded (an unsupported type, too few words, a record past
// the 256th; each is reported on stderr; EINVAL) and when the file goes past
// the reader's bounds (EFBIG), and when the file does not stand still while
// it is read (EAGAIN: a read that the file changed under, or that finds it
// changed in the last 50 ms, is made again, five times in all, so that an
// editor's save caught between two of its writes is never taken); the
// serial then stays and no NOTIFY goes out.
// refused_lines, when given, receives the number of lines that cannot be
// loaded. Takes the locks itself (g_zone_write_mutex, then g_zone_lock).
int32_t reload_zone_file(int32_t *refused_lines = nullptr);
// Whether path, as the zone path, leads to a file the reader can take: 0, or
// -1 with errno as a load would give it (ENOENT, EACCES for a link another
// user could have planted or a file that may not be read, ELOOP, EISDIR,
// EINVAL for a FIFO or a device, EFBIG for a file over 1 MiB). For the
// front end's checks before it starts or reloads (zone_read.cpp).
int32_t check_zone_path(const char *path);
// Reads path with the loader's own line parser and writes "PATH:LINE:
// message" to out for every line the reader skips or that cannot be served
// as written: an unsupported type, too few words, an A or AAAA value that is
// no address, an internal address that is no IPv4 address, a CNAME target
// outside the zone (only the CNAME is served), RFC 1035 master-file syntax and
// its $ORIGIN and $TTL directives, words that have no effect, two TTLs or
// two internal addresses, a negative TTL, a second CNAME of one name (only
// the first is served), a record written twice (served once; several
// records of one name and type are an RRset, served whole), a CNAME beside
// other records of its name, records past the 256th, and the rest of a line
// longer than 1023 bytes. Returns the number of such lines, or -1 with errno when the file
// cannot be read. Takes g_zone_write_mutex itself.
int32_t check_zone_file(const char *path, FILE *out);
// The domain the writer's title line at the top of path names, into out
// (cap bytes); false when the file has no such line or cannot be read.
bool zone_file_title_domain(const char *path, char *out, size_t cap);

// The answer cache (answer_cache.cpp, stored_answer.cpp) and asking the
// upstreams (upstream_query.cpp, upstream_socket.cpp).
#include "answer_cache.h"
#include "upstream.h"
