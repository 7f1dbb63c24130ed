// dns_core.h - the library-internal interface shared by the engine (dns_core)
// and the front end (dns_dll): types, limits, shared globals and operations.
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
inline constexpr int kValueCap = 64;      // record value / internal address, NUL included
inline constexpr int kDomainCap = 256;    // g_domain, NUL included
inline constexpr int kZoneFileCap = 512;  // g_zone_file, NUL included
inline constexpr int kListenAddrCap = 128;
inline constexpr int kMaxUpstreams = 8;
inline constexpr int kMessageCap = 4096;  // largest message received or built
inline constexpr int kCacheSlots = 1024;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeSoa = 6;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeNs = 2;
inline constexpr uint16_t kTypeAny = 255;

inline constexpr uint16_t kFlagQr = 0x8000;
inline constexpr uint16_t kFlagAa = 0x0400;
inline constexpr uint16_t kFlagTc = 0x0200;
inline constexpr uint16_t kFlagRd = 0x0100;
inline constexpr uint16_t kFlagRa = 0x0080;

inline constexpr uint16_t kRcodeNoError = 0;
inline constexpr uint16_t kRcodeFormErr = 1;
inline constexpr uint16_t kRcodeServFail = 2;
inline constexpr uint16_t kRcodeNxDomain = 3;
inline constexpr uint16_t kRcodeNotImp = 4;
inline constexpr uint16_t kRcodeRefused = 5;
inline constexpr uint16_t kRcodeNotAuth = 9;  // RFC 2136 section 2.2; TSIG errors (RFC 8945)
// RCODE 16, BADVERS (RFC 6891 section 6.1.3): the upper 8 of its 12 bits go
// in the OPT record, the lower 4 (0) in the header.
inline constexpr uint8_t kExtRcodeBadVers = 1;

inline constexpr uint16_t kOpcodeMask = 0x7800;  // header bits 14 to 11
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kClassAny = 255;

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

// The shard of the calling thread for the per-thread structures below: given
// out in turn on a thread's first use and kept for its life. Threads beyond
// kThreadShards share shards, which stays correct, only slower.
inline constexpr unsigned kThreadShards = 64;
inline unsigned thread_shard() noexcept {
    static std::atomic<unsigned> next{0};
    constinit thread_local unsigned shard = kThreadShards;  // none yet
    if (shard == kThreadShards) shard = next.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
    return shard;
}

// A reader-writer lock in which a waiting writer goes before readers that
// arrive after it, so a steady stream of readers (queries, host calls) can
// never hold a writer (a zone change, dns_shutdown) off for good. Readers must
// not take it recursively. Usable with std::shared_lock and std::unique_lock.
class rw_lock {
public:
    constexpr rw_lock() noexcept = default;
    rw_lock(const rw_lock &) = delete;
    rw_lock &operator=(const rw_lock &) = delete;
    ~rw_lock() { pthread_rwlock_destroy(&lock_); }

