// test_dnsd_http.cpp - quorvane-dnsd's HTTP endpoint parts and the metrics
// texts: the request reader's verdicts, the exposition's shape (every
// family with HELP and TYPE, names and labels as Prometheus asks, nothing
// when the buffer is short), the statistics JSON's leading fields, the
// routes, and dns_server_metrics' per-thread text.
#include "http_request.h"
#include "metrics.h"
#include "status_page.h"

#include "quorvane_dns.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using qvd::http_parse;
using qvd::http_request;
using qvd::parse_http_request;

// The bytes are a std::string because the parser is given a pointer and a length. The path is
// compared only in rows whose verdict is ok, and the refused and unfinished rows carry nullptr.
struct request_case {
    const char *what;
    std::string bytes;
    http_parse verdict;
    const char *path;  // for ok
};

TEST(DnsdHttpRequest, VerdictsOfHeads) {
    // This head is complete, 5023 bytes with its closing empty line, and is still expected to be
    // too_large, so the cap holds for finished heads as well as for ones that never end.
    const std::string big_header = "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n";
    // The target is 301 characters, slash included, in a head of just 318 bytes, so the expected
    // uri_too_long comes from the target's own limit and not from the cap on the head.
    const std::string long_target = "GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n";
    // Neighbouring rows mark the borders between verdicts. One empty line before the request line
    // is skipped, but two with nothing else are a bad request. No bytes at all ask for more.
    // HTTP/2.0 is a known protocol in an unsupported version, while FTP/1.1 is malformed.
    const request_case cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", http_parse::ok, "/"},
        {"query cut off", "GET /metrics?x=1&y HTTP/1.0\r\n\r\n", http_parse::ok, "/metrics"},
        {"bare LF", "GET /api/log HTTP/1.1\nA: b\n\n", http_parse::ok, "/api/log"},
        {"leading empty line", "\r\nGET /a HTTP/1.1\r\n\r\n", http_parse::ok, "/a"},
        {"body left alone", "GET / HTTP/1.1\r\n\r\nxyz", http_parse::ok, "/"},
        {"not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", http_parse::need_more, nullptr},
        {"empty", "", http_parse::need_more, nullptr},
        {"only blank lines", "\r\n\r\n", http_parse::bad_request, nullptr},
        {"post", "POST / HTTP/1.1\r\n\r\n", http_parse::not_allowed, nullptr},
        {"lower-case get", "get / HTTP/1.1\r\n\r\n", http_parse::not_allowed, nullptr},
        {"no version", "GET /\r\n\r\n", http_parse::bad_request, nullptr},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", http_parse::bad_request, nullptr},
        {"absolute form", "GET http://x/ HTTP/1.1\r\n\r\n", http_parse::bad_request, nullptr},
        {"control byte", "GET /a\x01 HTTP/1.1\r\n\r\n", http_parse::bad_request, nullptr},
        {"http/2", "GET / HTTP/2.0\r\n\r\n", http_parse::version_not_supported, nullptr},
        {"not http", "GET / FTP/1.1\r\n\r\n", http_parse::bad_request, nullptr},
        {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", http_parse::bad_request,
         nullptr},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", http_parse::bad_request,
         nullptr},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", http_parse::bad_request,
         nullptr},
        {"long target", long_target, http_parse::uri_too_long, nullptr},
        {"head past the cap", big_header, http_parse::too_large, nullptr},
        {"cap reached unended", std::string(qvd::kHttpRequestCap, 'a'), http_parse::too_large,
         nullptr},
    };
    // Each row gets a fresh http_request, so a path left by an earlier row cannot satisfy a later
    // one. EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace
    // names the row.
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.what);
        http_request r;
        EXPECT_EQ(parse_http_request(c.bytes.data(), c.bytes.size(), &r), c.verdict);
        if (c.verdict == http_parse::ok) {
            EXPECT_STREQ(r.path, c.path);
        }
    }
}

// Every cut of a valid head short of its end needs more; the whole one is taken.
TEST(DnsdHttpRequest, EveryPrefixNeedsMore) {
    const std::string head = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:8053\r\n\r\n";
    // The cut is made by the length alone. The rest of the head still lies in memory behind n, so
    // a parser that read past its length would find the end and answer ok. The last cut stops at
    // "\r\n\r", one byte short.
    for (size_t n = 0; n < head.size(); ++n) {
        http_request r;
        ASSERT_EQ(parse_http_request(head.data(), n, &r), http_parse::need_more) << n;
    }
    http_request r;
    EXPECT_EQ(parse_http_request(head.data(), head.size(), &r), http_parse::ok);
}

// The rows agree with the total: 9 + 3 answers and 10 + 2 queries by transport both make 12. No
// query type rows are added and the forwarded count is not set, and other tests rely on both.
metrics_snapshot sample_snapshot() {
    metrics_snapshot s;
    s.queries = 12;
    s.answers_by_source.add("zone", 9);
    s.answers_by_source.add("upstream", 3);
    s.queries_by_transport.add("udp", 10);
    s.queries_by_transport.add("tcp", 2);
    s.nxdomain = 1;
    s.queries_local = 8;
    s.zone_records = 7;
    s.version = "1.2.0";
    return s;
}

