// batch_echo.cpp - the ceiling of a UDP serving thread: batches of 64 datagrams in, the same out.
//
// Each thread takes up to 64 datagrams with one recvmmsg and sends them back
// with one sendmmsg, each as itself with QR set (RFC 1035 section 4.1.1). It
// parses nothing past the header and looks nothing up, so it is not a DNS
// server: what a thread of it costs is the kernel's UDP path alone, batched as
// a fast server batches it. The benchmark sets a DNS server beside it to see
// how much of a core the server's own work takes.
//
// Usage: batch_echo ADDR:PORT [THREADS]   (default 1 thread; several share the
// port with SO_REUSEPORT, one socket each). Prints "listening on ADDR:PORT"
// once every socket is bound, then answers until it is killed.
#include "dns_core.h"
#include "udp_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kBatch = 64;
constexpr size_t kDatagramMax = 4096;
constexpr size_t kHeaderSize = 12;
constexpr uint8_t kQrBit = 0x80;  // in the third header byte
constexpr int kMaxThreads = 256;

unique_fd bind_shared_udp(const sockaddr_in &where) {
    unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    const int on = 1;
    // The receive buffer quorvane-dnsd asks for, so that the ceiling drops a
    // burst where the server would and no sooner.
    const int receive_buffer = 1 << 20;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(sock.get(), reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
        sock.reset();
    }
    return sock;
}

// One thread's buffers: the datagrams, their senders and the message headers
// that point at both, set up once.
struct echo_batch {
    std::array<std::array<uint8_t, kDatagramMax>, kBatch> data{};
    std::array<sockaddr_in, kBatch> peers{};
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> in{};
    std::array<mmsghdr, kBatch> out{};
};

void prepare(echo_batch &batch) {
    for (unsigned i = 0; i < kBatch; ++i) {
        batch.iov[i] = {batch.data[i].data(), kDatagramMax};
        msghdr &hdr = batch.in[i].msg_hdr;
        hdr = {};
        hdr.msg_name = &batch.peers[i];
        hdr.msg_iov = &batch.iov[i];
        hdr.msg_iovlen = 1;
    }
}

// Turns the received datagrams into the replies to send: queries with QR set,
// each to its sender. Runts and responses are dropped, so two echoes pointed
// at each other cannot loop.
unsigned make_replies(echo_batch &batch, unsigned got) {
    unsigned replies = 0;
    for (unsigned i = 0; i < got; ++i) {
        const unsigned len = batch.in[i].msg_len;
        uint8_t *bytes = batch.data[i].data();
        if (len < kHeaderSize || (bytes[2] & kQrBit) != 0) continue;
        bytes[2] |= kQrBit;
        msghdr &hdr = batch.out[replies].msg_hdr;
        hdr = batch.in[i].msg_hdr;
        hdr.msg_iov->iov_len = len;
        ++replies;
    }
    return replies;
}

[[noreturn]] void serve(int sock) {
    static thread_local echo_batch batch;
    prepare(batch);
    for (;;) {
        for (unsigned i = 0; i < kBatch; ++i) {
            batch.iov[i].iov_len = kDatagramMax;
            batch.in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        const int got = ::recvmmsg(sock, batch.in.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (got <= 0) continue;
        const unsigned replies = make_replies(batch, static_cast<unsigned>(got));
        unsigned sent = 0;
        while (sent < replies) {
            const int n = ::sendmmsg(sock, batch.out.data() + sent, replies - sent, 0);
            if (n <= 0) break;  // a full buffer drops the rest, as a server's would
            sent += static_cast<unsigned>(n);
        }
    }
}

bool parse_threads(const char *text, int *out) {
    const char *last = text + std::strlen(text);
    const auto [end, ec] = std::from_chars(text, last, *out);
    return ec == std::errc() && end == last && *out >= 1 && *out <= kMaxThreads;
}

}  // namespace

int main(int argc, char **argv) {
    sockaddr_in where{};
    int threads = 1;
    if (argc < 2 || argc > 3 || !parse_loopback_endpoint(argv[1], &where) ||
        (argc == 3 && !parse_threads(argv[2], &threads))) {
        std::fprintf(stderr, "usage: batch_echo 127.x.y.z:PORT [THREADS 1-%d]\n", kMaxThreads);
        return 2;
    }
    std::vector<unique_fd> socks;
    for (int i = 0; i < threads; ++i) {
        socks.push_back(bind_shared_udp(where));
        if (!socks.back().valid()) {
            std::fprintf(stderr, "batch_echo: cannot bind %s: %s\n", argv[1],
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("listening on %s\n", argv[1]);
    std::fflush(stdout);
    std::vector<std::thread> workers;
    for (int i = 1; i < threads; ++i) workers.emplace_back(serve, socks[i].get());
    serve(socks[0].get());
}
