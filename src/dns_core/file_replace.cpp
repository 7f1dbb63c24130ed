// file_replace.cpp - finds the file a save of the zone file replaces and
// replaces it atomically, through a temporary file renamed over it.
#include "file_replace.h"
#include "io_result.h"

#include "dns_core.h"
#include "random_source.h"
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

namespace {

// Opens the directory part of path (relative to base) for lookups only, and
// sets name to the last component. -1 with errno when the directory cannot
// be opened or the name does not fit; a path that ends in "/" names a
// directory (EISDIR).
int open_directory_part(int base, const char *path, char (&name)[NAME_MAX + 1]) {
    const char *slash = std::strrchr(path, '/');
    const char *last = slash == nullptr ? path : slash + 1;
    if (*last == '\0') {
        errno = EISDIR;
        return -1;
    }
    if (std::strlen(last) > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    copy_text(name, sizeof name, last);
    char dir[PATH_MAX];
    directory_of(path, dir, sizeof dir);
    return openat(base, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The kernel's protected_symlinks rule, applied by the library itself so
// that it holds whatever the sysctl says: a link is followed only when its
// owner is this process's effective user or root, and, in a sticky directory
// that others may write (such as /tmp), only when that owner also owns the
// directory. A link that another user could plant is never followed.
bool link_may_be_followed(const struct stat &link, int dir_fd) {
    if (link.st_uid != geteuid() && link.st_uid != 0) return false;
    struct stat dir {};
    if (fstat(dir_fd, &dir) != 0) return false;
    const bool shared_sticky = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared_sticky || link.st_uid == dir.st_uid;
}

// One step along a symbolic link: link_fd is the link itself (opened with
// O_PATH | O_NOFOLLOW, so the link that was checked is the link that is
// read); out.dir and out.name become the place it points to.
int32_t step_through_link(int link_fd, zone_target &out) {
    char text[PATH_MAX];
    const ssize_t n = readlinkat(link_fd, "", text, sizeof text - 1);
    if (n < 0) return -1;
    if (n == 0) {
        errno = ENOENT;
        return -1;
    }
    text[n] = '\0';
    const int base = text[0] == '/' ? AT_FDCWD : out.dir.get();
    unique_fd next(open_directory_part(base, text, out.name));
    if (!next.valid()) return -1;
    out.dir = std::move(next);
    return 0;
}

}  // namespace

// A missing directory is never created: it gives ENOENT. The directory is
// the operator's (a package's, a state directory's), with an owner and a
// mode that the library cannot know.
int32_t find_zone_target(const char *path, zone_target &out) {
    out.exists = false;
    out.st = {};
    out.dir = unique_fd(open_directory_part(AT_FDCWD, path, out.name));
    if (!out.dir.valid()) return -1;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        unique_fd entry(openat(out.dir.get(), out.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid()) {
            // A dangling link is never followed to create the file it names.
            if (errno == ENOENT && hop == 0) return 0;
            return -1;
        }
        if (fstat(entry.get(), &out.st) != 0) return -1;
        if (!S_ISLNK(out.st.st_mode)) {
            out.exists = true;
            return 0;
        }
        if (!link_may_be_followed(out.st, out.dir.get())) {
            errno = EACCES;
            return -1;
        }
        if (step_through_link(entry.get(), out) != 0) return -1;
    }
    errno = ELOOP;
    return -1;
}

int open_zone_file(const char *path) {
    zone_target t;
    if (find_zone_target(path, t) != 0) return -1;
    if (!t.exists) {
        errno = ENOENT;
        return -1;
    }
    // Anything but a regular file is refused before it is opened: a FIFO or
    // a device such as /dev/zero would block or never end.
    if (!S_ISREG(t.st.st_mode)) {
        errno = S_ISDIR(t.st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    // O_NOFOLLOW: a link put in the file's place since the check is not
    // followed. O_NONBLOCK: neither is a FIFO waited for.
    unique_fd fd(openat(t.dir.get(), t.name,
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd.valid()) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd.release();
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
    if (fchown(fd, old.st_uid, old.st_gid) != 0) ignore_result(fchown(fd, static_cast<uid_t>(-1), old.st_gid));
    ignore_result(fchmod(fd, old.st_mode & 07777));
}

// A temporary name in dir that tells which process made it, so the next
// load can tell a save that was cut short from one still running.
bool temp_name(char (&out)[NAME_MAX + 1]) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    char random[kTempRandomLen + 1];
    for (size_t i = 0; i < kTempRandomLen; ++i) {
        random[i] = kAlphabet[qv_rand32() % (sizeof kAlphabet - 1)];
    }
    random[kTempRandomLen] = '\0';
    const int len = std::snprintf(out, sizeof out, "%s%ld.%s", kTempPrefix,
                                  static_cast<long>(getpid()), random);
    return len > 0 && static_cast<size_t>(len) < sizeof out;
}

bool file_complete(int fd, const char *data, size_t len, bool existed, const struct stat &old) {
    if (!write_all(fd, data, len) || fsync(fd) != 0) return false;
    carry_over_attributes(fd, existed, old);
    return true;
}

}  // namespace

// Writes data as the new content of the target, so that a crash, a full
// disk or a failed write leaves either the old file or the complete new one.
// The file is first written without a name (O_TMPFILE), so a crash while
// writing leaves nothing; it is then given a temporary name and renamed over
// the target. Only a crash between those two calls can leave a temporary
// file, which the next load removes. Where O_TMPFILE is not supported, the
// file is written under the temporary name from the start. Every step is
// relative to the target's directory, as found: the rename replaces the
// entry itself, so a link put in the file's place since is replaced, not
// written through.
int32_t replace_file(const zone_target &target, const char *data, size_t len,
                     file_identity &written) {
    if (target.exists && !S_ISREG(target.st.st_mode)) {
        errno = S_ISDIR(target.st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int dir = target.dir.get();
    char temp[NAME_MAX + 1];
    if (!temp_name(temp)) return -1;

    bool named = false;
    unique_fd fd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
    if (fd.valid()) {
        if (!file_complete(fd.get(), data, len, target.exists, target.st)) return -1;
        char proc_path[64];
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd.get());
        named = linkat(AT_FDCWD, proc_path, dir, temp, AT_SYMLINK_FOLLOW) == 0;
        if (!named) fd.reset();  // no /proc, or linkat refused: the named way
    }
    if (!named) {
        fd = unique_fd(openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              kNewFileMode));
        if (!fd.valid()) return -1;
        if (!file_complete(fd.get(), data, len, target.exists, target.st)) {
            const int err = errno;
            ignore_result(unlinkat(dir, temp, 0));
            errno = err;
            return -1;
        }
    }
    // Renaming changes neither inode, size nor modification time.
    struct stat st {};
    written = fstat(fd.get(), &st) == 0 ? file_identity::of(st) : file_identity{};
    fd.reset();
    if (renameat(dir, temp, dir, target.name) != 0) {
        const int err = errno;
        ignore_result(unlinkat(dir, temp, 0));
        errno = err;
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
    zone_target t;
    if (find_zone_target(path, t) != 0) return;
    const int dir_fd = openat(t.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR *d = fdopendir(dir_fd);
    if (d == nullptr) {
        ignore_result(close(dir_fd));
        return;
    }
    while (const dirent *entry = readdir(d)) {
        if (is_stale_temp(entry->d_name)) ignore_result(unlinkat(dir_fd, entry->d_name, 0));
    }
    closedir(d);
}

}  // namespace zone_io