TEST(DnsdMetrics, ExpositionShape) {
    // The buffer is handed over at full size and then shrunk to the returned length. A refused
    // rendering returns 0 and leaves the text empty, which has to stop the test before back() is
    // called on it.
    std::string text(kMetricsCap, '\0');
    text.resize(render_metrics(sample_snapshot(), text.data(), text.size()));
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    // Group 1 is the metric name and group 2 the whole label set with its braces, empty when there
    // are no labels. Values are plain decimals, so an exponent or NaN would fail to match.
    const std::regex sample(
        R"(^(quorvane_dns_[a-z_]+)(\{[a-z]+="[a-z0-9.+_A-Z]+"(,[a-z]+="[a-z0-9.+_A-Z]+")*\})? )"
        R"(-?[0-9]+(\.[0-9]+)?$)");
    const std::regex help(R"(^# HELP (quorvane_dns_[a-z_]+) \S.*$)");
    const std::regex type(R"(^# TYPE (quorvane_dns_[a-z_]+) (counter|gauge|histogram)$)");
    // Histogram samples carry a suffix that their TYPE line lacks, and group 1 is the name without
    // it.
    const std::regex histogram_part(R"(^(.*)_(bucket|sum|count)$)");
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            // A set's insert reports false in second when the name is already there, which is how
            // a repeated HELP is noticed.
            EXPECT_TRUE(helped.insert(m[1]).second) << "two HELP lines: " << line;
        } else if (std::regex_match(line, m, type)) {
            EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP: " << line;
            types[m[1]] = m[2];
        } else if (std::regex_match(line, m, sample)) {
            std::string family = m[1];
            std::smatch part;
            // A name with its own TYPE is taken as it stands. Otherwise the suffix is cut:
            // quorvane_dns_answer_duration_seconds_bucket belongs to
            // quorvane_dns_answer_duration_seconds, provided that was declared a histogram.
            if (!types.count(family) && std::regex_match(family, part, histogram_part) &&
                types[part[1]] == "histogram")
                family = part[1];
            ASSERT_TRUE(types.count(family)) << "sample before its TYPE: " << line;
            const bool is_counter = types[family] == "counter";
            // This checks both directions: a counter has to end in _total, and a gauge or
            // histogram must not.
            EXPECT_EQ(is_counter, family.ends_with("_total")) << line;
            // The key is the name with its labels as printed, and the value is the text after the
            // last blank. The pattern allows no blank inside a label value, so that cut is
            // unambiguous.
            values[std::string(m[1]) + std::string(m[2])] = line.substr(line.rfind(' ') + 1);
        } else {
            ADD_FAILURE() << "not a line of the format: " << line;
        }
    }
    // Values are compared as text. A sample that is absent reads as an empty string from the map
    // and shows up as an ordinary mismatch.
    EXPECT_EQ(values["quorvane_dns_queries_total"], "12");
    EXPECT_EQ(values["quorvane_dns_queries_by_transport_total{transport=\"tcp\"}"], "2");
    EXPECT_EQ(values["quorvane_dns_answers_total{source=\"zone\"}"], "9");
    EXPECT_EQ(values["quorvane_dns_zone_records"], "7");
    // A family without rows is left out whole.
    EXPECT_EQ(types.count("quorvane_dns_queries_by_qtype_total"), 0u);
    EXPECT_NE(text.find("quorvane_dns_build_info{version=\"1.2.0\"} 1\n"), std::string::npos);
    EXPECT_EQ(types["quorvane_dns_answer_duration_seconds"], "histogram");
}

// Buckets are cumulative and end in +Inf with the count; the sum is in seconds.
TEST(DnsdMetrics, LatencyHistogramIsCumulative) {
    // The snapshot holds separate counts for each bucket, and the rendering adds them up: 2, still
    // 2 at 0.0005, 2 + 5 = 7 from 0.001 on, and 8 at +Inf. Index 1 is the path printed as
    // forwarded.
    metrics_snapshot s = sample_snapshot();
    s.latency[1].buckets[0] = 2;   // <= 100 us
    s.latency[1].buckets[3] = 5;   // <= 1 ms
    s.latency[1].buckets[kLatencyBuckets - 1] = 1;  // above 2.5 s
    s.latency[1].sum_ns = 3500000000;
    std::string text(kMetricsCap, '\0');
    text.resize(render_metrics(s, text.data(), text.size()));
    const std::string name = "quorvane_dns_answer_duration_seconds";
    // Each expected text includes its newline, so a value of 2 cannot be matched by the start of a
    // longer number.
    for (const char *line :
         {"_bucket{path=\"forwarded\",le=\"0.0001\"} 2\n",
          "_bucket{path=\"forwarded\",le=\"0.0005\"} 2\n",
          "_bucket{path=\"forwarded\",le=\"0.001\"} 7\n",
          "_bucket{path=\"forwarded\",le=\"2.5\"} 7\n",
          "_bucket{path=\"forwarded\",le=\"+Inf\"} 8\n",
          "_sum{path=\"forwarded\"} 3.500000000\n", "_count{path=\"forwarded\"} 8\n",
          "_count{path=\"local\"} 0\n"})
        EXPECT_NE(text.find(name + line), std::string::npos) << line;
}

