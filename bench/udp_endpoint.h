// udp_endpoint.h - the ADDR:PORT argument of the benchmark's own programs, IPv4 loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

// The benchmark sends and answers on loopback only: an address outside
// 127.0.0.0/8 is refused, so a typo cannot aim a load generator elsewhere.
inline bool parse_loopback_endpoint(const std::string &text, sockaddr_in *out) {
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
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) != 1) return false;
    return (ntohl(out->sin_addr.s_addr) >> 24) == 127;
}
