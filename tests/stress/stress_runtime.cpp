// stress_runtime.cpp - the serving runtime and the host API under load, all at
// once, for QV_STRESS_SECONDS (default 3): meant for the ThreadSanitizer
// build, where any data race fails the run, but run by every build.
//
//   - UDP clients and TCP clients (one query a connection, and pipelined
//     batches) query without pause;
//   - host threads add, update and remove records, and list, find and read
//     the query log, statistics and status;
//   - a control thread stops and starts the server, with one TCP loop and
//     with three by turns.
//
// At the end: every reply was consistent with some state of the zone, the
// zone file equals the final table, and descriptors and threads are back to
// their count before the start.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/json_check.h"
#include "front_end.h"
#include "process_probe.h"
#include "quorvane_dns.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Pipelined TCP batches need the runtime that reads many queries per
// connection; until then each connection carries one query.
constexpr bool kPipelinedTcp = true;
// The longest batch: a connection carries 1 + rng() % 8 queries, so from 1 to 8.
constexpr int kPipelineDepth = 8;

constexpr const char *kDomain = "stress.test";
constexpr int kUdpClients = 4;
constexpr int kUdpWorkers = 4;
constexpr int kTcpClients = 2;
constexpr int kEditors = 2;
// Each editor has a block of names to itself: editor 0 writes churn0 to churn3, editor 1 churn4 to
// churn7. No two editors write the same name.
constexpr int kChurnPerEditor = 4;
constexpr int kChurnValues = 10;  // churn records hold 192.0.2.100 .. 192.0.2.109
constexpr auto kRestartPause = std::chrono::milliseconds(400);
constexpr int kReplyWaitMs = 1000;

// These five records are never edited during the run. The answers expected in check_reply and the
// lowest count the reporter accepts both rest on them, so a change here must be made in those
// places too.
constexpr const char *kZone =
    "www      A      192.0.2.10\n"
    "alias    CNAME  www.stress.test.\n"
    "v6       AAAA   2001:db8::6\n"
    "loop1    CNAME  loop2.stress.test\n"
    "loop2    CNAME  loop1.stress.test\n";

// Shared by all threads, hence the atomics. Only inconsistent decides the exit code; the other
// counters are for the final line, apart from the two answered counts, which must not be zero.
struct tally {
    std::atomic<uint64_t> udp_sent{0}, udp_answered{0}, tcp_sent{0}, tcp_answered{0};
    std::atomic<uint64_t> edits{0}, reports{0}, restarts{0}, inconsistent{0};
    // Written by the restarter alone, so its separate load and store cannot lose a larger value.
    std::atomic<int64_t> worst_stop_us{0};
};
tally g_tally;
// Read once per round by each worker loop: a thread finishes the round it is in, including any
// wait for a reply, before it ends.
std::atomic<bool> g_done{false};
// Set once, before the clients start. Every restart serves the same port again, so a client can
// keep the address it built at its start.
std::atomic<int> g_port{0};

// Records the failure and lets the run go on, so one run can show several. A single call is enough
// to make the exit code 1.
void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "stress: %s: %s\n", what, detail.c_str());
    g_tally.inconsistent.fetch_add(1);
}

struct question_case {
    std::string name;
    uint16_t qtype;
    int churn;  // index of a churn record, or -1 for a fixed expectation
};

// The names are fully qualified here, while the editors pass the short form, such as churn3.
// nothing.stress.test is in neither the zone nor the editors' names, so it must stay NXDOMAIN.
std::vector<question_case> question_cases() {
    std::vector<question_case> out = {{"www.stress.test", kTypeA, -1},
                                      {"alias.stress.test", kTypeA, -1},
                                      {"v6.stress.test", kTypeAaaa, -1},
                                      {"loop1.stress.test", kTypeA, -1},
                                      {"nothing.stress.test", kTypeA, -1}};
    for (int i = 0; i < kEditors * kChurnPerEditor; ++i) {
        out.push_back({"churn" + std::to_string(i) + ".stress.test", kTypeA, i});
    }
    return out;
}

