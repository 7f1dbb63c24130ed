// main.cpp - quorvane-dnsd, the front end: serves one zone until SIGINT or
// SIGTERM, re-reads it on SIGHUP, notifies the secondaries again on
// SIGUSR2, and checks zone files. Every setting, from a flag or its DNS_*
// variable, reaches the library as one dns_set_option. Messages go to
// standard error; standard output carries the --log-queries lines alone.
#include "front_end.h"
#include "io_result.h"
#include "control_server.h"
#include "example_zone.h"
#include "http_server.h"
#include "line_output.h"
#include "log_priority.h"
#include "options.h"
#include "query_printer.h"
#include "server_options.h"
#include "service_notify.h"
#include "startup_checks.h"
#include "status_page.h"
#include "quorvane_dns.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#ifndef QV_VERSION
#define QV_VERSION "unknown"
#endif

namespace {

using namespace qvd;

// How long the main thread sleeps between prints of the query lines.
constexpr long kPrintIntervalNs = 20L * 1000 * 1000;

const char *info_tag() { return log_prefix(log_priority::info); }
const char *warn_tag() { return log_prefix(log_priority::warning); }

void fail_message(const std::string &text) {
    std::fprintf(stderr, "%s%s: %s\n", log_prefix(message_priority(text.c_str())), kProgram,
                 text.c_str());
}

// A usage error: one line, with the hint the man page promises.
int usage_error(const std::string &text) {
    std::fprintf(stderr, "%s%s: %s (try %s --help)\n", log_prefix(log_priority::error), kProgram,
                 text.c_str(), kProgram);
    return kExitUsage;
}

// The value of "key":"..." in a JSON object of the library, when it holds
// no escape; "" otherwise.
std::string json_text_field(const char *json, const std::string &key) {
    if (json == nullptr) return "";
    const std::string text(json);
    const std::string tag = "\"" + key + "\":\"";
    const size_t at = text.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size();
    const size_t to = text.find('"', from);
    if (to == std::string::npos) return "";
    const std::string value = text.substr(from, to - from);
    return value.find('\\') == std::string::npos ? value : "";
}

// A record to suggest in the dig hint: the one named www (the example zone
// has one), else the first of the table.
std::string suggested_query(const std::string &domain) {
    const char *found = dns_zone_find("www");
    std::string name = found != nullptr ? json_text_field(found, "name") : "";
    std::string type = found != nullptr ? json_text_field(found, "type") : "";
    if (name.empty() || type.empty()) {
        const char *list = dns_zone_list();
        name = json_text_field(list, "name");
        type = json_text_field(list, "type");
    }
    if (name.empty() || type.empty()) return domain + " A";
    return (name == "@" ? domain : name + "." + domain) + " " + type;
}

// What the settings came to, for the banner.
struct chosen_settings {
    listen_target where;
    std::string domain;
    int ttl = kDefaultTtl;
    int udp_threads = 1;
    std::string upstreams;  // "" when forwarding is off
};

void print_banner(const chosen_settings &chosen, const std::string &zone_path, bool example) {
    const listen_target &where = chosen.where;
    const std::string address = where.address.empty() ? "0.0.0.0" : where.address;
    const std::string dig_address = address == "0.0.0.0" ? "127.0.0.1" : address;
    const int threads = chosen.udp_threads;
    std::fprintf(stderr, "%s%s: serving zone %s, %d records from %s%s\n", info_tag(), kProgram,
                 chosen.domain.c_str(), dns_zone_count(), zone_path.c_str(),
                 example ? " (bundled example)" : "");
    std::fprintf(stderr, "%s%s: listening on %s:%d (%s)\n", info_tag(), kProgram, address.c_str(),
                 where.port, tcp_listening() ? "UDP and TCP" : "UDP only: the TCP port is taken");
    const int tcp_threads = tcp_loops_started();
    std::fprintf(stderr, "%s%s: %d UDP thread%s, %d TCP thread%s\n", info_tag(), kProgram,
                 threads, threads == 1 ? "" : "s", tcp_threads, tcp_threads == 1 ? "" : "s");
    const std::string upstreams =
        chosen.upstreams.empty() ? "nothing: forwarding is off (outside names get SERVFAIL)"
                                 : chosen.upstreams;
    std::fprintf(stderr, "%s%s: other names go to %s\n", info_tag(), kProgram, upstreams.c_str());
    std::fprintf(stderr, "%stry:  dig @%s -p %d %s\n", info_tag(), dig_address.c_str(), where.port,
                suggested_query(chosen.domain).c_str());
    std::fprintf(stderr, "%sstop: Ctrl-C or kill -TERM %ld; reload the zone: kill -HUP %ld\n",
                info_tag(), static_cast<long>(getpid()), static_cast<long>(getpid()));
}

// Lines of the zone file that the reader skips or that cannot be served as
// written, counted as --check would print them; -1 when unreadable.
int32_t count_zone_problems(const std::string &path) {
    std::FILE *sink = std::fopen("/dev/null", "we");
    if (sink == nullptr) return -1;
    const int32_t count = check_zone_file(path.c_str(), sink);
    std::fclose(sink);
    return count;
}

void warn_zone_problems(const std::string &path) {
    const int32_t count = count_zone_problems(path);
    if (count <= 0) return;
    fail_message("warning: " + std::to_string(count) + " line" + (count == 1 ? "" : "s") +
                 " of " + path + (count == 1 ? " is" : " are") +
                 " skipped or not served as written; see " + kProgram + " --check " + path);
}

// --check FILE: the checker reads the domain (a CNAME target outside it is
// forwarded) and the default TTL as the server would. The domain is the one
// given (--domain or DNS_DOMAIN), else the one the file's title line names,
// so a file written by the library checks against its own zone.
int check_only(const std::string &path, const std::string &given_domain,
               const std::string &default_domain) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fail_message("cannot read " + path + ": not a regular file");
        return kExitCannotStart;
    }
    std::string domain = given_domain;
    char titled[kDomainCap];
    if (domain.empty())
        domain = zone_file_title_domain(path.c_str(), titled, sizeof titled) ? titled
                                                                             : default_domain;
    set_zone_domain(domain.c_str());
    const int32_t count = check_zone_file(path.c_str(), stdout);
    std::fflush(stdout);
    if (count < 0) {
        fail_message("cannot read " + path + " (" + std::strerror(errno) + ")");
        return kExitCannotStart;
    }
    if (count > 0) {
        fail_message(path + ": " + std::to_string(count) + " line" + (count == 1 ? "" : "s") +
                     " to look at");
        return kExitCannotStart;
    }
    fail_message(path + ": no problems found");
    return kExitOk;
}

