// zone_read.cpp - reads the bytes of a zone file as one version of it: never
// half an old file and half a new one that an editor is still writing.
//
// An editor that saves in place truncates the file and writes it again, in
// one write or in several. A read that falls between two of those writes
// sees a cut file; taken as the zone, it would drop every name of the part
// not yet written. So a read is kept only when the file stood still around
// it:
//   - the descriptor's attributes (device, inode, size, modification and
//     change times) are the same before the read and a moment after it, the
//     size is the number of bytes read, and the path still leads to that
//     inode (a file renamed over it, or a link at the path pointed at
//     another file, is read again);
//   - the file's last change is old enough that a writer in the middle of a
//     save would have written again by now. File times come from the
//     kernel's coarse clock, one tick (1 to 10 ms) apart, so two writes in
//     the same tick leave the same times: attributes alone cannot tell a
//     file that is done from one that is half written. A file changed in the
//     last kQuietNs is read again once it has been still that long. The
//     version the caller already holds whole (the file as last read or
//     written) needs no wait.
// A file that does not stand still within kReadTries reads gives EAGAIN,
// and the caller keeps what it had: the condition passes, so the operator's
// next reload (or the host's next call) finds the file written.
//
// A file whose times lie ahead of the clock (set by hand, or by a machine
// whose clock is ahead) cannot be judged by its age: there the before and
// after comparison alone decides. On a file system that keeps whole seconds
// the age is judged from the second, and the comparison carries the rest.
#include "zone_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace zone_io {
namespace {

// How often a file that is being written is read before the caller is told
// to come back (EAGAIN).
constexpr int kReadTries = 5;
// The pause after a read that saw the file change under it: a few ms, the
// time an editor takes between the writes of one save.
constexpr int64_t kChangedPauseNs = 3'000'000;
// How long a file must have stood still to be taken as written whole: far
// longer than the pause between the writes of one save (which takes a few
// ms at most, also on a busy machine), and short enough that a reload right
// after a save is not felt.
constexpr int64_t kQuietNs = 50'000'000;
// How long after a read its last look at the file comes (see read_once).
constexpr int64_t kLastLookDelayNs = 2'000'000;

constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t ns_of(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now);
}

// Times stamped on a file may run ahead of the coarse clock by up to a tick;
// a time more than two ticks (and at least 20 ms) ahead of the clock was not
// stamped by a write of this machine.
int64_t stamp_slack_ns() {
    timespec tick{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return 2 * 10'000'000;
    return 2 * (ns_of(tick) > 10'000'000 ? ns_of(tick) : 10'000'000);
}

void pause_ns(int64_t ns) {
    timespec left{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// What a read compares: the identity of the version, and its change time,
// which moves with every write and with every truncation as well.
struct file_version {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime;
    int64_t ctime;

    static file_version of(const struct stat &st) {
        return {st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
    }
    bool operator==(const file_version &) const = default;
    int64_t last_change() const { return mtime > ctime ? mtime : ctime; }
};

// Refuses anything but a regular file: a FIFO or a device such as /dev/zero
// would block or never end. O_NONBLOCK keeps the open of a FIFO from waiting
// for a writer before the check. For a path the operator names to be checked;
// the zone path itself is opened by open_zone_file, which follows only links
// that may be followed.
int open_regular_file(const char *path) {
    struct stat st {};
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return -1;
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd.release();
}

int open_for_reading(const char *path, file_access access) {
    return access == file_access::zone_path ? open_zone_file(path) : open_regular_file(path);
}

// Whether path, looked up again by the same rules, still leads to the inode
// that was read.
bool path_leads_to(const char *path, file_access access, const file_version &read) {
    struct stat st {};
    if (access == file_access::zone_path) {
        zone_target target;
        if (find_zone_target(path, target) != 0 || !target.exists) return false;
        st = target.st;
    } else if (stat(path, &st) != 0) {
        return false;
    }
    return st.st_dev == read.dev && st.st_ino == read.ino;
}

// Reads at most kMaxZoneFileBytes of fd into t. false with errno set.
bool read_bounded(int fd, zone_text &t) {
    while (t.length < kMaxZoneFileBytes) {
        const ssize_t n = read(fd, t.bytes + t.length, kMaxZoneFileBytes - t.length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        t.length += static_cast<size_t>(n);
    }
    char more;
    t.complete = t.length < kMaxZoneFileBytes || read(fd, &more, 1) == 0;
    return true;
}

// What one read found: the file read as it stood (settled), a file that
// moved under the read or changed too recently to be trusted (try again
// after wait_ns), or a failure with errno.
struct read_outcome {
    enum kind_t : uint8_t { settled, unsettled, failed } kind;
    int64_t wait_ns;
};

read_outcome read_once(const char *path, zone_text &t, file_access access,
                       const file_identity &known, const read_interference *between,
                       int attempt) {
    t.clear(path);
    unique_fd fd(open_for_reading(path, access));
    if (!fd.valid()) return {read_outcome::failed, 0};
    const int64_t started = realtime_ns();
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return {read_outcome::failed, 0};
    const file_version before = file_version::of(st);
    t.file = file_identity::of(st);
    if (between != nullptr) between->call(attempt, between->arg);
    if (!read_bounded(fd.get(), t)) return {read_outcome::failed, 0};
    // The version last read or written whole: no writer of ours is between
    // its writes, and one of another program would have moved its size or
    // its times.
    const bool held = known.exists && t.file == known;
    // A truncation sets the new size before the new times, so a look in
    // between finds a short file with the old times. The last look comes a
    // moment after the read, when such a change has finished.
    if (!held) pause_ns(kLastLookDelayNs);
    if (fstat(fd.get(), &st) != 0) return {read_outcome::failed, 0};
    const bool stood_still = file_version::of(st) == before &&
                             (!t.complete || before.size == static_cast<off_t>(t.length)) &&
                             path_leads_to(path, access, before);
    if (!stood_still) return {read_outcome::unsettled, kChangedPauseNs};
    if (held) return {read_outcome::settled, 0};
    // The same inode as the version held, another size, the same times: the
    // times have not caught up with a change yet.
    if (known.exists && known.dev == before.dev && known.ino == before.ino &&
        ns_of(known.mtime) == before.mtime)
        return {read_outcome::unsettled, kQuietNs};
    const int64_t age = started - before.last_change();
    if (age >= kQuietNs || age < -stamp_slack_ns()) return {read_outcome::settled, 0};
    return {read_outcome::unsettled, age > 0 ? kQuietNs - age : kQuietNs};
}

}  // namespace

int read_file_bytes(const char *path, zone_text &t, file_access access, const file_identity &known,
                    const read_interference *between) {
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        const read_outcome got = read_once(path, t, access, known, between, attempt);
        if (got.kind == read_outcome::failed) {
            t.clear(path);
            return -1;
        }
        if (got.kind == read_outcome::settled) {
            t.valid = true;
            return 0;
        }
        if (attempt + 1 < kReadTries) pause_ns(got.wait_ns);
    }
    t.clear(path);
    errno = EAGAIN;
    return -1;
}

}  // namespace zone_io

int32_t check_zone_path(const char *path) {
    using namespace zone_io;
    unique_fd fd(open_zone_file(path));
    if (!fd.valid()) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (st.st_size > static_cast<off_t>(kMaxZoneFileBytes)) {
        errno = EFBIG;
        return -1;
    }
    return 0;
}
