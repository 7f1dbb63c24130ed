// notify.cpp - the NOTIFY sender (RFC 1996): one thread, one UDP socket, an
// epoll loop woken by an eventfd, and one entry per target with a deadline.
//
// A target has at most one NOTIFY in flight, for the newest serial: a
// change while one is under way replaces it (new ID, attempts from the
// start). Attempts go out about 1, 2, 4 and 8 s apart (RFC 1996 section 3.6
// leaves the schedule to the primary); the entry ends on a matching reply,
// on NOTIMP, REFUSED or NOTAUTH, on ICMP port unreachable (IP_RECVERR) that
// quotes the NOTIFY in flight, or 8 s after the last attempt. While a key is
// set, only a reply whose TSIG verifies counts: anything else is as no answer.
// The socket is bound to the notify-source address, else to the listen
// address when it is not a wildcard: secondaries accept a NOTIFY only from
// the primary's address (allow-notify, masters). With "log-level" info, one
// line tells each NOTIFY sent, answered or given up.
#include "notify.h"
#include "event_loop.h"
#include "monotonic_clock.h"
#include "io_result.h"
#include "log_lines.h"

#include "front_end.h"
#include "options.h"
#include "tsig.h"
#include "xfr_policy.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>

#include <cstring>
#include <ctime>

// The first retry interval: 1000 ms, doubled after each attempt. Only tests
// shorten it.
std::atomic<int> g_notify_retry_ms{1000};