// Why the zone file at path cannot be taken, for a message: the errno's
// text, and what the operator may not see from it.
std::string zone_file_fault(const std::string &path, int err) {
    std::string why = std::strerror(err);
    struct stat st {};
    if (err == EACCES && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        why += ": a link is followed only when it is root's or this user's (in a sticky "
               "directory such as /tmp, the directory owner's too)";
    if (err == EFBIG) why += ": more than 1 MiB or 16384 lines";
    if (err == EINVAL) why += ": not a regular file";
    if (err == EAGAIN) why += ": the file kept changing while it was read";
    return why;
}

// SIGHUP: the zone file is read again while the server goes on answering;
// a file that cannot be read, or holds a line that cannot be loaded, leaves
// the table as it was.
void reload_zone(const std::string &path) {
    // A file that is gone or unreadable is told apart before the engine is
    // asked, so the message names the reason the operator can act on.
    if (check_zone_path(path.c_str()) != 0) {
        fail_message("cannot reload " + path + " (" + zone_file_fault(path, errno) +
                     "); still serving the " + std::to_string(dns_zone_count()) +
                     " records read before");
        return;
    }
    errno = 0;
    int32_t refused = 0;
    const int32_t count = reload_zone_file(&refused);
    if (count < 0) {
        const int err = errno;
        // The library has named each refused line on standard error above.
        const std::string why =
            refused > 0 ? std::to_string(refused) + " line" + (refused == 1 ? "" : "s") +
                              " cannot be loaded; see " + kProgram + " --check " + path
                        : (err != 0 ? zone_file_fault(path, err) : "failed");
        fail_message("cannot reload " + path + " (" + why + "); still serving the " +
                     std::to_string(dns_zone_count()) + " records read before");
        return;
    }
    std::fprintf(stderr, "%s%s: reloaded %d records from %s\n", info_tag(), kProgram, count,
                 path.c_str());
    warn_zone_problems(path);
}

// SIGUSR1: the counters on standard error, one line of JSON (the fields of
// dns_server_stats, then the rest of what /metrics shows), as operators of
// other small servers expect from that signal; the server goes on serving.
void print_statistics() {
    std::fprintf(stderr, "%s%s: statistics %s\n", info_tag(), kProgram,
                 statistics_json().c_str());
}

// SIGUSR2: every secondary of --notify gets a NOTIFY of the current serial
// again, without a change (one that was down during an edit catches up at
// once instead of at its next SOA refresh).
void notify_again() {
    errno = 0;
    const int targets = dns_server_notify();
    if (targets < 0) {
        fail_message(std::string("cannot send NOTIFY again (") + std::strerror(errno) + ")");
    } else if (targets == 0) {
        fail_message("SIGUSR2: no secondary to notify (--notify names none)");
    } else {
        std::fprintf(stderr, "%s%s: NOTIFY sent again to %d secondar%s\n", info_tag(), kProgram,
                     targets, targets == 1 ? "y" : "ies");
    }
}

// Blocks the stop, reload, statistics and re-notify signals in every thread
// (the library's threads start later and inherit the mask); the main thread
// then takes them with sigtimedwait, so no work ever happens inside a signal
// handler. SIGPIPE is ignored: a closed output pipe must end the program
// through its normal way out, which removes the example zone.
void block_signals(sigset_t *set) {
    sigemptyset(set);
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(set, sig);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Waits for a signal of the set; with the query printer running, wakes every
// 20 ms to print the queued lines (never waiting for their reader, so a
// signal is taken within one interval however stalled the output is).
int wait_for_signal(const sigset_t &set, bool printing) {
    for (;;) {
        if (!printing) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) return sig;
            continue;
        }
        const timespec interval{0, kPrintIntervalNs};
        const int sig = sigtimedwait(&set, nullptr, &interval);
        print_queued_queries();
        if (sig > 0) return sig;
    }
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal";
    }
}

