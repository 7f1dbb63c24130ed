// serial_state.cpp - the state file that keeps the highest serial served:
// read at server start, replaced at every new serial, and the report of a
// serial that the zone file could not take.
#include "serial_state.h"

#include "dns_core.h"
#include "file_replace.h"
#include "io_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// What the state file holds as this run last read or wrote it: tells a
// failed save of the zone file whether the serial is still kept. Used with
// g_zone_write_mutex held, as is the next.
kept_serial g_state_holds;
// The errno of the last failed save of the state file, 0 after a success:
// one message for a run of the same failure, not one per zone change.
int g_state_save_error = 0;

// "serial\n" at most; anything longer is no state file of ours.
constexpr size_t kStateTextMax = 11;

using state_path = char[kStateDirCap + sizeof kSerialStateName];

bool state_file_path(const char *dir, state_path &out) {
    const int len = std::snprintf(out, sizeof out, "%s/%s", dir, kSerialStateName);
    return len > 0 && static_cast<size_t>(len) < sizeof out;
}

unique_fd open_state_dir(const char *dir) {
    return unique_fd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The regular file name of the open directory, opened for reading; st
// receives its attributes. O_NOFOLLOW: the file is the directory's own,
// never a link's target.
unique_fd open_state_file(int dir_fd, const char *name, struct stat &st) {
    unique_fd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return fd;
    if (fstat(fd.get(), &st) != 0) return unique_fd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return unique_fd();
    }
    return fd;
}

// Reads at most cap bytes of fd from its start. The length read, or -1 with errno.
ssize_t read_up_to(int fd, char *text, size_t cap) {
    size_t have = 0;
    while (have < cap) {
        const ssize_t n = read(fd, text + have, cap - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// Reads at most cap bytes of the serial file of the open directory. The
// length read, or -1 with errno (ENOENT: no state file yet).
ssize_t read_state_text(int dir_fd, char *text, size_t cap) {
    struct stat st {};
    const unique_fd fd = open_state_file(dir_fd, kSerialStateName, st);
    if (!fd.valid()) return -1;
    return read_up_to(fd.get(), text, cap);
}

// One decimal number and a line feed, as save_serial_state writes it.
bool parse_state_text(std::string_view text, uint32_t *serial) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return parse_serial_number(text, serial);
}

int32_t write_state_file(const char *dir, uint32_t serial) {
    char text[kStateTextMax + 1];
    const int len = std::snprintf(text, sizeof text, "%u\n", serial);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof text) {
        errno = EOVERFLOW;
        return -1;
    }
    return replace_state_file(dir, kSerialStateName, text, static_cast<size_t>(len));
}

}  // namespace

// The file written anew beside the old one and renamed over it, then the
// directory synced, so that a power cut cannot take the rename back.
int32_t replace_state_file(const char *dir, const char *name, const char *data, size_t len) {
    zone_io::zone_target target;
    target.dir = open_state_dir(dir);
    if (!target.dir.valid()) return -1;
    copy_text(target.name, sizeof target.name, name);
    if (fstatat(target.dir.get(), target.name, &target.st, AT_SYMLINK_NOFOLLOW) == 0) {
        target.exists = true;  // a link or anything but a regular file is refused
    } else if (errno != ENOENT) {
        return -1;
    }
    zone_io::file_identity written;
    if (zone_io::replace_file(target, data, len, written) != 0) return -1;
    unique_fd sync_dir(openat(target.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync_dir.valid()) ignore_result(fsync(sync_dir.get()));
    return 0;
}

int32_t read_state_file(const char *dir, const char *name, std::string &out, size_t cap) {
    out.clear();
    const unique_fd dir_fd = open_state_dir(dir);
    if (!dir_fd.valid()) return -1;
    struct stat st {};
    const unique_fd fd = open_state_file(dir_fd.get(), name, st);
    if (!fd.valid()) return -1;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > cap) {
        errno = EFBIG;
        return -1;
    }
    // One byte more than the size said: a file that grew since is refused too.
    out.resize(static_cast<size_t>(st.st_size) + 1);
    const ssize_t len = read_up_to(fd.get(), out.data(), out.size());
    if (len < 0) return -1;
    if (static_cast<size_t>(len) > static_cast<size_t>(st.st_size)) {
        errno = EFBIG;
        return -1;
    }
    out.resize(static_cast<size_t>(len));
    return 0;
}

bool state_dir_acceptable(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    if (std::strlen(path) >= kStateDirCap) return false;
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

kept_serial read_serial_state(const char *dir) {
    g_state_holds = {};
    g_state_save_error = 0;
    if (dir == nullptr || dir[0] == '\0') return {};
    state_path path;
    if (!state_file_path(dir, path)) return {};
    static constexpr char kGoingOn[] = "; the serial goes on from the zone file's\n";
    const unique_fd dir_fd = open_state_dir(dir);
    if (!dir_fd.valid()) {
        std::fprintf(stderr, "quorvane-dns: cannot use state directory '%s' (%s)%s", dir,
                     std::strerror(errno), kGoingOn);
        return {};
    }
    zone_io::remove_stale_temporaries(path);  // a save cut short by a crash
    char text[kStateTextMax + 1];
    const ssize_t len = read_state_text(dir_fd.get(), text, sizeof text);
    if (len < 0) {
        if (errno == ENOENT) return {};  // the first run with this directory
        std::fprintf(stderr, "quorvane-dns: cannot read state file '%s' (%s)%s", path,
                     std::strerror(errno), kGoingOn);
        return {};
    }
    uint32_t serial = 0;
    if (!parse_state_text(std::string_view(text, static_cast<size_t>(len)), &serial)) {
        std::fprintf(stderr, "quorvane-dns: state file '%s' holds no serial%s", path, kGoingOn);
        return {};
    }
    g_state_holds = {true, serial};
    return g_state_holds;
}

int32_t save_serial_state(const char *dir, uint32_t serial) {
    state_path path;
    if (!state_file_path(dir, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (write_state_file(dir, serial) == 0) {
        g_state_holds = {true, serial};
        g_state_save_error = 0;
        return 0;
    }
    const int err = errno;
    if (err != g_state_save_error) {
        std::fprintf(stderr, "quorvane-dns: cannot save serial %u in state file '%s' (%s)\n",
                     serial, path, std::strerror(err));
    }
    g_state_save_error = err;
    errno = err;
    return -1;
}

void save_zone_file_for_serial() {
    if (save_zone_file() == 0) return;
    const int err = errno;
    char path[kZoneFileCap];
    {
        shared_guard lock(g_zone_lock);
        copy_text(path, sizeof path, g_zone_file);
    }
    const uint32_t serial = g_zone_serial.load(std::memory_order_relaxed);
    const bool kept = g_state_holds.present && g_state_holds.value == serial;
    std::fprintf(stderr, "quorvane-dns: cannot save serial %u in zone file '%s' (%s); %s\n",
                 serial, path, std::strerror(err),
                 kept ? "the state directory keeps it"
                      : "no state directory keeps it, so a restart may serve an older serial");
}
