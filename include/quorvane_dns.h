/* quorvane_dns.h - the C ABI of the quorvane-dns embedded DNS server library.
 *
 * One process-wide DNS server for one zone, driven through these
 * functions. The library holds ONE zone table, ONE server, one set of
 * counters and one query log per process: every caller in the process (and
 * every language binding loaded into it) drives the same ones.
 *
 * Link with -lquorvane_dns (pkg-config quorvane-dns, or CMake
 * find_package(quorvane-dns) and the target quorvane-dns::quorvane-dns).
 *
 * ABI promise: within SONAME libquorvane_dns.so.1 the 14 original functions
 * keep their names, signatures and documented meanings, and so does each
 * function added since (dns_set_option, dns_zone_set, dns_zone_append,
 * dns_zone_unset, dns_zone_reload, dns_server_notify, dns_server_metrics: a program that
 * must also run with 1.2.0 looks them up with dlsym); a program built against an older 1.x header runs with any
 * newer 1.x library. Nothing else is exported. A change that breaks this
 * comes only with a new SONAME.
 *
 * General rules:
 *  - Every function may be called from any host thread; none of them throws,
 *    aborts or calls exit. Texts are NUL-terminated. Integer results are 0
 *    for success and -1 for failure unless a function says otherwise.
 *  - Names given to the zone functions are relative to the zone domain:
 *    "www" is www.<domain>, "@" is the domain itself. A name given in full
 *    under the domain ("www.home.arpa" or "www.home.arpa.") is the same name;
 *    the domain is stripped once only ("dev.test.dev.test" in the zone
 *    dev.test is the name dev.test under it). Without a final dot, a name
 *    that does not end in the domain is relative to it, dotted or not, as
 *    in the zone file: "printer.lab" is printer.lab.home.arpa, the key
 *    dns_zone_list shows, in every call that takes a name. Refused
 *    everywhere with errno EINVAL, nothing changed and no name ever cut:
 *    an empty label ("a..b", ".www"), the root ".", a name with a final dot
 *    outside the zone ("x.", "@."), a label over 63 bytes, "@" as a label
 *    of a longer name, a name of more than 255 octets in full (wire form),
 *    and a name holding a blank, a control byte or DEL or beginning with
 *    '#' (the zone file could not hold it).
 *  - errno: a call that returns -1 or null sets errno to the reason where
 *    one is known: EINVAL for a bad name or value, ENOENT for a name without
 *    a record, ENOSPC for a full table, EEXIST for a record a CNAME forbids,
 *    ENOMEM, ECHILD (see fork). It is left as it was when the library is not
 *    initialised.
 *  - JSON results live in library-owned buffers, one per function and per
 *    calling thread: the host never frees them and must not keep the pointer
 *    past the documented lifetime. Only the same thread's next call of the
 *    same function overwrites the text; calls on other threads never touch
 *    it. A thread's buffer is obtained by its first call of that function.
 *    dns_shutdown gives back the dns_zone_list, dns_zone_find and
 *    dns_resolve buffers of every thread; the dns_server_stats,
 *    dns_server_metrics and dns_server_query_log texts are not touched by
 *    it. When a thread exits,
 *    all of its buffers are given back (a text it returned must not be
 *    passed to another thread that reads it after the exit). A buffer that
 *    cannot be obtained fails that call (null, or the constant empty text)
 *    with errno ENOMEM. Every JSON text is valid UTF-8; a name byte that is not part of valid UTF-8 is written
 *    in the DNS presentation escape \DDD (backslash escaped for JSON), and
 *    control bytes are left out.
 *  - Messages: the library writes to standard error only to report zone-file
 *    lines it cannot load and a zone path it cannot use (see dns_init), and,
 *    while transfers are on, a serial it cannot keep: a zone file it cannot
 *    save at server start or reload, a state file it cannot read or save
 *    (see "state-dir" under dns_set_option), each with the reason (errno);
 *    and a NOTIFY source it cannot bind (see "notify-source"). With the
 *    option "log-level" at "info" it adds one line for each transfer and
 *    NOTIFY. Each line begins "quorvane-dns: ". It never writes to standard
 *    output.
 *  - Signals: the library's threads block every signal, so a host's signals
 *    are always delivered to the host's own threads.
 *  - fork: the library's descriptors are close-on-exec. A child forked while
 *    the library is initialised has none of its threads, may hold copies of
 *    its locks and shares the parent's zone file, so there every function
 *    but dns_version refuses: -1, null or the constant empty text ("[]",
 *    "{}") with errno ECHILD, dns_server_status 0, dns_server_stop and
 *    dns_shutdown do nothing. A host that serves from a child process forks
 *    before dns_init (or after dns_shutdown).
 *  - The library's own calls of these functions are bound inside it: a host
 *    function of the same name (its own dns_server_stop, say) never
 *    replaces the one the library calls.
 */
