// bare_responder.cpp - the ceiling of one serving thread: one recvfrom and one sendto per query.
//
// It parses nothing beyond the header and looks nothing up: every datagram
// that is a query comes back as itself with QR set (RFC 1035 section 4.1.1),
// so what it costs is the two system calls. The benchmark sets a DNS server
// thread beside it to see how much of a thread the server's own work takes.
//
// Usage: bare_responder ADDR:PORT   (prints "listening on ADDR:PORT" once bound)
#include "dns_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint8_t kQrBit = 0x80;  // in the third header byte

bool parse_endpoint(const std::string &text, sockaddr_in *out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = text.substr(0, colon);
    int port = 0;
    const char *first = text.data() + colon + 1;
    const char *last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, port);
    if (ec != std::errc() || end != last || port < 1 || port > 65535) return false;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

unique_fd bind_udp(const sockaddr_in &where) {
    unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
        sock.reset();
    }
    return sock;
}

// Answers until the process is killed. Replies to responses are never sent,
// so two responders pointed at each other cannot loop.
[[noreturn]] void serve(int sock) {
    uint8_t buffer[4096];
    for (;;) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const ssize_t got = ::recvfrom(sock, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr *>(&peer), &peer_len);
        if (got < static_cast<ssize_t>(kHeaderSize)) continue;
        if ((buffer[2] & kQrBit) != 0) continue;
        buffer[2] |= kQrBit;
        ::sendto(sock, buffer, static_cast<size_t>(got), 0,
                 reinterpret_cast<const sockaddr *>(&peer), peer_len);
    }
}

}  // namespace

int main(int argc, char **argv) {
    sockaddr_in where{};
    if (argc != 2 || !parse_endpoint(argv[1], &where)) {
        std::fprintf(stderr, "usage: bare_responder ADDR:PORT\n");
        return 2;
    }
    const unique_fd sock = bind_udp(where);
    if (!sock.valid()) {
        std::fprintf(stderr, "bare_responder: cannot bind %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::printf("listening on %s\n", argv[1]);
    std::fflush(stdout);
    serve(sock.get());
}
