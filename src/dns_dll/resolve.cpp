// resolve.cpp - the host's one-shot DNS client: one A query over UDP, the answers as JSON.
#include "front_end.h"
#include "record_types.h"
#include "io_result.h"
#include "quorvane_dns.h"
#include "random_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kDefaultServer = "127.0.0.1";
constexpr int kDefaultPort = 53;
constexpr int kMaxPort = 65535;  // the UDP port field holds 16 bits
constexpr int kReplyWaitSeconds = 3;

// RFC 1035 section 2.3.4: a name takes at most 255 octets on the wire. A
// longer one is refused here rather than sent for the server to reject.
constexpr int32_t kQueryNameCap = kWireNameCap;
// The walk goes on only while more than this is left of the result buffer.
constexpr size_t kWalkStopRemaining = 256;

const char *status_word(uint16_t flags) {
    switch (flags & 0x000F) {
    case kRcodeNoError: return "NOERROR";
    case kRcodeNxDomain: return "NXDOMAIN";
    case kRcodeServFail: return "SERVFAIL";
    default: return "ERROR";
    }
}

// The A query: RD set so that a recursive server resolves the name for us.
// Returns the query length, or -1 when the name is no DNS name: an empty
// label, a label over 63 bytes, or more than 255 octets in all.
int32_t build_query(uint8_t *query, const char *name, uint16_t id) {
    std::memset(query, 0, kMessageCap);
    write_u16(query, id);
    write_u16(query + 2, kFlagRd);
    write_u16(query + 4, 1);
    const int32_t name_len = dns_encode_name(query + kHeaderLen, kQueryNameCap, name);
    if (name_len < 0) return -1;
    const int32_t pos = kHeaderLen + name_len;
    write_u16(query + pos, kTypeA);
    write_u16(query + pos + 2, 1);  // class IN
    return pos + 4;
}

// Sends the query and receives one datagram from the server. Returns the
// reply length, or -1 with errno: ETIMEDOUT when nothing came within the
// wait, ECONNREFUSED when the server's host reported the port closed (ICMP),
// EPROTO for a reply too short for a header or under another ID, or the
// error of the socket call. The socket is connected to the server, so the
// kernel hands over only datagrams from the address and port queried
// (anything else may be forged by a third party) and passes on the ICMP
// error of a closed port at once instead of after the full wait.
int32_t exchange(const uint8_t *query, int32_t query_len, const sockaddr_in &to,
                 uint8_t *reply) {
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return -1;
    timeval wait{};
    wait.tv_sec = kReplyWaitSeconds;
    ignore_result(setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait));  // best effort
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) return -1;
    if (send(sock.get(), query, static_cast<size_t>(query_len), 0) != query_len) return -1;

    const ssize_t got = recv(sock.get(), reply, kMessageCap, 0);
    if (got < 0) {
        if (would_block(errno)) errno = ETIMEDOUT;
        return -1;
    }
    // Shorter than a header: no ID to compare and nothing to report.
    if (got < kHeaderLen || read_u16(reply) != read_u16(query)) {
        errno = EPROTO;
        return -1;
    }
    return static_cast<int32_t>(got);
}

// The server and port to query; false (EINVAL) for a server that is not
// dotted IPv4.
bool server_address(const char *server, int port, sockaddr_in *to) {
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, server, &to->sin_addr) == 1) return true;
    errno = EINVAL;
    return false;
}

// Appends to the result text, never past its buffer, while keeping room for
// the closing "]}" and its NUL.
class result_text {
public:
    result_text(char *buf, size_t cap) : buf_(buf), cap_(cap) {}

    void start(const char *status) {
        const int n = std::snprintf(buf_, cap_, "{\"status\":\"%s\",\"answers\":[", status);
        len_ = n > 0 ? static_cast<size_t>(n) : 0;
    }

    // False when the object does not fit; the text is then left as it was.
    bool add_object(const char *type, const char *owner, const char *value, uint32_t ttl) {
        const size_t remaining = cap_ - len_;
        const int n = std::snprintf(buf_ + len_, remaining,
                                    "%s{\"name\":\"%s\",\"type\":\"%s\",\"value\":\"%s\",\"ttl\":%u}",
                                    objects_ == 0 ? "" : ",", owner, type, value,
                                    static_cast<unsigned>(ttl));
        if (n < 0 || static_cast<size_t>(n) + kCloseLen > remaining) {
            buf_[len_] = '\0';
            return false;
        }
        len_ += static_cast<size_t>(n);
        ++objects_;
        return true;
    }

    size_t remaining() const { return cap_ - len_; }

