// front_end.h - the front end's (dns_dll) internal interface, shared by its
// files, quorvane-dnsd and the tests: the host calls' lock and result texts,
// the fork guard, the server runtime (UDP workers, TCP loop, forwarder), the
// query log and the resolve client. The engine (dns_core) never includes it.
#pragma once

#include "dns_core.h"
#include "event_loop.h"

#include <pthread.h>

// ---------------------------------------------------------------------------
// Zone names as a host gives them (zone_names.cpp)
// ---------------------------------------------------------------------------
// The zone key (kNameCap chars, lower case) of a name the host gave: "@",
// a name relative to the domain (dotted or not, as the zone file reads it:
// "a.b" is a.b.<domain>), or a name in full under it with or without the
// final dot. false, with errno EINVAL, for a name that makes no DNS name of
// at most 255 octets under the zone with labels of 1 to 63 bytes, for a name
// with a final dot outside the zone, or for one the zone file cannot hold.
// Never cuts. domain is the zone domain.
bool zone_key_for_host(const char *name, std::string_view domain, char *key);
// g_domain as a view. Caller holds g_zone_lock.
std::string_view zone_domain() REQUIRES_SHARED(g_zone_lock);
// Index of the first record of that key, or -1. Caller holds g_zone_lock.
int32_t find_zone_key(const char *key) REQUIRES_SHARED(g_zone_lock);
// Index of the first record of the host's name, or -1 with errno
// EINVAL (no name of the zone) or ENOENT (no record). Caller holds g_zone_lock.
int32_t find_host_name(const char *name) REQUIRES_SHARED(g_zone_lock);

// ---------------------------------------------------------------------------
// Host calls: the API lock, result texts, the fork guard
// ---------------------------------------------------------------------------
// Writes the inside of a JSON string: '"' and '\' escaped, bytes 0x01..0x1F
// dropped, well-formed UTF-8 kept, every other byte of 0x80 and above as the
// DNS presentation escape \DDD with its backslash escaped ("\\255"), so the
// text is always valid UTF-8. Output always NUL-terminated within cap
// (cap >= 3); a cut never splits an escape or a UTF-8 sequence.
void json_escape(char *out, int32_t cap, const char *src);
// Room for a name after json_escape: a 255-char name of characters that all
// need a backslash takes 510 bytes, with room for the NUL.
inline constexpr int32_t kNameEscapeCap = 512;

extern std::atomic<bool> g_initialized;
// Held shared by every zone and resolve call and by server start for their
// whole run, exclusively by dns_init and dns_shutdown, so the JSON buffers are
// never given back while a call uses them. The outermost lock (sync.h).
extern rw_lock g_api_lock;

// 256 records of the longest names and values fit without escapes (zone_api.cpp).
inline constexpr size_t kJsonListCap = 327680;
inline constexpr size_t kJsonFindCap = 8192;
inline constexpr size_t kJsonResolveCap = 131072;
inline constexpr size_t kJsonStatsCap = 1024;
// 100 entries of the longest names, every field at its widest.
inline constexpr size_t kJsonQlogCap = 81920;

// Result texts (result_buffers.cpp). Each host thread has its own buffer of
// each kind, obtained zero-filled by its first call that needs it, so two
// threads never write one text. The list, find and resolve buffers of every
// thread are given back by dns_shutdown (their callers hold g_api_lock
// shared, dns_shutdown exclusively); the stats, query-log and metrics
// buffers, which may be asked for at any time, stay until their thread
// exits. Every buffer of a thread is given back when it exits.
enum class result_kind : uint8_t { list, find, resolve, stats, qlog, metrics };
inline constexpr int kResultKinds = 6;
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
// tcp_loops.cpp and tcp_loop.cpp, query_log.cpp
//
// Start and stop are serialised by a server-control mutex of server.cpp
// (taken after g_api_lock). The descriptors below are written by start before
// the threads exist and reset by stop only after every thread is joined.
// ---------------------------------------------------------------------------
inline constexpr int kMaxTcpConnections = 1024;  // see tcp_connection_cap()

extern std::atomic<int> g_server_running;
extern std::atomic<int> g_server_sock;  // the first UDP worker's socket, -1 when none
extern std::atomic<int> g_tcp_sock;     // the first TCP loop's listening socket, -1 when UDP-only
extern std::atomic<int64_t> g_server_start_time;
// Sets IP_FREEBIND on sock when g_bind_freebind (the "freebind" option)
// asks for it; false (errno set) when the kernel refuses the option.
bool apply_bind_freebind(int sock);
// Whether the running server listens on TCP as well (g_tcp_sock open).
bool tcp_listening() noexcept;

