// status_page.cpp - the routes of the HTTP endpoint and the JSON the status
// page reads, made from the library's own reports.
#include "status_page.h"

#include "dns_core.h"
#include "front_end.h"
#include "metrics.h"
#include "options.h"
#include "quorvane_dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

namespace qvd {

namespace {

// Every reply closes its connection; the page and its files come from this
// server only (the policy forbids any other origin), and nothing is cached
// since every text is live.
std::string reply(int status, std::string_view type, std::string_view body) {
    // Content-Length counts the body's bytes, not characters, and the empty line after Connection
    // ends the headers. img-src also admits data: because the page's icon is a data: address.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) +
                      "\r\nContent-Type: " + std::string(type) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store"
                      "\r\nX-Content-Type-Options: nosniff"
                      "\r\nContent-Security-Policy: default-src 'self'; img-src 'self' data:; "
                      "frame-ancestors 'none'"
                      "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return out;
}

std::string address_text(uint32_t network_order) {
    in_addr addr{};
    addr.s_addr = network_order;
    char buf[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &addr, buf, sizeof buf) == nullptr) return "?";
    return buf;
}

// The upstreams as configured. Their health is not counted yet, so each
// says "configured".
std::string upstreams_json() {
    // The count is loaded with acquire before the addresses, so those stored ahead of a release
    // store of that count are visible to the relaxed loads below. The min keeps the index under
    // kMaxUpstreams.
    const int32_t count =
        std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams);
    std::string out = "[";
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        const uint32_t address = g_upstreams[static_cast<size_t>(i)].load(std::memory_order_relaxed);
        // The text is joined without JSON escaping, which holds because address_text gives only
        // digits and dots, or "?". One port is shared by all upstreams.
        out += "{\"address\":\"" + address_text(address) +
               "\",\"port\":" + std::to_string(g_upstream_port.load()) +
               ",\"state\":\"configured\"}";
    }
    return out + "]";
}

// The secondaries told of changes (the notify targets).
std::string secondaries_json() {
    // At most 64 targets are listed; the array's size goes along as the limit.
    std::array<sockaddr_in, 64> targets{};
    const int32_t count = running_notify_targets(targets.data(), targets.size());
    std::string out = "[";
    for (int32_t i = 0; i < count; ++i) {
        const sockaddr_in &t = targets[static_cast<size_t>(i)];
        if (i > 0) out += ",";
        // sin_port is in network byte order: without ntohs, port 53 would read as 13568 on a
        // little-endian machine.
        out += "{\"address\":\"" + address_text(t.sin_addr.s_addr) +
               "\",\"port\":" + std::to_string(ntohs(t.sin_port)) + "}";
    }
    return out + "]";
}

// Each part is already complete JSON, one object and two arrays, so they are joined as they are.
// The page's script reads these three keys by name.
std::string stats_json() {
    return "{\"counters\":" + statistics_json() + ",\"upstreams\":" + upstreams_json() +
           ",\"secondaries\":" + secondaries_json() + "}";
}

std::string metrics_text() {
    metrics_snapshot s;
    read_metrics_snapshot(&s);
    // The string is sized to the cap first to serve as the output buffer, then cut to the length
    // render_metrics returns. A length of 0 leaves it empty, which answer_request turns into a
    // 500.
    std::string text(kMetricsCap, '\0');
    text.resize(render_metrics(s, text.data(), text.size()));
    return text;
}

constexpr std::string_view kJson = "application/json";

}  // namespace

std::string statistics_json() {
    metrics_snapshot s;
    read_metrics_snapshot(&s);
    std::string text(kStatsJsonCap, '\0');
    text.resize(render_stats_json(s, text.data(), text.size()));
    // An empty rendering becomes "{}", since stats_json places this text after a key and nothing
    // there would break the whole document.
    return text.empty() ? "{}" : text;
}

std::string error_reply(int status) {
    return reply(status, "text/plain; charset=utf-8",
                 std::to_string(status) + " " + http_reason(status) + "\n");
}

std::string answer_request(const http_request &request) {
    // A view into the request's own bytes, bounded by path_len, so no terminating NUL is needed.
    // Paths are compared whole and case-sensitively: "/status.css/" gets the 404.
    const std::string_view path(request.path, request.path_len);
    if (path == "/" || path == "/index.html")
        return reply(200, "text/html; charset=utf-8", kStatusHtml);
    if (path == "/status.css") return reply(200, "text/css; charset=utf-8", kStatusCss);
    if (path == "/status.js") return reply(200, "text/javascript; charset=utf-8", kStatusJs);
    if (path == "/metrics") {
        const std::string text = metrics_text();
        if (text.empty()) return error_reply(500);
        return reply(200, "text/plain; version=0.0.4; charset=utf-8", text);
    }
    if (path == "/api/stats") return reply(200, kJson, stats_json());
    if (path == "/api/zone") {
        // A null list is answered as an empty array, because the script calls map on whatever
        // arrives.
        const char *list = dns_zone_list();
        return reply(200, kJson, list != nullptr ? list : "[]");
    }
    if (path == "/api/log") {
        // Up to 100 entries are asked for, while the page shows the last 25 of them in reverse
        // order.
        const char *log = dns_server_query_log(100);
        return reply(200, kJson, log != nullptr ? log : "[]");
    }
    return error_reply(404);
}

}  // namespace qvd