int32_t build_query(uint8_t *out, uint16_t id, const question_case &c) {
    std::memset(out, 0, 12);
    write_u16(out, id);
    write_u16(out + 2, kFlagRd);
    write_u16(out + 4, 1);
    const int32_t n = dns_encode_name(out + 12, 512, c.name.c_str());
    write_u16(out + 12 + n, c.qtype);
    write_u16(out + 14 + n, 1);
    return 16 + n;
}

// The data as text, so that it can be compared with a literal. It stays empty for a type not
// decoded here or an address of the wrong length, and then matches no expected answer.
struct answer_rr {
    uint16_t type;
    std::string rdata;
};

// The reply's rcode and answer records; false when it does not parse.
bool read_reply(const uint8_t *msg, int32_t len, uint16_t &rcode, std::vector<answer_rr> &rrs) {
    dns_header hdr{};
    dns_question q{};
    if (dns_parse_header(msg, len, &hdr) != 0 || dns_parse_question(msg, len, &q) != 0) {
        return false;
    }
    rcode = hdr.flags & 0xF;
    int32_t pos = q.end;
    for (int i = 0; i < hdr.ancount; ++i) {
        char name[kNameCap];
        pos = dns_decode_name(msg, len, pos, name, sizeof name);
        // After the owner name come 10 fixed bytes: type 2, class 2, TTL 4, data length 2. They
        // must all be present before the length at offset 8 is read.
        if (pos < 0 || len - pos < 10) return false;
        const int32_t rdlen = read_u16(msg + pos + 8);
        const uint16_t type = read_u16(msg + pos);
        pos += 10;
        // The data must lie inside the message before any of it is decoded.
        if (len - pos < rdlen) return false;
        char text[INET6_ADDRSTRLEN] = "";
        if (type == kTypeA && rdlen == 4) inet_ntop(AF_INET, msg + pos, text, sizeof text);
        if (type == kTypeAaaa && rdlen == 16) inet_ntop(AF_INET6, msg + pos, text, sizeof text);
        // Decoded against the whole message, not the record data alone, because a compressed name
        // may point back to earlier bytes.
        if (type == kTypeCname) dns_decode_name(msg, len, pos, text, sizeof text);
        rrs.push_back({type, text});
        pos += rdlen;
    }
    return pos <= len;
}

bool is_churn_value(const std::string &text) {
    for (int v = 0; v < kChurnValues; ++v) {
        if (text == "192.0.2." + std::to_string(100 + v)) return true;
    }
    return false;
}

// A reply is consistent when some state of the zone gives it: the fixed
// names always answer the same; a churn name answers NXDOMAIN (removed) or
// one of the values the editors ever write.
void check_reply(const question_case &c, uint16_t id, const uint8_t *msg, int32_t len) {
    uint16_t rcode = 0;
    std::vector<answer_rr> rrs;
    // The order matters: the length is tested before the ID is read, and the records are used only
    // after a full parse.
    if (len < 12 || read_u16(msg) != id || !read_reply(msg, len, rcode, rrs)) {
        return fail("unreadable reply", c.name);
    }
    // An exact match, order included: an extra, missing or swapped record makes the reply
    // inconsistent.
    auto is = [&](uint16_t want_rcode, std::vector<answer_rr> want) {
        if (rcode != want_rcode || rrs.size() != want.size()) return false;
        for (size_t i = 0; i < want.size(); ++i) {
            if (rrs[i].type != want[i].type || rrs[i].rdata != want[i].rdata) return false;
        }
        return true;
    };
    bool ok = false;
    if (c.churn >= 0) {
        // Adding a name again must replace its value. Two A records for one churn name, or NOERROR
        // with no record, are therefore failures.
        ok = (rcode == kRcodeNxDomain && rrs.empty()) ||
             (rcode == kRcodeNoError && rrs.size() == 1 && rrs[0].type == kTypeA &&
              is_churn_value(rrs[0].rdata));
    } else if (c.name == "www.stress.test") {
        ok = is(kRcodeNoError, {{kTypeA, "192.0.2.10"}});
    } else if (c.name == "alias.stress.test") {
        // The alias must come before the address it leads to. The target is compared without the
        // final dot that the zone text gives it.
        ok = is(kRcodeNoError, {{kTypeCname, "www.stress.test"}, {kTypeA, "192.0.2.10"}});
    } else if (c.name == "v6.stress.test") {
        ok = is(kRcodeNoError, {{kTypeAaaa, "2001:db8::6"}});
    } else if (c.name == "loop1.stress.test") {
        // The two aliases point at each other, so the lookup can never reach an address and must
        // end in SERVFAIL with no records.
        ok = is(kRcodeServFail, {});
    } else {
        // Reached by nothing.stress.test. A new fixed name without a branch of its own would be
        // expected to give NXDOMAIN as well.
        ok = is(kRcodeNxDomain, {});
    }
    if (!ok) {
        std::string got = "rcode " + std::to_string(rcode);
        for (const answer_rr &rr : rrs) got += " " + std::to_string(rr.type) + ":" + rr.rdata;
        fail("inconsistent reply", c.name + " -> " + got);
    }
}

