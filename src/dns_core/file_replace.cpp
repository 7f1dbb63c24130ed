// file_replace.cpp - finds the file a save of the zone file replaces and
// replaces it atomically, through a temporary file renamed over it.
#include "file_replace.h"

#include "dns_core.h"
#include "zone_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zone_io {
namespace {

// A new file gets 0666 less the umask, as files that other programs create.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kDirectoryMode = 0755;
// Symbolic links followed to reach the file that is rewritten (as the
// kernel's own limit for a path).
constexpr int kMaxLinkHops = 40;

// Temporary files of a save: ".quorvane-zone.<pid>.<6 chars>"; older
// versions used ".quorvane-zone.<6 chars>".
constexpr const char kTempPrefix[] = ".quorvane-zone.";
constexpr size_t kTempPrefixLen = sizeof kTempPrefix - 1;
constexpr size_t kTempRandomLen = 6;

}  // namespace

file_identity identity_at(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? file_identity::of(st) : file_identity{};
}

void directory_of(const char *path, char *dir, size_t cap) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        copy_text(dir, cap, ".");
    } else if (slash == path) {
        copy_text(dir, cap, "/");
    } else {
        copy_view(dir, cap, std::string_view(path, static_cast<size_t>(slash - path)));
    }
}

// The file a save replaces: the zone-file path with every symbolic link of
// its last component followed, so the link stays a link and its target is
// rewritten in the target's own directory. A dangling link gives the file it
// names. false when the chain is too long or a name does not fit.
bool resolve_target(const char *path, char (&out)[PATH_MAX]) {
    copy_text(out, sizeof out, path);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char link[PATH_MAX];
        const ssize_t n = readlink(out, link, sizeof link - 1);
        if (n < 0) return false;
        link[n] = '\0';
        if (link[0] == '/') {
            copy_text(out, sizeof out, link);
            continue;
        }
        char dir[PATH_MAX];
        directory_of(out, dir, sizeof dir);
        char joined[PATH_MAX];
        const int len = std::snprintf(joined, sizeof joined, "%s/%s", dir, link);
        if (len < 0 || static_cast<size_t>(len) >= sizeof joined) return false;
        copy_text(out, sizeof out, joined);
    }
    errno = ELOOP;
    return false;
}

// Creates the directory that holds the file, one level only; an existing
// directory is the normal case, so the outcome is not looked at.
void make_parent_directory(const char *path) {
    if (std::strchr(path, '/') == nullptr) return;
    char dir[PATH_MAX];
    directory_of(path, dir, sizeof dir);
    (void)mkdir(dir, kDirectoryMode);
}

namespace {

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// An existing file keeps its permission bits, and its owner and group where
// this process may set them; a new one keeps what open gave it (0666 less
// the umask). The owner goes first: a change of owner clears set-id bits.
void carry_over_attributes(int fd, bool existed, const struct stat &old) {
    if (!existed) return;
    if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)fchmod(fd, old.st_mode & 07777);
}

// A temporary name in dir that tells which process made it, so the next
// load can tell a save that was cut short from one still running.
bool temp_name(const char *dir, char (&out)[PATH_MAX]) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    char random[kTempRandomLen + 1];
    for (size_t i = 0; i < kTempRandomLen; ++i) {
        random[i] = kAlphabet[qv_rand32() % (sizeof kAlphabet - 1)];
    }
    random[kTempRandomLen] = '\0';
    const int len = std::snprintf(out, sizeof out, "%s/%s%ld.%s", dir, kTempPrefix,
                                  static_cast<long>(getpid()), random);
    return len > 0 && static_cast<size_t>(len) < sizeof out;
}

bool file_complete(int fd, const char *data, size_t len, bool existed, const struct stat &old) {
    if (!write_all(fd, data, len) || fsync(fd) != 0) return false;
    carry_over_attributes(fd, existed, old);
    return true;
}

}  // namespace

// Writes data as the new content of target, so that a crash, a full disk or a
// failed write leaves either the old file or the complete new one. The file
// is first written without a name (O_TMPFILE), so a crash while writing
// leaves nothing; it is then given a temporary name and renamed over the
// target. Only a crash between those two calls can leave a temporary file,
// which the next load removes. Where O_TMPFILE is not supported, the file is
// written under the temporary name from the start.
int32_t replace_file(const char *target, const char *data, size_t len, file_identity &written) {
    char dir[PATH_MAX];
    directory_of(target, dir, sizeof dir);
    struct stat old {};
    const bool existed = stat(target, &old) == 0 && S_ISREG(old.st_mode);
    char temp[PATH_MAX];
    if (!temp_name(dir, temp)) return -1;

    bool named = false;
    unique_fd fd(open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
    if (fd.valid()) {
        if (!file_complete(fd.get(), data, len, existed, old)) return -1;
        char proc_path[64];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd.get());
        named = linkat(AT_FDCWD, proc_path, AT_FDCWD, temp, AT_SYMLINK_FOLLOW) == 0;
        if (!named) fd.reset();  // no /proc, or linkat refused: the named way
    }
    if (!named) {
        fd = unique_fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode));
        if (!fd.valid()) return -1;
        if (!file_complete(fd.get(), data, len, existed, old)) {
            unlink(temp);
            return -1;
        }
    }
    // Renaming changes neither inode, size nor modification time.
    struct stat st {};
    written = fstat(fd.get(), &st) == 0 ? file_identity::of(st) : file_identity{};
    fd.reset();
    if (std::rename(temp, target) != 0) {
        unlink(temp);
        return -1;
    }
    return 0;
}

namespace {

bool is_temp_suffix_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether name is a temporary file of a save that no running save of a
// process can still finish: one of this process (whose saves are serialised
// with this load), of a process that is gone, or of the older pattern
// without a process number.
bool is_stale_temp(const char *name) {
    if (std::strncmp(name, kTempPrefix, kTempPrefixLen) != 0) return false;
    const char *rest = name + kTempPrefixLen;
    const size_t rest_len = std::strlen(rest);
    if (rest_len < kTempRandomLen) return false;
    for (size_t i = rest_len - kTempRandomLen; i < rest_len; ++i) {
        if (!is_temp_suffix_char(rest[i]) && !(rest[i] >= 'A' && rest[i] <= 'Z')) return false;
    }
    if (rest_len == kTempRandomLen) return true;  // the older pattern
    char *end = nullptr;
    const long pid = std::strtol(rest, &end, 10);
    if (end != rest + rest_len - kTempRandomLen - 1 || *end != '.' || pid <= 0) return false;
    if (pid == static_cast<long>(getpid())) return true;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

// Removes what saves cut short (by a crash or kill -9) left beside the file.
void remove_stale_temporaries(const char *path) {
    char target[PATH_MAX];
    if (!resolve_target(path, target)) return;
    char dir[PATH_MAX];
    directory_of(target, dir, sizeof dir);
    DIR *d = opendir(dir);
    if (d == nullptr) return;
    const int dir_fd = dirfd(d);
    while (const dirent *entry = readdir(d)) {
        if (is_stale_temp(entry->d_name)) (void)unlinkat(dir_fd, entry->d_name, 0);
    }
    closedir(d);
}

}  // namespace zone_io