#ifndef QUORVANE_DNS_H
#define QUORVANE_DNS_H

/* The version of this header, to test at compile time. dns_version() gives the
 * version of the library actually loaded; within one major version (SONAME
 * libquorvane_dns.so.1) a newer library runs programs built against an older
 * header. */
#include "quorvane_dns_version.h" /* QUORVANE_DNS_VERSION_MAJOR, _MINOR, _PATCH */

#define QUORVANE_DNS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Library lifecycle ------------------------------------------------ */

/* Initialises the library: sets the zone-file path, zone domain and default
 * TTL and reads the zone file.
 *   zone_file   path of the zone file; null or "" keeps the current path. A
 *               non-empty path is read at once (a missing file gives an empty
 *               zone table). Without a path the kept file is read again when an
 *               earlier dns_init of this process had set one (re-initialising
 *               after dns_shutdown); otherwise no file is read, and changes
 *               are saved at the built-in path /etc/quorvane-dns/zones.conf
 *               (see dns_zone_add). The zone path is
 *               read through a symbolic link only by the rules that
 *               dns_zone_add gives for writing.
 *   domain      zone domain; null or "" keeps the current one ("home.arpa"
 *               until set). Stored with its letter case, matched ignoring it;
 *               one trailing dot is ignored. A domain that is no DNS name
 *               below the root (an empty label, a label over 63 bytes, more
 *               than 253 characters) or that holds a blank, a control byte
 *               or DEL is refused with EINVAL.
 *   default_ttl seconds for records without a TTL of their own; 0 or less
 *               keeps the current value (60 until set).
 * A missing zone file gives an empty zone table (the first change creates
 * the file). A zone file that exists but cannot be taken stops the
 * initialisation instead, with a message on standard error: serving an
 * empty or a cut zone in its place would answer NXDOMAIN for its names. So
 * are refused a path that is not a regular file (or a link to one), such as
 * a FIFO or a device (EINVAL); a symbolic link that may not be followed, by
 * the rules that dns_zone_add gives (EACCES; ELOOP past 40 links); a file
 * this process may not read (EACCES); a file of more than 1 MiB or 16384
 * lines (EFBIG: the part that fits is never taken as the whole zone); and a
 * file that does not stand still while it is read (EAGAIN: it is being
 * written, as dns_zone_reload says; call again). At most 256 records are
 * loaded. Zone-file lines the reader cannot load (an unsupported record
 * type) are reported on standard error, one line each, prefixed
 * "quorvane-dns: ".
 * Returns 0, also when already initialised: a repeated dns_init is ignored
 * (no argument is looked at and the file is not read again; call
 * dns_shutdown first to change the settings). Returns -1, with nothing
 * changed, when the arguments or the zone file are refused: errno
 * ENAMETOOLONG for a zone path over 511 bytes (never cut), EACCES, ELOOP,
 * EFBIG or EAGAIN for a zone file as above (or another error of its read),
 * EINVAL for the rest.
 * Call it before dns_server_start, dns_zone_list, dns_zone_find and
 * dns_resolve, which refuse to work without it. */
QUORVANE_DNS_API int dns_init(const char *zone_file, const char *domain, int default_ttl);

/* Stops the server, waits for zone and resolve calls still running on other
 * threads, gives back every thread's dns_zone_list, dns_zone_find and
 * dns_resolve buffers and empties the in-memory zone
 * table (the zone file is not written). Settings, counters, the answer cache
 * and the query log are kept. Does nothing when not initialised. Texts
 * returned by dns_zone_list, dns_zone_find and dns_resolve are invalid after
 * it. */
QUORVANE_DNS_API void dns_shutdown(void);

/* The constant version text "MAJOR.MINOR.PATCH" of the macros above; valid
 * for the life of the process. May be called at any time. */
QUORVANE_DNS_API const char *dns_version(void);

/* ---- Server control --------------------------------------------------- */

