// control_server.h - quorvane-dnsd's control socket: a Unix stream socket
// (mode 0600) on which quorvane-dnsctl asks for status, statistics, the
// zone, a reload, or a record set or unset. One request per connection.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace qvd {

// The socket's path: --control-socket, else DNS_CONTROL_SOCKET, else
// $RUNTIME_DIRECTORY/control (the unit's RuntimeDirectory=), else none
// (*path empty: no control socket). runtime_dir is $RUNTIME_DIRECTORY (null
// when unset); systemd may give several, separated by ':', and the first is
// taken.
std::string choose_control_socket(const options &opts, const char *env, const char *runtime_dir);

// Binds path (a stale socket left there by an earlier run is replaced; any
// other file stops the start), makes it 0600 and starts its thread. false
// with *error set on failure. Call after dns_server_start.
bool control_server_start(const std::string &path, std::string *error);
// Stops the thread and removes the socket; a no-op when not started.
void control_server_stop();

// One request: the arguments of the command line, first the command; the
// reply's text into *out. Returns true for success. Runs on the control
// thread (tests call it directly).
bool control_command(const std::vector<std::string> &args, std::string *out);

}  // namespace qvd
