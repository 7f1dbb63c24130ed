// upstream_socket.cpp - what one attempt with an upstream needs from the
// system: a UDP socket on a random source port, connected to the upstream,
// and a random query ID (RFC 5452: both are what a forger must guess).
#include "dns_core.h"
#include "random_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Source ports are drawn from 1024..65535, away from the privileged range.
constexpr uint32_t kFirstSourcePort = 1024;
constexpr uint32_t kSourcePortSpan = 65536 - kFirstSourcePort;

}  // namespace

unique_fd open_upstream_socket(uint32_t upstream) {
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(kFirstSourcePort + qv_rand32() % kSourcePortSpan));
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        // The drawn port is taken: let the system choose one.
        local.sin_port = 0;
        if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            sock.reset();
            return sock;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = upstream;
    to.sin_port = htons(g_upstream_port.load(std::memory_order_relaxed));
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) sock.reset();
    return sock;
}

uint16_t new_query_id() { return static_cast<uint16_t>(qv_rand32() & 0xFFFFu); }