namespace {

constexpr int kAttempts = 5;  // the first send and four retries
constexpr uint16_t kOpcodeNotify = 4;
// The flags of our NOTIFY: a request (QR clear), opcode NOTIFY, AA.
constexpr uint16_t kNotifyFlags = (kOpcodeNotify << 11) | kFlagAa;

struct target_state {
    bool active = false;        // a NOTIFY is under way
    uint32_t serial = 0;
    uint16_t id = 0;
    int attempts = 0;           // sent so far for this serial
    int64_t deadline_ms = 0;    // next send, or the end of the wait
    uint8_t request_mac[kSha256Len];
};

// Serialises start, stop and the check notify_zone_changed makes.
qv_mutex g_control_mutex;

// The tag of the sender's socket in the loop's set.
constexpr uint64_t kSocketTag = 0;
// Events taken from one wait: the socket's and the wake-up.
constexpr int kEventBatch = 2;

// The sender's state, in static storage and never destroyed (sync.h): a
// host may exit with the server running, and the thread must not meet
// destroyed state on the way out; and a start takes no memory, so it cannot
// fail or throw for want of it.
struct loop_state {
    unique_fd sock;
    event_loop epoll;
    loop_thread thread GUARDED_BY(g_control_mutex);
    // Guarded by mutex: what notify_zone_changed hands to the loop.
    qv_mutex mutex;
    bool change_pending GUARDED_BY(mutex) = false;
    uint32_t pending_serial GUARDED_BY(mutex) = 0;
    // The loop thread's own.
    std::array<target_state, kMaxNotifyTargets> targets{};
};

never_destroyed<loop_state> g_loop_storage;
loop_state &g_loop = g_loop_storage.get();
std::atomic<bool> g_live{false};
// Targets with a NOTIFY under way, as the loop last counted them.
std::atomic<int> g_pending_targets{0};

int retry_interval_ms(int attempts) {
    const int base = g_notify_retry_ms.load(std::memory_order_relaxed);
    return base << (attempts > 0 ? attempts - 1 : 0);
}

bool same_peer(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// "ADDR:PORT" of a target, for the log lines.
struct peer_text {
    char text[INET_ADDRSTRLEN + 8];
    explicit peer_text(const sockaddr_in &peer) noexcept {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        std::snprintf(text, sizeof text, "%s:%u", address, ntohs(peer.sin_port));
    }
};

const char *rcode_name(uint16_t rcode) {
    switch (rcode) {
    case kRcodeNoError: return "NOERROR";
    case kRcodeNotImp: return "NOTIMP";
    case kRcodeRefused: return "REFUSED";
    case kRcodeNotAuth: return "NOTAUTH";
    default: return "another rcode";
    }
}

void log_notify_end(const target_state &t, int i, const char *how) {
    if (!info_lines_on()) return;
    const peer_text peer(active_options().notify[static_cast<size_t>(i)]);
    log_info("NOTIFY of serial %u to %s %s", t.serial, peer.text, how);
}

int target_of(const sockaddr_in &from) {
    const server_options &o = active_options();
    for (int i = 0; i < o.notify_count; ++i)
        if (same_peer(o.notify[static_cast<size_t>(i)], from)) return i;
    return -1;
}

// RFC 1996 section 3.7: opcode NOTIFY, AA, the zone's SOA as the question
// and, carrying the serial, as the answer. Signed when a key is set.
int32_t build_notify(target_state &t, uint8_t *msg, int32_t cap) {
    std::memset(msg, 0, kHeaderLen);
    write_u16(msg, t.id);
    write_u16(msg + 2, kNotifyFlags);
    int32_t len = kHeaderLen;
    {
        shared_guard zone(g_zone_lock);
        const int32_t name_len = dns_encode_name(msg + len, cap - len - 4, g_domain);
        if (name_len < 0) return -1;
        len += name_len;
        write_u16(msg + len, kTypeSoa);
        write_u16(msg + len + 2, kClassIn);
        len += 4;
        write_u16(msg + 4, 1);
        const int32_t with_soa = dns_append_zone_soa(msg, cap, len);
        if (with_soa > len) {
            // The serial is the first of the five numbers that end the RDATA.
            write_u32(msg + with_soa - 20, t.serial);
            write_u16(msg + 6, 1);
            len = with_soa;
        }
    }
    const tsig_key &key = active_options().key;
    if (!tsig_key_set(key)) return len;
    return tsig_sign_request(msg, len, cap, key, static_cast<uint64_t>(time(nullptr)),
                             t.request_mac);
}

// A failed send is tried again at once, a few times: the kernel reports an
// ICMP error that came for an earlier datagram (another target's port
// unreachable, or a forged one) by failing the next send on the socket,
// whatever its destination, and that failure clears it.
constexpr int kSendTries = 3;

void send_to(int sock, const uint8_t *msg, int32_t len, const sockaddr_in &to) {
    for (int tries = 0; tries < kSendTries; ++tries) {
        if (sendto(sock, msg, static_cast<size_t>(len), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0 ||
            would_block(errno))
            return;
    }
}

void send_attempt(loop_state &s, int i, int64_t now) {
    target_state &t = s.targets[static_cast<size_t>(i)];
    uint8_t msg[kMessageCap];
    const int32_t len = build_notify(t, msg, sizeof msg);
    // A failed send counts as an attempt: the next one comes on schedule.
    if (len > 0) send_to(s.sock.get(), msg, len, active_options().notify[static_cast<size_t>(i)]);
    ++t.attempts;
    t.deadline_ms = now + retry_interval_ms(t.attempts);
}

void begin_serial(loop_state &s, uint32_t serial, int64_t now) {
    for (int i = 0; i < active_options().notify_count; ++i) {
        target_state &t = s.targets[static_cast<size_t>(i)];
        t.active = true;
        t.serial = serial;
        t.id = new_query_id();
        t.attempts = 0;
        send_attempt(s, i, now);
        if (info_lines_on()) {
            const peer_text peer(active_options().notify[static_cast<size_t>(i)]);
            log_info("NOTIFY of serial %u sent to %s", serial, peer.text);
        }
    }
}

void run_deadlines(loop_state &s, int64_t now) {
    for (int i = 0; i < active_options().notify_count; ++i) {
        target_state &t = s.targets[static_cast<size_t>(i)];
        if (!t.active || t.deadline_ms > now) continue;
        if (t.attempts >= kAttempts) {
            t.active = false;  // no answer: the secondary's own refresh takes over
            log_notify_end(t, i, "given up: no answer to 5 attempts");
            continue;
        }
        send_attempt(s, i, now);
    }
}

// A reply ends the entry when it answers the NOTIFY in flight: from the
// target, QR set, opcode NOTIFY, the ID (RFC 1996 section 4.7), and, while
// a key is set, a TSIG that verifies over our request's MAC. Anyone who can
// guess the ID can forge an unsigned reply, so while a key is set such a
// reply is as no answer and the retries go on. NOERROR, NOTIMP, REFUSED and
// NOTAUTH end it; any other rcode leaves the retries running.
void take_reply(loop_state &s, const uint8_t *msg, int32_t len, const sockaddr_in &from) {
    const int i = target_of(from);
    if (i < 0 || len < kHeaderLen) return;
    target_state &t = s.targets[static_cast<size_t>(i)];
    const uint16_t flags = read_u16(msg + 2);
    if (!t.active || read_u16(msg) != t.id || (flags & kFlagQr) == 0 ||
        ((flags & kOpcodeMask) >> 11) != kOpcodeNotify)
        return;
    const tsig_key &key = active_options().key;
    if (tsig_key_set(key) &&
        tsig_verify_reply(msg, len, key, t.request_mac, kSha256Len,
                          static_cast<uint64_t>(time(nullptr)))
                .verdict != tsig_verdict::ok)
        return;
    const uint16_t rcode = flags & 0x000F;
    if (rcode == kRcodeNoError || rcode == kRcodeNotImp || rcode == kRcodeRefused ||
        rcode == kRcodeNotAuth) {
        t.active = false;
        char how[48];
        std::snprintf(how, sizeof how, "answered %s", rcode_name(rcode));
        log_notify_end(t, i, how);
    }
}

// Datagrams and queued errors read per readiness event: an error that
// repeats, or a flood of forged ones, cannot hold the loop, and epoll
// reports the rest again.
constexpr int kReadsPerEvent = 64;

// The kernel files an ICMP error on this socket's error queue only when the
// datagram it quotes came from this socket's address and port; it hands
// over the quoted datagram's destination as msg_name, the ICMP's sender
// after the extended error, and the quoted UDP payload as the data. A port
// unreachable ends a target when all three agree with the NOTIFY in flight:
// sent to the target, reported by the target's host, and quoting our
// NOTIFY's ID and flags. A quote too short to show them proves nothing and
// leaves the retries running.
bool quotes_notify_in_flight(const target_state &t, const uint8_t *quoted, ssize_t len) {
    constexpr ssize_t kQuotedNeeded = 4;  // ID and flags
    return t.active && len >= kQuotedNeeded && read_u16(quoted) == t.id &&
           read_u16(quoted + 2) == kNotifyFlags;
}

// The port-unreachable error in the control message c, with the address of
// the host that sent it; false for anything else.
bool port_unreachable(const cmsghdr *c, in_addr *offender) {
    sock_extended_err err;
    sockaddr_in from{};
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR ||
        c->cmsg_len < CMSG_LEN(sizeof err + sizeof from))
        return false;
    std::memcpy(&err, CMSG_DATA(c), sizeof err);
    std::memcpy(&from, CMSG_DATA(c) + sizeof err, sizeof from);  // SO_EE_OFFENDER
    if (err.ee_origin != SO_EE_ORIGIN_ICMP || err.ee_type != ICMP_DEST_UNREACH ||
        err.ee_code != ICMP_PORT_UNREACH || from.sin_family != AF_INET)
        return false;
    *offender = from.sin_addr;
    return true;
}

void take_errors(loop_state &s) {
    for (int taken = 0; taken < kReadsPerEvent; ++taken) {
        uint8_t quoted[64];
        uint8_t control[256];
        sockaddr_in to{};
        iovec iov{quoted, sizeof quoted};
        msghdr mh{};
        mh.msg_name = &to;
        mh.msg_namelen = sizeof to;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(s.sock.get(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (n < 0) return;
        const int i = target_of(to);
        if (i < 0) continue;
        target_state &t = s.targets[static_cast<size_t>(i)];
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            in_addr offender{};
            if (port_unreachable(c, &offender) && offender.s_addr == to.sin_addr.s_addr &&
                quotes_notify_in_flight(t, quoted, n)) {
                t.active = false;
                log_notify_end(t, i, "given up: port unreachable");
            }
        }
    }
}

void take_datagrams(loop_state &s) {
    take_errors(s);
    for (int taken = 0; taken < kReadsPerEvent; ++taken) {
        uint8_t msg[kMessageCap];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(s.sock.get(), msg, sizeof msg, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;  // counts against the bound too
            // ECONNREFUSED and the like: the error queue says for whom.
            if (!would_block(errno)) {
                take_errors(s);
                continue;
            }
            return;
        }
        take_reply(s, msg, static_cast<int32_t>(n), from);
    }
}

// The loop sleeps until the first target's next send or end of wait.
int64_t next_deadline(const loop_state &s) {
    int64_t first = event_loop::kNoDeadline;
    for (int i = 0; i < active_options().notify_count; ++i) {
        const target_state &t = s.targets[static_cast<size_t>(i)];
        if (t.active && t.deadline_ms < first) first = t.deadline_ms;
    }
    return first;
}

// Takes what notify_zone_changed left.
void take_change(loop_state &s, int64_t now) {
    bool change = false;
    uint32_t serial = 0;
    {
        exclusive_guard lock(s.mutex);
        change = std::exchange(s.change_pending, false);
        serial = s.pending_serial;
    }
    if (change) begin_serial(s, serial, now);
}

void count_pending(const loop_state &s) {
    int n = 0;
    for (int i = 0; i < active_options().notify_count; ++i) n += s.targets[static_cast<size_t>(i)].active ? 1 : 0;
    g_pending_targets.store(n, std::memory_order_relaxed);
}

void run_loop(loop_state &s) noexcept {
    epoll_event events[kEventBatch];
    while (!s.epoll.stop_requested()) {
        const loop_wait w = s.epoll.wait(events, kEventBatch, next_deadline(s));
        if (w.ready < 0 || s.epoll.stop_requested()) break;
        const int64_t now = monotonic_ms();
        if (w.woken) take_change(s, now);
        if (w.ready > 0) take_datagrams(s);  // the socket is the only other fd
        run_deadlines(s, now);
        count_pending(s);
    }
}

// The thread's entry. Nothing below it throws: the loop allocates nothing
// and every function on it is noexcept.
void *loop_entry(void *) {
    run_loop(g_loop);
    return nullptr;
}

// The address NOTIFY leaves from: notify-source, else the listen address
// unless it is the wildcard (then the kernel chooses, by the route).
in_addr notify_source(const sockaddr_in &listen) {
    const server_options &o = active_options();
    return o.notify_source_set ? o.notify_source : listen.sin_addr;
}

// A source that cannot be bound (the address is on no interface) is told
// once; NOTIFY then leaves from the address the kernel chooses.
void bind_source(int sock, const in_addr &source) {
    if (source.s_addr == htonl(INADDR_ANY)) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr = source;
    if (bind(sock, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0) return;
    const int err = errno;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &source, text, sizeof text);
    std::fprintf(stderr,
                 "quorvane-dns: cannot send NOTIFY from %s (%s); it leaves from the address "
                 "the system chooses\n",
                 text, std::strerror(err));
}

bool open_sender(loop_state &s, const sockaddr_in &listen) {
    s.sock = unique_fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.sock.valid() || !s.epoll.open()) return false;
    bind_source(s.sock.get(), notify_source(listen));
    const int on = 1;
    ignore_result(setsockopt(s.sock.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on));
    return s.epoll.watch(s.sock.get(), EPOLLIN, kSocketTag);
}

void close_sender(loop_state &s) {
    s.epoll.close();
    s.sock.reset();
    s.targets = {};
}

}  // namespace

bool notify_start(uint32_t serial, const sockaddr_in &listen) noexcept {
    exclusive_guard control(g_control_mutex);
    loop_state &s = g_loop;
    if (s.thread.running() || active_options().notify_count == 0) return true;
    if (!open_sender(s, listen)) {
        close_sender(s);
        return false;
    }
    {
        exclusive_guard lock(s.mutex);
        s.change_pending = true;
        s.pending_serial = serial;
    }
    s.epoll.wake();
    // Every target is pending from here until the loop says otherwise.
    g_pending_targets.store(active_options().notify_count, std::memory_order_relaxed);
    if (!s.thread.start(loop_entry, nullptr)) {
        g_pending_targets.store(0, std::memory_order_relaxed);
        close_sender(s);
        return false;
    }
    g_live.store(true);
    g_serial_change_hook.store(notify_zone_changed, std::memory_order_release);
    return true;
}

void notify_stop() noexcept {
    exclusive_guard control(g_control_mutex);
    loop_state &s = g_loop;
    if (!s.thread.running()) return;
    g_serial_change_hook.store(nullptr, std::memory_order_release);
    g_live.store(false);
    s.epoll.request_stop();
    s.thread.join();
    close_sender(s);
    g_pending_targets.store(0, std::memory_order_relaxed);
}

int notify_pending_targets() noexcept { return g_pending_targets.load(std::memory_order_relaxed); }

namespace {

// Hands serial to the loop; false when the sender is not running.
bool queue_serial(uint32_t serial) noexcept {
    if (!g_live.load()) return false;
    exclusive_guard control(g_control_mutex);
    loop_state &s = g_loop;
    if (!s.thread.running()) return false;
    {
        exclusive_guard lock(s.mutex);
        s.change_pending = true;
        s.pending_serial = serial;
    }
    s.epoll.wake();
    return true;
}

}  // namespace

void notify_zone_changed(uint32_t serial) noexcept { ignore_result(queue_serial(serial)); }

bool notify_again(uint32_t serial) noexcept { return queue_serial(serial); }