// Time limit for the bytes of one TCP query to arrive, and again for a
// connection's pending replies to be taken by the client: 5000 ms. Only
// tests shorten it.
extern std::atomic<int> g_tcp_timeout_ms;
// A TCP connection with no query under way is closed after this long:
// 10000 ms (RFC 7766 section 6.2.3). Only tests shorten it.
extern std::atomic<int> g_tcp_idle_ms;

// Server threads start with every signal blocked: start_server_thread and
// loop_thread (event_loop.h, included above).

// UDP workers (udp_workers.cpp). g_server_running must be cleared before
// udp_workers_wake; the sockets are closed only after the forwarder stopped.
// Binds `count` sockets (1..kMaxUdpThreads) to addr. false (errno set) when
// the port is served elsewhere or a socket cannot be made; nothing is left
// open then.
bool udp_workers_bind(const sockaddr_in &addr, int count);
bool udp_workers_run();    // one thread per socket; false when one fails
void udp_workers_wake();   // makes every blocked receive return
void udp_workers_join();
void udp_workers_close();  // closes the sockets; g_server_sock becomes -1
int udp_workers_count();   // sockets bound by the last udp_workers_bind

// TCP transport (tcp_loops.cpp, tcp_loop.cpp): `count` loops
// (1..kMaxTcpThreads), each a thread running an event loop over its own
// listening socket and the connections it accepted. Any failure leaves the
// server UDP-only; none of them fails a start. Stop: request_stop, then
// join once the other serving threads are woken, then close after the
// forwarder has stopped.
bool tcp_listeners_open(const sockaddr_in &addr, int count);  // sets g_tcp_sock
bool tcp_loops_run();  // false: the caller goes on UDP-only (tcp_loops_close)
void tcp_loops_request_stop();
void tcp_loops_join();  // each loop closes its connections before it ends
void tcp_loops_close();
// TCP loops the running server started (0 when UDP-only or stopped).
int tcp_loops_started();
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
    // A whole message (or a bad length) is held: next() would not say
    // need_more.
    bool holds_message() const noexcept;
    void reset() noexcept { start_ = end_ = 0; bad_ = false; }

private:
    // The small fields first: a framer that has held only a few bytes has
    // touched one page of its buffer.
    size_t start_ = 0;
    size_t end_ = 0;
    bool bad_ = false;
    std::array<uint8_t, kCapacity> buf_;  // read only where written
};