/* Starts the UDP server (and TCP on the same address and port when its socket
 * can be set up) on a dotted IPv4 address (null or "" means 0.0.0.0) and a
 * port of 1..65535. Returns once the sockets are bound: 0 when the server
 * runs, -1 when not initialised, already running, or the address or port is
 * unusable.
 * errno after -1: set errno to 0 before the call. It is then still 0 when
 * the library was not initialised or the server already ran; EINVAL for a
 * port out of range or an address that is not dotted IPv4; otherwise the
 * error of the socket call that failed, e.g. EADDRINUSE (another program
 * serves the port), EADDRNOTAVAIL (no interface has the address), EACCES (a
 * port below 1024 without the privilege), or ENOMEM / EAGAIN when memory or
 * a thread could not be obtained.
 * Forwarding: names outside the zone go to the resolvers of the "upstream"
 * option (see dns_set_option); without it they get SERVFAIL (RA clear). The
 * library never reads the environment: quorvane-dnsd maps DNS_UPSTREAM to
 * that option. Listening on 0.0.0.0 or a public address with upstreams set
 * makes an open resolver for anyone who can reach the port.
 * The server's threads block every signal. A TCP client gets the same
 * answers as a UDP client from its address, internal (split-horizon)
 * addresses included. At most 1024 TCP connections are open (a quarter of
 * the descriptor limit when lower), 8 from one address; a newcomer closes the
 * connection that has gone longest without a query answered. */
QUORVANE_DNS_API int dns_server_start(const char *address, int port);

/* Stops the server and waits until no server thread of the library runs
 * (open TCP connections are woken and closed, forwards in flight are ended
 * without a reply). Does nothing when stopped. May be called at any time. */
QUORVANE_DNS_API void dns_server_stop(void);

/* 1 while the server runs, else 0. May be called at any time. */
QUORVANE_DNS_API int dns_server_status(void);

/* Sends a NOTIFY (RFC 1996) of the current serial to every "notify" target
 * again, without a change of the zone, with the same retries as after a
 * change: a secondary that was down during an edit asks for the zone as
 * soon as it takes the NOTIFY, instead of at its next SOA refresh. The serial
 * does not move. Returns the number of targets (0 when the "notify" option
 * names none: nothing is sent), or -1 when the server does not run (errno
 * ENOTCONN) or its NOTIFY sender could not start (EAGAIN). */
QUORVANE_DNS_API int dns_server_notify(void);

/* Counters as JSON, for the life of the process (never reset):
 *   {"queries_total":12,"queries_local":9,"queries_forwarded":2,
 *    "nxdomain":1,"uptime_seconds":30,"rate_limit_dropped":0,
 *    "rate_limit_slipped":0}
 * queries_total counts every query whose header and question parsed (UDP and
 * TCP); queries_local the replies built from the zone (answers, SOA, NS and
 * ANY of the apex included, CNAME chains that leave the zone, and NODATA,
 * empty non-terminals included); queries_forwarded the upstream replies and
 * cache hits; nxdomain the NXDOMAIN replies (a CNAME chain ending at a name
 * that does not exist included);
 * uptime_seconds the time since this start, 0 while stopped;
 * rate_limit_dropped the UDP replies the response rate limit dropped, and
 * rate_limit_slipped those it sent cut to the question with TC set instead.
 * "{}" before the first server start. May be called at any time. The text is
 * valid until the calling thread's next dns_server_stats call or its exit. */
QUORVANE_DNS_API const char *dns_server_stats(void);

/* The counters in the Prometheus text exposition format (version 0.0.4), as
 * quorvane-dnsd serves it on GET /metrics: families named quorvane_dns_*,
 * each with its "# HELP" and "# TYPE" lines; counters end in _total and are
 * never reset; labels take values from fixed lists only. For example:
 *   # HELP quorvane_dns_queries_total Queries whose header and question ...
 *   # TYPE quorvane_dns_queries_total counter
 *   quorvane_dns_queries_total 12
 * May be called at any time, also before dns_init (the counters are then 0).
 * Returns the empty text "" when the buffer cannot be obtained (errno ENOMEM)
 * and in a forked child (errno ECHILD). The text is valid until the calling
 * thread's next dns_server_metrics call or its exit; dns_shutdown leaves it
 * alone. */
QUORVANE_DNS_API const char *dns_server_metrics(void);