// The counters belong to the process and other tests may have moved them, so just the differences
// between two readings are compared.
TEST(DnsdMetrics, LatencyCountersAddUp) {
    latency_reading before;
    latency_read(latency_path::local, &before);
    latency_observe(latency_path::local, 50000, 3);       // 50 us, three answers
    latency_observe(latency_path::local, 3000000000);     // 3 s
    latency_observe(latency_path::local, -5);             // a clock step: counted as 0
    latency_reading after;
    latency_read(latency_path::local, &after);
    // The three answers of 50 us and the negative one, counted as 0, share the lowest bucket: 3 +
    // 1 = 4. The sum weighs each time by its answers: 3 * 50000 + 3000000000 + 0 = 3000150000 ns.
    EXPECT_EQ(after.buckets[0] - before.buckets[0], 4u);
    EXPECT_EQ(after.buckets[kLatencyBuckets - 1] - before.buckets[kLatencyBuckets - 1], 1u);
    EXPECT_EQ(after.sum_ns - before.sum_ns, 3000150000u);
}

TEST(DnsdMetrics, ShortBufferGivesNothingRatherThanACutText) {
    const metrics_snapshot s = sample_snapshot();
    std::string text(kMetricsCap, '\0');
    const size_t full = render_metrics(s, text.data(), text.size());
    // The returned length leaves out the terminating NUL, so a buffer of exactly full bytes is one
    // too short and is refused. With full + 1 the same text fits.
    for (const size_t cap : {size_t{0}, size_t{1}, size_t{100}, full}) {
        SCOPED_TRACE(cap);
        // The fill of 'x' makes a written terminator visible. With a capacity of 0 nothing is
        // checked, as there is no byte to put it in.
        std::string small(cap + 1, 'x');
        EXPECT_EQ(render_metrics(s, small.data(), cap), 0u);
        if (cap > 0) {
            EXPECT_EQ(small[0], '\0');
        }
    }
    std::string exact(full + 1, 'x');
    EXPECT_EQ(render_metrics(s, exact.data(), exact.size()), full);
    char json[16];
    EXPECT_EQ(render_stats_json(s, json, sizeof json), 0u);
}

TEST(DnsdMetrics, StatisticsJsonStartsWithTheStatsFields) {
    std::string json(kStatsJsonCap, '\0');
    json.resize(render_stats_json(sample_snapshot(), json.data(), json.size()));
    // rfind with position 0 can match at the start alone, which makes it a prefix test. The order
    // of these fields is therefore fixed, while fields after them may change freely.
    EXPECT_EQ(json.rfind("{\"queries_total\":12,\"queries_local\":8,\"queries_forwarded\":0,"
                         "\"nxdomain\":1,\"uptime_seconds\":0,", 0),
              0u)
        << json;
    EXPECT_EQ(json.back(), '}');
}

TEST(DnsdStatusPage, RoutesAndStatuses) {
    // The request goes through the real parser, so the routes see a path just as it delivers one.
    // The check is an EXPECT because ASSERT needs a function returning void.
    const auto get = [](const char *path) {
        http_request r;
        const std::string head = std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
        EXPECT_EQ(parse_http_request(head.data(), head.size(), &r), http_parse::ok);
        return qvd::answer_request(r);
    };
    EXPECT_EQ(get("/nope").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
    const std::string metrics = get("/metrics");
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4", 0), 0u);
    EXPECT_NE(metrics.find("\r\n\r\n# HELP quorvane_dns_"), std::string::npos);
    const std::string page = get("/");
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(page.find("<script src=\"/status.js\""), std::string::npos);
    // Content-Length counts the body exactly.
    const size_t body = page.find("\r\n\r\n") + 4;
    // The body starts after the four bytes of the empty line, and its length is what remains of
    // the reply.
    EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - body) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(qvd::error_reply(431).rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0),
              0u);
}

// Each thread has its own text, which only its own next call replaces.
TEST(DnsdMetrics, ExportTextIsPerThread) {
    const char *mine = dns_server_metrics();
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(std::string(mine).rfind("# HELP quorvane_dns_build_info", 0), 0u);
    // The copy is needed because mine points at text that a later call on this thread may rewrite.
    const std::string before = mine;
    const char *theirs = nullptr;
    std::thread([&] { theirs = dns_server_metrics(); }).join();
    // The other thread has ended by now, so its pointer is compared but never read through.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(std::string(mine), before);
    EXPECT_EQ(dns_server_metrics(), mine);
}

}  // namespace
