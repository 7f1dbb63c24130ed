// line_output.cpp - whole lines to a descriptor without waiting for it.
#include "line_output.h"
#include "io_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>

namespace qvd {
namespace {

uint64_t count_lines(std::string_view text) {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whole lines of at most PIPE_BUF bytes per write: a pipe takes such a
// write all at once or not at all (POSIX), so a reader never gets a cut
// line, not even from the last try at exit.
size_t next_chunk(std::string_view pending) {
    if (pending.size() <= PIPE_BUF) return pending.size();
    const size_t end = pending.rfind('\n', PIPE_BUF - 1);
    return end == std::string_view::npos ? pending.size() : end + 1;
}

}  // namespace

int open_nonblocking_copy(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return -1;  // reopening would lose O_APPEND
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

void make_nonblocking(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return;
    const int copy = open_nonblocking_copy(fd);
    if (copy >= 0) {
        dup2(copy, fd);
        ::close(copy);
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void line_output::open(int fd) {
    fd_ = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        broken_ = true;
        return;
    }
    if (S_ISREG(st.st_mode)) return;
    own_fd_ = open_nonblocking_copy(fd);
    if (own_fd_ >= 0) {
        fd_ = own_fd_;
        return;
    }
    // A socket cannot be opened again, and a pipe whose reader is gone
    // refuses the open (ENXIO): the flag then goes on fd itself.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) restore_flags_ = flags;
}

void line_output::flush() {
    size_t written = 0;
    while (!broken_ && written < pending_.size()) {
        const size_t chunk = next_chunk(std::string_view(pending_).substr(written));
        const ssize_t n = write(fd_, pending_.data() + written, chunk);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && would_block(errno)) {
            // A pipe with less room than the chunk refuses it whole: one
            // line may still fit.
            const size_t line = pending_.find('\n', written);
            if (line == std::string::npos || line + 1 - written >= chunk) break;
            const ssize_t one = write(fd_, pending_.data() + written, line + 1 - written);
            if (one <= 0) break;
            written += static_cast<size_t>(one);
        } else {
            broken_ = true;  // EPIPE (SIGPIPE is ignored), or the fd failed
        }
    }
    pending_.erase(0, written);
    if (broken_) {
        lost_ += count_lines(pending_);
        pending_.clear();
    }
}

void line_output::put_line(std::string_view text) {
    if (!broken_ && pending_.size() + text.size() + 1 > kBufferCap) flush();
    if (broken_ || pending_.size() + text.size() + 1 > kBufferCap) {
        ++lost_;
        return;
    }
    pending_.append(text);
    pending_.push_back('\n');
}

void line_output::close() {
    flush();
    // A line cut by a short write (not to a pipe) counts as not written.
    lost_ += count_lines(pending_);
    pending_.clear();
    if (own_fd_ >= 0) ::close(own_fd_);
    if (restore_flags_ >= 0) fcntl(fd_, F_SETFL, restore_flags_);
    own_fd_ = restore_flags_ = fd_ = -1;
    broken_ = false;
}

}  // namespace qvd
