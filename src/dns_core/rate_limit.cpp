// rate_limit.cpp - response-rate limiting: the key of a reply read from its
// bytes, the lock-free table of counts, the slip reply, and the call the
// UDP send paths make.
#include "rate_limit.h"

#include "options.h"
#include "random_source.h"
#include "sync.h"
#include "wire.h"
#include "wire_name.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

namespace {

// What the hash reads: class, family, prefix, type, then the name as
// lower-case labels with their lengths (at most the 255 wire octets).
constexpr size_t kKeyTextCap = 1 + 1 + 7 + 2 + kWireNameCap;

struct key_text {
    std::array<uint8_t, kKeyTextCap> bytes{};
    size_t len = 0;
    void put(uint8_t b) noexcept {
        if (len < bytes.size()) bytes[len++] = b;
    }
};

// Appends the name at pos, letters folded to lower case so that 0x20
// mixing does not spread one name over many counts. The offset past it, or
// -1.
int32_t put_name(key_text &k, const uint8_t *msg, int32_t len, int32_t pos) noexcept {
    return walk_name(msg, len, pos, name_rules{}, [&](const uint8_t *label, int32_t n) {
        k.put(static_cast<uint8_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t c = label[i];
            k.put(c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c);
        }
        return true;
    });
}

// Skips count records from pos; -1 when one runs past the reply.
int32_t skip_records(const uint8_t *msg, int32_t len, int32_t pos, uint32_t count) noexcept {
    wire_cursor c(msg, len, pos);
    for (uint32_t i = 0; i < count && c.ok(); ++i) {
        c.skip_name(name_rules{name_pointers::stop, 0, false});
        c.skip(8);  // type, class, TTL
        c.skip(c.u16());
    }
    return c.ok() ? c.pos() : -1;
}

// The owner of the first SOA among count records from pos (the zone of a
// negative answer, RFC 2308 section 3), appended to k; false when there is
// none or the records do not parse.
bool put_soa_owner(key_text &k, const uint8_t *msg, int32_t len, int32_t pos,
                   uint32_t count) noexcept {
    wire_cursor c(msg, len, pos);
    for (uint32_t i = 0; i < count && c.ok(); ++i) {
        const int32_t owner = c.pos();
        c.skip_name(name_rules{name_pointers::stop, 0, false});
        const uint16_t type = c.u16();
        c.skip(6);  // class, TTL
        c.skip(c.u16());
        if (c.ok() && type == kTypeSoa) return put_name(k, msg, len, owner) >= 0;
    }
    return false;
}

// Fills k with what the reply's class is counted by; returns the class.
rrl_class classify(key_text &k, const uint8_t *reply, int32_t len) noexcept {
    if (len < kHeaderLen || read_u16(reply + 4) == 0) return rrl_class::error;
    const uint16_t rcode = reply[3] & 0x0F;
    if (rcode != kRcodeNoError && rcode != kRcodeNxDomain) return rrl_class::error;
    const size_t mark = k.len;
    const int32_t name_end = put_name(k, reply, len, kHeaderLen);
    if (name_end < 0 || len - name_end < 4) {
        k.len = mark;
        return rrl_class::error;
    }
    if (rcode == kRcodeNoError) {
        k.put(reply[name_end]);  // QTYPE
        k.put(reply[name_end + 1]);
        return rrl_class::positive;
    }
    // NXDOMAIN: by zone, never by the name asked, which a flood makes up.
    k.len = mark;
    const int32_t answers = skip_records(reply, len, name_end + 4, read_u16(reply + 6));
    if (answers < 0 || !put_soa_owner(k, reply, len, answers, read_u16(reply + 8))) k.len = mark;
    return rrl_class::nxdomain;
}

// One entry: tag (16 bits, never 0 in use), second (16), this second's
// count (16), the last second's count (16). 0 is an empty entry.
struct entry_fields {
    uint16_t tag;
    uint16_t second;
    uint16_t now_count;
    uint16_t last_count;
};
entry_fields unpack(uint64_t v) noexcept {
    return {static_cast<uint16_t>(v >> 48), static_cast<uint16_t>(v >> 32),
            static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v)};
}
uint64_t pack(const entry_fields &f) noexcept {
    return (uint64_t{f.tag} << 48) | (uint64_t{f.second} << 32) | (uint64_t{f.now_count} << 16) |
           f.last_count;
}

// The entry moved on to second (16-bit, wrapping): the counts of a second
// that ended become the last second's, older ones are gone.
entry_fields advanced(entry_fields f, uint16_t second) noexcept {
    if (f.second == second) return f;
    f.last_count = static_cast<uint16_t>(f.second + 1) == second ? f.now_count : 0;
    f.now_count = 0;
    f.second = second;
    return f;
}

// Replies per second over the window ending now: the last second's count
// weighted by the part of it the window still covers (rounded up, so no
// extra reply slips through at the turn of a second), plus this second's.
uint32_t window_rate(const entry_fields &f, int32_t ms_into_second) noexcept {
    const uint32_t still_covered = static_cast<uint32_t>(1000 - ms_into_second);
    return (static_cast<uint32_t>(f.last_count) * still_covered + 999) / 1000 + f.now_count;
}

bool in_use_at(const entry_fields &f, uint16_t second) noexcept {
    return f.tag != 0 && (f.second == second || static_cast<uint16_t>(f.second + 1) == second);
}

sharded_counter g_dropped;
sharded_counter g_slipped;
// Constant-initialised, so the table lies in zero pages until replies come,
// and trivially destroyed, so a server thread at exit never meets it gone.
constinit rrl_table g_table;

