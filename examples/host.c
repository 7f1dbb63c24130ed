/* host.c - a small C host of libquorvane_dns: serves a zone, adds a record
 * while serving, removes it again, then prints the counters and the query log.
 *
 * Build against an installed library:
 *   cc host.c $(pkg-config --cflags --libs quorvane-dns) -o host
 * or with CMake (see CMakeLists.txt beside this file). Run:
 *   ./host ZONE_FILE PORT [DOMAIN]
 * It serves on 127.0.0.1:PORT, waits for a line on standard input (or its
 * end) while the record "demo" is in the zone, and then stops. The zone file
 * is rewritten by the edits. */
#include <quorvane_dns.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *call) {
    fprintf(stderr, "host: %s failed\n", call);
    dns_shutdown();
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ZONE_FILE PORT [DOMAIN]\n", argv[0]);
        return 2;
    }
    const char *zone_file = argv[1];
    const int port = atoi(argv[2]);
    const char *domain = argc > 3 ? argv[3] : "home.arpa";
    char name[300];

    printf("library %s (built against %d.%d.%d)\n", dns_version(), QUORVANE_DNS_VERSION_MAJOR,
           QUORVANE_DNS_VERSION_MINOR, QUORVANE_DNS_VERSION_PATCH);
    if (dns_init(zone_file, domain, 60) != 0) return fail("dns_init");
    printf("zone %s: %d records from %s\n", domain, dns_zone_count(), zone_file);

    errno = 0;
    if (dns_server_start("127.0.0.1", port) != 0) {
        fprintf(stderr, "host: dns_server_start on 127.0.0.1:%d failed: %s\n", port,
                errno != 0 ? strerror(errno) : "not initialised or already running");
        dns_shutdown();
        return 1;
    }

    /* Names are relative to the zone: "demo" is demo.<domain>. */
    if (dns_zone_add("demo", "192.0.2.55", NULL) != 0) return fail("dns_zone_add");
    const char *record = dns_zone_find("demo");
    printf("added %s\n", record != NULL ? record : "(not found)");
    printf("serving on 127.0.0.1:%d; try: dig @127.0.0.1 -p %d demo.%s\n", port, port, domain);
    printf("press Enter to remove the record and stop\n");
    fflush(stdout);
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL) {
        /* End of input: go straight on. */
    }

    if (dns_zone_remove("demo") != 0) return fail("dns_zone_remove");
    snprintf(name, sizeof name, "demo.%s", domain);
    const char *answer = dns_resolve(name, "127.0.0.1", port);
    printf("after removal %s: %s\n", name, answer != NULL ? answer : "(no reply)");

    /* Both texts live in library buffers until the next call of the same
     * function: print (or copy) them before calling it again. */
    printf("stats: %s\n", dns_server_stats());
    printf("query log: %s\n", dns_server_query_log(10));

    dns_server_stop();
    dns_shutdown();
    printf("stopped\n");
    return 0;
}