std::string start_failure(int err, const listen_target &where) {
    std::string why = err != 0 ? std::strerror(err) : "refused";
    if (err == EADDRINUSE) why += ": another program serves this port";
    if (err == EADDRNOTAVAIL) why += ": no interface has this address";
    if (err == EACCES) why += ": ports below 1024 need privileges";
    if (err == EINVAL) why += ": not a dotted IPv4 address";
    return "cannot serve on " + (where.address.empty() ? "0.0.0.0" : where.address) + ":" +
           std::to_string(where.port) + " (" + why + ")";
}

// The environment variable, null when unset or set to the empty text
// (both count as absent).
const char *env_value(const char *name) {
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

std::string address_list_text(const std::vector<uint32_t> &addresses) {
    std::string text;
    for (const uint32_t address : addresses) {
        in_addr addr{};
        addr.s_addr = address;
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr, buf, sizeof buf) == nullptr) continue;
        if (!text.empty()) text += ",";
        text += buf;
    }
    return text;
}

// Forwarding, as the "upstream" and "forward" options: checked first, so
// the library takes them.
void apply_upstreams(const upstream_choice &upstreams, chosen_settings *chosen) {
    if (!upstreams.forward) {
        ignore_result(dns_set_option("forward", "off"));
        return;
    }
    chosen->upstreams = address_list_text(upstreams.addresses);
    ignore_result(dns_set_option("upstream", chosen->upstreams.c_str()));
}

