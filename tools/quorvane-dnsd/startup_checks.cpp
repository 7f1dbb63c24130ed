// startup_checks.cpp - a bad zone domain and a forwarding loop stop the start
// with a usage error, before the library is initialised.
#include "startup_checks.h"
#include "text_checks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace qvd {
namespace {

constexpr int kDnsPort = 53;

bool is_loopback(uint32_t addr) { return (ntohl(addr) >> 24) == 127; }

std::string address_text(uint32_t addr) {
    in_addr a{};
    a.s_addr = addr;
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Where a datagram to addr:53 from this machine would arrive: the kernel
// sends one to 0.0.0.0 to the loopback address.
uint32_t arrives_at(uint32_t addr) { return addr == htonl(INADDR_ANY) ? htonl(INADDR_LOOPBACK) : addr; }

// The text for a one-line message: a control byte would end the line.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace

bool check_domain(const std::string &domain, std::string *error) {
    const char *fault = domain_fault(domain);
    if (fault == nullptr) return true;
    *error = "bad domain '" + printable(domain) + "': " + fault;
    return false;
}

bool check_upstreams_are_not_us(const listen_target &where,
                                const std::vector<uint32_t> &upstreams,
                                const std::vector<uint32_t> &local_addresses,
                                std::string *error) {
    if (where.port != kDnsPort) return true;
    in_addr listen{};
    if (where.address.empty()) {
        listen.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, where.address.c_str(), &listen) != 1) {
        return true;  // the listen address is refused on its own
    }
    const bool any = listen.s_addr == htonl(INADDR_ANY);
    for (const uint32_t upstream : upstreams) {
        const uint32_t to = arrives_at(upstream);
        const bool ours =
            any ? (is_loopback(to) || std::find(local_addresses.begin(), local_addresses.end(),
                                                to) != local_addresses.end())
                : to == listen.s_addr;
        if (ours) {
            *error = "upstream " + address_text(upstream) + " is this server (" +
                     (where.address.empty() ? "0.0.0.0" : where.address) +
                     ":53): outside names would be forwarded back to it";
            return false;
        }
    }
    return true;
}

std::vector<uint32_t> local_ipv4_addresses() {
    std::vector<uint32_t> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        found.push_back(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return found;
}

}  // namespace qvd