/* The most recent queries over UDP and TCP (up to max_entries; 0, negative
 * or above 100 means 100), oldest first, as a JSON array:
 *   [{"time":"2026-12-24T09:14:06Z","client":"127.0.0.1",
 *     "name":"www.home.arpa","type":"A","result":"local","rcode":"NOERROR",
 *     "latency_us":38,"transport":"udp","edns":true,"do":false}]
 * time: UTC, always 20 characters. client: the sender's IPv4 address.
 * name: the question name, lower case, without the final dot. type: A, NS,
 * CNAME, SOA, PTR, MX, TXT, AAAA, SRV, HTTPS, ANY, or "?" for any other.
 * result: "local" (answered from the zone), "nxdomain", "servfail" (a failed
 * or refused query: SERVFAIL, FORMERR, NOTIMP, REFUSED, among them a query
 * with RD clear for a name outside the zone, BADVERS, or a message with QR
 * set, which gets no reply) or "forwarded" (an upstream reply or a cache
 * hit). rcode: the reply's RCODE by its mnemonic ("NOERROR", "NXDOMAIN",
 * "SERVFAIL", "REFUSED", "FORMERR", "NOTIMP", "BADVERS", "RCODE12" style
 * for an unassigned one), or "none" when no reply went out. latency_us: the
 * microseconds from the query's arrival to its reply (a UDP batch's replies
 * share one reading, taken when the batch is answered). transport: "udp"
 * or "tcp". edns: the query had an OPT record; do: with the DNSSEC OK flag.
 * Fields added later come at the end of each object.
 * A transfer's stream (AXFR, IXFR over TCP) is not logged, and nothing is
 * while the option "query-log" is "off" (see dns_set_option). The log keeps the last 100 and survives stop and shutdown.
 * "[]" before the first server start. May be called at any time. The text is
 * valid until the calling thread's next dns_server_query_log call or its
 * exit. */
QUORVANE_DNS_API const char *dns_server_query_log(int max_entries);

/* ---- Zone management -------------------------------------------------- */

/* Number of records in the zone table. May be called at any time. */
QUORVANE_DNS_API int dns_zone_count(void);

/* All records, in table order (the file's order, then additions), as a JSON
 * array:
 *   [{"name":"www","type":"A","value":"192.0.2.10","internal":"10.0.0.10",
 *     "ttl":300},{"name":"@","type":"AAAA","value":"2001:db8::1","ttl":60}]
 * name: the zone key ("@" for the domain, else relative to it, lower case).
 * type: "A", "AAAA", "CNAME", "TXT", "MX", "SRV", "PTR" or "CAA". value: the
 * value as written in the file: an address, a target, or the presentation
 * form of the type ("10 mail", "\"v=spf1 -all\""). internal: present only on
 * records with a split-horizon address. ttl: seconds.
 * The text is bounded by a 320 KiB buffer, which holds every table whose
 * names and values need no escaping; a table whose names and values need
 * much escaping can exceed it, and the array then ends early, still valid
 * JSON. A host that must have every record compares the array's length
 * with dns_zone_count(). "[]" when not initialised. Valid until the calling
 * thread's next dns_zone_list call, its exit or dns_shutdown. */
QUORVANE_DNS_API const char *dns_zone_list(void);

/* Adds an A record, or updates the address of the first record of that name
 * (case is ignored). name is relative to the zone ("www", "a.b", "@") or
 * given in full under it (see the name rules above).
 * address and internal_address must be dotted IPv4 text; internal_address
 * (the address that clients on 10/8, 172.16/12, 192.168/16 and 127/8 get,
 * over UDP and TCP) may be null or "" (an existing internal address is then
 * kept).
 * Refused with -1 (nothing changed, no file written): not initialised; errno
 * EINVAL for an empty or bad name (see the name rules above), an empty or
 * non-IPv4 address; EEXIST for a name with a CNAME record and no A record
 * (a CNAME stands alone); ENOSPC for a new record when the table holds 256.
 * A name with records but no A record gets a new A record.
 * Every change rewrites the zone file as a whole: a new file is written
 * beside it and renamed over it, so a reader (or a crash) sees the old or the
 * new file, never a part. The rewrite keeps every line that is not a record
 * of the table (comments, blank lines, other record types) where it stood: a
 * changed record's line is rewritten in the record format, a removed
 * record's line goes, a new record is appended after the last record line. An
 * existing file keeps its mode.
 * Hand edits win: a zone file whose bytes changed since the library last read
 * or wrote it (edited by hand or by another program) is read again, records
 * included, before the change is made; the change then lands on top, in the
 * file and in the table. A hand-edited file that cannot be read (no longer
 * readable, not a regular file, past 1 MiB, still being written) makes the
 * call return -1 with errno (EACCES, EISDIR, EINVAL, EFBIG, EAGAIN, ...); the
 * table is kept and the file is left as it is. A zone file that was deleted is written again from the
 * table.
 * A zone path that is a symbolic link is written through to its target only
 * when the link is owned by this process's effective user or by root and,
 * in a sticky directory that others may write (such as /tmp), by the owner
 * of that directory; a link that another user could have planted gives -1
 * with EACCES (ELOOP past 40 links), a dangling link -1 with ENOENT (it is
 * never followed to create a file), and nothing is written.
 * A change that cannot be saved is undone: -1 with the save's errno (ENOENT
 * for a missing directory, which is never created; EACCES, EROFS, ENOSPC,
 * EFBIG, ...), and the table is as it was. -1 therefore always means the
 * change was not made (the table may still have taken the hand edits of the
 * file, as above).
 * When no dns_init of the process has named a zone file, changes are saved
 * at the built-in path /etc/quorvane-dns/zones.conf, with the same rules
 * (a file already there is read first, as a hand edit). There is no zone
 * in memory only: a host that wants one names a file in a directory of its
 * own, such as a private directory on a tmpfs.
 * The server answers with the change from its next query on. */