// The settings that need no file or socket, each flag over its DNS_*
// variable and each handed to the library as one option. Returns kExitOk or
// kExitUsage.
int configure(const options &opts, chosen_settings *chosen) {
    std::string error;
    upstream_choice upstreams;
    int tcp_threads = 0;
    if (!choose_upstreams(opts, std::getenv("DNS_UPSTREAM"), &upstreams, &error) ||
        !choose_threads(opts, std::getenv("DNS_THREADS"), &chosen->udp_threads, &error) ||
        !choose_tcp_threads(opts, std::getenv("DNS_TCP_THREADS"), &tcp_threads, &error))
        return usage_error(error);
    apply_upstreams(upstreams, chosen);
    // Checked above, so the library takes them.
    ignore_result(dns_set_option("udp-threads", std::to_string(chosen->udp_threads).c_str()));
    ignore_result(dns_set_option("tcp-threads", std::to_string(tcp_threads).c_str()));
    ignore_result(dns_set_option("freebind", opts.freebind ? "on" : "off"));

    const char *env_listen = env_value("DNS_LISTEN");
    const std::string listen_text =
        !opts.listen.empty() ? opts.listen : (env_listen != nullptr ? env_listen : kDefaultListen);
    if (!parse_listen(listen_text, &chosen->where))
        return usage_error("bad listen address '" + listen_text +
                           "': expected a dotted IPv4 address and a port of 1..65535, "
                           "as in 127.0.0.1:5300");
    if (upstreams.forward && !check_upstreams_are_not_us(chosen->where, upstreams.addresses,
                                                         local_ipv4_addresses(), &error))
        return usage_error(error);
    const char *env_domain = env_value("DNS_DOMAIN");
    std::string &domain = chosen->domain;
    domain = !opts.domain.empty() ? opts.domain
                                  : (env_domain != nullptr ? env_domain : kDefaultDomain);
    if (!check_domain(domain, &error)) return usage_error(error);
    if (domain.back() == '.') domain.pop_back();  // the same zone, as the library names it
    if (!choose_ttl(opts, env_value("DNS_DEFAULT_TTL"), &chosen->ttl, &error))
        return usage_error(error);
    std::string warning;
    if (!apply_server_options(opts, &error, &warning)) return usage_error(error);
    if (!warning.empty()) fail_message(warning);
    return kExitOk;
}

// The forwarder keeps at most half the soft descriptor limit in flight, and
// each TCP connection holds one: a server process takes the hard limit, so
// the usual soft 1024 does not cap it at 512 forwards.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ignore_result(setrlimit(RLIMIT_NOFILE, &limit));
}

// A zone file that does not exist is most often a typo, which would serve
// NXDOMAIN for the whole zone: it stops the start unless --create says an
// empty zone is meant. One that exists but cannot be taken (a link that may
// not be followed, a file that may not be read, one past 1 MiB) stops it
// always, by the rules the library reads it with.
bool zone_file_usable(const std::string &path, bool create) {
    if (check_zone_path(path.c_str()) == 0) return true;
    const int err = errno;
    if (err == ENOENT && create) {
        fail_message("zone file " + path + " does not exist yet: serving an empty zone (--create)");
        return true;
    }
    fail_message("cannot read zone file " + path + " (" + zone_file_fault(path, err) + ")" +
                 (err == ENOENT ? "; give --create to start with an empty zone" : ""));
    return false;
}

// The count of query lines dropped, on standard error when it grew since
// the last report; returns the count now told.
uint64_t report_dropped_lines(uint64_t dropped, uint64_t told) {
    if (dropped > told)
        std::fprintf(stderr, "%s%s: %llu query lines dropped in all (standard output too slow "
                             "or closed)\n", warn_tag(), kProgram,
                     static_cast<unsigned long long>(dropped));
    return dropped;
}

