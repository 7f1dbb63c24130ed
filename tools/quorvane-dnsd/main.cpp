// main.cpp - quorvane-dnsd, the front end: serves one zone until SIGINT or
// SIGTERM, re-reads it on SIGHUP, and checks zone files. Messages go to
// standard error; standard output carries the --log-queries lines alone.
#include "front_end.h"
#include "io_result.h"
#include "example_zone.h"
#include "line_output.h"
#include "options.h"
#include "query_printer.h"
#include "server_options.h"
#include "service_notify.h"
#include "startup_checks.h"
#include "quorvane_dns.h"
#include "record_types.h"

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

void fail_message(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// A usage error: one line, with the hint the man page promises.
int usage_error(const std::string &text) {
    std::fprintf(stderr, "%s: %s (try %s --help)\n", kProgram, text.c_str(), kProgram);
    return kExitUsage;
}

// A record to suggest in the dig hint: the one named www (the example zone
// has one), else the first of the table.
std::string suggested_query(const std::string &domain) {
    zone_record r{};
    if (!copy_zone_record_of_key("www", &r)) return domain + " A";
    const char *name_of_type = record_type_name(r.type);
    const char *type = name_of_type != nullptr ? name_of_type : "A";
    const std::string name =
        std::strcmp(r.name, "@") == 0 ? domain : std::string(r.name) + "." + domain;
    return name + " " + type;
}

// The upstreams the loader took, in network byte order.
std::vector<uint32_t> upstream_list() {
    std::array<uint32_t, kMaxUpstreams> upstreams{};
    const int32_t count = configured_upstreams(&upstreams);
    return std::vector<uint32_t>(upstreams.begin(), upstreams.begin() + count);
}

std::string upstream_text() {
    std::string text;
    for (const uint32_t upstream : upstream_list()) {
        in_addr addr{};
        addr.s_addr = upstream;
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr, buf, sizeof buf) == nullptr) continue;
        if (!text.empty()) text += ",";
        text += buf;
    }
    return text.empty() ? "nothing: forwarding is off (outside names get SERVFAIL)" : text;
}

void print_banner(const std::string &domain, const std::string &zone_path, bool example,
                  const listen_target &where) {
    const std::string address = where.address.empty() ? "0.0.0.0" : where.address;
    const std::string dig_address = address == "0.0.0.0" ? "127.0.0.1" : address;
    const int threads = udp_thread_setting();
    std::fprintf(stderr, "%s: serving zone %s, %d records from %s%s\n", kProgram, domain.c_str(),
                dns_zone_count(), zone_path.c_str(), example ? " (bundled example)" : "");
    std::fprintf(stderr, "%s: listening on %s:%d (%s)\n", kProgram, address.c_str(), where.port,
                tcp_listening() ? "UDP and TCP" : "UDP only: the TCP port is taken");
    const int tcp_threads = tcp_loops_started();
    std::fprintf(stderr, "%s: %d UDP thread%s, %d TCP thread%s\n", kProgram, threads,
                 threads == 1 ? "" : "s", tcp_threads, tcp_threads == 1 ? "" : "s");
    std::fprintf(stderr, "%s: other names go to %s\n", kProgram, upstream_text().c_str());
    std::fprintf(stderr, "try:  dig @%s -p %d %s\n", dig_address.c_str(), where.port,
                suggested_query(domain).c_str());
    std::fprintf(stderr, "stop: Ctrl-C or kill -TERM %ld; reload the zone: kill -HUP %ld\n",
                static_cast<long>(getpid()), static_cast<long>(getpid()));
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
    std::fprintf(stderr, "%s: reloaded %d records from %s\n", kProgram, count, path.c_str());
    warn_zone_problems(path);
}

// SIGUSR1: the counters on standard error, one line of JSON, as operators of
// other small servers expect from that signal; the server goes on serving.
void print_statistics() {
    const char *stats = dns_server_stats();
    std::fprintf(stderr, "%s: statistics %s\n", kProgram, stats != nullptr ? stats : "{}");
}

// Blocks the stop, reload and statistics signals in every thread (the library's threads
// start later and inherit the mask); the main thread then takes them with
// sigtimedwait, so no work ever happens inside a signal handler. SIGPIPE is
// ignored: a closed output pipe must end the program through its normal way
// out, which removes the example zone.
void block_signals(sigset_t *set) {
    sigemptyset(set);
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) sigaddset(set, sig);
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

