// http_request.h - the request head of the status endpoint, read from the
// bytes a connection sent so far: GET only, HTTP/1.0 or 1.1, bounded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvd {

// The most a request head may take, request line and headers together:
// the endpoint's pages need no cookies or long headers, and a bigger head
// is refused (431) rather than buffered.
inline constexpr size_t kHttpRequestCap = 4096;
// The longest target: every path the endpoint serves is short.
inline constexpr size_t kHttpTargetCap = 256;

enum class http_parse : uint8_t {
    need_more,         // no blank line yet, and room left for one
    ok,                // a GET whose head ended; *out holds its path
    bad_request,       // 400: not a request line, or a header line without ':'
    too_large,         // 431: no end of the head within kHttpRequestCap bytes
    uri_too_long,      // 414
    not_allowed,       // 405: another method than GET
    version_not_supported,  // 505
};

struct http_request {
    // The target's path without its query ("?..."), NUL-terminated.
    char path[kHttpTargetCap] = {};
    size_t path_len = 0;
};

// Reads data[0..len). Lines end in CRLF or LF (RFC 9112 section 2.2);
// header values are not looked at; bytes after the head (a body) are left
// alone, since the connection closes after one reply.
http_parse parse_http_request(const char *data, size_t len, http_request *out);

// The status line's reason for these codes ("OK", "Not Found", ...).
const char *http_reason(int status);

}  // namespace qvd