    void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() noexcept { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() noexcept { pthread_rwlock_unlock(&lock_); }
    void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() noexcept { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

// The same contract as rw_lock (writer preference, readers never
// recursive, usable with std::shared_lock and std::unique_lock), made for a
// lock that every serving thread takes shared for nearly every query. A
// pthread rwlock changes one shared word twice per read, so the readers on
// all cores contend for that cache line; here a reader counts itself only in
// its own thread's line-sized slot, and a writer, which is rare, raises a
// flag and waits for every slot to drain.
//
// Why a reader and a writer never both get in: a reader adds itself to its
// slot and then reads the flag, a writer sets the flag and then reads the
// slots, all in one sequentially consistent order, so at least one of them
// sees the other and the reader backs off. A reader that finds the flag set
// leaves its slot and waits for the flag to drop: a waiting writer goes
// before readers that arrive after it.
class reader_sharded_rw_lock {
public:
    constexpr reader_sharded_rw_lock() noexcept = default;
    reader_sharded_rw_lock(const reader_sharded_rw_lock &) = delete;
    reader_sharded_rw_lock &operator=(const reader_sharded_rw_lock &) = delete;

    void lock_shared() noexcept {
        reader_slot &slot = slots_[thread_shard()];
        while (!enter(slot)) {
            while (writer_.load(std::memory_order_acquire) != 0)
                writer_.wait(1, std::memory_order_acquire);
        }
    }
    bool try_lock_shared() noexcept { return enter(slots_[thread_shard()]); }
    void unlock_shared() noexcept { leave(slots_[thread_shard()]); }

    void lock() noexcept {
        writers_.lock();
        writer_.store(1, std::memory_order_seq_cst);
        for (reader_slot &slot : slots_) {
            for (uint32_t n; (n = slot.readers.load(std::memory_order_seq_cst)) != 0;)
                slot.readers.wait(n, std::memory_order_seq_cst);
        }
    }
    bool try_lock() noexcept {
        if (!writers_.try_lock()) return false;
        writer_.store(1, std::memory_order_seq_cst);
        for (const reader_slot &slot : slots_) {
            if (slot.readers.load(std::memory_order_seq_cst) != 0) {
                unlock();  // lets in the readers that backed off meanwhile
                return false;
            }
        }
        return true;
    }
    void unlock() noexcept {
        writer_.store(0, std::memory_order_release);
        writer_.notify_all();
        writers_.unlock();
    }

private:
    struct alignas(64) reader_slot {
        std::atomic<uint32_t> readers{0};
    };

    // In when no writer holds or waits for the lock; otherwise out again.
    bool enter(reader_slot &slot) noexcept {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (writer_.load(std::memory_order_seq_cst) == 0) return true;
        leave(slot);
        return false;
    }
    // A writer that saw this slot in use sleeps until it drains: wake it
    // when this was the last reader in the slot.
    void leave(reader_slot &slot) noexcept {
        if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            writer_.load(std::memory_order_seq_cst) != 0)
            slot.readers.notify_all();
    }

    std::array<reader_slot, kThreadShards> slots_{};
    alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer holds or waits
    std::mutex writers_;                           // one writer at a time
};

// A move-only owner of a socket or file descriptor. Closing keeps errno as
// the failing call left it, so a caller can still tell why something failed.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// Process-global state that server threads use, made at load time and never
// destroyed: a host may exit with the server running, and its threads must
// not meet destroyed state on the way out.
template <class T>
class never_destroyed {
public:
    // Default-initialised: large buffers stay untouched (zero) until used.
    never_destroyed() { new (storage_) T; }
    never_destroyed(const never_destroyed &) = delete;
    never_destroyed &operator=(const never_destroyed &) = delete;
    T &get() noexcept { return *std::launder(reinterpret_cast<T *>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// ---------------------------------------------------------------------------
// Shared types
// ---------------------------------------------------------------------------
struct zone_record {
    char name[kNameCap];      // zone key, lower case
    uint16_t type;            // 1 A, 28 AAAA, 5 CNAME
    char value[kValueCap];    // address text or CNAME target, as it came in
    char internal[kValueCap]; // split-horizon IPv4 text for A records; "" when unset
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

// A counter that many threads increment without sharing a cache line: each
// thread adds to its own line-sized shard, and a read sums the shards. Every
// increment is counted exactly; a read taken while others count sees each
// increment that happened before it. Reads are rare (the statistics report),
// increments are per query.
class sharded_counter {
public:
    constexpr sharded_counter() noexcept = default;
    sharded_counter(const sharded_counter &) = delete;
    sharded_counter &operator=(const sharded_counter &) = delete;

    void fetch_add(uint64_t n, std::memory_order order = std::memory_order_seq_cst) noexcept {
        shards_[thread_shard()].value.fetch_add(n, order);
    }
    uint64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
        uint64_t sum = 0;
        for (const shard &s : shards_) sum += s.value.load(order);
        return sum;
    }
    // Sets the sum to value. Meant for a counter that no thread increments
    // meanwhile (tests resetting the statistics).
    void store(uint64_t value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        for (shard &s : shards_) s.value.store(0, order);
        shards_[0].value.store(value, order);
    }

private:
    struct alignas(64) shard {
        std::atomic<uint64_t> value{0};
    };
    std::array<shard, kThreadShards> shards_{};
};

// Counters are never reset; relaxed increments are enough because no other
// memory is published through them. Each is bumped by every serving thread
// for nearly every query, hence sharded.
struct dns_stats {
    sharded_counter queries_total;
    sharded_counter queries_local;
    sharded_counter forwarded;
    sharded_counter cache_hits;
    sharded_counter nxdomain;
    sharded_counter failures;
};

inline void stat_inc(sharded_counter &counter) { counter.fetch_add(1, std::memory_order_relaxed); }
inline void stat_inc(std::atomic<uint64_t> &counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// RFC 1035 section 2.3.4: a name takes at most 255 octets in wire form.
inline constexpr int kWireNameCap = 255;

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
// Lock order: g_zone_write_mutex before g_zone_lock.
// ---------------------------------------------------------------------------
extern char g_domain[kDomainCap];
extern std::atomic<int32_t> g_default_ttl;
extern char g_zone_file[kZoneFileCap];
extern char g_listen_addr[kListenAddrCap];
// Addresses in network byte order. load_config writes an address before it
// publishes the larger count with release order; readers load the count with
// acquire order and read only the slots below it.
extern std::array<std::atomic<uint32_t>, kMaxUpstreams> g_upstreams;
extern std::atomic<int32_t> g_upstream_count;
// The UDP port of the upstream resolvers: 53. Only tests change it, to reach
// a fake resolver without privileges.
extern std::atomic<uint16_t> g_upstream_port;

extern std::array<zone_record, kMaxZoneRecords> g_zones;
extern int32_t g_zone_count;
extern reader_sharded_rw_lock g_zone_lock;
extern std::mutex g_zone_write_mutex;

extern dns_stats g_stats;

// Strips blanks, CR and LF from the end (never the first char) and spaces and
// tabs from the start, in place.
void trim(char *text);
// Bounded lower-casing copy: at most cap-1 bytes, always NUL-terminated.
void str_lower(char *dst, const char *src, size_t cap);
// Stores a zone domain into dst (kDomainCap chars): cut to 255 chars, one
// trailing dot dropped. Caller holds g_zone_lock exclusively for g_domain.
void copy_domain(char *dst, const char *src);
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
// What a host's name is taken for (zone_names.cpp). A change (add, set)
// takes a dotted name only in full under the domain; a lookup (find,
// remove, unset) also takes a dotted key as dns_zone_list shows it.
enum class name_use { change, lookup };
// The zone key (kNameCap chars, lower case) of a name the host gave: "@" or
// a name relative to the domain, or in full under it with or without the
// final dot. false, with errno EINVAL, for a name that makes no DNS name of
// at most 255 octets under the zone with labels of 1 to 63 bytes, or that
// the zone file cannot hold. Never cuts. domain is the zone domain.
bool zone_key_for_host(const char *name, std::string_view domain, name_use use, char *key);
// g_domain as a view. Caller holds g_zone_lock.
std::string_view zone_domain();
// Index of the first record of that key, or -1. Caller holds g_zone_lock.
int32_t find_zone_key(const char *key);
// Index of the first record of the host's name (a lookup), or -1 with errno
// EINVAL (no name of the zone) or ENOENT (no record). Caller holds g_zone_lock.
int32_t find_host_name(const char *name);
// Index of the first record named `name` (any case, relative or in full
// under g_domain), or -1. Caller holds g_zone_lock (shared or exclusive).
int32_t find_zone_record(const char *name);
// Bounded copy that cuts to cap-1 bytes and always NUL-terminates.
void copy_text(char *dst, size_t cap, const char *src);

// ---------------------------------------------------------------------------
// Zone file (zone_file.cpp)
// ---------------------------------------------------------------------------
// Replaces the zone table with the records of g_zone_file and keeps the
// file's lines for the next save. 0 when the file was read, -1 with errno set
// when it cannot be (missing, unreadable, or not a regular file: a FIFO or a
// device is never opened for a blocking read); the table is then empty.
// Reads at most 1 MiB and 16384 lines: a longer file is read that far, with a
// message on stderr, and is never rewritten. Removes the temporary files that
// saves cut short left beside the file. Takes the zone lock itself; the
// caller holds g_zone_write_mutex.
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
// link that may not be followed, or past the bounds: EFBIG): the table and
// the file are then left as they are. The caller holds g_zone_write_mutex.
int32_t refresh_zone_table();

// ---------------------------------------------------------------------------
// Environment configuration (config.cpp)
// ---------------------------------------------------------------------------
void load_config();

// ---------------------------------------------------------------------------
// Message codec (codec.cpp)
// ---------------------------------------------------------------------------
uint16_t read_u16(const uint8_t *p);
void write_u16(uint8_t *p, uint16_t value);
uint32_t read_u32(const uint8_t *p);
void write_u32(uint8_t *p, uint32_t value);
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

// What a query's OPT record says. Without one (present false) the client
// takes 512-byte UDP replies and gets no OPT back.
struct edns_info {
    bool present = false;
    bool do_bit = false;   // DNSSEC OK, copied into the reply's OPT
    uint8_t version = 0;   // above 0: BADVERS
    uint16_t payload = 0;  // the client's UDP payload size as written
};
enum class edns_verdict : uint8_t { ok, formerr };
// Reads the OPT record of a query (header hdr) from its additional section,
// walking every record behind the question (which ends at after_question)
// with bounds checks. formerr when a counted record is missing or cut short,
// when there are two OPT records, or when an OPT's owner is not the root
// (RFC 6891 section 6.1.1); out is then "no OPT". Unknown options and flags
// are ignored.
edns_verdict dns_parse_edns(const uint8_t *msg, int32_t len, int32_t after_question,
                            const dns_header &hdr, edns_info *out);
// The largest UDP reply for this client: 512 without an OPT, else its
// payload size bounded to 512..1232.
int32_t edns_udp_limit(const edns_info &edns);
// Appends the reply's OPT record (version 0, payload 1232, DO as in edns,
// the given upper extended-RCODE bits, no options) to the len-byte reply and
// adds it to ARCOUNT. The new length, or -1 when it does not fit.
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
// Appends the apex NS RRset at pos: one record per name of apex_ns_name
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
// Query handler (query.cpp) and forwarding path (forward.cpp)
// ---------------------------------------------------------------------------
// Turns one query into one reply. client is the UDP sender (null for TCP);
// outcome, when given, receives the result class of this call. Returns the
// reply length, or -1 when nothing is to be sent. Allocates nothing. It is
// answer_query followed, when that says forward, by the blocking upstream
// path on the calling thread (up to 3 s per upstream): the server never
// calls it, the unit tests and any caller that may wait do.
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
// Every one of these counts a failure; queries_total counts the message
// when QDCOUNT is not 0 and its first question read. pass: hdr and q hold
// the query, counted in queries_total, to be answered. Otherwise reply_len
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
    bool counted_failure = false;  // a chain SERVFAIL that could not be built
};
// The answer from the zone for a query that passed screen_query, without
// its OPT record, or forward when the zone cannot answer it. The caller
// holds g_zone_lock shared.
local_result answer_from_zone(const uint8_t *query, int32_t query_len, uint8_t *reply,
                              int32_t reply_cap, const sockaddr_in *client,
                              const dns_header &hdr, const dns_question &q);
// The reply's OPT record (dns_append_opt) added to a len-byte reply when
// the query had one; len unchanged otherwise, or when it does not fit.
int32_t dns_add_reply_opt(uint8_t *reply, int32_t reply_cap, int32_t len,
                          const edns_info &edns);

// Writes into key (kNameCap chars, always NUL-terminated) the zone key of
// name: "@" for g_domain itself, the part before ".<g_domain>" for a name
// under it, else the whole name cut to 255 chars. No case change. Reads
// g_domain: the caller holds g_zone_lock shared.
void zone_to_sub(const char *name, char *key);

// ---------------------------------------------------------------------------
// Front-end module (dns_dll) internals shared between its files and tests
// ---------------------------------------------------------------------------
// Writes the inside of a JSON string: '"' and '\' escaped, bytes 0x01..0x1F
// dropped, well-formed UTF-8 kept, every other byte of 0x80 and above as the
// DNS presentation escape \DDD with its backslash escaped ("\\255"), so the
// text is always valid UTF-8. Output always NUL-terminated within cap
// (cap >= 3); a cut never splits an escape or a UTF-8 sequence.
void json_escape(char *out, int32_t cap, const char *src);

extern std::atomic<bool> g_initialized;
// Held shared by every zone and resolve call and by server start for their
// whole run, exclusively by dns_init and dns_shutdown, so the JSON buffers are
// never given back while a call uses them. Lock order: g_api_lock before the
// server control mutex, g_zone_write_mutex and g_zone_lock.
extern rw_lock g_api_lock;

inline constexpr size_t kJsonListCap = 131072;
inline constexpr size_t kJsonFindCap = 4096;
inline constexpr size_t kJsonResolveCap = 131072;
inline constexpr size_t kJsonStatsCap = 1024;
inline constexpr size_t kJsonQlogCap = 65536;

// Result texts (result_buffers.cpp). Each host thread has its own buffer of
// each kind, obtained zero-filled by its first call that needs it, so two
// threads never write one text. The list, find and resolve buffers of every
// thread are given back by dns_shutdown (their callers hold g_api_lock
// shared, dns_shutdown exclusively); the stats and query-log buffers, which
// may be asked for at any time, stay until their thread exits. Every buffer
// of a thread is given back when it exits.
enum class result_kind : uint8_t { list, find, resolve, stats, qlog };
inline constexpr int kResultKinds = 5;
// The calling thread's buffer of that kind, or null (errno ENOMEM) when
// memory cannot be obtained. For list, find and resolve the caller holds
// g_api_lock shared.
char *thread_result_buffer(result_kind kind);
// Whether the calling thread holds a buffer of that kind (for tests).
bool thread_result_buffer_held(result_kind kind);
// Gives back the list, find and resolve buffers of every thread. The
// caller holds g_api_lock exclusively.
void give_back_api_result_buffers();

// fork_guard.cpp. True in a child process forked while the library was
// initialised: the child has none of the library's threads, may hold copies
// of locks that were held at the fork, and shares the parent's zone file, so
// every call refuses there.
bool library_forked_away() noexcept;
// Set in such a child by the library's fork handler.
extern std::atomic<bool> g_forked_away;
// At the C boundary: true, with errno ECHILD, in such a child.
inline bool refused_in_forked_child() noexcept {
    if (!library_forked_away()) return false;
    errno = ECHILD;
    return true;
}

// ---------------------------------------------------------------------------
// Server runtime (dns_dll): server.cpp (start and stop), udp_workers.cpp,
// tcp_loop.cpp, query_log.cpp
//
// Start and stop are serialised by a server-control mutex of server.cpp
// (taken after g_api_lock). The descriptors below are written by start before
// the threads exist and reset by stop only after every thread is joined.
// ---------------------------------------------------------------------------
inline constexpr int kUdpReplyLimit = 512;  // RFC 1035 section 4.2.1
inline constexpr int kMaxTcpConnections = 1024;  // see tcp_connection_cap()

extern std::atomic<int> g_server_running;
extern std::atomic<int> g_server_sock;  // the first UDP worker's socket, -1 when none
extern std::atomic<int> g_tcp_sock;     // TCP listening socket, -1 when UDP-only
extern std::atomic<int64_t> g_server_start_time;
// IP_FREEBIND on the listening sockets, so a start may bind an address that
// is not (yet) on an interface. Off unless the front end turns it on; the
// exported calls never change it. Read once per start.
extern std::atomic<bool> g_bind_freebind;
// Sets IP_FREEBIND on sock when g_bind_freebind asks for it; false (errno
// set) when the kernel refuses the option.
bool apply_bind_freebind(int sock);

// Time limit for the bytes of one TCP query to arrive, and again for a
// connection's pending replies to be taken by the client: 5000 ms. Only
// tests shorten it.
extern std::atomic<int> g_tcp_timeout_ms;
// A TCP connection with no query under way is closed after this long:
// 10000 ms (RFC 7766 section 6.2.3). Only tests shorten it.
extern std::atomic<int> g_tcp_idle_ms;

// Starts a server thread with every signal blocked, so the host's signal
// handlers and sigwait() always run on the host's own threads.
bool start_server_thread(pthread_t *thread, void *(*entry)(void *), void *arg);

// UDP workers (udp_workers.cpp). g_server_running must be cleared before
// udp_workers_halt; the sockets are closed only after the forwarder stopped.
// Binds `count` sockets (1..kMaxUdpThreads) to addr. false (errno set) when
// the port is served elsewhere or a socket cannot be made; nothing is left
// open then.
bool udp_workers_bind(const sockaddr_in &addr, int count);
bool udp_workers_run();    // one thread per socket; false when one fails
void udp_workers_wake();   // makes every blocked receive return
void udp_workers_join();
void udp_workers_close();  // closes the sockets; g_server_sock becomes -1
int udp_workers_count();   // sockets bound by the last udp_workers_bind

// TCP transport (tcp_loop.cpp): one thread running an epoll loop over the
// listening socket and every connection. Any failure leaves the server
// UDP-only; none of them fails a start.
bool tcp_listener_open(const sockaddr_in &addr);  // sets g_tcp_sock
bool tcp_loop_run();   // false: the caller goes on UDP-only (tcp_loop_close)
void tcp_loop_wake();
void tcp_loop_join();  // the loop closes every connection before it ends
void tcp_loop_close();
// Open connections (for tests and reports).
int tcp_connections_open();
// Accept failures that the loop survived (interruptions, aborted
// connections, descriptor or memory exhaustion); never reset.
extern std::atomic<uint64_t> g_tcp_accept_retries;

// RFC 1035 section 4.2.2 and RFC 7766 section 8: on a TCP connection every
// DNS message is preceded by its length as two bytes, big-endian. The framer
// gathers a byte stream, split at any point, into whole messages. It does no
// I/O and allocates nothing: bytes are received into space() and committed,
// or copied in with feed().
class tcp_framer {
public:
    // One whole frame of the largest size, and as much read-ahead again.
    static constexpr size_t kCapacity = 2 * (2 + kMessageCap);
    enum class result : uint8_t { message, need_more, bad_length };

    // Where the next received bytes go. Not empty after next() gave need_more.
    uint8_t *space() noexcept;
    size_t space_left() const noexcept { return kCapacity - end_; }
    // n bytes (at most space_left()) were written at space().
    void commit(size_t n) noexcept { end_ += n <= space_left() ? n : space_left(); }
    // Copies in as much of data as fits; returns how many bytes were taken.
    size_t feed(const uint8_t *data, size_t len) noexcept;
    // Takes the next whole message off the stream. The pointer stays valid
    // until the next space(), feed() or reset(). A length of 0 or above
    // 4096 gives bad_length, now and for every later call.
    result next(const uint8_t **message, uint16_t *length) noexcept;
    // Bytes of a message not yet taken are held.
    bool holding() const noexcept { return end_ > start_; }
    void reset() noexcept { start_ = end_ = 0; bad_ = false; }

private:
    // The small fields first: a framer that has held only a few bytes has
    // touched one page of its buffer.
    size_t start_ = 0;
    size_t end_ = 0;
    bool bad_ = false;
    std::array<uint8_t, kCapacity> buf_;  // read only where written
};

struct qlog_entry {
    char time[80];
    char client[16];
    char name[kNameCap];
    char type[8];
    char result[16];
};
inline constexpr int kQlogSlots = 100;
// The log is kept as one ring per thread shard (see thread_shard), so that
// serving threads never write to each other's cache lines; the report
// merges the rings by the time each entry was taken. In a ring, entry number
// n (counted from 0) goes to slot n % 100. The tiny slot lock is held only
// while an entry is copied in or out; it is shared only with the report and
// with threads beyond kThreadShards that share the ring.
struct alignas(64) qlog_slot {
    std::atomic<uint32_t> busy{0};
    uint64_t stored = 0;  // number of the entry held, plus one; 0 when empty
    uint64_t stamp = 0;   // CLOCK_MONOTONIC nanoseconds when the entry was taken
    qlog_entry entry{};
};
struct alignas(64) qlog_ring {
    std::atomic<uint64_t> written{0};  // entries claimed in this ring; never reset
    std::array<qlog_slot, kQlogSlots> slots{};
};
extern std::array<qlog_ring, kThreadShards> g_qlog_rings;
// Entries claimed so far in all rings together; never reset.
struct qlog_written_total {
    uint64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept;
};
extern const qlog_written_total g_qlog_written;
// Set by the first server start, never cleared: the log takes entries from
// then on.
extern std::atomic<bool> g_qlog_enabled;

// Query-log text of a QTYPE ("?" for types without a name here).
const char *qlog_type_text(uint16_t qtype);
// Text of a result class: "local", "nxdomain", "servfail" or "forwarded".
const char *qlog_result_text(query_outcome outcome);
// Appends one entry to the calling thread's ring (no-op until
// g_qlog_enabled is set).
void qlog_write(const dns_question &question, const char *client, const char *result);
// The same for a UDP client address, turned into text without printf.
void qlog_write_client(const dns_question &question, const sockaddr_in &client,
                       query_outcome outcome);

// ---------------------------------------------------------------------------
// Serving runtime interfaces shared by the UDP workers, the TCP loop, the
// forwarder and the front-end program.
// ---------------------------------------------------------------------------
inline constexpr int kMaxUdpThreads = 64;
// UDP server threads started by dns_server_start: 1 unless the front end or
// DNS_THREADS (load_config) says otherwise. Read once per start.
extern std::atomic<int> g_udp_threads;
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
};
// Answers one query from the zone or the answer cache without any network
// I/O: local answers, negative answers, FORMERR, cache hits, the REFUSED of
// a query with RD clear that the zone cannot answer, and the SERVFAIL of a
// query that cannot go upstream are sent at once (counted as the handler
// counts them). Every reply built here for a query with an OPT record
// carries one (dns_add_reply_opt); a cache hit is sent as the cache gives
// it. The reply may be longer than udp_limit: a UDP sender cuts it with
// dns_truncate_for_udp. forward: a cache miss that needs an upstream; the
// caller hands the query to forwarder_submit, and nothing is counted for it
// yet beyond queries_total and cache_hits. q receives the question, parsed
// once for the handler and the log (valid when question_ok).
// A signed query (RFC 8945) is checked after those checks: a failed check
// is answered with the TSIG error alone, and the reply to a good one is
// signed, cut to the question with TC first when it would not fit
// reply_limit with the signature (0: over UDP, the client's udp_limit; the
// TCP loop gives 4096); a signed query is never forwarded (REFUSED).
query_result answer_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, const sockaddr_in *client, dns_question &q,
                          int32_t reply_limit = 0);

// Where the reply to a forwarded query goes.
struct forward_origin {
    bool tcp = false;
    // UDP: the socket the query came in on and the client to answer.
    int udp_fd = -1;
    sockaddr_in client{};
    socklen_t client_len = 0;
    // TCP: the connection (slot and generation, so a reply for a connection
    // that has closed since is dropped) and the query's place on it.
    uint32_t tcp_slot = 0;
    uint64_t tcp_generation = 0;
    uint64_t tcp_sequence = 0;
};

// The forwarder (src/dns_dll/forwarder.cpp). start: called by server start
// once the serving sockets exist; stop: ends every forward in flight, sends
// nothing for them and joins its thread.
bool forwarder_start();
void forwarder_stop();
// Hands over a query that needs an upstream. false when the in-flight bound
// is reached or the forwarder is not running: the caller answers SERVFAIL
// and counts a failure. For UDP the forwarder sends the reply and writes the
// query-log entry when the forward ends; for TCP it calls tcp_forward_done.
bool forwarder_submit(const uint8_t *query, int32_t query_len, const dns_question &q,
                      const forward_origin &origin);
// Called on the forwarder's thread when a TCP query's forward ends: reply is
// what the client gets (the upstream's answer or a SERVFAIL). Implemented by
// the TCP transport; never blocks.
void tcp_forward_done(const forward_origin &origin, const uint8_t *reply, int32_t reply_len);

// Sends one UDP reply, cut to whole records within limit bytes
// (dns_truncate_for_udp) when longer. Implemented by the UDP workers.
void send_udp_reply(int fd, uint8_t *reply, int32_t len, const sockaddr_in &to,
                    socklen_t to_len, int32_t limit = kUdpReplyLimit);

// Called after every query-log entry is written, when set (the front end's
// --log-queries). Runs on a serving thread: it must be quick and not block.
using qlog_hook = void (*)(const qlog_entry &entry);
extern std::atomic<qlog_hook> g_qlog_hook;

// ---------------------------------------------------------------------------
// Zone file extras for the front end (zone_file.cpp)
// ---------------------------------------------------------------------------
// Re-reads g_zone_file while serving. On success the table is replaced and
// the number of records is returned; when the file cannot be read (or is not
// a regular file) the table is kept and -1 is returned with errno set. Takes
// the locks itself (g_zone_write_mutex, then g_zone_lock).
int32_t reload_zone_file();
// Reads path with the loader's own line parser and writes "PATH:LINE:
// message" to out for every line the reader skips or that cannot be served
// as written: an unsupported type, too few words, an A or AAAA value that is
// no address, an internal address that is no IPv4 address, a CNAME target
// outside the zone (forwarded, not served), RFC 1035 master-file syntax and
// its $ORIGIN and $TTL directives, words that have no effect, two TTLs or
// two internal addresses, a negative TTL, a second record of one name and
// type (only the first is served), a CNAME beside other records of its
// name, records past the 256th, and the rest of a line longer than 1023
// bytes. Returns the number of such lines, or -1 with errno when the file
// cannot be read. Takes g_zone_write_mutex itself.
int32_t check_zone_file(const char *path, FILE *out);
// The domain the writer's title line at the top of path names, into out
// (cap bytes); false when the file has no such line or cannot be read.
bool zone_file_title_domain(const char *path, char *out, size_t cap);

// ---------------------------------------------------------------------------
// Resolve client (resolve.cpp)
// ---------------------------------------------------------------------------
// Writes the JSON result of dns_resolve for one reply, given as the bytes
// received, into out (cap bytes, at least 64). false, with out untouched,
// when the reply has no whole header or the buffer is too small.
bool resolve_reply_json(const uint8_t *reply, int32_t reply_len, char *out, size_t cap);

// The answer cache and the pieces of forwarding (answer_cache.cpp, forward.cpp).
#include "answer_cache.h"
