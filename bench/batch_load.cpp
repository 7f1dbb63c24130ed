// batch_load.cpp - a UDP load generator for the serving benchmark: sendmmsg/recvmmsg, a bounded window.
//
// Several threads, each with a few connected UDP sockets, keep a fixed number
// of queries in flight in all (384 by default): a query leaves as soon as an
// answer frees its slot, in batches of up to 64 per system call, so the load
// costs the server nothing but the datagrams (no wake-up per query) and keeps
// one server core 100% busy from a few CPUs of its own. Queries are read from
// a name list ("NAME TYPE" a line, as dnsperf reads them), sent plain or with
// an OPT record (EDNS, payload 1232). A query with no answer within the
// timeout is lost and its slot reused.
//
// Usage: batch_load --server 127.0.0.1:PORT --names FILE [--seconds 5]
//        [--threads 4] [--sockets 4 (per thread)] [--in-flight 384] [--edns]
//        [--timeout 1.0]
// Prints one JSON object: sent, answered, lost, late, q/s, response codes, mean reply size.
#include "dns_core.h"
#include "udp_endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kBatch = 64;
constexpr size_t kQueryMax = 512;
constexpr size_t kReplyMax = 4096;
constexpr size_t kHeaderSize = 12;
constexpr uint16_t kEdnsPayload = 1232;
constexpr uint64_t kReapEveryNs = 10'000'000;  // timeouts are looked for every 10 ms
constexpr unsigned kWindowMax = 4096;          // per socket: 12 slot bits, 4 generation bits

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---------------------------------------------------------------------------
// The queries
// ---------------------------------------------------------------------------
struct query_wire {
    std::array<uint8_t, kQueryMax> bytes{};
    size_t size = 0;
};

bool parse_qtype(const std::string &text, uint16_t *out) {
    static constexpr std::pair<const char *, uint16_t> kTypes[] = {
        {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15},
        {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"ANY", 255}};
    for (const auto &[name, code] : kTypes) {
        if (text == name) {
            *out = code;
            return true;
        }
    }
    unsigned value = 0;
    const std::string digits = text.rfind("TYPE", 0) == 0 ? text.substr(4) : text;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

void put16(uint8_t *at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value & 0xFF);
}

// A query for name and qtype with RD set, as a stub resolver sends it (RFC
// 1035 section 4.1), and an OPT record when edns (RFC 6891 section 6.1.2).
bool make_query(const std::string &name, uint16_t qtype, bool edns, query_wire *out) {
    uint8_t *b = out->bytes.data();
    size_t pos = kHeaderSize;
    std::memset(b, 0, kHeaderSize);
    b[2] = 0x01;     // RD
    put16(b + 4, 1);  // QDCOUNT
    put16(b + 10, edns ? 1 : 0);
    size_t start = 0;
    const std::string trimmed = !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1)
                                                                    : name;
    while (!trimmed.empty() && start <= trimmed.size()) {
        size_t dot = trimmed.find('.', start);
        if (dot == std::string::npos) dot = trimmed.size();
        const size_t len = dot - start;
        if (len == 0 || len > 63 || pos + 1 + len > kHeaderSize + 254) return false;
        b[pos++] = static_cast<uint8_t>(len);
        std::memcpy(b + pos, trimmed.data() + start, len);
        pos += len;
        start = dot + 1;
    }
    b[pos++] = 0;
    put16(b + pos, qtype);
    put16(b + pos + 2, 1);  // IN
    pos += 4;
    if (edns) {
        b[pos++] = 0;  // root owner
        put16(b + pos, 41);
        put16(b + pos + 2, kEdnsPayload);
        std::memset(b + pos + 4, 0, 6);  // extended rcode, version, flags, RDLENGTH
        pos += 10;
    }
    out->size = pos;
    return true;
}

bool read_names(const char *path, bool edns, std::vector<query_wire> *out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, type;
        if (!(words >> name) || name[0] == '#') continue;
        uint16_t qtype = 0;
        query_wire wire;
        if (!(words >> type) || !parse_qtype(type, &qtype) || !make_query(name, qtype, edns, &wire)) {
            std::fprintf(stderr, "batch_load: %s: cannot read \"%s\"\n", path, line.c_str());
            return false;
        }
        out->push_back(wire);
    }
    return !out->empty();
}

// ---------------------------------------------------------------------------
// One socket: its window of slots in flight
// ---------------------------------------------------------------------------
struct counts {
    uint64_t sent = 0, answered = 0, answered_in_run = 0, lost = 0, late = 0, send_errors = 0;
    uint64_t reply_bytes = 0;
    std::array<uint64_t, 16> rcodes{};