int serve(const options &opts, const chosen_settings &chosen) {
    const listen_target &where = chosen.where;
    const std::string &domain = chosen.domain;
    example_zone example;
    std::string error;
    std::string zone_path = opts.zone_file;
    if (zone_path.empty() && env_value("DNS_ZONE_FILE") != nullptr)
        zone_path = env_value("DNS_ZONE_FILE");
    const bool use_example = zone_path.empty();
    if (use_example) {
        if (!example.create(domain, &error)) {
            fail_message(error);
            return kExitCannotStart;
        }
        zone_path = example.path();
    } else if (!zone_file_usable(zone_path, opts.create)) {
        return kExitCannotStart;
    }

    listen_target http_where;
    bool http_on = false;
    if (!choose_http_listen(opts, env_value("DNS_HTTP_LISTEN"), &http_where, &http_on, &error))
        return usage_error(error);

    sigset_t signals;
    block_signals(&signals);
    raise_descriptor_limit();
    // Standard error may be the same stalled pipe as the query lines
    // (2>&1): a message lost there is better than a signal never handled.
    make_nonblocking(STDERR_FILENO);

    if (dns_init(zone_path.c_str(), domain.c_str(), chosen.ttl) != 0) {
        const int err = errno;
        fail_message("cannot initialise the library with zone file " + zone_path +
                     " and domain '" + domain + "' (" + std::strerror(err) + ")");
        return kExitCannotStart;
    }
    warn_zone_problems(zone_path);
    if (opts.log_queries) start_query_printer(STDOUT_FILENO);
    errno = 0;
    if (dns_server_start(where.address.c_str(), where.port) != 0) {
        fail_message(start_failure(errno, where));
        if (opts.log_queries) finish_query_printer();
        dns_shutdown();
        return kExitCannotStart;
    }
    const std::string control_path = choose_control_socket(
        opts, env_value("DNS_CONTROL_SOCKET"), env_value("RUNTIME_DIRECTORY"));
    if ((http_on && !http_server_start(http_where, &error)) ||
        (!control_path.empty() && !control_server_start(control_path, &error))) {
        fail_message(error);
        http_server_stop();
        dns_server_stop();
        if (opts.log_queries) finish_query_printer();
        dns_shutdown();
        return kExitCannotStart;
    }
    print_banner(chosen, zone_path, use_example);
    if (http_on)
        std::fprintf(stderr, "%s%s: status page and metrics on http://%s:%d/\n", info_tag(),
                     kProgram, http_where.address.c_str(), http_where.port);
    if (!notify_service_manager("READY=1"))
        fail_message(std::string("warning: cannot tell the service manager we are ready (") +
                     std::strerror(errno) + ")");

    int sig = 0;
    uint64_t dropped_told = 0;
    while ((sig = wait_for_signal(signals, opts.log_queries)) == SIGHUP || sig == SIGUSR1 ||
           sig == SIGUSR2) {
        if (sig == SIGUSR1) {
            print_statistics();
            continue;
        }
        if (sig == SIGUSR2) {
            notify_again();
            continue;
        }
        reload_zone(zone_path);
        if (opts.log_queries) dropped_told = report_dropped_lines(query_lines_dropped(), dropped_told);
    }
    (void)notify_service_manager("STOPPING=1");
    std::fprintf(stderr, "%s%s: %s received, shutting down\n", info_tag(), kProgram,
                 signal_name(sig));
    control_server_stop();
    http_server_stop();
    dns_server_stop();
    if (opts.log_queries) report_dropped_lines(finish_query_printer(), dropped_told);
    dns_shutdown();
    return kExitOk;
}

int run(int argc, char **argv) {
    // One line at a time, also into a pipe, so a supervisor reading the
    // output sees each line when it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    options opts;
    std::string error;
    if (!parse_options(argc, argv, &opts, &error)) return usage_error(error);
    if (opts.help) {
        std::printf("%s", usage_text());
        return kExitOk;
    }
    if (opts.version) {
        std::printf("%s %s (library %s)\n", kProgram, QV_VERSION, dns_version());
        return kExitOk;
    }
    chosen_settings chosen;
    if (const int status = configure(opts, &chosen); status != kExitOk) return status;
    if (!opts.check_file.empty()) {
        const bool given = !opts.domain.empty() || env_value("DNS_DOMAIN") != nullptr;
        return check_only(opts.check_file, given ? chosen.domain : std::string(), chosen.domain);
    }
    return serve(opts, chosen);
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fail_message(e.what());
    } catch (...) {
        fail_message("unexpected failure");
    }
    return kExitCannotStart;
}
