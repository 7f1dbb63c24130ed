/* quorvane_dns.h - the C ABI of the quorvane-dns embedded DNS server library.
 *
 * One process-wide DNS server for one zone, driven through these functions.
 * Every function may be called from any host thread; none of them throws or
 * aborts. Texts are NUL-terminated. Integer results are 0 for success and -1
 * for failure unless a function says otherwise.
 *
 * JSON results live in library-owned buffers: the host never frees them and
 * must not keep the pointer past the documented lifetime. The next call of
 * the same function (from any thread) overwrites the text; two host threads
 * that call the same JSON-returning function at the same time share its one
 * buffer, so such a host must serialise those calls or copy under a lock of
 * its own.
 */
#ifndef QUORVANE_DNS_H
#define QUORVANE_DNS_H

/* The version of this header, to test at compile time. dns_version() gives the
 * version of the library actually loaded; within one major version (SONAME
 * libquorvane_dns.so.1) a newer library runs programs built against an older
 * header. */
#define QUORVANE_DNS_VERSION_MAJOR 1
#define QUORVANE_DNS_VERSION_MINOR 2
#define QUORVANE_DNS_VERSION_PATCH 0

#define QUORVANE_DNS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library lifecycle ------------------------------------------------ */

/* Initialises the library: sets the zone-file path, zone domain and default
 * TTL, reads the zone file and obtains the JSON result buffers.
 *   zone_file   path of the zone file; null or "" keeps the current path. A
 *               non-empty path is read at once (a missing file gives an empty
 *               zone table). Without a path the kept file is read again when an
 *               earlier dns_init of this process had set one (re-initialising
 *               after dns_shutdown); otherwise no file is read.
 *   domain      zone domain; null or "" keeps the current one ("home.arpa"
 *               until set). Stored with its letter case, matched ignoring it.
 *   default_ttl seconds for records without a TTL of their own; 0 or less
 *               keeps the current value (60 until set).
 * Returns 0, also when already initialised (then nothing changes), or -1 when
 * memory for the result buffers cannot be obtained. */
QUORVANE_DNS_API int dns_init(const char *zone_file, const char *domain, int default_ttl);

/* Stops the server, waits for zone and resolve calls still running on other
 * threads, gives back the buffers of dns_init and empties the in-memory zone
 * table (the zone file is not written). Settings, counters, the answer cache
 * and the query log are kept. Does nothing when not initialised. */
QUORVANE_DNS_API void dns_shutdown(void);

/* The constant version text "1.2.0"; valid for the life of the process. */
QUORVANE_DNS_API const char *dns_version(void);

/* ---- Server control --------------------------------------------------- */

/* Starts the UDP server (and TCP on the same address and port when its socket
 * can be set up) on a dotted IPv4 address (null or "" means 0.0.0.0) and a
 * port of 1..65535. Returns once the sockets are bound: 0 when the server
 * runs, -1 when not initialised, already running, or the address or port is
 * unusable. */
QUORVANE_DNS_API int dns_server_start(const char *address, int port);

/* Stops the server and waits until no server thread of the library runs
 * (open TCP connections are woken and closed). Does nothing when stopped. */
QUORVANE_DNS_API void dns_server_stop(void);

/* 1 while the server runs, else 0. */
QUORVANE_DNS_API int dns_server_status(void);

/* Counters as JSON: {"queries_total":N,"queries_local":N,"queries_forwarded":N,
 * "nxdomain":N,"uptime_seconds":N}; "{}" before the first server start.
 * The text is valid until the next dns_server_stats call. */
QUORVANE_DNS_API const char *dns_server_stats(void);

/* The most recent UDP queries (up to max_entries; 0, negative or above 100
 * means 100), oldest first, as a JSON array of {"time","client","name","type",
 * "result"} objects; "[]" before the first server start. The text is valid
 * until the next dns_server_query_log call. */
QUORVANE_DNS_API const char *dns_server_query_log(int max_entries);

/* ---- Zone management -------------------------------------------------- */

/* Number of records in the zone table. */
QUORVANE_DNS_API int dns_zone_count(void);

/* All records as a JSON array of {"name","type","value"[,"internal"],"ttl"}
 * objects; "[]" when not initialised. Valid until the next dns_zone_list call
 * or dns_shutdown. */
QUORVANE_DNS_API const char *dns_zone_list(void);

/* Adds an A record, or updates the address of the first record of that name
 * (case is ignored). address and internal_address must be dotted IPv4 text;
 * internal_address may be null or "" (an existing internal address is then
 * kept). Refused with -1 (nothing changed, no file written): empty name or
 * address, a non-IPv4 address, a name holding a blank, a control byte or
 * DEL or beginning with '#', a name with a CNAME record and no A record (a
 * CNAME stands alone), or a new record when the table holds 256. A name with
 * records but no A record gets a new A record. Every change is written to the
 * zone file; the change stands even when the file cannot be written. */
QUORVANE_DNS_API int dns_zone_add(const char *name, const char *address,
                                  const char *internal_address);

/* Removes the first record of that name (case is ignored) and writes the zone
 * file. Returns -1 when the name is empty or has no record. */
QUORVANE_DNS_API int dns_zone_remove(const char *name);

/* The first record of that name as one JSON object, or null when the name is
 * empty or unknown or the library is not initialised. Valid until the next
 * dns_zone_find call or dns_shutdown. */
QUORVANE_DNS_API const char *dns_zone_find(const char *name);

/* ---- Client ----------------------------------------------------------- */

/* Sends one A query for name to a DNS server over UDP (server: dotted IPv4,
 * null or "" means 127.0.0.1; port 0 or less means 53) and waits up to 3
 * seconds. Returns {"status":"NOERROR|NXDOMAIN|SERVFAIL|ERROR","answers":[...]}
 * with the A, AAAA and CNAME records of the answer, or null on any failure
 * (not initialised, bad name, server or port, no or unacceptable reply).
 * Blocks the calling thread. Valid until the next dns_resolve call or
 * dns_shutdown. */
QUORVANE_DNS_API const char *dns_resolve(const char *name, const char *server, int port);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_DNS_H */
