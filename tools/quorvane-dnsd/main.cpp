// main.cpp - quorvane-dnsd, the front end: serves one zone until SIGINT or SIGTERM.
#include "dns_core.h"
#include "quorvane_dns.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr const char *kProgram = "quorvane-dnsd";
constexpr const char *kDefaultListen = "127.0.0.1:5300";
constexpr int kDefaultPort = 5300;

constexpr const char *kUsage =
    "Usage: quorvane-dnsd [options]\n"
    "Serves one DNS zone over UDP and TCP until SIGINT (Ctrl-C) or SIGTERM.\n"
    "\n"
    "Options (each overrides its environment variable):\n"
    "  --zone-file PATH    zone file to serve and rewrite on edits (DNS_ZONE_FILE);\n"
    "                      without one, a bundled example zone is written to a new\n"
    "                      private temporary directory and served from there\n"
    "  --domain NAME       zone domain (DNS_DOMAIN; default home.arpa)\n"
    "  --ttl N             TTL in seconds of records without one, 1..2147483647\n"
    "                      (DNS_DEFAULT_TTL; default 60)\n"
    "  --listen ADDR:PORT  IPv4 address and port to serve on (DNS_LISTEN;\n"
    "                      default 127.0.0.1:5300; a missing port means 5300)\n"
    "  --help              print this text and exit\n"
    "\n"
    "Environment only:\n"
    "  DNS_UPSTREAM        comma-separated IPv4 resolvers (at most 8) that answer\n"
    "                      names outside the zone (default 9.9.9.9,1.1.1.1)\n";

// The bundled example zone. "{domain}" stands for the zone domain, so the
// CNAME chain stays inside the zone whatever domain is served. Public
// values come from the documentation ranges (RFC 5737, RFC 3849); clients
// on private and loopback networks get the internal addresses.
constexpr std::string_view kExampleZone =
    "# quorvane-dns example zone for {domain}\n"
    "# name    type    value           ttl     [internal:ip]\n"
    "@         A       192.0.2.1       300     internal:192.168.1.1\n"
    "www       A       192.0.2.10      300     internal:192.168.1.10\n"
    "nas       A       192.0.2.20      300     internal:192.168.1.20\n"
    "printer   A       192.0.2.30      120\n"
    "www       AAAA    2001:db8::10    300\n"
    "files     CNAME   nas.{domain}.   300\n"
    "media     CNAME   files.{domain}  300\n";

struct options {
    std::string zone_file;
    std::string domain;
    std::string listen;
    int ttl = 0;
    bool help = false;
};

struct listen_target {
    std::string address;
    int port = kDefaultPort;
};

void fail_message(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

bool parse_int(std::string_view text, long long low, long long high, long long *out) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// "ADDR:PORT", "ADDR" (port 5300) or ":PORT" (all addresses).
bool parse_listen(const std::string &text, listen_target *out) {
    const size_t colon = text.rfind(':');
    out->address = text.substr(0, colon);
    out->port = kDefaultPort;
    if (colon == std::string::npos) return true;
    long long port = 0;
    if (!parse_int(std::string_view(text).substr(colon + 1), 1, 65535, &port)) return false;
    out->port = static_cast<int>(port);
    return true;
}

// Accepts "--name value" and "--name=value".
bool parse_args(int argc, char **argv, options *opts, std::string *error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            opts->help = true;
            continue;
        }
        std::string value;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else if (arg == "--zone-file" || arg == "--domain" || arg == "--ttl" ||
                   arg == "--listen") {
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (arg == "--zone-file") {
            opts->zone_file = value;
        } else if (arg == "--domain") {
            opts->domain = value;
        } else if (arg == "--listen") {
            opts->listen = value;
        } else if (arg == "--ttl") {
            long long ttl = 0;
            if (!parse_int(value, 1, 2147483647, &ttl)) {
                *error =
                    "--ttl needs a number of seconds from 1 to 2147483647, not '" + value + "'";
                return false;
            }
            opts->ttl = static_cast<int>(ttl);
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (value.empty()) {
            *error = "option " + arg + " needs a non-empty value";
            return false;
        }
    }
    return true;
}

const char *env_value(const char *name) {
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

std::string example_zone_text(const std::string &domain) {
    std::string text(kExampleZone);
    const std::string token = "{domain}";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), domain), at += domain.size();
    return text;
}

// The example goes into a fresh directory that only this user can enter,
// so neither the source tree nor another user's file is ever written.
class example_zone {
public:
    example_zone() = default;
    example_zone(const example_zone &) = delete;
    example_zone &operator=(const example_zone &) = delete;
    ~example_zone() { remove_files(); }