QUORVANE_DNS_API int dns_zone_add(const char *name, const char *address,
                                  const char *internal_address);

/* Removes the first record of that name (relative to the zone; case is
 * ignored) and rewrites the zone file as dns_zone_add does, with the same
 * rules for hand edits, links and saves that fail. Returns -1 when not
 * initialised, the name is bad (EINVAL) or has no record (ENOENT), or the
 * change cannot be saved (with errno, the table as it was). */
QUORVANE_DNS_API int dns_zone_remove(const char *name);

/* The first record of that name (relative to the zone; case is ignored) as
 * one JSON object of the form dns_zone_list uses, e.g.
 *   {"name":"www","type":"A","value":"192.0.2.10","ttl":300}
 * or null when the name is bad (EINVAL) or has no record (ENOENT), or the
 * library is not initialised. Valid until the calling thread's next dns_zone_find call, its
 * exit or dns_shutdown. */
QUORVANE_DNS_API const char *dns_zone_find(const char *name);

/* Adds or replaces the record of one name and type: afterwards the name
 * holds exactly this one record of that type, in the place of the first one
 * it had (others of that name and type go), or appended at the end. So it
 * replaces a whole RRset of several records with this one record; to give a
 * name several records of one type, follow it with dns_zone_append.
 *   name      as for dns_zone_add (see the name rules above).
 *   type      "A", "AAAA", "CNAME", "TXT", "MX", "SRV", "PTR" or "CAA" (case
 *             is ignored).
 *   value     an IPv4 address for A, an IPv6 address for AAAA, or for CNAME
 *             the target name, kept as given and read as the zone file reads
 *             it: with a final dot it is absolute ("lb.example.net."); with
 *             no dot at all it is a name of the zone ("www" is
 *             www.<domain>, "@" the domain itself); with a dot but no final
 *             dot it is absolute as well ("lb.example.net"). At most 255
 *             octets as a full name (253 characters, 254 with the final dot;
 *             a relative target counts with the domain), labels of 1 to 63
 *             bytes; a target is never cut: a longer one is refused.
 *             The other types take their RFC 1035 presentation form, kept as
 *             given: "10 mail" for MX (preference, exchange), "10 60 5060
 *             sip" for SRV (priority, weight, port, target), the target name
 *             for PTR, one or more quoted strings for TXT (""v=spf1 -all"",
 *             " and \DDD escapes inside, at most 255 bytes a string), and
 *             "0 issue "ca.example"" for CAA (flags, tag, value). Their
 *             target names read as a CNAME target does. No control byte is
 *             taken (write \DDD inside a quoted string); at most 700
 *             characters.
 *   internal  for A only: the split-horizon IPv4 address, or null / "" for
 *             none (an internal address the record had goes). Must be null
 *             or "" for the other types.
 *   ttl       seconds, 1..2147483647; 0 means the default TTL.
 * A CNAME stands alone: a CNAME on a name with other records, or another
 * type on a name with a CNAME, is refused with EEXIST. Saved to the zone
 * file as dns_zone_add saves. Returns 0, or -1 with nothing changed: errno
 * EINVAL (a bad name, type, value, internal address or TTL), EEXIST,
 * ENOSPC (a new record and the table holds 256), ECHILD (see fork); errno
 * is left as it was when the library is not initialised. */
QUORVANE_DNS_API int dns_zone_set(const char *name, const char *type, const char *value,
                                  const char *internal, int ttl);

