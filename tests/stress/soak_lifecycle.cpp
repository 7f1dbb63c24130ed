// soak_lifecycle.cpp - QV_SOAK_CYCLES (default 1000) cycles of init, start,
// one UDP and one TCP query, stop and shutdown in one process. Descriptors
// and threads must be back to their count after every cycle, and resident
// memory must not grow between the first cycles and the last. Under the
// AddressSanitizer build LeakSanitizer checks the whole run at exit.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "front_end.h"
#include "process_probe.h"
#include "quorvane_dns.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // ASan's quarantine and shadow make RSS meaningless
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kWarmupCycles = 20;
// Generous: the allocator may keep a few arenas' worth of freed pages.
constexpr long kRssGrowthLimitKb = 8 * 1024;

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}


// Starts the server with both UDP and TCP; another process may take the
// port between cycles, and a start without TCP goes on UDP-only, so the
// port is changed until both are served.
bool start_server(int &port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (dns_server_start("127.0.0.1", port) == 0) {
            if (g_tcp_sock.load() >= 0) return true;
            dns_server_stop();
        }
        port = free_port();
    }
    return false;
}

// "www.soak.test" A, ID 0x5151.
int32_t query_bytes(uint8_t *out) {
    std::memset(out, 0, 12);
    write_u16(out, 0x5151);
    write_u16(out + 4, 1);
    const int32_t n = dns_encode_name(out + 12, 100, "www.soak.test");
    write_u16(out + 12 + n, kTypeA);
    write_u16(out + 14 + n, 1);
    return 16 + n;
}

sockaddr_in to_port(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

bool udp_answered(int port) {
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    uint8_t q[128], r[512];
    const int32_t n = query_bytes(q);
    const sockaddr_in to = to_port(port);
    sendto(s.get(), q, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
    pollfd p{s.get(), POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && recv(s.get(), r, sizeof r, 0) > 12 && read_u16(r) == 0x5151;
}

bool tcp_answered(int port) {
    unique_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = to_port(port);
    if (connect(s.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) return false;
    uint8_t frame[130], r[600];
    const int32_t n = query_bytes(frame + 2);
    write_u16(frame, static_cast<uint16_t>(n));
    if (send(s.get(), frame, static_cast<size_t>(n + 2), MSG_NOSIGNAL) != n + 2) return false;
    size_t got = 0;
    while (got < 14) {
        pollfd p{s.get(), POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        const ssize_t k = recv(s.get(), r + got, sizeof r - got, 0);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return read_u16(r + 2) == 0x5151;
}

}  // namespace

int main() {
    const char *cycles_text = std::getenv("QV_SOAK_CYCLES");
    const int cycles = cycles_text != nullptr ? std::atoi(cycles_text) : 1000;
    char dir[] = "/tmp/qv_soak_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    const std::string zone = std::string(dir) + "/zone.conf";
    std::ofstream(zone) << "www A 192.0.2.10\nalias CNAME www.soak.test\n";

    std::thread([] {}).join();  // threads a runtime starts with the first thread
    const int fds_start = count_entries("/proc/self/fd");
    const int threads_start = count_entries("/proc/self/task");
    long rss_warm = 0;
    int port = free_port();
    int failures = 0;
    for (int cycle = 0; cycle < cycles && failures < 5; ++cycle) {
        if (dns_init(zone.c_str(), "soak.test", 60) != 0) {
            std::fprintf(stderr, "cycle %d: init failed\n", cycle);
            return 1;
        }
        if (!start_server(port)) {
            std::fprintf(stderr, "cycle %d: no port could be served\n", cycle);
            return 1;
        }
        if (!udp_answered(port) || !tcp_answered(port)) {
            std::fprintf(stderr, "cycle %d: a query went unanswered\n", cycle);
            ++failures;
        }
        dns_server_stop();
        dns_shutdown();
        const int fds = count_entries("/proc/self/fd", fds_start);
        const int threads = count_entries("/proc/self/task", threads_start);
        if (fds != fds_start || threads != threads_start) {
            std::fprintf(stderr, "cycle %d: %d descriptors, %d threads (started with %d, %d)\n",
                         cycle, fds, threads, fds_start, threads_start);
            ++failures;
        }
        if (cycle == kWarmupCycles) rss_warm = rss_kb();
    }
    const long rss_end = rss_kb();
    std::printf("soak: %d cycles: descriptors %d -> %d, threads %d -> %d, RSS %ld kB after "
                "%d cycles -> %ld kB at the end%s\n",
                cycles, fds_start, count_entries("/proc/self/fd", fds_start), threads_start,
                count_entries("/proc/self/task", threads_start), rss_warm, kWarmupCycles, rss_end,
                kSanitized ? " (sanitizer build: RSS not checked)" : "");
    if (!kSanitized && cycles > kWarmupCycles && rss_end - rss_warm > kRssGrowthLimitKb) {
        std::fprintf(stderr, "resident memory grew by %ld kB\n", rss_end - rss_warm);
        ++failures;
    }
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    (void)std::system(cleanup.c_str());
    return failures == 0 ? 0 : 1;
}
