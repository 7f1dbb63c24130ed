// example_zone.cpp - the bundled example zone and its temporary directory.
#include "example_zone.h"

#include <dirent.h>
#include <fcntl.h>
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

}  // namespace

// The example goes into a fresh directory that only this user can enter, so
// neither the source tree nor another user's file is ever written.
bool example_zone::create(const std::string &domain, std::string *error) {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quorvane-dnsd.XXXXXX";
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
void example_zone::remove_files() {
    if (dir_.empty()) return;
    if (DIR *dir = opendir(dir_.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            unlinkat(dirfd(dir), entry->d_name, 0);
        }
        closedir(dir);
    }
    rmdir(dir_.c_str());
}

}  // namespace qvd