    void add(const counts &o) {
        sent += o.sent;
        answered += o.answered;
        answered_in_run += o.answered_in_run;
        lost += o.lost;
        late += o.late;
        send_errors += o.send_errors;
        reply_bytes += o.reply_bytes;
        for (size_t i = 0; i < rcodes.size(); ++i) rcodes[i] += o.rcodes[i];
    }
};

struct slot {
    uint64_t sent_at = 0;
    uint16_t id = 0;
    uint8_t generation = 0;
    bool busy = false;
};

// A query's ID is its slot in the low bits and the slot's use count in the
// high bits, so an answer finds its slot at once and a late answer to a slot's
// earlier query is (nearly always) told apart from the current one.
struct flight_window {
    std::vector<slot> slots;
    std::vector<uint16_t> free;
    unsigned slot_bits = 0;

    explicit flight_window(unsigned size) : slots(size) {
        while ((1u << slot_bits) < size) ++slot_bits;
        for (unsigned i = size; i-- > 0;) free.push_back(static_cast<uint16_t>(i));
    }
    unsigned in_flight() const { return static_cast<unsigned>(slots.size() - free.size()); }

    uint16_t take(uint64_t now) {
        const uint16_t index = free.back();
        free.pop_back();
        slot &s = slots[index];
        s.generation = static_cast<uint8_t>((s.generation + 1) & ((1u << (16 - slot_bits)) - 1));
        s.id = static_cast<uint16_t>((s.generation << slot_bits) | index);
        s.sent_at = now;
        s.busy = true;
        return s.id;
    }
    void give_back(uint16_t id) {
        slots[id & ((1u << slot_bits) - 1)].busy = false;
        free.push_back(static_cast<uint16_t>(id & ((1u << slot_bits) - 1)));
    }
    // True when id is the query now in flight in its slot; frees the slot.
    bool answer(uint16_t id) {
        const unsigned index = id & ((1u << slot_bits) - 1);
        if (index >= slots.size() || !slots[index].busy || slots[index].id != id) return false;
        give_back(id);
        return true;
    }
    uint64_t reap(uint64_t now, uint64_t timeout) {
        uint64_t lost = 0;
        for (slot &s : slots) {
            if (s.busy && now - s.sent_at >= timeout) {
                give_back(s.id);
                ++lost;
            }
        }
        return lost;
    }
    uint64_t abandon_all() {
        const uint64_t left = in_flight();
        for (slot &s : slots) {
            if (s.busy) give_back(s.id);
        }
        return left;
    }
};

struct settings {
    sockaddr_in server{};
    std::vector<query_wire> queries;
    double seconds = 5;
    unsigned threads = 4, sockets = 4, in_flight = 384;
    double timeout = 1.0;
    bool edns = false;
};