// One query-log entry as text, the form of the report and of the front
// end's hook: made from a stored entry (qlog_raw) only when it is read.
struct qlog_entry {
    char time[80];
    char client[16];
    char name[kNameCap];
    char type[8];
    char result[16];
    char rcode[12];        // "NOERROR", "BADVERS"...; "none" when no reply went out
    char transport[8];     // "udp", "tcp" or "engine"
    uint32_t latency_us;   // from the query's arrival to its reply
    bool edns;             // the query had an OPT record
    bool do_bit;           // ... with the DO flag set
};
// One query-log entry as a serving thread stores it: the fields as they
// are, without text. The name keeps only its name_len bytes.
struct qlog_raw {
    int64_t time_ns = 0;   // CLOCK_REALTIME, nanoseconds since the epoch
    uint32_t client = 0;   // IPv4 address, network byte order
    uint16_t qtype = 0;
    query_outcome outcome = query_outcome::forwarded;
    query_transport transport = query_transport::udp;
    int16_t rcode = -1;    // the reply's RCODE (query_account::rcode); -1: none sent
    uint8_t flags = 0;     // kQlogEdns, kQlogDo
    uint32_t latency_us = 0;
    uint8_t name_len = 0;  // bytes of name in use (the text has at most 255)
    char name[kNameCap - 1];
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
    qlog_raw entry{};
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
// then on (while the "query-log" option of the running server is on).
extern std::atomic<bool> g_qlog_enabled;

// Query-log text of a QTYPE: its name in the type table (record_types.h),
// "?" for a type the table does not name.
const char *qlog_type_text(uint16_t qtype);
// Text of a result class: "local", "nxdomain", "servfail" or "forwarded".
const char *qlog_result_text(query_outcome outcome);
// The text form of a stored entry: the time in UTC as
// "YYYY-MM-DDTHH:MM:SSZ", the dotted address, the name, the type's and the
// result's texts.
void qlog_format(const qlog_raw &raw, qlog_entry *out);
// Appends one entry to the calling thread's ring: one clock reading and a
// copy of the name's bytes, no text made. Nothing until g_qlog_enabled is
// set, nor while the option "query-log" is off. client is the IPv4 address
// in network byte order.
// facts: what else the entry records, as the transport knows it.
inline constexpr uint8_t kQlogEdns = 1;
inline constexpr uint8_t kQlogDo = 2;
struct qlog_facts {
    int16_t rcode = -1;  // query_account::rcode
    query_transport transport = query_transport::udp;
    uint8_t flags = 0;   // kQlogEdns, kQlogDo
    uint32_t latency_us = 0;
};
// Nanoseconds as the entry's microseconds (0 below 0, capped at UINT32_MAX).
uint32_t qlog_latency_us(int64_t latency_ns) noexcept;
// The facts of a query answered with account (its RCODE) after latency_ns.
qlog_facts qlog_facts_of(const query_account &account, const edns_info &edns,
                         query_transport transport, int64_t latency_ns) noexcept;
void qlog_write(const dns_question &question, uint32_t client, query_outcome outcome,
                const qlog_facts &facts = {});
// The same for a client of the UDP or TCP transport.
void qlog_write_client(const dns_question &question, const sockaddr_in &client,
                       query_outcome outcome, const qlog_facts &facts = {});
// Whether an entry written now would be kept or seen: serving threads read
// the clock for an entry's latency only then.
bool qlog_wanted() noexcept;

// ---------------------------------------------------------------------------
// Forwarding (forwarder.cpp)
// ---------------------------------------------------------------------------
// Where the reply to a forwarded query goes.
struct forward_origin {
    bool tcp = false;
    // UDP: the socket the query came in on and the client to answer.
    int udp_fd = -1;
    sockaddr_in client{};
    socklen_t client_len = 0;
    // When the query came in (monotonic_ns, answer_latency.h), for the
    // latency of forwarded answers (UDP: the histogram and the query log;
    // TCP: the log, read only while it wants entries); 0 when not taken.
    int64_t received_ns = 0;
    // TCP: the connection (slot and generation, so a reply for a connection
    // that has closed since is dropped).
    uint32_t tcp_slot = 0;
    uint64_t tcp_generation = 0;
};

// The forwarder (src/dns_dll/forwarder.cpp). start: called by server start
// once the serving sockets exist; stop: ends every forward in flight, sends
// nothing for them and joins its thread.
bool forwarder_start() noexcept;
void forwarder_stop() noexcept;
// Hands over a query that needs an upstream. false when the in-flight bound
// is reached or the forwarder is not running: the caller answers SERVFAIL
// and counts a failure. The forwarder writes the query-log entry when the
// forward ends; for UDP it sends the reply, for TCP it calls tcp_forward_done.
// result and reply, when given, are answer_query's: a forward of a CNAME
// chain that leaves the zone asks for the chain's target, and its reply is
// the chain's records (copied from reply) followed by the answer.
bool forwarder_submit(const uint8_t *query, int32_t query_len, const dns_question &q,
                      const forward_origin &origin, const query_result *result = nullptr,
                      const uint8_t *reply = nullptr) noexcept;
// Called on the forwarder's thread when a TCP query's forward ends: reply is
// what the client gets (the upstream's answer or a SERVFAIL). Implemented by
// the TCP transport; never blocks.
void tcp_forward_done(const forward_origin &origin, const uint8_t *reply, int32_t reply_len);

// Sends one UDP reply, cut to whole records within limit bytes
// (dns_truncate_for_udp) when longer, then held to the response rate limit
// unless the client is verified (it sent back a valid server cookie).
// Implemented by the UDP workers.
void send_udp_reply(int fd, uint8_t *reply, int32_t len, const sockaddr_in &to,
                    socklen_t to_len, int32_t limit, bool verified);

// Called with the text of every query-log entry, when set (the front end's
// --log-queries), also while the option "query-log" is off. Runs on a
// serving thread: it must be quick and not block.
using qlog_hook = void (*)(const qlog_entry &entry);
extern std::atomic<qlog_hook> g_qlog_hook;
// Sets or (nullptr) clears g_qlog_hook.
void set_query_log_hook(qlog_hook hook) noexcept;

// ---------------------------------------------------------------------------
// Resolve client (resolve.cpp)
// ---------------------------------------------------------------------------
// Writes the JSON result of dns_resolve for one reply, given as the bytes
// received, into out (cap bytes, at least 64). false, with out untouched,
// when the reply has no whole header or the buffer is too small.
bool resolve_reply_json(const uint8_t *reply, int32_t reply_len, char *out, size_t cap);