    void finish() { std::memcpy(buf_ + len_, "]}", kCloseLen); }

private:
    static constexpr size_t kCloseLen = 3;  // "]}" and its NUL
    char *buf_;
    size_t cap_;
    size_t len_ = 0;
    int objects_ = 0;
};

// Turns the RDATA of one answer record into its value text. Returns the
// type text of the object to write, or null for a record that gives none:
// another type, an A or AAAA of the wrong length, or a CNAME target that
// does not decode.
const char *record_value(const uint8_t *reply, int32_t reply_len, uint16_t type,
                         int32_t rdata, uint16_t rdlen, char *value, int32_t value_cap) {
    // The answer to an A query: its addresses and the CNAME records that
    // lead to them.
    if (type != kTypeA && type != kTypeAaaa && type != kTypeCname) return nullptr;
    const record_type *row = record_type_of(type);
    if (row == nullptr) return nullptr;
    char text[kNameCap];
    if (!row->wire_to_text(reply, reply_len, rdata, rdlen, text, sizeof text)) return nullptr;
    // A name may hold any byte; an address text needs no escape.
    json_escape(value, value_cap, text);
    return row->name;
}

// Walks the answer section behind the first question, at most ANCOUNT
// records. A record that runs past the reply ends the walk: what stands
// before it is still reported.
void write_answers(const uint8_t *reply, int32_t reply_len, const dns_header &hdr,
                   result_text &text) {
    if (hdr.ancount == 0) return;
    dns_question question{};
    if (dns_parse_question(reply, reply_len, &question) < 0) return;
    int32_t pos = question.end;
    if (pos >= reply_len) return;

    char owner[kNameCap];
    char owner_json[kNameEscapeCap];
    char value[kNameEscapeCap];
    for (uint32_t looked = 0; looked < hdr.ancount;) {
        const int32_t fixed = dns_decode_name(reply, reply_len, pos, owner, sizeof owner);
        if (fixed < 0 || reply_len - fixed < kRrFixedLen) return;
        const uint16_t type = read_u16(reply + fixed);
        const uint32_t ttl = read_u32(reply + fixed + 4);
        const uint16_t rdlen = read_u16(reply + fixed + 8);
        const int32_t rdata = fixed + kRrFixedLen;
        if (rdlen > reply_len - rdata) return;

        json_escape(owner_json, sizeof owner_json, owner);
        const char *type_text =
            record_value(reply, reply_len, type, rdata, rdlen, value, sizeof value);
        // An object that does not fit ends the walk, so the text stays whole.
        if (type_text != nullptr && !text.add_object(type_text, owner_json, value, ttl)) return;

        pos = rdata + rdlen;
        ++looked;
        if (pos >= reply_len || text.remaining() <= kWalkStopRemaining) return;
    }
}

const char *resolve(const char *name, const char *server, int port) {
    if (name == nullptr || name[0] == '\0' || port > kMaxPort) {
        errno = EINVAL;
        return nullptr;
    }
    // Shared: dns_shutdown cannot give the result buffer back during the call.
    shared_guard api(g_api_lock);
    if (!g_initialized.load()) return nullptr;
    char *out = thread_result_buffer(result_kind::resolve);
    if (out == nullptr) return nullptr;
    if (server == nullptr || server[0] == '\0') server = kDefaultServer;
    if (port <= 0) port = kDefaultPort;

    uint8_t query[kMessageCap];
    // A random ID: a reply to a predictable one is easy to forge (RFC 5452).
    const uint16_t id = new_query_id();
    const int32_t query_len = build_query(query, name, id);
    sockaddr_in to;
    if (query_len < 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (!server_address(server, port, &to)) return nullptr;

    uint8_t reply[kMessageCap];
    const int32_t reply_len = exchange(query, query_len, to, reply);
    if (reply_len < 0) return nullptr;
    if (!resolve_reply_json(reply, reply_len, out, kJsonResolveCap)) {
        errno = EPROTO;  // no header that parses
        return nullptr;
    }
    return out;
}

}  // namespace

bool resolve_reply_json(const uint8_t *reply, int32_t reply_len, char *out, size_t cap) {
    // The status object alone and the closing "]}" need this much room.
    constexpr size_t kMinCap = 64;
    if (reply == nullptr || out == nullptr || cap < kMinCap) return false;
    dns_header hdr{};
    if (dns_parse_header(reply, reply_len, &hdr) < 0) return false;
    result_text text(out, cap);
    text.start(status_word(hdr.flags));
    write_answers(reply, reply_len, hdr, text);
    text.finish();
    return true;
}

extern "C" const char *dns_resolve(const char *name, const char *server, int port) {
    try {
        if (refused_in_forked_child()) return nullptr;
        return resolve(name, server, port);
    } catch (...) {
        return nullptr;
    }
}
