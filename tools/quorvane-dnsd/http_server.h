// http_server.h - quorvane-dnsd's HTTP endpoint (--http-listen): the status
// page, its JSON and /metrics, served read-only from a thread of its own.
#pragma once

#include "options.h"

#include <string>

namespace qvd {

// At most this many connections at once; a further one is closed at once
// (the listen queue holds the rest while the loop is busy).
inline constexpr int kHttpMaxConnections = 8;
// A connection has this long to send its request and take the reply.
inline constexpr int kHttpConnectionMs = 5000;

// The endpoint's address: --http-listen, else DNS_HTTP_LISTEN (env, null
// when unset), else none (*on false). "ADDR:PORT" with a dotted IPv4
// address and an explicit port; false with *error set otherwise.
bool choose_http_listen(const options &opts, const char *env, listen_target *where, bool *on,
                        std::string *error);

// Binds where (a dotted IPv4 address and port) and starts the thread. false
// with *error set when the address cannot be bound or the thread cannot be
// had. Call after dns_server_start.
bool http_server_start(const listen_target &where, std::string *error);
// Closes the listener and every connection and joins the thread; a no-op
// when not started. Call before dns_server_stop.
void http_server_stop();

}  // namespace qvd
