// lifecycle.cpp - library initialisation and teardown and the version text.
#include "front_end.h"
#include "text_checks.h"
#include "options.h"
#include "zone_edit.h"
#include "quorvane_dns.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

std::atomic<bool> g_initialized{false};
rw_lock g_api_lock;


// True once a dns_init of this process has set the zone-file path. A later
// dns_init without a path (a re-initialisation after dns_shutdown) then reads
// that file again: otherwise the table would stay empty and the next zone
// change would rewrite the file with that one record, losing the rest. Until
// then no file has been read; changes are saved at the built-in path.
// Guarded by g_api_lock held exclusively.
bool g_zone_path_set_by_init = false;

namespace {

bool has_text(const char *text) { return text != nullptr && text[0] != '\0'; }

// The zone-file path is kept whole or refused: a cut path would name
// another file, which the next change would create.
bool zone_path_fits(const char *path) { return std::strlen(path) < kZoneFileCap; }

// A zone path that exists must be a regular file (or a link to one): a FIFO
// or a device such as /dev/zero would block the read, or never end it.
bool zone_path_ok(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return true;
    std::fprintf(stderr, "quorvane-dns: zone file '%s' is not a regular file; not initialised\n",
                 path);
    return false;
}

// The settings a dns_init may change, as they were before it: a zone file
// it cannot take puts them back.
struct saved_settings {
    char zone_file[kZoneFileCap];
    char domain[kDomainCap];
    int32_t default_ttl;
    bool path_set_by_init;
};

saved_settings save_settings() {
    saved_settings s{};
    shared_guard zone(g_zone_lock);
    copy_text(s.zone_file, sizeof s.zone_file, g_zone_file);
    copy_text(s.domain, sizeof s.domain, g_domain);
    s.default_ttl = g_default_ttl.load();
    s.path_set_by_init = g_zone_path_set_by_init;
    return s;
}

void restore_settings(const saved_settings &s) {
    exclusive_guard zone(g_zone_lock);
    copy_text(g_zone_file, sizeof g_zone_file, s.zone_file);
    copy_text(g_domain, sizeof g_domain, s.domain);
    g_default_ttl.store(s.default_ttl);
    g_zone_path_set_by_init = s.path_set_by_init;
}

// Reads the zone file the settings name. A missing file is an empty zone,
// which the first change creates; a file that exists but cannot be taken
// (a link that may not be followed, a file that may not be read, one past
// the reader's bounds or being written) is refused, since serving an empty
// zone in its place would answer NXDOMAIN for every name of it. false with
// errno, the reason on standard error (the reader has said it for a file
// past its bounds).
bool zone_file_loaded() {
    if (load_zone_file() == 0 || errno == ENOENT) return true;
    const int err = errno;
    if (err != EFBIG) {
        shared_guard zone(g_zone_lock);
        std::fprintf(stderr, "quorvane-dns: cannot read zone file '%s' (%s); not initialised\n",
                     g_zone_file, std::strerror(err));
    }
    errno = err;
    return false;
}

// Takes the host's settings and reads the zone file when there is one to
// read. The default TTL is stored before the file is read, so records
// without a TTL of their own take the new value. false, with errno and
// nothing changed, for a domain or a zone path that cannot be used.
bool apply_settings(const char *zone_file, const char *domain, int default_ttl) {
    exclusive_guard writer(g_zone_write_mutex);
    const bool path_given = has_text(zone_file);
    if (path_given && !zone_path_fits(zone_file)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (has_text(domain) && domain_fault(domain) != nullptr) {
        errno = EINVAL;
        return false;
    }
    {
        shared_guard zone(g_zone_lock);
        const bool reads_file = path_given || g_zone_path_set_by_init;
        if (reads_file && !zone_path_ok(path_given ? zone_file : g_zone_file)) {
            errno = EINVAL;
            return false;
        }
    }
    const saved_settings before = save_settings();
    {
        exclusive_guard zone(g_zone_lock);
        if (path_given) copy_text(g_zone_file, sizeof g_zone_file, zone_file);
        if (has_text(domain)) copy_domain(g_domain, domain);
    }
    if (default_ttl > 0) {
        g_default_ttl.store(default_ttl);
        publish_zone_view();  // the SOA TTL
    }
    if (path_given) g_zone_path_set_by_init = true;
    if (g_zone_path_set_by_init && !zone_file_loaded()) {
        const int err = errno;
        restore_settings(before);
        errno = err;
        return false;
    }
    return true;
}

int init_locked(const char *zone_file, const char *domain, int default_ttl) {
    if (g_initialized.load()) return 0;
    if (!apply_settings(zone_file, domain, default_ttl)) return -1;
    g_initialized.store(true);
    return 0;
}

void empty_zone_table() {
    exclusive_guard writer(g_zone_write_mutex);
    exclusive_guard zone(g_zone_lock);
    g_zone_count = 0;
}

}  // namespace

extern "C" int dns_init(const char *zone_file, const char *domain, int default_ttl) {
    try {
        // Exclusive: no zone or resolve call runs while settings and buffers change.
        if (refused_in_forked_child()) return -1;
        exclusive_guard api(g_api_lock);
        return init_locked(zone_file, domain, default_ttl);
    } catch (...) {
        return -1;
    }
}

extern "C" void dns_shutdown(void) {
    try {
        if (refused_in_forked_child()) return;
        // Exclusive: waits for the zone and resolve calls still running, so
        // no call is left writing into a buffer that goes back here.
        exclusive_guard api(g_api_lock);
        if (!g_initialized.load()) return;
        dns_server_stop();
        options_forget_key();
        give_back_api_result_buffers();
        g_initialized.store(false);
        empty_zone_table();
    } catch (...) {
        // Nothing may escape into the host; every step above is plain
        // memory work once the lock is held.
    }
}

#define QV_TEXT_OF(number) #number
#define QV_VERSION_TEXT(major, minor, patch) QV_TEXT_OF(major) "." QV_TEXT_OF(minor) "." QV_TEXT_OF(patch)

extern "C" const char *dns_version(void) {
    return QV_VERSION_TEXT(QUORVANE_DNS_VERSION_MAJOR, QUORVANE_DNS_VERSION_MINOR,
                           QUORVANE_DNS_VERSION_PATCH);
}