sockaddr_in server_address() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(g_port.load()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// True also when the socket has an error or the peer has closed it; the recv that follows then
// tells which. False on a timeout or a failed poll.
bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

void udp_client(unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<question_case> cases = question_cases();
    // One unconnected socket for the whole run. Being unconnected, it does not get a
    // connection-refused error when a query arrives while the server is stopped; that query just
    // times out.
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = server_address();
    uint8_t query[600], reply[kMessageCap];
    while (!g_done.load()) {
        const question_case &c = cases[rng() % cases.size()];
        const auto id = static_cast<uint16_t>(rng());
        const int32_t n = build_query(query, id, c);
        // The result is not checked: a query lost to a restart is normal and shows only as a gap
        // between the sent and answered counts.
        sendto(sock.get(), query, static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr *>(&to), sizeof to);
        g_tally.udp_sent.fetch_add(1);
        // Replies to earlier, timed-out queries are skipped by their ID.
        while (wait_readable(sock.get(), kReplyWaitMs)) {
            const ssize_t got = recv(sock.get(), reply, sizeof reply, 0);
            if (got < 12) break;
            if (read_u16(reply) != id) continue;
            g_tally.udp_answered.fetch_add(1);
            check_reply(c, id, reply, static_cast<int32_t>(got));
            break;
        }
    }
}

// TCP may deliver a reply in pieces, so this reads until n bytes are in. The wait of 2 s applies
// to each piece, not to the whole.
bool read_exact(int fd, uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd, kReplyWaitMs * 2)) return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

void tcp_client(unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<question_case> cases = question_cases();
    const sockaddr_in to = server_address();
    while (!g_done.load()) {
        // A new socket for each batch, closed at the end of the round on every path, including the
        // continue statements.
        unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // stopped just now
            continue;
        }
        const int depth = kPipelinedTcp ? 1 + static_cast<int>(rng() % kPipelineDepth) : 1;
        std::vector<uint8_t> frames;
        // The pointers refer to elements of cases, which is const and outlives the batch.
        std::vector<std::pair<const question_case *, uint16_t>> asked;
        for (int i = 0; i < depth; ++i) {
            const question_case &c = cases[rng() % cases.size()];
            const auto id = static_cast<uint16_t>(rng());
            uint8_t query[600];
            const int32_t n = build_query(query, id, c);
            // The two-byte length prefix of DNS over TCP, high byte first: a query of 33 bytes is
            // preceded by 0x00 0x21.
            frames.push_back(static_cast<uint8_t>(n >> 8));
            frames.push_back(static_cast<uint8_t>(n));
            frames.insert(frames.end(), query, query + n);
            asked.emplace_back(&c, id);
        }
        // MSG_NOSIGNAL keeps a connection closed by a server stop from killing the process with
        // SIGPIPE. A batch not sent in full is dropped and not counted.
        if (send(sock.get(), frames.data(), frames.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frames.size())) {
            continue;
        }
        g_tally.tcp_sent.fetch_add(static_cast<uint64_t>(depth));
        for (const auto &[c, id] : asked) {
            uint8_t prefix[2], reply[65536];
            // A stop in mid-batch ends the connection. The remaining queries count as unanswered,
            // not as inconsistent.
            if (!read_exact(sock.get(), prefix, 2)) break;
            // At most 65535, so the reply always fits its buffer. A length below 12 is read and
            // then refused by check_reply.
            const size_t len = (size_t{prefix[0]} << 8) | prefix[1];
            if (!read_exact(sock.get(), reply, len)) break;
            g_tally.tcp_answered.fetch_add(1);
            // Replies come in the order of the queries.
            check_reply(*c, id, reply, static_cast<int32_t>(len));
        }
    }
}

