// options.cpp - quorvane-dnsd's command line (getopt_long) and the checks that
// turn a bad setting into a one-line reason and exit status 2.
#include "options.h"

#include "front_end.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace qvd {
namespace {

// The defaults and limits in this text are typed in by hand, not built from constants such as
// kDefaultPort, kMaxUpstreams or kDefaultTtl, so a change to one of those needs the same change
// here.
constexpr const char *kUsage =
    "Usage: quorvane-dnsd [options]\n"
    "       quorvane-dnsd --check FILE\n"
    "Serves one DNS zone over UDP and TCP until SIGINT (Ctrl-C) or SIGTERM;\n"
    "SIGHUP re-reads the zone file; SIGUSR1 prints the counters to standard error;\n"
    "SIGUSR2 sends NOTIFY to the secondaries again.\n"
    "\n"
    "Options (each overrides its environment variable):\n"
    "  --zone-file PATH    zone file to serve (DNS_ZONE_FILE); without one, a\n"
    "                      bundled example zone is written to a new private\n"
    "                      temporary directory and served from there\n"
    "  --domain NAME       zone domain (DNS_DOMAIN; default home.arpa)\n"
    "  --ttl N             TTL in seconds of records without one, 1..2147483647\n"
    "                      (DNS_DEFAULT_TTL; default 60)\n"
    "  --listen ADDR:PORT  IPv4 address and port to serve on (DNS_LISTEN;\n"
    "                      default 127.0.0.1:5300; a missing port means 5300)\n"
    "  --threads N|auto    UDP server threads, 1..64, or auto for one per CPU\n"
    "                      this process may run on (DNS_THREADS; default auto)\n"
    "  --tcp-threads N|auto  TCP threads, each with its own listening socket on\n"
    "                      the port, 1..64, or auto for one per CPU this process\n"
    "                      may run on (DNS_TCP_THREADS; default auto)\n"
    "  --upstream LIST     comma-separated IPv4 resolvers (at most 8) for names\n"
    "                      outside the zone (DNS_UPSTREAM; default 9.9.9.9,1.1.1.1;\n"
    "                      DNS_UPSTREAM=none turns forwarding off)\n"
    "  --no-forward        answer only the zone: outside names get SERVFAIL\n"
    "  --log-queries       print one line per query (UDP and TCP) on standard\n"
    "                      output: time, client, name, type, result, rcode,\n"
    "                      latency, transport, EDNS flags (messages go to\n"
    "                      standard error; lines a slow reader cannot take are\n"
    "                      dropped and counted)\n"
    "  --log-format FORMAT  text or json: the --log-queries lines as text, or one\n"
    "                      JSON object per line (DNS_LOG_FORMAT; default text)\n"
    "  --identity TEXT     answer CH TXT id.server and hostname.bind with TEXT, and\n"
    "                      version.bind and version.server with the version\n"
    "                      (DNS_IDENTITY; default none: all are refused)\n"
    "  --nsid ID           the NSID (RFC 5001) given to queries that ask: 0x and hex\n"
    "                      digits, or a text (DNS_NSID; default none)\n"
    "  --create            a zone file that does not exist is an empty zone (edits\n"
    "                      create it); without it, a missing file stops the start\n"
    "  --freebind          bind the listen address even if no interface has it yet\n"
    "                      (IP_FREEBIND), e.g. at boot before the network is up\n"
    "  --transfer-allow LIST  IPv4 addresses and CIDR blocks that may transfer the\n"
    "                      zone (AXFR, IXFR), or none (DNS_TRANSFER_ALLOW; default none)\n"
    "  --notify LIST       secondaries told of each change, ADDR[:PORT] with port 53\n"
    "                      when none is given, at most 64 (DNS_NOTIFY); SIGUSR2\n"
    "                      notifies them again without a change\n"
    "  --notify-source ADDR  IPv4 address NOTIFY is sent from (DNS_NOTIFY_SOURCE;\n"
    "                      default the listen address unless it is 0.0.0.0)\n"
    "  --tsig-key-file PATH  TSIG key (hmac-sha256) as tsig-keygen writes it; with it\n"
    "                      a transfer needs the key (DNS_TSIG_KEY_FILE; default\n"
    "                      $CREDENTIALS_DIRECTORY/tsig.key when systemd passes one)\n"
    "  --ns LIST           host names of the apex NS records (DNS_NS; default\n"
    "                      ns1.<domain>)\n"
    "  --state-dir DIR     existing directory where the highest serial served is\n"
    "                      kept, so that it never goes back (DNS_STATE_DIR; default\n"
    "                      $STATE_DIRECTORY, which systemd sets from StateDirectory=)\n"
    "  --serial-scheme counter|date  the next serial: one up, or YYYYMMDDnn from\n"
    "                      today's date in UTC (DNS_SERIAL_SCHEME; default counter)\n"
    "  --recursion-allow LIST  addresses and CIDR blocks (IPv4, IPv6) whose clients\n"
    "                      may recurse (cache, upstreams, RA); others get REFUSED for\n"
    "                      names outside the zone; none, or any for everyone\n"
    "                      (DNS_RECURSION_ALLOW; default 127.0.0.0/8,10.0.0.0/8,\n"
    "                      172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,::1,fc00::/7,\n"
    "                      fe80::/10)\n"
    "  --rate-limit N      UDP replies per second to one client network (/24) of\n"
    "                      one kind (the same name and type, NXDOMAIN of a zone,\n"
    "                      errors), 0..65535, 0 for no limit (DNS_RATE_LIMIT;\n"
    "                      default 200); loopback clients are not limited\n"
    "  --rate-limit-slip N  every Nth reply over the rate goes out cut, with TC\n"
    "                      set, so real clients ask again over TCP; 0..10, 0 for\n"
    "                      none (DNS_RATE_LIMIT_SLIP; default 2)\n"
    "  --rate-limit-loopback on|off  limit loopback clients too, e.g. to try the\n"
    "                      limit from 127.0.0.x (DNS_RATE_LIMIT_LOOPBACK; default off)\n"
    "  --soa-refresh N, --soa-retry N, --soa-expire N, --soa-minimum N\n"
    "                      the SOA's timers in seconds (DNS_SOA_REFRESH,\n"
    "                      DNS_SOA_RETRY, DNS_SOA_EXPIRE, DNS_SOA_MINIMUM; default\n"
    "                      3600, 900, 1209600 and the default TTL)\n"
    "  --soa-mname NAME    the SOA's primary host name (DNS_SOA_MNAME; default\n"
    "                      ns1.<domain>)\n"
    "  --soa-rname MAILBOX the SOA's mailbox, hostmaster.example.net or\n"
    "                      hostmaster@example.net (DNS_SOA_RNAME; default\n"
    "                      hostmaster.<domain>)\n"
    "  --log-level info|warning  info adds a line for each transfer served or\n"
    "                      refused and each NOTIFY sent, answered or given up\n"
    "                      (DNS_LOG_LEVEL; default info)\n"
    "  --update-allow LIST  who may change the zone with dynamic updates (RFC 2136):\n"
    "                      TSIG key names and IPv4 CIDR blocks; with keys an update\n"
    "                      must be signed with one, with blocks come from one\n"
    "                      (DNS_UPDATE_ALLOW; default none: updates get NOTIMP)\n"
    "  --http-listen ADDR:PORT  serve the status page, its JSON and /metrics\n"
    "                      over HTTP there (DNS_HTTP_LISTEN; default off), e.g.\n"
    "                      127.0.0.1:8053; read-only, but give it loopback only\n"
    "  --control-socket PATH  Unix socket (mode 0600) for quorvane-dnsctl\n"
    "                      (DNS_CONTROL_SOCKET; default $RUNTIME_DIRECTORY/control\n"
    "                      when systemd sets it, else none)\n"
    "  --check FILE        read FILE as the server would, print FILE:LINE: message\n"
    "                      for every line it skips or cannot serve as written, and\n"
    "                      exit (status 1 when anything was found); the domain is\n"
    "                      --domain, else the file's own header line\n"
    "  -h, --help          print this text and exit\n"
    "  -V, --version       print the version and exit\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when it cannot start, 2 for bad usage.\n"
    "Only the clients of --recursion-allow may recurse; with any, listening on\n"
    "0.0.0.0 (or any public address) makes a resolver for anyone who can reach\n"
    "the port.\n";

// The ids start at 256, above any value a char option can have, so they cannot collide with 'h' or
// 'V'. parse_options also relies on kOptZoneFile being the smallest id: it takes an optopt of at
// least that value to be a long option. Add new ids after it.
enum option_id : int {
    kOptZoneFile = 256,
    kOptDomain,
    kOptTtl,
    kOptListen,
    kOptThreads,
    kOptTcpThreads,
    kOptUpstream,
    kOptNoForward,
    kOptLogQueries,
    kOptCheck,
    kOptCreate,
    kOptFreebind,
    kOptTransferAllow,
    kOptNotify,
    kOptTsigKeyFile,
    kOptNs,
    kOptStateDir,
    kOptSerialScheme,
    kOptRecursionAllow,
    kOptRateLimit,
    kOptRateLimitSlip,
    kOptRateLimitLoopback,
    kOptNotifySource,
    kOptSoaRefresh,
    kOptSoaRetry,
    kOptSoaExpire,
    kOptSoaMinimum,
    kOptSoaMname,
    kOptSoaRname,
    kOptLogLevel,
    kOptLogFormat,
    kOptIdentity,
    kOptNsid,
    kOptUpdateAllow,
    kOptHttpListen,
    kOptControlSocket,
};

// With a null flag pointer getopt_long returns the last field of the row, which apply_option then
// switches on. The row of zeros ends getopt_long's search and must stay last. A new option needs
// an id, a row here and a case in apply_option. getopt_long also accepts unambiguous
// abbreviations, so --thr means --threads, and a new name can make a short form ambiguous that
// worked before; an exact match such as --rate-limit wins over the longer names that begin with
// it.
constexpr option kLongOptions[] = {
    {"zone-file", required_argument, nullptr, kOptZoneFile},
    {"domain", required_argument, nullptr, kOptDomain},
    {"ttl", required_argument, nullptr, kOptTtl},
    {"listen", required_argument, nullptr, kOptListen},
    {"threads", required_argument, nullptr, kOptThreads},
    {"tcp-threads", required_argument, nullptr, kOptTcpThreads},
    {"upstream", required_argument, nullptr, kOptUpstream},
    {"no-forward", no_argument, nullptr, kOptNoForward},
    {"log-queries", no_argument, nullptr, kOptLogQueries},
    {"check", required_argument, nullptr, kOptCheck},
    {"create", no_argument, nullptr, kOptCreate},
    {"freebind", no_argument, nullptr, kOptFreebind},
    {"transfer-allow", required_argument, nullptr, kOptTransferAllow},
    {"notify", required_argument, nullptr, kOptNotify},
    {"tsig-key-file", required_argument, nullptr, kOptTsigKeyFile},
    {"ns", required_argument, nullptr, kOptNs},
    {"state-dir", required_argument, nullptr, kOptStateDir},
    {"serial-scheme", required_argument, nullptr, kOptSerialScheme},
    {"recursion-allow", required_argument, nullptr, kOptRecursionAllow},
    {"rate-limit", required_argument, nullptr, kOptRateLimit},
    {"rate-limit-slip", required_argument, nullptr, kOptRateLimitSlip},
    {"rate-limit-loopback", required_argument, nullptr, kOptRateLimitLoopback},
    {"notify-source", required_argument, nullptr, kOptNotifySource},
    {"soa-refresh", required_argument, nullptr, kOptSoaRefresh},
    {"soa-retry", required_argument, nullptr, kOptSoaRetry},
    {"soa-expire", required_argument, nullptr, kOptSoaExpire},
    {"soa-minimum", required_argument, nullptr, kOptSoaMinimum},
    {"soa-mname", required_argument, nullptr, kOptSoaMname},
    {"soa-rname", required_argument, nullptr, kOptSoaRname},
    {"log-level", required_argument, nullptr, kOptLogLevel},
    {"log-format", required_argument, nullptr, kOptLogFormat},
    {"identity", required_argument, nullptr, kOptIdentity},
    {"nsid", required_argument, nullptr, kOptNsid},
    {"update-allow", required_argument, nullptr, kOptUpdateAllow},
    {"http-listen", required_argument, nullptr, kOptHttpListen},
    {"control-socket", required_argument, nullptr, kOptControlSocket},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Accepts a whole decimal number within low..high, both ends included, and leaves *out untouched
// on failure. For 1..65535, "5300" gives 5300, while "", "53x", " 53", "+53", "0" and "65536" are
// refused.
bool parse_int(std::string_view text, long long low, long long high, long long *out) {
    long long value = 0;
    // from_chars skips no white space, takes no plus sign and ignores the locale, and reports a
    // number too large for long long through ec instead of wrapping.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so the end pointer has
    // to be compared to refuse trailing text such as the "s" in "60s".
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// The option word as the user wrote it, without a "=value" part.
std::string option_word(const char *arg) {
    // A null argument becomes "?" because a std::string cannot be built from a null pointer.
    std::string word = arg != nullptr ? arg : "?";
    const size_t eq = word.find('=');
    // Cutting applies to long options alone: "--create=yes" becomes "--create", but a word with a
    // single dash keeps its "=".
    if (word.rfind("--", 0) == 0 && eq != std::string::npos) word.resize(eq);
    return word;
}

// One option with its value. false with *error set for a bad value.
bool apply_option(int id, const char *value, options *opts, std::string *error) {
    const std::string text = value != nullptr ? value : "";
    const char *name = nullptr;
    // The name is looked up in the table rather than taken from argv, so the message shows the
    // full name even when the user typed an abbreviation. The closing row has the value 0, which
    // matches no id.
    for (const option &o : kLongOptions)
        if (o.val == id) name = o.name;
    // A null value means the option takes none, which is fine; an empty one, as in --domain= or
    // --domain "", is refused. Options with a value all have a row in the table, so name is set
    // whenever this message is built.
    if (value != nullptr && text.empty()) {
        *error = std::string("option --") + name + " needs a non-empty value";
        return false;
    }
    switch (id) {
    case kOptZoneFile: opts->zone_file = text; break;
    case kOptDomain: opts->domain = text; break;
    case kOptListen: opts->listen = text; break;
    case kOptThreads: opts->threads = text; break;
    case kOptTcpThreads: opts->tcp_threads = text; break;
    case kOptUpstream: opts->upstream = text; break;
    case kOptCheck: opts->check_file = text; break;
    case kOptNoForward: opts->no_forward = true; break;
    case kOptLogQueries: opts->log_queries = true; break;
    case kOptCreate: opts->create = true; break;
    case kOptFreebind: opts->freebind = true; break;
    case kOptTransferAllow: opts->transfer_allow = text; break;
    case kOptNotify: opts->notify = text; break;
    case kOptTsigKeyFile: opts->tsig_key_file = text; break;
    case kOptNs: opts->ns = text; break;
    case kOptHttpListen: opts->http_listen = text; break;
    case kOptControlSocket: opts->control_socket = text; break;
    case kOptStateDir: opts->state_dir = text; break;
    case kOptSerialScheme: opts->serial_scheme = text; break;
    case kOptRecursionAllow: opts->recursion_allow = text; break;
    case kOptRateLimit: opts->rate_limit = text; break;
    case kOptRateLimitSlip: opts->rate_limit_slip = text; break;
    case kOptRateLimitLoopback: opts->rate_limit_loopback = text; break;
    case kOptNotifySource: opts->notify_source = text; break;
    case kOptSoaRefresh: opts->soa_refresh = text; break;
    case kOptSoaRetry: opts->soa_retry = text; break;
    case kOptSoaExpire: opts->soa_expire = text; break;
    case kOptSoaMinimum: opts->soa_minimum = text; break;
    case kOptSoaMname: opts->soa_mname = text; break;
    case kOptSoaRname: opts->soa_rname = text; break;
    case kOptLogLevel: opts->log_level = text; break;
    case kOptLogFormat: opts->log_format = text; break;
    case kOptIdentity: opts->identity = text; break;
    case kOptNsid: opts->nsid = text; break;
    case kOptUpdateAllow: opts->update_allow = text; break;
    // Help and version just set a flag and parsing goes on, so a bad option later on the command
    // line still makes parse_options fail.
    case 'h': opts->help = true; break;
    case 'V': opts->version = true; break;
    // The TTL is the one value converted here. choose_ttl relies on that: it takes a ttl above 0
    // as "given on the command line", which the lower bound of 1 ensures.
    case kOptTtl: {
        long long ttl = 0;
        if (!parse_int(text, 1, 2147483647, &ttl)) {
            *error = "--ttl needs a number of seconds from 1 to 2147483647, not '" + text + "'";
            return false;
        }
        // The range check has already limited the value to 2147483647, so it fits a 32-bit int.
        opts->ttl = static_cast<int>(ttl);
        break;
    }
    // An id without a case is accepted and has no effect, so a forgotten case for a new option
    // shows up neither as an error nor as a message.
    default: break;
    }
    return true;
}

// Splits at commas as the engine's loader does (runs of commas and empty
// pieces are skipped) with spaces and tabs trimmed around each piece.
std::vector<std::string> split_list(const std::string &text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // The test is <= so that start may equal the size: an empty text or one ending in a comma then
    // yields one last empty piece, which is skipped. substr accepts that position.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(start, comma - start);
        const size_t first = piece.find_first_not_of(" \t");
        const size_t last = piece.find_last_not_of(" \t\r\n");
        if (first != std::string::npos) pieces.push_back(piece.substr(first, last - first + 1));
        // After the last piece comma equals the text's size, so start becomes size + 1 and the
        // loop ends.
        start = comma + 1;
    }
    return pieces;
}

// Checks a list without storing anything; source is the option or variable name that begins the
// message. The count is tested before the addresses, so a list that is too long is reported as
// such even if it also holds a bad address.
bool check_upstream_list(const std::string &text, const char *source, std::string *error) {
    const std::vector<std::string> pieces = split_list(text);
    // Reached for a text with nothing but commas and blanks, and for a variable that is set but
    // empty.
    if (pieces.empty()) {
        *error = std::string(source) + " is empty: give IPv4 resolver addresses, or none";
        return false;
    }
    if (pieces.size() > static_cast<size_t>(kMaxUpstreams)) {
        *error = std::string(source) + " names " + std::to_string(pieces.size()) +
                 " resolvers; at most " + std::to_string(kMaxUpstreams) + " are used";
        return false;
    }
    for (const std::string &piece : pieces) {
        in_addr address{};
        if (inet_pton(AF_INET, piece.c_str(), &address) != 1) {
            *error = std::string(source) + ": '" + piece +
                     "' is not an IPv4 address (names are not looked up)";
            return false;
        }
    }
    return true;
}

}  // namespace

const char *usage_text() { return kUsage; }

// Fills *opts as it goes, so after a false return it may hold the options read before the bad one.
// Environment variables play no part here; the choose functions bring them in afterwards, for
// settings the command line left open.
bool parse_options(int argc, char **argv, options *opts, std::string *error) {
    opterr = 0;  // our own one-line messages instead of getopt's
    // getopt keeps its position in a global, so it is set back to the first argument for each
    // call. These globals also mean that two threads must not parse at the same time.
    optind = 1;
    for (;;) {
        // The leading colon in the short option string makes getopt_long return ':' for a missing
        // value instead of '?', which lets the two errors have their own messages.
        const int id = getopt_long(argc, argv, ":hV", kLongOptions, nullptr);
        if (id == -1) break;
        if (id == '?') {
            // optopt tells the cases apart. A long option given a value it does not take, as in
            // --create=yes, leaves its id of 256 or more; an unknown short option leaves its
            // character; an unknown or ambiguous long option leaves 0, so its word is taken from
            // argv. optind has already moved past that word, hence the - 1.
            if (optopt >= kOptZoneFile) {
                *error = "option " + option_word(argv[optind - 1]) + " takes no value";
            } else if (optopt > 0) {
                *error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
            } else {
                *error = "unknown option '" + option_word(argv[optind - 1]) + "'";
            }
            return false;
        }
        // This happens when an option that needs a value is the last word, as in a command line
        // ending in --ttl.
        if (id == ':') {
            *error = "option " + option_word(argv[optind - 1]) + " needs a value";
            return false;
        }
        if (!apply_option(id, optarg, opts, error)) return false;
    }
    // getopt_long normally moves words that are not options to the end of argv, so a stray word
    // anywhere on the line is found here, once the options have been read.
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    // Tested after the loop so that the order of the two options does not matter. It looks at
    // whether --upstream was given, not at its value, so --upstream none conflicts too.
    // DNS_UPSTREAM does not count: choose_upstreams lets --no-forward override it.
    if (opts->no_forward && opts->upstream) {
        *error = "--no-forward and --upstream exclude each other";
        return false;
    }
    return true;
}

bool parse_listen(const std::string &text, listen_target *out) {
    // Without a colon this is npos, and substr(0, npos) then takes the whole text as the address.
    // With "::1" the last colon leaves ":" as the address, which inet_pton refuses, so IPv6 does
    // not pass.
    const size_t colon = text.rfind(':');
    out->address = text.substr(0, colon);
    out->port = kDefaultPort;
    in_addr address{};
    if (!out->address.empty() && inet_pton(AF_INET, out->address.c_str(), &address) != 1)
        return false;
    if (colon == std::string::npos) return true;
    long long port = 0;
    if (!parse_int(std::string_view(text).substr(colon + 1), 1, 65535, &port)) return false;
    out->port = static_cast<int>(port);
    return true;
}

// The order is --no-forward, then --upstream, then DNS_UPSTREAM, then kDefaultUpstreams. Success
// with forwarding off leaves list and addresses as a new upstream_choice has them.
bool choose_upstreams(const options &opts, const char *env, upstream_choice *out,
                      std::string *error) {
    *out = upstream_choice{};
    if (opts.no_forward) {
        out->forward = false;
        return true;
    }
    const char *source = opts.upstream ? "--upstream" : "DNS_UPSTREAM";
    std::optional<std::string> text = opts.upstream;
    // Unlike the TTL and thread variables, one that is set but empty is not treated as unset: it
    // reaches check_upstream_list and is refused. Turning forwarding off takes the word none.
    if (!text && env != nullptr) text = env;
    // This has to come before the list check, which would refuse "none" as a bad address. It
    // applies to the option as well as to the variable.
    if (text && ascii_iequal(*text, "none")) {
        out->forward = false;
        return true;
    }
    if (text && !check_upstream_list(*text, source, error)) return false;
    // list stays without a value when the built-in default is used, so a reader can tell a
    // configured list from the default; addresses is filled in both cases.
    out->list = text;
    for (const std::string &piece : split_list(text.value_or(kDefaultUpstreams))) {
        in_addr address{};
        // A user's list has passed the same test above, so no piece of it is dropped here. s_addr
        // is in network byte order and is stored that way.
        if (inet_pton(AF_INET, piece.c_str(), &address) == 1)
            out->addresses.push_back(address.s_addr);
    }
    return true;
}

// The option wins over the variable, and an unset or empty variable gives kDefaultTtl. *ttl is
// left alone on failure.
bool choose_ttl(const options &opts, const char *env, int *ttl, std::string *error) {
    if (opts.ttl > 0) {
        *ttl = opts.ttl;
        return true;
    }
    if (env == nullptr || env[0] == '\0') {
        *ttl = kDefaultTtl;
        return true;
    }
    // Read as the variable has always been read: a TTL of 0 or below would
    // go on the wire as a huge unsigned value (RFC 2181 section 8).
    const long long parsed = std::strtoll(env, nullptr, 10);
    // strtoll is more lenient than --ttl: "60s" counts as 60 here but is refused there. Text
    // without a leading number gives 0 and ends up in this error. A number too large for long long
    // comes back as the largest one and is then cut to 2147483647, like any other value above
    // that.
    if (parsed < 1) {
        *error = std::string("DNS_DEFAULT_TTL needs a number of seconds from 1 to 2147483647, "
                             "not '") + env + "'";
        return false;
    }
    *ttl = parsed > 2147483647LL ? 2147483647 : static_cast<int>(parsed);
    return true;
}

namespace {

// A thread count from the option, else the variable, else the default.
struct thread_count_source {
    const char *option;
    const char *variable;
    // A text rather than a number, so that the default goes through parse_thread_count just like a
    // user's value and may be "auto".
    const char *fallback;
};

// Shared by the UDP and TCP settings, which differ in their names and defaults. *count is set
// before the check, so after a false return it holds the refused value, below 1.
bool choose_count(const std::optional<std::string> &given, const thread_count_source &from,
                  const char *env, int *count, std::string *error) {
    // source follows text: it changes to the variable's name when the variable supplies the value,
    // so that the error names the setting the user has to correct.
    const char *source = from.option;
    std::string text = from.fallback;
    if (given) {
        text = *given;
    } else if (env != nullptr && env[0] != '\0') {
        text = env;
        source = from.variable;
    }
    *count = parse_thread_count(text.c_str());
    // parse_thread_count signals a text it cannot use with a result below 1.
    if (*count < 1) {
        *error = std::string(source) + " needs a number of threads from 1 to " +
                 std::to_string(kMaxUdpThreads) + ", or auto, not '" + text + "'";
        return false;
    }
    return true;
}

}  // namespace

// The option wins over DNS_LOG_FORMAT, and the words must match exactly, so "JSON" is refused.
// *json is left alone on failure.
bool choose_log_format(const options &opts, const char *env, bool *json, std::string *error) {
    const bool given = opts.log_format.has_value();
    const std::string text = given ? *opts.log_format : (env != nullptr ? env : "");
    // An unset variable and an empty one both mean text. The test of given keeps an empty option
    // value out of this default, so it would fall through to the error instead.
    if (text.empty() && !given) {
        *json = false;
        return true;
    }
    if (text == "text" || text == "json") {
        *json = text == "json";
        return true;
    }
    *error = std::string(given ? "--log-format" : "DNS_LOG_FORMAT") + " needs text or json, not '" +
             text + "'";
    return false;
}

bool choose_threads(const options &opts, const char *env, int *count, std::string *error) {
    // The braces fill thread_count_source by position: option, variable, fallback. All three are
    // strings, so the compiler would not notice a swapped order.
    return choose_count(opts.threads, {"--threads", "DNS_THREADS", "auto"}, env, count, error);
}

bool choose_tcp_threads(const options &opts, const char *env, int *count, std::string *error) {
    return choose_count(opts.tcp_threads, {"--tcp-threads", "DNS_TCP_THREADS", kDefaultTcpThreads},
                        env, count, error);
}

}  // namespace qvd