sip_key fresh_secret() noexcept {
    sip_key k;
    k.k0 = (uint64_t{qv_rand32()} << 32) | qv_rand32();
    k.k1 = (uint64_t{qv_rand32()} << 32) | qv_rand32();
    return k;
}

int64_t coarse_ms() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

rrl_network rrl_network_of(const sockaddr_in &client) noexcept {
    rrl_network n;
    n.family = AF_INET;
    n.len = 3;
    std::memcpy(n.prefix.data(), &client.sin_addr.s_addr, 3);  // network order: the /24
    return n;
}

uint64_t rrl_reply_key(const uint8_t *reply, int32_t len, const rrl_network &net,
                       const sip_key &secret, rrl_class *cls) noexcept {
    key_text k;
    k.put(0);  // the class, filled in below
    k.put(net.family);
    for (size_t i = 0; i < net.len && i < net.prefix.size(); ++i) k.put(net.prefix[i]);
    const rrl_class found = reply != nullptr ? classify(k, reply, len) : rrl_class::error;
    k.bytes[0] = static_cast<uint8_t>(found);
    if (cls != nullptr) *cls = found;
    return siphash24(secret, k.bytes.data(), k.len);
}

bool rrl_table::admit(uint64_t key, int64_t now_ms, uint32_t rate) noexcept {
    if (rate == 0) return false;
    const auto tag = static_cast<uint16_t>((key >> 48) | 1);
    const auto second = static_cast<uint16_t>(now_ms / 1000);
    const auto into_second = static_cast<int32_t>(now_ms % 1000);
    std::atomic<uint64_t> *set = &entries_[(key & (kSets - 1)) * kWays];
    // A lost race is tried again; a reply still undecided after many is
    // sent, uncounted, rather than spinning on the query path (each lost
    // race is another thread's reply counted, so this is rare).
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::atomic<uint64_t> *victim = nullptr;
        uint64_t victim_value = 0;
        uint32_t victim_rate = ~0u;
        for (uint32_t way = 0; way < kWays; ++way) {
            const uint64_t value = set[way].load(std::memory_order_relaxed);
            const entry_fields f = unpack(value);
            if (f.tag == tag) {
                entry_fields now = advanced(f, second);
                if (window_rate(now, into_second) >= rate) return false;
                if (now.now_count < 0xFFFF) ++now.now_count;
                uint64_t expected = value;
                if (set[way].compare_exchange_weak(expected, pack(now), std::memory_order_relaxed))
                    return true;
                victim = nullptr;
                break;  // changed under us: look again
            }
            const uint32_t r = in_use_at(f, second) ? window_rate(advanced(f, second), into_second)
                                                    : 0;
            if (victim == nullptr || r < victim_rate) {
                victim = &set[way];
                victim_value = value;
                victim_rate = r;
            }
        }
        if (victim != nullptr) {
            const entry_fields fresh{tag, second, 1, 0};
            if (victim->compare_exchange_weak(victim_value, pack(fresh), std::memory_order_relaxed))
                return true;
        }
    }
    return true;
}

void rrl_table::clear() noexcept {
    for (std::atomic<uint64_t> &e : entries_) e.store(0, std::memory_order_relaxed);
}

int32_t rrl_slip_reply(uint8_t *reply, int32_t len) noexcept {
    if (len < kHeaderLen) return len;
    int32_t end = kHeaderLen;
    uint16_t questions = 0;
    if (read_u16(reply + 4) > 0) {
        // A pointer in the first question could only point into the header
        // or past the question, into what the cut takes away: such a
        // question is not kept, so the slip reply always reads whole.
        const int32_t name_end =
            skip_wire_name(reply, len, kHeaderLen, name_rules{name_pointers::refuse});
        if (name_end >= 0 && len - name_end >= 4) {
            end = name_end + 4;
            questions = 1;
        }
    }
    reply[2] |= static_cast<uint8_t>(kFlagTc >> 8);
    write_u16(reply + 4, questions);
    std::memset(reply + 6, 0, 6);  // no answer, authority or additional records
    return end;
}

bool rrl_exempt(const sockaddr_in &client) noexcept {
    const uint32_t addr = ntohl(client.sin_addr.s_addr);
    const bool loopback = (addr >> 24) == 127;
    if (loopback) return !active_options().rate_limit_loopback;
    return in_recursion_networks(&client);
}

rrl_action rrl_limit_reply(uint8_t *reply, int32_t *len, const sockaddr_in &client,
                           bool client_verified) noexcept {
    const server_options &o = active_options();
    if (o.rate_limit == 0 || client_verified || rrl_exempt(client)) return rrl_action::send;
    static const sip_key secret = fresh_secret();
    const uint64_t key = rrl_reply_key(reply, *len, rrl_network_of(client), secret);
    if (g_table.admit(key, coarse_ms(), o.rate_limit)) return rrl_action::send;
    // Every slip-th reply over the rate, counted per thread: no shared
    // write for a reply that is not sent.
    constinit thread_local uint32_t over = 0;
    if (o.rate_limit_slip > 0 && ++over % o.rate_limit_slip == 0) {
        *len = rrl_slip_reply(reply, *len);
        stat_inc(g_slipped);
        return rrl_action::slip;
    }
    stat_inc(g_dropped);
    return rrl_action::drop;
}

rrl_counts rrl_snapshot() noexcept {
    return {g_dropped.load(std::memory_order_relaxed), g_slipped.load(std::memory_order_relaxed)};
}

void rrl_reset_table() noexcept { g_table.clear(); }