void editor(int index, unsigned seed) {
    std::mt19937 rng(seed);
    while (!g_done.load()) {
        const int churn = index * kChurnPerEditor + static_cast<int>(rng() % kChurnPerEditor);
        const std::string name = "churn" + std::to_string(churn);
        // About one edit in three is a removal. Its result is ignored because the name may already
        // be absent.
        if (rng() % 3 == 0) {
            dns_zone_remove(name.c_str());
        } else {
            const std::string value = "192.0.2." + std::to_string(100 + rng() % kChurnValues);
            if (dns_zone_add(name.c_str(), value.c_str(), nullptr) != 0) {
                fail("zone add refused", name);
            }
        }
        g_tally.edits.fetch_add(1);
    }
}

void check_json(const char *what, const char *text) {
    if (text == nullptr || !qv_fuzz::valid_json(text)) fail("invalid JSON", what);
}

// The reading side of the host API, run against the editors and the restarter. Reports must stay
// valid while the server is stopped, as this thread does not wait for it.
void reporter() {
    while (!g_done.load()) {
        check_json("zone list", dns_zone_list());
        // No editor touches www, so it must be found at every moment, even in the middle of
        // another edit.
        const char *found = dns_zone_find("www");
        if (found == nullptr) fail("www not found", "");
        else check_json("zone find", found);
        // This name comes and goes, so either result is right; the call is made for its overlap
        // with editor 0.
        dns_zone_find("churn0");
        // Editors add and remove only churn records, so the count can never fall below the five
        // fixed ones. A lower count means a reader saw a table in mid-change.
        if (dns_zone_count() < 5) fail("zone count", std::to_string(dns_zone_count()));
        check_json("query log", dns_server_query_log(100));
        check_json("stats", dns_server_stats());
        (void)dns_server_status();
        g_tally.reports.fetch_add(1);
    }
}

// The server on port, with `tcp_loops` TCP loops.
bool start_on(int port, const char *tcp_loops = "3") {
    if (dns_set_option("tcp-threads", tcp_loops) != 0) return false;
    // Up to 50 tries, 20 ms apart: about one second for the port to become free again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (dns_server_start("127.0.0.1", port) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// While the workers run, only this thread stops and starts the server, so these calls never
// overlap each other.
void restarter() {
    while (!g_done.load()) {
        std::this_thread::sleep_for(kRestartPause);
        const auto t0 = clock_type::now();
        dns_server_stop();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            clock_type::now() - t0).count();
        if (us > g_tally.worst_stop_us.load()) g_tally.worst_stop_us.store(us);
        // The first start uses three loops, so the first restart (count 0) goes to one, the next
        // to three, and so on.
        const char *tcp_loops = g_tally.restarts.load() % 2 == 0 ? "1" : "3";
        if (!start_on(g_port.load(), tcp_loops)) fail("restart", "the port could not be served again");
        g_tally.restarts.fetch_add(1);
    }
}

// A free loopback port for both UDP and TCP right now.

std::string zone_list_text() {
    // Copied into a string at once, so the text taken before the reload can be compared with the
    // one taken after it.
    const char *text = dns_zone_list();
    return text == nullptr ? "" : text;
}

}  // namespace