// The settings that need no file or socket: forwarding and threads are
// checked before the engine's loader reads the environment; the options then
// override what it set. Returns kExitOk or kExitUsage.
int configure(const options &opts, listen_target *where, std::string *domain, int *ttl) {
    std::string error;
    upstream_choice upstreams;
    int threads = 0;
    int tcp_threads = 0;
    if (!choose_upstreams(opts, std::getenv("DNS_UPSTREAM"), &upstreams, &error) ||
        !choose_threads(opts, std::getenv("DNS_THREADS"), &threads, &error) ||
        !choose_tcp_threads(opts, std::getenv("DNS_TCP_THREADS"), &tcp_threads, &error))
        return usage_error(error);
    if (!upstreams.forward) {
        unsetenv("DNS_UPSTREAM");
    } else if (upstreams.list) {
        setenv("DNS_UPSTREAM", upstreams.list->c_str(), 1);
    }
    load_config();
    // The loader falls back to public resolvers when it finds none; with
    // forwarding off the list is emptied again before anything serves.
    if (!upstreams.forward) forget_upstreams();
    set_udp_thread_setting(threads);
    // Checked above, so the library takes it.
    ignore_result(dns_set_option("tcp-threads", std::to_string(tcp_threads).c_str()));

    const char *env_listen = env_value("DNS_LISTEN");
    const std::string listen_text =
        !opts.listen.empty() ? opts.listen : (env_listen != nullptr ? env_listen : kDefaultListen);
    if (!parse_listen(listen_text, where))
        return usage_error("bad listen address '" + listen_text +
                           "': expected a dotted IPv4 address and a port of 1..65535, "
                           "as in 127.0.0.1:5300");
    if (upstreams.forward &&
        !check_upstreams_are_not_us(*where, upstream_list(), local_ipv4_addresses(), &error))
        return usage_error(error);
    char loaded_domain[kDomainCap];
    get_zone_domain(loaded_domain, sizeof loaded_domain);
    *domain = !opts.domain.empty() ? opts.domain : std::string(loaded_domain);
    if (!check_domain(*domain, &error)) return usage_error(error);
    if (domain->back() == '.') domain->pop_back();  // the same zone, as the library names it
    if (opts.ttl > 0) {
        set_default_ttl_setting(opts.ttl);
    } else if (default_ttl_setting() < 1) {
        // The loader stores any number; a TTL of 0 or below would go on the
        // wire as a huge unsigned value (RFC 2181 section 8).
        const char *text = env_value("DNS_DEFAULT_TTL");
        return usage_error("DNS_DEFAULT_TTL needs a number of seconds from 1 to 2147483647, not '" +
                           std::string(text != nullptr ? text : "") + "'");
    }
    *ttl = static_cast<int>(default_ttl_setting());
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
        std::fprintf(stderr, "%s: %llu query lines dropped in all (standard output too slow or "
                             "closed)\n", kProgram, static_cast<unsigned long long>(dropped));
    return dropped;
}

int serve(const options &opts, const listen_target &where, const std::string &domain, int ttl) {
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

    sigset_t signals;
    block_signals(&signals);
    raise_descriptor_limit();
    // Standard error may be the same stalled pipe as the query lines
    // (2>&1): a message lost there is better than a signal never handled.
    make_nonblocking(STDERR_FILENO);

    if (dns_init(zone_path.c_str(), domain.c_str(), ttl) != 0) {
        const int err = errno;
        fail_message("cannot initialise the library with zone file " + zone_path +
                     " and domain '" + domain + "' (" + std::strerror(err) + ")");
        return kExitCannotStart;
    }
    warn_zone_problems(zone_path);
    if (opts.log_queries) start_query_printer(STDOUT_FILENO);
    set_bind_freebind(opts.freebind);
    errno = 0;
    if (dns_server_start(where.address.c_str(), where.port) != 0) {
        fail_message(start_failure(errno, where));
        if (opts.log_queries) finish_query_printer();
        dns_shutdown();
        return kExitCannotStart;
    }
    print_banner(domain, zone_path, use_example, where);
    if (!notify_service_manager("READY=1"))
        fail_message(std::string("warning: cannot tell the service manager we are ready (") +
                     std::strerror(errno) + ")");

    int sig = 0;
    uint64_t dropped_told = 0;
    while ((sig = wait_for_signal(signals, opts.log_queries)) == SIGHUP || sig == SIGUSR1) {
        if (sig == SIGUSR1) {
            print_statistics();
            continue;
        }
        reload_zone(zone_path);
        if (opts.log_queries) dropped_told = report_dropped_lines(query_lines_dropped(), dropped_told);
    }
    (void)notify_service_manager("STOPPING=1");
    std::fprintf(stderr, "%s: %s received, shutting down\n", kProgram, signal_name(sig));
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
    listen_target where;
    std::string domain;
    int ttl = 0;
    if (const int status = configure(opts, &where, &domain, &ttl); status != kExitOk)
        return status;
    if (!opts.check_file.empty()) {
        const bool given = !opts.domain.empty() || env_value("DNS_DOMAIN") != nullptr;
        return check_only(opts.check_file, given ? domain : std::string(), domain);
    }
    return serve(opts, where, domain, ttl);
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
