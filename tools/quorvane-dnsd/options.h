// options.h - quorvane-dnsd's command line and the checks of its settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvd {

inline constexpr const char *kProgram = "quorvane-dnsd";
inline constexpr int kExitOk = 0;
inline constexpr int kExitCannotStart = 1;
inline constexpr int kExitUsage = 2;

// What the command line asked for. An option that was not given is empty, so
// its environment variable decides.
struct options {
    std::string zone_file;
    std::string domain;
    std::string listen;
    std::string check_file;   // --check FILE: check it and exit
    std::optional<std::string> upstream;
    std::optional<std::string> threads;
    std::optional<std::string> tcp_threads;
    // Zone transfers (server_options.h): none given means the variable decides.
    std::optional<std::string> transfer_allow;
    std::optional<std::string> notify;
    std::optional<std::string> tsig_key_file;
    std::optional<std::string> ns;
    // Where and how the serial is kept (server_options.h as well).
    std::optional<std::string> state_dir;
    std::optional<std::string> serial_scheme;
    // Who may recurse (server_options.h too).
    std::optional<std::string> recursion_allow;
    // Response-rate limiting of UDP replies (server_options.h as well).
    std::optional<std::string> rate_limit;
    std::optional<std::string> rate_limit_slip;
    std::optional<std::string> rate_limit_loopback;
    // The primary's NOTIFY source, SOA fields and log level (server_options.h).
    std::optional<std::string> notify_source;
    std::optional<std::string> soa_refresh;
    std::optional<std::string> soa_retry;
    std::optional<std::string> soa_expire;
    std::optional<std::string> soa_minimum;
    std::optional<std::string> soa_mname;
    std::optional<std::string> soa_rname;
    std::optional<std::string> log_level;
    std::optional<std::string> identity;  // --identity (server_options.h)
    std::optional<std::string> nsid;      // --nsid (server_options.h)
    // --log-format: text or json; none given means DNS_LOG_FORMAT decides.
    std::optional<std::string> log_format;
    std::optional<std::string> update_allow;
    // The HTTP endpoint's address (http_server.h); none given means DNS_HTTP_LISTEN decides.
    std::optional<std::string> http_listen;
    // The control socket's path (control_server.h).
    std::optional<std::string> control_socket;
    int ttl = 0;
    bool no_forward = false;
    bool log_queries = false;
    bool create = false;    // --create: a zone file that does not exist means an empty zone
    bool freebind = false;  // --freebind: bind the address even if it is not up yet
    bool help = false;
    bool version = false;
};

// Parses argv with getopt_long ("--name value", "--name=value", -h, -V).
// On a usage error returns false with a one-line reason in *error.
bool parse_options(int argc, char **argv, options *opts, std::string *error);

// The --help text.
const char *usage_text();

// Where quorvane-dnsd listens unless told: loopback, on an unprivileged
// port, which is also the port of a listen address given without one.
inline constexpr int kDefaultPort = 5300;
inline constexpr const char *kDefaultListen = "127.0.0.1";
// The zone unless --domain or DNS_DOMAIN names one (RFC 8375).
inline constexpr const char *kDefaultDomain = "home.arpa";

struct listen_target {
    std::string address;  // "" means every address
    int port = kDefaultPort;
};
// "ADDR:PORT", "ADDR" (port 5300) or ":PORT" (every address); ADDR is a
// dotted IPv4 address (names are not looked up).
bool parse_listen(const std::string &text, listen_target *out);

// Forwarding as the command line and DNS_UPSTREAM ask for it, checked
// before the library's "upstream" option takes the list.
struct upstream_choice {
    bool forward = true;            // false: outside names get SERVFAIL
    std::optional<std::string> list;  // the checked list; none: unset (kDefaultUpstreams)
    std::vector<uint32_t> addresses;  // the resolvers asked, network byte order
};
// The resolvers used when neither --upstream nor DNS_UPSTREAM names any.
inline constexpr const char *kDefaultUpstreams = "9.9.9.9,1.1.1.1";
// env is DNS_UPSTREAM as set (null when unset, "" when set but empty).
bool choose_upstreams(const options &opts, const char *env, upstream_choice *out,
                      std::string *error);

// The default TTL: --ttl, else DNS_DEFAULT_TTL read as a number (leading
// blanks and a sign; digits up to the first other byte, as strtoll reads
// them), else 60. false with a reason when it is below 1.
inline constexpr int kDefaultTtl = 60;
bool choose_ttl(const options &opts, const char *env, int *ttl, std::string *error);

// The --log-queries lines' format: --log-format, else env (DNS_LOG_FORMAT;
// unset or empty: text). *json true for "json"; false with a one-line reason
// in *error for anything but text and json.
bool choose_log_format(const options &opts, const char *env, bool *json, std::string *error);

// The UDP thread count: --threads, else DNS_THREADS, else "auto".
bool choose_threads(const options &opts, const char *env, int *count, std::string *error);
// The TCP loop count: --tcp-threads, else DNS_TCP_THREADS, else
// kDefaultTcpThreads: one loop per CPU, as for the UDP threads (hosts keep
// the library's one unless they ask).
inline constexpr const char *kDefaultTcpThreads = "auto";
bool choose_tcp_threads(const options &opts, const char *env, int *count, std::string *error);

}  // namespace qvd