int main() {
    const char *seconds_text = std::getenv("QV_STRESS_SECONDS");
    const int seconds = seconds_text != nullptr ? std::atoi(seconds_text) : 3;
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char dir[] = "/tmp/qv_stress_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    const std::string zone_path = std::string(dir) + "/zone.conf";
    if (FILE *f = std::fopen(zone_path.c_str(), "w")) {
        std::fputs(kZone, f);
        std::fclose(f);
    }

    // A first thread, so that threads a runtime starts with the first
    // pthread_create (ThreadSanitizer's own) are in the baseline.
    std::thread([] {}).join();
    // Both baselines are taken before dns_init, so anything that init, start, stop or shutdown
    // leaves behind shows in the final counts.
    const int fds_before = count_entries("/proc/self/fd");
    const int threads_before = count_entries("/proc/self/task");
    if (dns_init(zone_path.c_str(), kDomain, 60) != 0) return 2;
    // Several UDP workers on the port, as the front end runs them: the query
    // log and the counters get writers on many threads.
    g_udp_threads.store(kUdpWorkers);
    // The port must be set and served before the clients start, since they read it only once. Exit
    // code 2 marks a failed setup, as opposed to 1 for a failed check.
    g_port.store(free_port());
    if (!start_on(g_port.load())) return 2;

    std::vector<std::thread> threads;
    // Each random thread gets its own seed: 1 to 4 for UDP, 5 and 6 for TCP, 7 and 8 for the
    // editors. Their choices repeat from run to run, though their timing does not.
    unsigned seed = 1;
    for (int i = 0; i < kUdpClients; ++i) threads.emplace_back(udp_client, seed++);
    for (int i = 0; i < kTcpClients; ++i) threads.emplace_back(tcp_client, seed++);
    for (int i = 0; i < kEditors; ++i) threads.emplace_back(editor, i, seed++);
    threads.emplace_back(reporter);
    threads.emplace_back(restarter);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    g_done.store(true);
    // All threads must be gone before the final stop: the restarter could start the server again
    // after it, and an editor could change the table during the file comparison.
    for (std::thread &t : threads) t.join();

    const auto t0 = clock_type::now();
    dns_server_stop();
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();

    // The file holds the final table: reading it back changes nothing.
    const std::string table = zone_list_text();
    // An edit that reached the table but not the file, or the reverse, would make the list differ
    // after this reload.
    if (reload_zone_file() < 0) fail("reload", zone_path);
    if (zone_list_text() != table) fail("zone file differs from the table", table);
    dns_shutdown();

    // Given the expected count, the probe reads again for a short time before it reports a
    // difference.
    const int fds_after = count_entries("/proc/self/fd", fds_before);
    const int threads_after = count_entries("/proc/self/task", threads_before);
    if (fds_after != fds_before) {
        fail("descriptors", std::to_string(fds_before) + " -> " + std::to_string(fds_after));
    }
    if (threads_after != threads_before) {
        fail("threads", std::to_string(threads_before) + " -> " + std::to_string(threads_after));
    }
    // Without this, a server that never replies would pass, as lost replies are not failures in
    // themselves. One reply over each transport is enough.
    if (g_tally.udp_answered.load() == 0 || g_tally.tcp_answered.load() == 0) {
        fail("no replies", "UDP or TCP never answered");
    }
    std::printf("stress: %d s: UDP %llu sent %llu answered, TCP %llu sent %llu answered, "
                "%llu edits, %llu report rounds, %llu restarts (worst stop %lld ms, final "
                "stop %lld ms); fds %d -> %d, threads %d -> %d; %llu inconsistencies\n",
                seconds, static_cast<unsigned long long>(g_tally.udp_sent.load()),
                static_cast<unsigned long long>(g_tally.udp_answered.load()),
                static_cast<unsigned long long>(g_tally.tcp_sent.load()),
                static_cast<unsigned long long>(g_tally.tcp_answered.load()),
                static_cast<unsigned long long>(g_tally.edits.load()),
                static_cast<unsigned long long>(g_tally.reports.load()),
                static_cast<unsigned long long>(g_tally.restarts.load()),
                static_cast<long long>(g_tally.worst_stop_us.load() / 1000),
                static_cast<long long>(stop_ms), fds_before, fds_after, threads_before,
                threads_after, static_cast<unsigned long long>(g_tally.inconsistent.load()));
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    (void)std::system(cleanup.c_str());
    return g_tally.inconsistent.load() == 0 ? 0 : 1;
}