class sender {
public:
    sender(unique_fd fd, unsigned window, size_t first_query)
        : fd_(std::move(fd)), window_(window), next_query_(first_query) {
        for (unsigned i = 0; i < kBatch; ++i) {
            send_iov_[i] = {send_buf_[i].data(), 0};
            send_msg_[i].msg_hdr = {};
            send_msg_[i].msg_hdr.msg_iov = &send_iov_[i];
            send_msg_[i].msg_hdr.msg_iovlen = 1;
            recv_iov_[i] = {recv_buf_[i].data(), kReplyMax};
            recv_msg_[i].msg_hdr = {};
            recv_msg_[i].msg_hdr.msg_iov = &recv_iov_[i];
            recv_msg_[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // The message headers point into the object itself: it stays where it was built.
    sender(const sender &) = delete;
    sender &operator=(const sender &) = delete;

    int fd() const { return fd_.get(); }
    unsigned in_flight() const { return window_.in_flight(); }

    // Fills the window: as many queries as there are free slots, 64 a call.
    void fill(const std::vector<query_wire> &queries, uint64_t now, counts &c) {
        while (!window_.free.empty()) {
            const unsigned n = std::min<unsigned>(kBatch, static_cast<unsigned>(window_.free.size()));
            for (unsigned i = 0; i < n; ++i) {
                const query_wire &q = queries[next_query_];
                next_query_ = next_query_ + 1 == queries.size() ? 0 : next_query_ + 1;
                std::memcpy(send_buf_[i].data(), q.bytes.data(), q.size);
                put16(send_buf_[i].data(), window_.take(now));
                send_iov_[i].iov_len = q.size;
            }
            const int done = ::sendmmsg(fd_.get(), send_msg_.data(), n, MSG_DONTWAIT);
            const unsigned sent = done > 0 ? static_cast<unsigned>(done) : 0;
            for (unsigned i = sent; i < n; ++i) {
                window_.give_back(static_cast<uint16_t>(send_buf_[i][0] << 8 | send_buf_[i][1]));
            }
            c.sent += sent;
            if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ++c.send_errors;
            if (sent < n) return;  // the socket's buffer is full: wait for answers
        }
    }

    // Takes the answers waiting on the socket; returns how many datagrams came.
    unsigned drain(bool in_run, counts &c) {
        unsigned total = 0;
        for (;;) {
            for (unsigned i = 0; i < kBatch; ++i) recv_iov_[i].iov_len = kReplyMax;
            const int got = ::recvmmsg(fd_.get(), recv_msg_.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0) return total;
            for (int i = 0; i < got; ++i) take_reply(i, in_run, c);
            total += static_cast<unsigned>(got);
            if (static_cast<unsigned>(got) < kBatch) return total;
        }
    }

    uint64_t reap(uint64_t now, uint64_t timeout) { return window_.reap(now, timeout); }
    uint64_t abandon_all() { return window_.abandon_all(); }

private:
    void take_reply(int i, bool in_run, counts &c) {
        const unsigned len = recv_msg_[i].msg_len;
        const uint8_t *b = recv_buf_[i].data();
        if (len < kHeaderSize || (b[2] & 0x80) == 0) return;  // no response: ignored
        if (!window_.answer(static_cast<uint16_t>(b[0] << 8 | b[1]))) {
            ++c.late;
            return;
        }
        ++c.answered;
        if (in_run) ++c.answered_in_run;
        ++c.rcodes[b[3] & 0x0F];
        c.reply_bytes += len;
    }

    unique_fd fd_;
    flight_window window_;
    size_t next_query_;
    std::array<std::array<uint8_t, kQueryMax>, kBatch> send_buf_{};
    std::array<iovec, kBatch> send_iov_{};
    std::array<mmsghdr, kBatch> send_msg_{};
    std::array<std::array<uint8_t, kReplyMax>, kBatch> recv_buf_{};
    std::array<iovec, kBatch> recv_iov_{};
    std::array<mmsghdr, kBatch> recv_msg_{};
};

unique_fd connect_udp(const sockaddr_in &server) {
    unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    // Room for a whole window of answers; above net.core.rmem_max only root
    // gets it (the FORCE option), otherwise the kernel's cap holds.
    const int bytes = 4 << 20;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
        sock.reset();
    }
    return sock;
}

// One thread's run: send until end, then wait up to the timeout for the
// answers still in flight; what is still missing then is lost.
void run_thread(const settings &cfg, std::deque<sender> &socks, uint64_t end, counts &c) {
    const uint64_t timeout = static_cast<uint64_t>(cfg.timeout * 1e9);
    std::vector<pollfd> fds;
    for (const sender &s : socks) fds.push_back({s.fd(), POLLIN, 0});
    uint64_t last_reap = now_ns();
    for (bool running = true;;) {
        const uint64_t now = now_ns();
        if (running && now >= end) running = false;
        if (running) {
            for (sender &s : socks) s.fill(cfg.queries, now, c);
        }
        unsigned got = 0;
        for (sender &s : socks) got += s.drain(running, c);
        if (now - last_reap >= kReapEveryNs) {
            for (sender &s : socks) c.lost += s.reap(now, timeout);
            last_reap = now;
        }
        if (!running) {
            unsigned left = 0;
            for (const sender &s : socks) left += s.in_flight();
            if (left == 0) return;
            if (now >= end + timeout) {
                for (sender &s : socks) c.lost += s.abandon_all();
                return;
            }
        }
        if (got == 0) ::poll(fds.data(), fds.size(), 1);
    }
}

// ---------------------------------------------------------------------------
// Options and the report
// ---------------------------------------------------------------------------
bool parse_unsigned(const char *text, unsigned low, unsigned high, unsigned *out) {
    const char *last = text + std::strlen(text);
    const auto [end, ec] = std::from_chars(text, last, *out);
    return ec == std::errc() && end == last && *out >= low && *out <= high;
}

bool parse_seconds(const char *text, double *out) {
    char *end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0' && *out > 0 && *out <= 3600;
}

bool parse_options(int argc, char **argv, settings *cfg) {
    const char *names = nullptr;
    bool have_server = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--edns") {
            cfg->edns = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *value = argv[++i];
        bool ok = true;
        if (opt == "--server") {
            ok = have_server = parse_loopback_endpoint(value, &cfg->server);
        } else if (opt == "--names") {
            names = value;
        } else if (opt == "--seconds") {
            ok = parse_seconds(value, &cfg->seconds);
        } else if (opt == "--timeout") {
            ok = parse_seconds(value, &cfg->timeout);
        } else if (opt == "--threads") {
            ok = parse_unsigned(value, 1, 256, &cfg->threads);
        } else if (opt == "--sockets") {
            ok = parse_unsigned(value, 1, 64, &cfg->sockets);
        } else if (opt == "--in-flight") {
            ok = parse_unsigned(value, 1, 1u << 20, &cfg->in_flight);
        } else {
            ok = false;
        }
        if (!ok) return false;
    }
    const unsigned socks = cfg->threads * cfg->sockets;
    if (!have_server || names == nullptr || cfg->in_flight < socks ||
        cfg->in_flight > socks * kWindowMax) {
        return false;
    }
    return read_names(names, cfg->edns, &cfg->queries);
}

void print_report(const settings &cfg, const counts &c) {
    static constexpr const char *kRcodes[16] = {
        "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "YXDOMAIN", "YXRRSET",
        "NXRRSET", "NOTAUTH", "NOTZONE", "RCODE11", "RCODE12", "RCODE13", "RCODE14", "RCODE15"};
    std::printf("{\"threads\": %u, \"sockets\": %u, \"in_flight\": %u, \"edns\": %s, "
                "\"seconds\": %.3f, \"names\": %zu,\n",
                cfg.threads, cfg.threads * cfg.sockets, cfg.in_flight,
                cfg.edns ? "true" : "false", cfg.seconds, cfg.queries.size());
    std::printf(" \"sent\": %llu, \"answered\": %llu, \"lost\": %llu, \"late\": %llu, "
                "\"send_errors\": %llu, \"qps\": %.0f,\n",
                static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.answered),
                static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.late),
                static_cast<unsigned long long>(c.send_errors),
                static_cast<double>(c.answered_in_run) / cfg.seconds);
    std::printf(" \"mean_reply_bytes\": %.1f, \"rcodes\": {",
                c.answered ? static_cast<double>(c.reply_bytes) / static_cast<double>(c.answered)
                           : 0.0);
    const char *comma = "";
    for (size_t i = 0; i < c.rcodes.size(); ++i) {
        if (c.rcodes[i] == 0) continue;
        std::printf("%s\"%s\": %llu", comma, kRcodes[i],
                    static_cast<unsigned long long>(c.rcodes[i]));
        comma = ", ";
    }
    std::printf("}}\n");
}

}  // namespace

