// http_request.cpp - reads one request head of the status endpoint.
#include "http_request.h"

#include <cstring>
#include <string_view>

namespace qvd {

namespace {

// The end of the head: the first empty line. Returns the offset just past
// it, or 0 when it has not come yet.
size_t head_end(std::string_view data) {
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// One line without its line end, and the rest after it.
std::string_view take_line(std::string_view &rest) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A target in origin form: '/' then visible ASCII (RFC 9112 section 3.2.1).
bool visible_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

http_parse parse_request_line(std::string_view line, http_request *out) {
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return http_parse::bad_request;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return http_parse::bad_request;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
        !visible_ascii(method) || !visible_ascii(version))
        return http_parse::bad_request;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return http_parse::version_not_supported;
    if (target.empty() || target[0] != '/' || !visible_ascii(target))
        return http_parse::bad_request;
    if (method != "GET") return http_parse::not_allowed;
    const std::string_view path = target.substr(0, target.find('?'));
    if (path.size() >= sizeof out->path) return http_parse::uri_too_long;
    std::memcpy(out->path, path.data(), path.size());
    out->path[path.size()] = '\0';
    out->path_len = path.size();
    return http_parse::ok;
}

}  // namespace

http_parse parse_http_request(const char *data, size_t len, http_request *out) {
    const std::string_view all(data, len < kHttpRequestCap ? len : kHttpRequestCap);
    const size_t end = head_end(all);
    if (end == 0) return len >= kHttpRequestCap ? http_parse::too_large : http_parse::need_more;
    std::string_view rest = all.substr(0, end);
    // RFC 9112 section 2.2: empty lines before the request line are ignored.
    std::string_view line;
    do {
        line = take_line(rest);
    } while (line.empty() && !rest.empty());
    const http_parse verdict = parse_request_line(line, out);
    if (verdict != http_parse::ok) return verdict;
    for (line = take_line(rest); !line.empty(); line = take_line(rest)) {
        const size_t colon = line.find(':');
        // A field name is a token: no blank before the colon (section 5.1).
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' ||
            line[0] == '\t' || line[colon - 1] == ' ' || line[colon - 1] == '\t')
            return http_parse::bad_request;
    }
    return http_parse::ok;
}

const char *http_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

}  // namespace qvd