/* Adds one record to the records of its name and type, after the others:
 * a name with several records of one type is answered with all of them, in the
 * order they were added (see the option "rrset-order"), each A record with
 * its own internal address for private clients. The arguments are those of
 * dns_zone_set. Refused with EEXIST for a record of that name and type with
 * the same value, for a second CNAME (a name has one) and, as for
 * dns_zone_set, for a CNAME beside other records or a record beside a
 * CNAME. Saved as dns_zone_add saves. Returns 0, or -1 with nothing
 * changed: errno EINVAL, EEXIST, ENOSPC (the table holds 256), ECHILD (see
 * fork); errno is left as it was when the library is not initialised. */
QUORVANE_DNS_API int dns_zone_append(const char *name, const char *type, const char *value,
                                     const char *internal, int ttl);

/* Removes every record of that name and type (a type of dns_zone_set), the
 * other records of the name staying, and saves as dns_zone_add does.
 * Returns 0, or -1 with nothing changed: errno EINVAL (a bad name or type)
 * or ENOENT (the name has no record of that type). */
QUORVANE_DNS_API int dns_zone_unset(const char *name, const char *type);

/* Reads the zone file again while serving (as quorvane-dnsd does on SIGHUP),
 * so that edits made to it by hand take effect; the server answers from the
 * new table from its next query on. The new file is taken whole or not at
 * all: unlike the first read at dns_init, which skips a line it cannot load,
 * a reload refuses the file when any line cannot be loaded (an unsupported
 * record type, fewer than three words, a record past the 256th), reporting
 * each such line on standard error. Returns 0, or -1 when not initialised,
 * with errno EINVAL for lines that cannot be loaded, EFBIG for a file past
 * 1 MiB or 16384 lines, EAGAIN for a file that is being written, or the error
 * of the failed read (ENOENT, EACCES, ...): the table in memory is then kept
 * as it was, and so are the serial and the secondaries (no NOTIFY).
 * A file is taken only as it stood still: its size, inode, modification and
 * change times the same before and after the read, the path still leading
 * to it, and its last change at least 50 ms old (file times move in ticks of
 * a few ms, so two writes of one save may leave the same times). A read
 * that misses any of these is made again after a pause; after five, the
 * reload gives up with EAGAIN ("try again": the file is in the middle of a
 * save, which a later reload finds done). So an editor that truncates the
 * file and writes it in several writes is never caught half-way. */
QUORVANE_DNS_API int dns_zone_reload(void);

/* ---- Client ----------------------------------------------------------- */

/* Sends one A query for name (a full name, e.g. "www.example.com") to a DNS
 * server over UDP (server: dotted IPv4, null or "" means 127.0.0.1; port 0
 * or less means 53) and waits up to 3 seconds. Returns
 *   {"status":"NOERROR","answers":[{"name":"www.example.com","type":"A",
 *     "value":"192.0.2.10","ttl":300}]}
 * status: "NOERROR", "NXDOMAIN", "SERVFAIL" or "ERROR" (any other rcode).
 * answers: the A, AAAA and CNAME records of the answer section, in reply
 * order, each {"name","type","value","ttl"}. Null on any failure, with
 * errno: EINVAL for a bad name (an empty label, a label over 63 bytes or
 * more than 255 octets in wire form: never sent), server or port;
 * ETIMEDOUT when no reply came within the wait; ECONNREFUSED when the
 * server's host reports the port closed (at once: the socket is connected
 * to the server, which also means only datagrams from the address and port
 * queried are read); EPROTO for a reply under another ID or one whose
 * header does not parse; errno is left as it was when not initialised.
 * Blocks the calling thread; uses neither the zone nor the server. Valid
 * until the calling thread's next dns_resolve call, its exit or
 * dns_shutdown. */
QUORVANE_DNS_API const char *dns_resolve(const char *name, const char *server, int port);

/* ---- Options ---------------------------------------------------------- */

