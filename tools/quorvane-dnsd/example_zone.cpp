// example_zone.cpp - the bundled example zone and its temporary directory.
#include "example_zone.h"
#include "io_result.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qvd {
namespace {

// "{domain}" stands for the zone domain, so the CNAME chain stays inside the
// zone whatever domain is served. Public values come from the documentation
// ranges (RFC 5737, RFC 3849); clients on private and loopback networks get
// the internal addresses.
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

std::string example_zone_text(const std::string &domain) {
    std::string text(kExampleZone);
    const std::string token = "{domain}";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), domain), at += domain.size();
    return text;
}

constexpr std::string_view kDirPrefix = "quorvane-dnsd.";

// The process that made a directory "quorvane-dnsd.PID.XXXXXX"; 0 when the
// name is not of that form.
long owner_pid(std::string_view name) {
    if (name.substr(0, kDirPrefix.size()) != kDirPrefix) return 0;
    name.remove_prefix(kDirPrefix.size());
    long pid = 0;
    size_t digits = 0;
    while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9')
        pid = pid * 10 + (name[digits++] - '0');
    const bool rest_ok = digits > 0 && name.size() == digits + 7 && name[digits] == '.';
    return rest_ok ? pid : 0;
}

}  // namespace

// The directories of earlier runs whose process is gone: ours (same user,
// mode 0700, as mkdtemp makes them) and named with a PID that no longer runs.
// A PID taken again by another process only keeps its directory a while.
static void remove_stale_example_dirs(const std::string &parent) {
    DIR *dir = opendir(parent.c_str());
    if (dir == nullptr) return;
    while (const dirent *entry = readdir(dir)) {
        const long pid = owner_pid(entry->d_name);
        if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        example_zone::remove_directory(parent + "/" + entry->d_name);
    }
    closedir(dir);
}

// The example goes into a fresh directory that only this user can enter, so
// neither the source tree nor another user's file is ever written. Its name
// carries our PID, so that a later start can tell when it is left over.
bool example_zone::create(const std::string &domain, std::string *error) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string parent = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    remove_stale_example_dirs(parent);
    std::string pattern = parent + "/" + std::string(kDirPrefix) +
                          std::to_string(static_cast<long>(getpid())) + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot create a temporary directory from " + pattern + ": " + std::strerror(errno);
        return false;
    }
    dir_ = pattern;
    path_ = dir_ + "/zones.conf";
    const std::string text = example_zone_text(domain);
    FILE *f = std::fopen(path_.c_str(), "we");
    const bool written = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f != nullptr && std::fclose(f) != 0) f = nullptr;
    if (!written || f == nullptr) {
        *error = "cannot write the example zone to " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The library may leave a file of its own beside the zone (a save's
// temporary file), so every plain entry of the directory goes, not only
// zones.conf. Nothing else can be there: the directory is ours alone (0700).
void example_zone::remove_directory(const std::string &path) {
    if (DIR *dir = opendir(path.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            ignore_result(unlinkat(dirfd(dir), entry->d_name, 0));
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

}  // namespace qvd
