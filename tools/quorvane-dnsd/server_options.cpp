// server_options.cpp - the zone-transfer settings of quorvane-dnsd, checked
// and handed to the library one by one with dns_set_option.
#include "server_options.h"

#include "io_result.h"
#include "quorvane_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace qvd {
namespace {

constexpr const char kSoaTimerExpected[] = "a number of seconds from 1 to 2147483647";
constexpr const char kStateDirExpected[] =
    "an existing directory (it is never created), of fewer than 512 bytes";

struct setting {
    const char *option;       // the library's option name
    const char *flag;         // the command-line option
    const char *variable;     // the environment variable
    const char *expected;     // what a good value looks like, for the message
    const std::optional<std::string> options::*field;
};

constexpr setting kSettings[] = {
    {"transfer-allow", "--transfer-allow", "DNS_TRANSFER_ALLOW",
     "a comma list of IPv4 addresses and CIDR blocks (192.0.2.7,10.0.0.0/8), or none",
     &options::transfer_allow},
    {"notify", "--notify", "DNS_NOTIFY", "a comma list of IPv4 ADDR[:PORT] (at most 64), or none",
     &options::notify},
    {"notify-source", "--notify-source", "DNS_NOTIFY_SOURCE", "an IPv4 address, or none",
     &options::notify_source},
    {"tsig-key-file", "--tsig-key-file", "DNS_TSIG_KEY_FILE",
     "a key file as tsig-keygen writes it: key \"NAME\" { algorithm hmac-sha256; secret \"...\"; };",
     &options::tsig_key_file},
    {"ns", "--ns", "DNS_NS", "a comma list of at most 8 host names of two labels or more",
     &options::ns},
    {"state-dir", "--state-dir", "DNS_STATE_DIR", kStateDirExpected, &options::state_dir},
    {"serial-scheme", "--serial-scheme", "DNS_SERIAL_SCHEME", "counter or date",
     &options::serial_scheme},
    {"recursion-allow", "--recursion-allow", "DNS_RECURSION_ALLOW",
     "a comma list of IPv4 and IPv6 addresses and CIDR blocks (10.0.0.0/8,fc00::/7), none or any",
     &options::recursion_allow},
    {"rate-limit", "--rate-limit", "DNS_RATE_LIMIT",
     "a number of replies per second from 0 (no limit) to 65535", &options::rate_limit},
    {"rate-limit-slip", "--rate-limit-slip", "DNS_RATE_LIMIT_SLIP",
     "a number from 0 (no reply over the rate slips) to 10", &options::rate_limit_slip},
    {"rate-limit-loopback", "--rate-limit-loopback", "DNS_RATE_LIMIT_LOOPBACK", "on or off",
     &options::rate_limit_loopback},
    {"soa-refresh", "--soa-refresh", "DNS_SOA_REFRESH", kSoaTimerExpected, &options::soa_refresh},
    {"soa-retry", "--soa-retry", "DNS_SOA_RETRY", kSoaTimerExpected, &options::soa_retry},
    {"soa-expire", "--soa-expire", "DNS_SOA_EXPIRE", kSoaTimerExpected, &options::soa_expire},
    {"soa-minimum", "--soa-minimum", "DNS_SOA_MINIMUM", kSoaTimerExpected, &options::soa_minimum},
    {"soa-mname", "--soa-mname", "DNS_SOA_MNAME", "a host name of two labels or more",
     &options::soa_mname},
    {"soa-rname", "--soa-rname", "DNS_SOA_RNAME",
     "a mailbox as hostmaster.example.net or hostmaster@example.net", &options::soa_rname},
    {"log-level", "--log-level", "DNS_LOG_LEVEL", "info or warning", &options::log_level},
    {"update-allow", "--update-allow", "DNS_UPDATE_ALLOW",
     "a comma list of TSIG key names and IPv4 CIDR blocks (at most 4 keys and 16 blocks), or none",
     &options::update_allow},
    {"identity", "--identity", "DNS_IDENTITY",
     "a text of 1 to 255 bytes without control characters", &options::identity},
    {"nsid", "--nsid", "DNS_NSID",
     "0x and an even number of hex digits, or a text, of 1 to 128 bytes without control "
     "characters",
     &options::nsid},
};

// Under systemd, StateDirectory= makes the service's state directory and
// names it in $STATE_DIRECTORY (every one, colon-separated, when several
// are listed: the first is the service's own). It is the state directory
// when neither --state-dir nor DNS_STATE_DIR names one.
bool apply_manager_state_dir(const options &opts, std::string *error) {
    const char *variable = std::getenv("DNS_STATE_DIR");
    const char *manager = std::getenv("STATE_DIRECTORY");
    if (opts.state_dir || (variable != nullptr && variable[0] != '\0')) return true;
    if (manager == nullptr || manager[0] == '\0') return true;
    const char *colon = std::strchr(manager, ':');
    const std::string dir = colon == nullptr ? std::string(manager) : std::string(manager, colon);
    if (dns_set_option("state-dir", dir.c_str()) == 0) return true;
    *error = "STATE_DIRECTORY: '" + dir + "' is not " + kStateDirExpected;
    return false;
}

// The key file as the library will read it: a reason when it cannot be
// opened, and a warning when other users may read it.
bool check_key_file(const std::string &path, const char *source, std::string *error,
                    std::string *warning) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
        *error = std::string(source) + ": cannot read key file '" + path + "' (" +
                 std::strerror(errno) + ")";
        return false;
    }
    if ((st.st_mode & S_IROTH) != 0)
        *warning = "warning: key file " + path +
                   " is readable by other users; keep its secret private (chmod o-r)";
    return true;
}

