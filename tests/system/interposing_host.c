/* interposing_host.c - a host program that defines a function of its own
 * named dns_server_stop. The library's own calls must not reach it: after
 * dns_shutdown the library's server must be stopped. Exit 0 on success. */
#define _POSIX_C_SOURCE 200809L
#include "quorvane_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int host_stop_calls = 0;

/* The host's own function; it shares the library's name by accident. */
void dns_server_stop(void) { ++host_stop_calls; }

/* A free loopback UDP port: bind port 0 and read what the kernel chose. */
static int free_udp_port(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {0};
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd < 0) return -1;
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) == 0 &&
        getsockname(fd, (struct sockaddr *)&addr, &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

int main(void) {
    char dir[] = "/tmp/qv-interpose-XXXXXX";
    char zone[64];
    int port = free_udp_port();
    if (port <= 0 || mkdtemp(dir) == NULL) return 2;
    snprintf(zone, sizeof zone, "%s/zone.conf", dir);
    if (dns_init(zone, "interpose.test", 60) != 0) return 3;
    if (dns_server_start("127.0.0.1", port) != 0) {
        perror("dns_server_start");
        return 4;
    }
    dns_shutdown();
    const int running = dns_server_status();
    dns_server_stop(); /* the host's own: counted, touches nothing else */
    unlink(zone);
    rmdir(dir);
    if (running != 0) {
        fprintf(stderr, "dns_shutdown left the server running: the host's dns_server_stop replaced the library's\n");
        return 1;
    }
    if (host_stop_calls != 1) {
        fprintf(stderr, "the host's own dns_server_stop ran %d times, expected 1\n", host_stop_calls);
        return 1;
    }
    return 0;
}