/* Sets one option of the server, in the manner of a name and a text value.
 * A null value resets the option to its default. Options take effect at the
 * next dns_server_start; they are kept across dns_server_stop and
 * dns_shutdown, except the TSIG key, whose secret dns_shutdown wipes.
 * Returns 0, or -1 with errno EINVAL for an unknown name or a bad value (no
 * option changes) or EBUSY while the server runs. The library never reads
 * these from the environment. May be called before dns_init.
 *
 *   "transfer-allow"  comma list of IPv4 addresses and CIDR blocks
 *                     ("192.0.2.7,10.0.0.0/8") allowed to transfer the zone,
 *                     or "none" (the default): no one, and AXFR and IXFR
 *                     queries get REFUSED. While transfers are on, AXFR
 *                     (RFC 5936, TCP only) and IXFR (RFC 1995) are served,
 *                     at most 4 at once, and the SOA serial moves: it starts
 *                     from 2026092401 (see "serial-scheme"), goes up with
 *                     every zone change, reload and server start, never back
 *                     (RFC 1982), and is kept in the zone file's "# serial N"
 *                     header line, written with the change, and in the state
 *                     directory (see "state-dir"). A server start serves one
 *                     past the latest serial that the zone file, the state
 *                     directory and this process kept, so an older copy of
 *                     the file put back, a file without the line or one that
 *                     cannot be written never takes it back while a state
 *                     directory is set. While they are off the serial stays
 *                     2026092401.
 *   "notify"          comma list of ADDR[:PORT] (IPv4, port 53 when none is
 *                     given) that get a NOTIFY (RFC 1996) at start, after each
 *                     zone change and after a reload; "none" or null: none
 *                     (the default). At most 64. Each NOTIFY leaves from
 *                     the "notify-source" address.
 *   "notify-source"   the IPv4 address NOTIFY is sent from, as secondaries
 *                     that accept a NOTIFY only from the primary's address
 *                     (allow-notify) need; "none" or null (the default): the
 *                     address dns_server_start listens on, or the address the
 *                     system chooses when that is 0.0.0.0. An address on no
 *                     interface at start is reported on standard error and
 *                     NOTIFY leaves from the system's choice.
 *   "tsig-key"        "[ALG:]NAME:BASE64", as dig -y and kdig -y take it; ALG
 *                     is hmac-sha256, the only algorithm. With a key set, a
 *                     transfer needs the key as well as an allowed source,
 *                     replies to signed requests are signed and NOTIFY is
 *                     signed. The secret (1 to 128 bytes) is never printed.
 *   "tsig-key-file"   path of a key file as tsig-keygen writes it:
 *                       key "NAME" { algorithm hmac-sha256; secret "BASE64"; };
 *                     read at this call (at most 64 KiB; the first key is
 *                     taken); it sets the same key as "tsig-key", and a null
 *                     value for either forgets the key.
 *   "ns"              comma list of full host names for the apex NS RRset
 *                     ("ns1.example.net,ns2.example.org"), at most 8; each
 *                     has two labels or more. Default: ns1.<domain>, the
 *                     SOA's MNAME.
 *   "tcp-threads"     "1".."64", or "auto" for one per CPU the process may
 *                     run on at this call: the threads that serve TCP, each
 *                     with its own listening socket on the address and port
 *                     (SO_REUSEPORT when more than one). Default 1. The
 *                     connection cap and the limit per client address hold
 *                     across them.
 *   "state-dir"       path of an existing directory (fewer than 512 bytes;
 *                     it is never created) where the highest serial served
 *                     while transfers are on is kept: a file "serial" there,
 *                     one decimal number and a line feed, replaced
 *                     atomically before each new serial is served; and the
 *                     IXFR journal, a file "journal" there, replaced
 *                     atomically after each new serial and read back at
 *                     server start, so that IXFR outlives a restart. Refused
 *                     (EINVAL) when no directory is there at this call.
 *                     Default none: the zone file alone keeps the serial.
 *   "serial-scheme"   how the next serial is chosen while transfers are on:
 *                     "counter" (the default), one past the last; "date",
 *                     YYYYMMDDnn of today's date in UTC, that is the larger
 *                     (RFC 1982) of today's YYYYMMDD00 and one past the last,
 *                     so a day's hundredth change goes on into the next
 *                     day's numbers. The first serial with nothing kept is
 *                     2026092401 for the counter, today's YYYYMMDD00 for the
 *                     date.
 *   "query-log"       "on" (the default) or "off": whether queries enter
 *                     the log of dns_server_query_log. While off, the
 *                     server keeps no entry (the log keeps what it held) and
 *                     spends nothing per query on it; the statistics count
 *                     as always.
 *   "rrset-order"     the order of the records of a name and type in an
 *                     answer: "fixed" (the default), the order of the table
 *                     (the zone file's lines, then records added);
 *                     "cyclic", that order turned by one more record for
 *                     each query, so that clients that take the first
 *                     address spread over all of them. Transfers always
 *                     carry the table order.
 *   "recursion-allow" who may recurse, that is use the answer cache and the
 *                     upstreams: a comma list of IPv4 and IPv6 addresses and
 *                     CIDR blocks ("10.0.0.0/8,fd00::/8"), at most 32; "none",
 *                     a purely authoritative server; or "any", every client
 *                     (an open resolver wherever the port can be reached).
 *                     Default: loopback and the private and link-local
 *                     ranges, 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12,
 *                     192.168.0.0/16, 169.254.0.0/16, ::1, fc00::/7 and
 *                     fe80::/10. A client outside it gets REFUSED for a name
 *                     the zone cannot answer, and RA is set only in replies to
 *                     clients inside it (and only while upstreams are set).
 *   "rate-limit"      "0".."65535": UDP replies per second that one client
 *                     network (the /24 of its address) gets of one kind:
 *                     the same name and type, NXDOMAIN of one zone (by the
 *                     SOA the reply carries), or errors (any other RCODE).
 *                     Replies over it are dropped, but for the slips. "0"
 *                     turns the limit off. Default 200. TCP replies,
 *                     replies to loopback clients and replies to clients
 *                     that sent back a valid server cookie (RFC 7873) are
 *                     never limited.
 *   "rate-limit-slip" "0".."10": every Nth reply over the rate (counted per
 *                     serving thread) goes out cut to its header and
 *                     question with TC set, so a real client asks again
 *                     over TCP; "0" slips none, "1" every one. Default 2.
 *   "rate-limit-loopback"  "on" or "off" (the default): whether replies to
 *                     loopback clients (127.0.0.0/8) are limited too, e.g.
 *                     to try the limit on one machine.
 *   "soa-refresh", "soa-retry", "soa-expire", "soa-minimum"
 *                     the SOA's timers in seconds, 1..2147483647: REFRESH
 *                     (default 3600), RETRY (900), EXPIRE (1209600) and
 *                     MINIMUM, the negative-caching TTL (RFC 2308; default the
 *                     default TTL of dns_init). Answers and transfers carry
 *                     them from the next start.
 *   "soa-mname"       the SOA's MNAME, the primary's host name, of two labels
 *                     or more (default ns1.<domain>); it is also the apex NS
 *                     name while "ns" is not set.
 *   "soa-rname"       the SOA's RNAME, the mailbox of the zone's keeper, as a
 *                     name ("hostmaster.example.net") or an address
 *                     ("hostmaster@example.net", no dot before the @);
 *                     default hostmaster.<domain>.
 *   "upstream"        comma list of at most 8 IPv4 addresses of the resolvers
 *                     that names outside the zone are forwarded to, over UDP
 *                     and TCP on port 53, or "none" (the default: names
 *                     outside the zone get SERVFAIL, RA clear). Listening on
 *                     0.0.0.0 or a public address with upstreams set makes an
 *                     open resolver for anyone who can reach the port.
 *   "forward"         "on" (the default) or "off": off answers names outside
 *                     the zone with SERVFAIL whatever "upstream" holds.
 *   "udp-threads"     "1".."64", or "auto" for one per CPU the process may run
 *                     on at this call: the threads that serve UDP, each with its
 *                     own socket on the address and port. Default 1.
 *   "freebind"        "on" or "off" (the default): on binds the listen address
 *                     even when no interface has it yet (IP_FREEBIND), as at
 *                     boot before the network is up.
 *   "log-level"       "warning" (the default): standard error gets only the
 *                     messages named under "Messages" above; "info" adds one
 *                     line for each transfer served or refused and each NOTIFY
 *                     sent, answered or given up ("quorvane-dns: " first, as
 *                     every message). Refusals, which anyone can cause, give at
 *                     most 10 lines a second; the lines left out are counted
 *                     in the next one.
 *   "identity"        a text of 1 to 255 bytes without control characters, or
 *                     null (the default: none). While set, CH TXT (or ANY)
 *                     queries for id.server and hostname.bind are answered
 *                     with it, and version.bind and version.server with
 *                     dns_version()'s text (AA, TTL 0); without it they are
 *                     REFUSED, as every other CHAOS query is.
 *   "nsid"            the server's NSID (RFC 5001): "0x" and an even number
 *                     of hex digits, or a text taken as its bytes, 1 to 128
 *                     bytes; null (the default): none. While set, a query
 *                     with an NSID option gets it in its reply's OPT record.
 * Thread safety: any thread; calls are serialised inside. */
QUORVANE_DNS_API int dns_set_option(const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_DNS_H */
