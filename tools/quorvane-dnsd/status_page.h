// status_page.h - what the HTTP endpoint answers: the status page and its
// files, its JSON (/api/stats, /api/zone, /api/log) and /metrics. Every
// path only reads.
#pragma once

#include "http_request.h"

#include <string>

namespace qvd {

// The whole reply (status line, headers, body) to a GET of request.path.
// Runs on the endpoint's thread.
std::string answer_request(const http_request &request);
// The counters as one line of JSON (render_stats_json), for SIGUSR1.
std::string statistics_json();
// A reply of that status with a one-line plain-text body.
std::string error_reply(int status);

// The page's files (status_assets.cpp).
extern const char kStatusHtml[];
extern const char kStatusCss[];
extern const char kStatusJs[];

}  // namespace qvd
