// loopback_port.h - a loopback address and a port free to serve on, for the
// unit tests and the stress programs alike (no GoogleTest here).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "unique_fd.h"

namespace qv_test {

// 127.0.0.1:port.
inline sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A loopback port that is free for both UDP and TCP at the moment of asking;
// -1 when 50 tries found none.
inline int free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        unique_fd tcp(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = loopback(0);
        if (bind(tcp.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) continue;
        socklen_t len = sizeof addr;
        getsockname(tcp.get(), reinterpret_cast<sockaddr *>(&addr), &len);
        unique_fd udp(socket(AF_INET, SOCK_DGRAM, 0));
        if (bind(udp.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return ntohs(addr.sin_port);
    }
    return -1;
}

}  // namespace qv_test