// Under systemd, a key passed with LoadCredential=tsig.key:PATH lands in
// $CREDENTIALS_DIRECTORY, readable by the service's own user (the dynamic
// user of the packaged unit, which cannot read a root-owned 0600 file
// elsewhere). It is the key file when no option or variable names one.
constexpr const char kTsigCredential[] = "tsig.key";
constexpr const char kTsigCredentialSource[] = "credential tsig.key";

std::optional<std::string> credential_key_file() {
    const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || dir[0] != '/') return std::nullopt;
    std::string path = std::string(dir) + "/" + kTsigCredential;
    struct stat st {};
    // Other credentials may be passed without this one; one that is there
    // but cannot be read is reported by the check of the key file.
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    return path;
}

// Where a setting's value comes from: its option, else its variable (an
// empty variable counts as unset), else for the key file the credential.
// false when none gives it.
bool value_of(const setting &s, const options &opts, std::string *value, const char **source) {
    const std::optional<std::string> &given = opts.*(s.field);
    const char *env = std::getenv(s.variable);
    if (given) {
        *value = *given;
        *source = s.flag;
        return true;
    }
    if (env != nullptr && env[0] != '\0') {
        *value = env;
        *source = s.variable;
        return true;
    }
    if (s.field != &options::tsig_key_file) return false;
    const std::optional<std::string> credential = credential_key_file();
    if (!credential) return false;
    *value = *credential;
    *source = kTsigCredentialSource;
    return true;
}

}  // namespace

bool apply_server_options(const options &opts, std::string *error, std::string *warning) {
    warning->clear();
    // An operator reads what the primary did for its secondaries unless
    // --log-level or DNS_LOG_LEVEL says otherwise.
    ignore_result(dns_set_option("log-level", "info"));
    for (const setting &s : kSettings) {
        std::string value;
        const char *source = nullptr;
        if (!value_of(s, opts, &value, &source)) continue;
        if (std::strcmp(s.option, "tsig-key-file") == 0 &&
            !check_key_file(value, source, error, warning))
            return false;
        errno = 0;
        if (dns_set_option(s.option, value.c_str()) != 0) {
            // Only the value given is named: for a key file, its path, never its text.
            *error = std::string(source) + ": '" + value + "' is not " + s.expected;
            return false;
        }
    }
    return apply_manager_state_dir(opts, error);
}

}  // namespace qvd