    bool create(const std::string &domain, std::string *error) {
        const char *tmp = env_value("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/quorvane-dnsd.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            *error =
                "cannot create a temporary directory from " + pattern + ": " + std::strerror(errno);
            return false;
        }
        dir_ = pattern;
        path_ = dir_ + "/zones.conf";
        const std::string text = example_zone_text(domain);
        FILE *f = std::fopen(path_.c_str(), "we");
        const bool written =
            f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f != nullptr && std::fclose(f) != 0) f = nullptr;
        if (!written || f == nullptr) {
            *error = "cannot write the example zone to " + path_ + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    const std::string &path() const { return path_; }

private:
    void remove_files() {
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

// A record to suggest in the dig hint: the one named www (the example zone
// has one), else the first of the table.
std::string suggested_query(const std::string &domain) {
    std::shared_lock zone(g_zone_lock);
    int32_t pick = g_zone_count > 0 ? 0 : -1;
    for (int32_t i = 0; i < g_zone_count; ++i) {
        if (std::strcmp(g_zones[static_cast<size_t>(i)].name, "www") == 0) {
            pick = i;
            break;
        }
    }
    if (pick < 0) return domain + " A";
    const zone_record &r = g_zones[static_cast<size_t>(pick)];
    const char *type = r.type == kTypeAaaa ? "AAAA" : (r.type == kTypeCname ? "CNAME" : "A");
    const std::string name =
        std::strcmp(r.name, "@") == 0 ? domain : std::string(r.name) + "." + domain;
    return name + " " + type;
}

std::string upstream_text() {
    std::string text;
    const int32_t count = g_upstream_count.load(std::memory_order_acquire);
    for (int32_t i = 0; i < count; ++i) {
        in_addr addr{};
        addr.s_addr = g_upstreams[static_cast<size_t>(i)].load(std::memory_order_relaxed);
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &addr, buf, sizeof buf) == nullptr) continue;
        if (!text.empty()) text += ",";
        text += buf;
    }
    return text.empty() ? "nothing (outside names get SERVFAIL)" : text;
}

void print_banner(const std::string &domain, const std::string &zone_path, bool example,
                  const listen_target &where) {
    const std::string address = where.address.empty() ? "0.0.0.0" : where.address;
    const std::string dig_address = address == "0.0.0.0" ? "127.0.0.1" : address;
    std::printf("%s: serving zone %s, %d records from %s%s\n", kProgram, domain.c_str(),
                dns_zone_count(), zone_path.c_str(), example ? " (bundled example)" : "");
    std::printf("%s: listening on %s:%d (%s)\n", kProgram, address.c_str(), where.port,
                g_tcp_sock.load() >= 0 ? "UDP and TCP" : "UDP only: the TCP port is taken");
    std::printf("%s: other names go to %s\n", kProgram, upstream_text().c_str());
    std::printf("try:  dig @%s -p %d %s\n", dig_address.c_str(), where.port,
                suggested_query(domain).c_str());
    std::printf("stop: Ctrl-C or kill -TERM %ld\n", static_cast<long>(getpid()));
    std::fflush(stdout);
}

// Blocks SIGINT and SIGTERM in every thread (the library's threads start
// later and inherit the mask); the main thread then takes them with
// sigwait, so no work ever happens inside a signal handler.
void block_stop_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, set, nullptr);
}

int wait_for_stop_signal(const sigset_t &set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

int run(int argc, char **argv) {
    // One line at a time, also into a pipe, so a supervisor reading the
    // output sees each line when it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    options opts;
    std::string error;
    if (!parse_args(argc, argv, &opts, &error)) {
        fail_message(error);
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    if (opts.help) {
        std::printf("%s", kUsage);
        return 0;
    }

    // The environment first; the options then override what it set.
    load_config();
    const char *env_listen = env_value("DNS_LISTEN");
    const std::string listen_text =
        !opts.listen.empty() ? opts.listen : (env_listen != nullptr ? env_listen : kDefaultListen);
    listen_target where;
    if (!parse_listen(listen_text, &where)) {
        fail_message("bad listen address '" + listen_text +
                     "': expected ADDR:PORT with a port of 1..65535");
        return 2;
    }
    const std::string domain = !opts.domain.empty() ? opts.domain : std::string(g_domain);
    if (opts.ttl > 0) {
        g_default_ttl.store(opts.ttl);
    } else if (g_default_ttl.load() < 1) {
        // The loader stores any number; a TTL of 0 or below would go on the
        // wire as a huge unsigned value (RFC 2181 section 8).
        const char *text = env_value("DNS_DEFAULT_TTL");
        fail_message("DNS_DEFAULT_TTL needs a number of seconds from 1 to 2147483647, not '" +
                     std::string(text != nullptr ? text : "") + "'");
        return 2;
    }
    const int ttl = static_cast<int>(g_default_ttl.load());

    example_zone example;
    std::string zone_path = opts.zone_file;
    if (zone_path.empty() && env_value("DNS_ZONE_FILE") != nullptr)
        zone_path = env_value("DNS_ZONE_FILE");
    const bool use_example = zone_path.empty();
    if (use_example) {
        if (!example.create(domain, &error)) {
            fail_message(error);
            return 1;
        }
        zone_path = example.path();
    } else if (access(zone_path.c_str(), R_OK) != 0) {
        fail_message("warning: cannot read zone file " + zone_path + " (" + std::strerror(errno) +
                     "); serving an empty zone, edits will create it");
    }

    sigset_t stop_signals;
    block_stop_signals(&stop_signals);

    if (dns_init(zone_path.c_str(), domain.c_str(), ttl) != 0) {
        fail_message("cannot initialise the library (out of memory)");
        return 1;
    }
    errno = 0;
    if (dns_server_start(where.address.c_str(), where.port) != 0) {
        const int err = errno;
        std::string why = err != 0 ? std::strerror(err) : "refused";
        if (err == EADDRINUSE) why += ": another program serves this port";
        if (err == EADDRNOTAVAIL) why += ": no interface has this address";
        if (err == EACCES) why += ": ports below 1024 need privileges";
        if (err == EINVAL) why += ": not a dotted IPv4 address";
        fail_message("cannot serve on " + (where.address.empty() ? "0.0.0.0" : where.address) +
                     ":" + std::to_string(where.port) + " (" + why + ")");
        dns_shutdown();
        return 1;
    }
    print_banner(domain, zone_path, use_example, where);

    const int sig = wait_for_stop_signal(stop_signals);
    std::printf("%s: %s received, shutting down\n", kProgram, sig == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    dns_shutdown();
    return 0;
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
    return 1;
}
