/* threaded_host.c - a host as a host author writes one, run under Helgrind
 * and DRD: its own threads edit the zone, read the counters and the query
 * log and resolve through the library while the server answers UDP and TCP
 * queries. With the library's suppression file the tools must report
 * nothing; with the argument "race" two more threads of the host change one
 * counter unguarded, which the tools must still report. Exit 0 on success. */
#define _POSIX_C_SOURCE 200809L
#include "quorvane_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

enum { kRounds = 40 };

static int g_port;
static int g_host_race;
static long g_unguarded;  /* changed by two threads with "race" */

static int free_port(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {0};
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd < 0) return -1;
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0 &&
        getsockname(fd, (struct sockaddr *)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

static void *editor(void *arg) {
    (void)arg;
    for (int i = 0; i < kRounds; ++i) {
        char value[32];
        snprintf(value, sizeof value, "192.0.2.%d", i % 250 + 1);
        dns_zone_set("edited", "A", value, NULL, 0);
        const char *found = dns_zone_find("edited");
        if (found == NULL) return (void *)1;
        if (i % 8 == 0) dns_zone_remove("edited");
    }
    return NULL;
}

static void *reader(void *arg) {
    (void)arg;
    for (int i = 0; i < kRounds; ++i) {
        if (dns_server_stats() == NULL || dns_server_query_log(10) == NULL) return (void *)1;
        if (dns_zone_list() == NULL) return (void *)1;
    }
    return NULL;
}

static void *racer(void *arg) {
    (void)arg;
    for (int i = 0; i < kRounds; ++i) ++g_unguarded;
    return NULL;
}

static void *asker(void *arg) {
    (void)arg;
    char name[64];
    for (int i = 0; i < kRounds; ++i) {
        snprintf(name, sizeof name, i % 2 ? "www.threads.test" : "edited.threads.test");
        if (dns_resolve(name, "127.0.0.1", g_port) == NULL) return (void *)1;
    }
    return NULL;
}

int main(int argc, char **argv) {
    g_host_race = argc > 1 && strcmp(argv[1], "race") == 0;
    char dir[] = "/tmp/qv-threads-XXXXXX";
    char zone[64];
    g_port = free_port();
    if (g_port <= 0 || mkdtemp(dir) == NULL) return 2;
    snprintf(zone, sizeof zone, "%s/zone.conf", dir);
    if (dns_init(zone, "threads.test", 60) != 0) return 3;
    if (dns_zone_add("www", "192.0.2.1", NULL) != 0) return 3;
    if (dns_server_start("127.0.0.1", g_port) != 0) {
        perror("dns_server_start");
        return 4;
    }
    pthread_t threads[6];
    void *(*bodies[6])(void *) = {editor, reader, asker, asker, racer, racer};
    const int count = g_host_race ? 6 : 4;
    for (int i = 0; i < count; ++i) pthread_create(&threads[i], NULL, bodies[i], NULL);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        void *result = NULL;
        pthread_join(threads[i], &result);
        if (result != NULL) failed = 1;
    }
    dns_server_stop();
    dns_shutdown();
    unlink(zone);
    rmdir(dir);
    return failed ? 5 : 0;
}