int main(int argc, char **argv) {
    settings cfg;
    if (!parse_options(argc, argv, &cfg)) {
        std::fprintf(stderr,
                     "usage: batch_load --server 127.x.y.z:PORT --names FILE [--seconds S] "
                     "[--threads N] [--sockets N per thread] [--in-flight N] [--edns] "
                     "[--timeout S]\n");
        return 2;
    }
    // The window is split evenly over every socket of every thread.
    const unsigned socks = cfg.threads * cfg.sockets;
    std::vector<std::deque<sender>> per_thread(cfg.threads);
    for (unsigned i = 0; i < socks; ++i) {
        unique_fd fd = connect_udp(cfg.server);
        if (!fd.valid()) {
            std::fprintf(stderr, "batch_load: cannot open a socket: %s\n", std::strerror(errno));
            return 1;
        }
        const unsigned window = cfg.in_flight / socks + (i < cfg.in_flight % socks ? 1 : 0);
        per_thread[i % cfg.threads].emplace_back(std::move(fd), window,
                                                 (i * 7919u) % cfg.queries.size());
    }
    std::vector<counts> results(cfg.threads);
    const uint64_t end = now_ns() + static_cast<uint64_t>(cfg.seconds * 1e9);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < cfg.threads; ++t) {
        threads.emplace_back(run_thread, std::cref(cfg), std::ref(per_thread[t]), end,
                             std::ref(results[t]));
    }
    counts total;
    for (unsigned t = 0; t < cfg.threads; ++t) {
        threads[t].join();
        total.add(results[t]);
    }
    print_report(cfg, total);
    return total.answered > 0 ? 0 : 1;
}
