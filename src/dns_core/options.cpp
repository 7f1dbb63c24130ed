// options.cpp - the option store behind dns_set_option: parsing each value,
// the pending and active copies, and the reads server threads make.
#include "options.h"
#include "dns_cookie.h"
#include "xfr_policy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Parses named text options into a pending set of settings and freezes a copy of it for the time
// the server runs. set_server_option edits g_pending under g_options_mutex and refuses while
// g_serving is true; options_begin_serving copies the result to g_active and to the transfer
// settings, and options_end_serving opens the store for changes again. Some readers use g_active
// without the lock, so serving must begin before the server threads start and end after they are
// gone. A few settings bypass g_active: they go straight to atomics when their option is accepted.
qv_mutex g_options_mutex;
server_options g_pending GUARDED_BY(g_options_mutex);
// While true, set_server_option fails with EBUSY, so g_pending cannot drift from what the running
// server uses by way of a new option value.
bool g_serving GUARDED_BY(g_options_mutex) = false;
// Written only by options_begin_serving / options_end_serving, while no
// server thread exists.
server_options g_active;

constexpr size_t kKeyFileCap = 65536;

// Strips spaces and tabs only; a newline stays and makes the later parse fail. The result points
// into the caller's text and owns nothing.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls piece(view) for each non-empty comma-separated piece, trimmed.
// false when a piece is refused or there is no piece at all.
template <class F>
bool each_piece(std::string_view text, F &&piece) {
    int pieces = 0;
    while (true) {
        const size_t comma = text.find(',');
        // For the last piece comma is npos, and substr then takes all that remains. "a, ,b" yields
        // "a" and "b"; "," yields no piece and so returns false.
        const std::string_view part = trimmed(text.substr(0, comma));
        if (!part.empty()) {
            if (!piece(part)) return false;
            ++pieces;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pieces > 0;
}

bool parse_ipv4(std::string_view text, uint32_t *host_order) {
    char buf[INET_ADDRSTRLEN];
    // The longest dotted address has 15 characters, which with the NUL fills the 16 bytes of buf.
    // inet_pton needs that NUL, and a string_view does not promise one.
    if (text.empty() || text.size() >= sizeof buf) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return false;
    *host_order = ntohl(a.s_addr);
    return true;
}

bool parse_number(std::string_view text, unsigned low, unsigned high, unsigned *out) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "53x" stops early, "-1" and an empty text give no number, and
    // a value too large for unsigned sets ec. *out is written only on success.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

bool is_none(std::string_view text) { return ascii_iequal(trimmed(text), "none"); }

// ADDR or ADDR/BITS; host bits below the prefix are ignored.
bool parse_block(std::string_view text, ipv4_block *out) {
    const size_t slash = text.find('/');
    unsigned bits = 32;
    if (slash != std::string_view::npos && !parse_number(text.substr(slash + 1), 0, 32, &bits))
        return false;
    uint32_t address = 0;
    if (!parse_ipv4(text.substr(0, slash), &address)) return false;
    out->mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    out->network = address & out->mask;
    return true;
}

// Takes ADDR or ADDR:PORT. Without a colon the port is kNotifyDefaultPort; port 0 and a bare
// trailing colon are refused. Address and port are stored in network byte order, ready for a
// socket call.
bool parse_target(std::string_view text, sockaddr_in *out) {
    const size_t colon = text.find(':');
    unsigned port = kNotifyDefaultPort;
    if (colon != std::string_view::npos && !parse_number(text.substr(colon + 1), 1, 65535, &port))
        return false;
    uint32_t address = 0;
    if (!parse_ipv4(text.substr(0, colon), &address)) return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(address);
    out->sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// A name of labels of letters, digits, '-' and '_', each 1..63 bytes, 253
// in all; one final dot allowed. Written lower case without it into out.
bool parse_plain_name(std::string_view text, int min_labels, char *out) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    // The final dot is already gone here, so the limit applies to the name as stored; out needs
    // room for up to 254 bytes with the NUL.
    if (text.empty() || text.size() > 253) return false;
    size_t label = 0;
    int labels = 1;
    for (const char c : text) {
        if (c == '.') {
            // An empty label means a leading dot or two dots in a row. The same fault at the end
            // of the text is caught by the check after the loop.
            if (label == 0) return false;
            label = 0;
            ++labels;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    if (label == 0 || labels < min_labels) return false;
    // out is touched only once the whole name has passed, so a refused name leaves the earlier one
    // in place.
    for (size_t i = 0; i < text.size(); ++i) out[i] = ascii_lower(text[i]);
    out[text.size()] = '\0';
    return true;
}

// A host name for an NS record: at least two labels.
bool parse_host_name(std::string_view text, char *out) { return parse_plain_name(text, 2, out); }

// Reads a key file of at most 64 KiB; a FIFO or device is never opened for
// a blocking read.
bool read_key_file(const char *path, tsig_key *out) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    unique_fd file(fd);
    struct stat st {};
    // The check is made on the open descriptor, not on the path, so the file examined is the one
    // that is read. A file of exactly 65536 bytes still passes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kKeyFileCap))
        return false;
    static thread_local char text[kKeyFileCap];
    size_t have = 0;
    // read may return less than asked, so the loop runs to end of file or a full buffer. A file
    // that grows after fstat is cut at the buffer's size.
    while (have < sizeof text) {
        const ssize_t n = ::read(fd, text + have, sizeof text - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    const bool ok = tsig_key_from_file_text(text, have, out);
    // The buffer has thread lifetime and would otherwise keep the key text in memory after the
    // return.
    secure_wipe(text, have);
    return ok;
}

// An SOA timer in seconds: 1..2147483647 (RFC 2181 section 8 keeps the
// top bit clear, as for a TTL).
bool parse_soa_timer(const char *text, uint32_t *out) {
    unsigned value = 0;
    if (!parse_number(trimmed(text), 1, 2147483647u, &value)) return false;
    *out = value;
    return true;
}

// The SOA's RNAME: a mailbox as a DNS name (hostmaster.example.net), or
// as an address (hostmaster@example.net) whose local part holds no dot,
// which would need an escape in the name.
bool parse_mailbox(std::string_view text, char *out) {
    // Without an '@' the text is taken as a DNS name already. An empty local part, a dot in it or
    // a second '@' is refused.
    const size_t at = text.find('@');
    if (at == std::string_view::npos) return parse_host_name(text, out);
    if (at == 0 || text.substr(0, at).find('.') != std::string_view::npos ||
        text.find('@', at + 1) != std::string_view::npos || text.size() >= kNameCap)
        return false;
    char name[kNameCap];
    std::memcpy(name, text.data(), text.size());
    name[at] = '.';
    return parse_host_name(std::string_view(name, text.size()), out);
}

// "none" (the default: the listen address) or one IPv4 address.
bool parse_notify_source(const char *text, server_options *out) {
    if (is_none(text)) {
        // Only the flag is cleared. The old address stays in notify_source, so a reader must test
        // notify_source_set first.
        out->notify_source_set = false;
        return true;
    }
    uint32_t address = 0;
    if (!parse_ipv4(trimmed(text), &address)) return false;
    out->notify_source.s_addr = htonl(address);
    out->notify_source_set = true;
    return true;
}

// A comma list of at most kMaxUpstreams IPv4 addresses, or "none".
bool parse_upstreams(const char *text, server_options *out) {
    if (is_none(text)) {
        out->upstream_count = 0;
        return true;
    }
    std::array<uint32_t, kMaxUpstreams> list{};
    int32_t count = 0;
    const bool ok = each_piece(text, [&](std::string_view piece) {
        uint32_t address = 0;
        if (count >= kMaxUpstreams || !parse_ipv4(piece, &address)) return false;
        // Upstreams are kept in network byte order, unlike the host-order address blocks, because
        // open_upstream_socket copies a slot straight into sin_addr.s_addr.
        list[static_cast<size_t>(count++)] = htonl(address);
        return true;
    });
    // The list is built in locals and copied only when every piece is valid, so one bad address or
    // one too many changes nothing in out.
    if (!ok) return false;
    out->upstreams = list;
    out->upstream_count = count;
    return true;
}

bool parse_log_level(const char *text, log_level *out) {
    const std::string_view word = trimmed(text);
    if (ascii_iequal(word, "warning")) {
        *out = log_level::warning;
    } else if (ascii_iequal(word, "info")) {
        *out = log_level::info;
    } else {
        return false;
    }
    return true;
}

// The settings the serving threads read from globals of their own (the
// upstream list, the UDP thread count, IP_FREEBIND, the log level), set
// from o when the option that holds them changed: the server is not
// running then, so no thread reads them while they change.
void publish_runtime_settings(std::string_view name, const server_options &o) {
    // Both options decide the published count, so a change to either one publishes list and count
    // again.
    if (name == "upstream" || name == "forward") {
        // Every slot is written (those past the count are never read), so
        // no index can pass the array whatever the count says.
        for (size_t i = 0; i < g_upstreams.size(); ++i)
            g_upstreams[i].store(o.upstreams[i], std::memory_order_relaxed);
        // With forwarding off the count is 0, which makes forwarding_possible false, while the
        // addresses stay in the settings for when it is turned on again.
        const int32_t count = o.forward ? std::min(o.upstream_count, kMaxUpstreams) : 0;
        // The count goes out after the addresses with release order; a reader that loads it with
        // acquire then sees the slots below it filled.
        g_upstream_count.store(count, std::memory_order_release);
        // A server now at an address that gave a cookie may give none.
        forget_upstream_cookies();
    } else if (name == "udp-threads") {
        g_udp_threads.store(o.udp_threads, std::memory_order_relaxed);
    } else if (name == "freebind") {
        g_bind_freebind.store(o.freebind, std::memory_order_relaxed);
    } else if (name == "log-level") {
        g_log_level.store(static_cast<int>(o.level), std::memory_order_relaxed);
    }
}

// Puts one option back to its default, as a null value asks. List options only set their count to
// 0, since readers go by the count and not by old array contents. An option needs a branch here as
// well as in apply_option, or one of the two calls reports it as unknown.
bool reset_option(std::string_view name, server_options &o) {
    if (name == "transfer-allow") {
        o.transfer_allow_count = 0;
    } else if (name == "notify") {
        o.notify_count = 0;
    } else if (name == "tsig-key" || name == "tsig-key-file") {
        // Both key options share one key, so resetting either name removes it, whichever of them
        // supplied it.
        tsig_key_wipe(o.key);
    } else if (name == "ns") {
        o.ns_count = 0;
    } else if (name == "tcp-threads") {
        o.tcp_threads = 1;
    } else if (name == "state-dir") {
        o.state_dir[0] = '\0';
    } else if (name == "serial-scheme") {
        o.scheme = serial_scheme::counter;
    } else if (name == "query-log") {
        o.query_log = true;
    } else if (name == "rrset-order") {
        o.rrset_cyclic = false;
    } else if (name == "recursion-allow") {
        o.recursion = default_recursion_acl();
    } else if (name == "rate-limit") {
        o.rate_limit = kRateLimitDefault;
    } else if (name == "rate-limit-slip") {
        o.rate_limit_slip = kRateLimitSlipDefault;
    } else if (name == "rate-limit-loopback") {
        o.rate_limit_loopback = false;
    } else if (name == "upstream") {
        o.upstream_count = 0;
    } else if (name == "forward") {
        o.forward = true;
    } else if (name == "udp-threads") {
        o.udp_threads = 1;
    } else if (name == "freebind") {
        o.freebind = false;
    } else if (name == "log-level") {
        o.level = log_level::warning;
    } else if (name == "notify-source") {
        o.notify_source_set = false;
    } else if (name == "soa-refresh") {
        o.soa_refresh = kSoaDefaultRefresh;
    } else if (name == "soa-retry") {
        o.soa_retry = kSoaDefaultRetry;
    } else if (name == "soa-expire") {
        o.soa_expire = kSoaDefaultExpire;
    } else if (name == "soa-minimum") {
        // Zero comes only from this default: parse_soa_timer refuses it as a value, so it can be
        // told apart from a configured minimum.
        o.soa_minimum = 0;
    } else if (name == "soa-mname") {
        // An empty name marks the default, which zone_soa_fields builds from the domain when it is
        // asked.
        o.soa_mname[0] = '\0';
    } else if (name == "soa-rname") {
        o.soa_rname[0] = '\0';
    } else if (name == "update-allow") {
        o.update_allow = update_policy{};
    } else if (name == "identity") {
        o.identity_len = 0;
    } else if (name == "nsid") {
        o.nsid_len = 0;
    } else {
        return false;
    }
    return true;
}

// Parses value into o for the named option; false for an unknown name or a refused value. value
// must not be null here, which set_server_option ensures by sending null to reset_option. Some
// branches write into o directly, and the caller's working copy covers that.
bool apply_option(std::string_view name, const char *value, server_options &o) {
    if (name == "transfer-allow") return parse_transfer_allow(value, &o);
    if (name == "notify") return parse_notify_targets(value, &o);
    if (name == "ns") return parse_ns_names(value, &o);
    if (name == "tcp-threads") {
        const int count = parse_thread_count(value);
        if (count < 1 || count > kMaxTcpThreads) return false;
        o.tcp_threads = count;
        return true;
    }
    if (name == "state-dir") {
        if (!state_dir_acceptable(value)) return false;
        copy_text(o.state_dir.data(), o.state_dir.size(), value);
        return true;
    }
    if (name == "serial-scheme") return parse_serial_scheme(value, &o.scheme);
    if (name == "query-log") return parse_on_off(value, &o.query_log);
    if (name == "rrset-order") return parse_rrset_order(value, &o.rrset_cyclic);
    if (name == "recursion-allow") return parse_recursion_acl(value, &o.recursion);
    if (name == "rate-limit") return parse_number(trimmed(value), 0, kRateLimitMax, &o.rate_limit);
    if (name == "rate-limit-slip")
        return parse_number(trimmed(value), 0, kRateLimitSlipMax, &o.rate_limit_slip);
    if (name == "rate-limit-loopback") return parse_on_off(value, &o.rate_limit_loopback);
    if (name == "upstream") return parse_upstreams(value, &o);
    if (name == "forward") return parse_on_off(value, &o.forward);
    if (name == "udp-threads") {
        const int count = parse_thread_count(value);
        if (count < 1 || count > kMaxUdpThreads) return false;
        o.udp_threads = count;
        return true;
    }
    if (name == "freebind") return parse_on_off(value, &o.freebind);
    if (name == "log-level") return parse_log_level(value, &o.level);
    if (name == "notify-source") return parse_notify_source(value, &o);
    if (name == "soa-refresh") return parse_soa_timer(value, &o.soa_refresh);
    if (name == "soa-retry") return parse_soa_timer(value, &o.soa_retry);
    if (name == "soa-expire") return parse_soa_timer(value, &o.soa_expire);
    if (name == "soa-minimum") return parse_soa_timer(value, &o.soa_minimum);
    if (name == "soa-mname") return parse_host_name(trimmed(value), o.soa_mname.data());
    if (name == "soa-rname") return parse_mailbox(trimmed(value), o.soa_rname.data());
    if (name == "update-allow") return parse_update_allow(value, &o.update_allow);
    if (name == "identity") return parse_identity(value, o.identity, &o.identity_len);
    if (name == "nsid") return parse_nsid(value, o.nsid, &o.nsid_len);
    if (name == "tsig-key" || name == "tsig-key-file") {
        // The key is parsed into a local and copied over only on success, so a bad text or file
        // leaves the earlier key. The local is wiped either way, before its stack space is reused.
        tsig_key key;
        const bool ok = name == "tsig-key" ? tsig_key_from_text(value, &key)
                                           : read_key_file(value, &key);
        if (ok) o.key = key;
        tsig_key_wipe(key);
        return ok;
    }
    return false;
}

}  // namespace

bool parse_transfer_allow(const char *text, server_options *out) noexcept {
    if (text == nullptr) return false;
    if (is_none(text)) {
        out->transfer_allow_count = 0;
        return true;
    }
    std::array<ipv4_block, kMaxTransferAllow> blocks{};
    int32_t count = 0;
    const bool ok = each_piece(text, [&](std::string_view piece) {
        // The count is tested before the index is used, so an entry beyond the limit fails the
        // list instead of writing past the array. A count raised by a failed parse does no harm,
        // as the locals are then dropped.
        return count < kMaxTransferAllow && parse_block(piece, &blocks[count++]);
    });
    if (!ok) return false;
    out->transfer_allow = blocks;
    out->transfer_allow_count = count;
    return true;
}

bool parse_notify_targets(const char *text, server_options *out) noexcept {
    if (text == nullptr) return false;
    if (is_none(text)) {
        out->notify_count = 0;
        return true;
    }
    std::array<sockaddr_in, kMaxNotifyTargets> targets{};
    int32_t count = 0;
    const bool ok = each_piece(text, [&](std::string_view piece) {
        return count < kMaxNotifyTargets && parse_target(piece, &targets[count++]);
    });
    if (!ok) return false;
    out->notify = targets;
    out->notify_count = count;
    return true;
}

bool parse_update_allow(const char *text, update_policy *out) noexcept {
    if (text == nullptr) return false;
    if (is_none(text)) {
        *out = update_policy{};
        return true;
    }
    update_policy policy;
    const bool ok = each_piece(text, [&](std::string_view piece) {
        // A piece that starts with a digit is an address block, never a key
        // name (a TSIG key's name is the name of a host or a label).
        if (!piece.empty() && piece[0] >= '0' && piece[0] <= '9')
            return policy.block_count < kMaxUpdateAllow &&
                   parse_block(piece, &policy.blocks[static_cast<size_t>(policy.block_count++)]);
        return policy.key_count < kMaxUpdateKeys &&
               parse_plain_name(piece, 1,
                                policy.keys[static_cast<size_t>(policy.key_count++)].data());
    });
    if (!ok) return false;
    *out = policy;
    return true;
}

bool parse_serial_scheme(const char *text, serial_scheme *out) noexcept {
    if (text == nullptr) return false;
    const std::string_view word = trimmed(text);
    if (ascii_iequal(word, "counter")) {
        *out = serial_scheme::counter;
    } else if (ascii_iequal(word, "date")) {
        *out = serial_scheme::date;
    } else {
        return false;
    }
    return true;
}

bool parse_rrset_order(const char *text, bool *cyclic) noexcept {
    if (text == nullptr) return false;
    const std::string_view word = trimmed(text);
    if (ascii_iequal(word, "fixed")) {
        *cyclic = false;
    } else if (ascii_iequal(word, "cyclic")) {
        *cyclic = true;
    } else {
        return false;
    }
    return true;
}

bool parse_on_off(const char *text, bool *out) noexcept {
    if (text == nullptr) return false;
    const std::string_view word = trimmed(text);
    if (ascii_iequal(word, "on")) {
        *out = true;
    } else if (ascii_iequal(word, "off")) {
        *out = false;
    } else {
        return false;
    }
    return true;
}

// "none" is no special word here: it has one label, and parse_host_name wants two, so it is
// refused. The default returns through a null value, which set_server_option handles. Names are
// stored lower case without the final dot.
bool parse_ns_names(const char *text, server_options *out) noexcept {
    if (text == nullptr) return false;
    std::array<std::array<char, kNameCap>, kMaxApexNs> names{};
    int32_t count = 0;
    const bool ok = each_piece(text, [&](std::string_view piece) {
        return count < kMaxApexNs && parse_host_name(piece, names[count++].data());
    });
    if (!ok) return false;
    out->ns = names;
    out->ns_count = count;
    return true;
}

// Sets one option, or resets it when value is null. Returns 0, or -1 with errno: EBUSY while
// serving, EINVAL for a null or unknown name or a refused value.
int set_server_option(const char *name, const char *value) noexcept {
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const std::string_view option(name);
    // Held to the return, because it guards the static work copy as well as g_pending and
    // g_serving.
    exclusive_guard lock(g_options_mutex);
    if (g_serving) {
        errno = EBUSY;
        return -1;
    }
    // Built on a copy, so a refused value leaves every setting as it was.
    static server_options work;
    work = g_pending;
    const bool ok = value == nullptr ? reset_option(option, work) : apply_option(option, value, work);
    if (ok) {
        g_pending = work;
        publish_runtime_settings(option, g_pending);
    }
    // work is static and outlives the call, so its copy of the key is wiped on success and failure
    // alike; g_pending keeps the one that counts.
    tsig_key_wipe(work.key);
    if (!ok) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

namespace {

// The transfer path's own copy of what it needs (plain arrays: nothing to
// allocate, nothing that can fail).
void fill_transfer_settings(const server_options &o) noexcept {
    transfer_settings &s = xfr_settings();
    s.allow = o.transfer_allow;
    s.allow_count = o.transfer_allow_count;
    s.ns_names = o.ns;
    s.ns_count = o.ns_count;
    // Only the fact that a key is set is passed on; the key itself is not copied into the transfer
    // settings.
    s.key_required = tsig_key_set(o.key);
    s.state_dir = o.state_dir;
    s.scheme = o.scheme;
    // An empty allow list switches transfers off, and it is also the state after "none" or a
    // reset.
    s.on = o.transfer_allow_count > 0;
}

}  // namespace

// Must run before any server thread starts, since active_options and the recursion checks read
// g_active without the lock.
void options_begin_serving() noexcept {
    bool open_resolver = false;
    {
        exclusive_guard lock(g_options_mutex);
        g_active = g_pending;
        fill_transfer_settings(g_active);
        g_serving = true;
        // The scope is copied to a local so that the warning can be printed after the mutex is
        // released.
        open_resolver = g_active.recursion.scope == recursion_scope::any;
    }
    // Allowed, but never quietly: anyone who reaches the port may use the
    // upstreams through this server.
    if (open_resolver) {
        std::fprintf(stderr, "quorvane-dns: warning: recursion-allow is any: every client that "
                             "reaches the port may recurse (an open resolver)\n");
    }
    // The mutex is free again at this point; apex_ns_names and zone_soa_fields lock it themselves.
    publish_zone_view();  // the apex NS names
}

void options_end_serving() noexcept {
    exclusive_guard lock(g_options_mutex);
    // Only the active copy of the key goes. g_pending keeps its own, so the server can start again
    // with the same settings.
    tsig_key_wipe(g_active.key);
    g_serving = false;
}

// Clears the key from the pending settings only, even while serving; the active copy lasts until
// options_end_serving. A later start then has no key unless one is set again.
void options_forget_key() noexcept {
    exclusive_guard lock(g_options_mutex);
    tsig_key_wipe(g_pending.key);
}

void options_reset_all() noexcept {
    {
        exclusive_guard lock(g_options_mutex);
        tsig_key_wipe(g_pending.key);
        tsig_key_wipe(g_active.key);
        g_pending = server_options{};
        g_active = server_options{};
        g_serving = false;
        // "upstream" also publishes the forward switch, so these four names cover the five options
        // that have globals of their own.
        for (const char *name : {"upstream", "udp-threads", "freebind", "log-level"})
            publish_runtime_settings(name, g_pending);
    }
    publish_zone_view();  // the apex NS names
}

// The reference stays valid for the life of the program, but its contents hold still only between
// the start and the end of serving.
const server_options &active_options() noexcept { return g_active; }

// A null client counts as allowed here, while in_recursion_networks answers false for it; callers
// without an address get opposite answers from the two.
bool recursion_allowed(const sockaddr *client) noexcept {
    return client == nullptr || acl_allows(g_active.recursion, client);
}

bool in_recursion_networks(const sockaddr *client) noexcept {
    return client != nullptr && acl_lists(g_active.recursion, client);
}

namespace {

// prefix followed by g_domain into out; false when it does not fit.
bool join_with_domain(std::string_view prefix, std::array<char, kNameCap> &out) {
    const size_t domain_len = strnlen(g_domain, sizeof g_domain);
    // The >= keeps one byte for the NUL. "ns1." and "example.net" make 15 characters and need 16
    // bytes.
    if (prefix.size() + domain_len >= out.size()) return false;
    std::memcpy(out.data(), prefix.data(), prefix.size());
    std::memcpy(out.data() + prefix.size(), g_domain, domain_len);
    out[prefix.size() + domain_len] = '\0';
    return true;
}

}  // namespace

bool zone_soa_fields(soa_fields *out) noexcept {
    {
        exclusive_guard lock(g_options_mutex);
        out->mname = g_active.soa_mname;
        out->rname = g_active.soa_rname;
        out->refresh = g_active.soa_refresh;
        out->retry = g_active.soa_retry;
        out->expire = g_active.soa_expire;
        out->minimum = g_active.soa_minimum;
    }
    // An empty field takes its default, so for example.net the names become ns1.example.net and
    // hostmaster.example.net. false means a default did not fit, and out may then be partly
    // filled.
    if (out->mname[0] == '\0' && !join_with_domain("ns1.", out->mname)) return false;
    return out->rname[0] != '\0' || join_with_domain("hostmaster.", out->rname);
}

bool rrset_order_cyclic() noexcept {
    exclusive_guard lock(g_options_mutex);
    return g_active.rrset_cyclic;
}

// Fills out with the first source that has names: the "ns" option, then the configured soa-mname,
// then "ns1." before the domain. Returns how many were written, or 0 when the default name does
// not fit.
int32_t apex_ns_names(apex_ns_list &out) noexcept {
    {
        exclusive_guard lock(g_options_mutex);
        if (g_active.ns_count > 0) {
            for (int32_t i = 0; i < g_active.ns_count; ++i)
                out[static_cast<size_t>(i)] = g_active.ns[static_cast<size_t>(i)];
            return g_active.ns_count;
        }
        if (g_active.soa_mname[0] != '\0') {
            out[0] = g_active.soa_mname;
            return 1;
        }
    }
    // RFC 1035 section 3.3.11: the default names the SOA's MNAME host.
    static constexpr std::string_view kPrefix = "ns1.";
    const size_t domain_len = strnlen(g_domain, sizeof g_domain);
    char *name = out[0].data();
    if (kPrefix.size() + domain_len >= out[0].size()) return 0;
    std::memcpy(name, kPrefix.data(), kPrefix.size());
    std::memcpy(name + kPrefix.size(), g_domain, domain_len);
    name[kPrefix.size() + domain_len] = '\0';
    return 1;
}
