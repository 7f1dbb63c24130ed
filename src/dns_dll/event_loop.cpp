// event_loop.cpp - the shared loop skeleton of event_loop.h.
#include "event_loop.h"
#include "io_result.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// Runs the epoll set, the eventfd wake-up and the thread start that the serving loops share. Other
// threads reach a loop only through the eventfd: wake() writes to it, epoll_wait returns, and
// wait() drains it and reports woken instead of an event. open() builds both descriptors in locals
// and hands them to the members last, so a failure closes them and leaves the loop closed.
bool event_loop::open() noexcept {
    close();
    unique_fd epoll(epoll_create1(EPOLL_CLOEXEC));
    unique_fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll.valid() || !wake.valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return false;
    stop_.store(false, std::memory_order_release);
    epoll_ = std::move(epoll);
    wake_fd_.store(wake.release(), std::memory_order_release);
    return true;
}

void event_loop::close() noexcept {
    // The exchange leaves -1 behind, so a second close() finds nothing to close and a later wake()
    // returns without writing.
    const int wake = wake_fd_.exchange(-1, std::memory_order_acq_rel);
    if (wake >= 0) unique_fd{wake}.reset();
    epoll_.reset();
}

bool event_loop::control(int op, int fd, uint32_t events, uint64_t tag) noexcept {
    // wait() would take an event with this tag for the wake-up and drop it, so the caller would
    // never hear of the fd.
    if (tag == kWakeTag) {
        errno = EINVAL;
        return false;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
}

bool event_loop::watch(int fd, uint32_t events, uint64_t tag) noexcept {
    return control(EPOLL_CTL_ADD, fd, events, tag);
}

bool event_loop::rewatch(int fd, uint32_t events, uint64_t tag) noexcept {
    return control(EPOLL_CTL_MOD, fd, events, tag);
}

void event_loop::unwatch(int fd) noexcept {
    ignore_result(epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr));
}

// A full counter (never reached: the loop drains it) wakes the reader all
// the same, so the result is not needed.
void event_loop::wake() noexcept {
    const int fd = wake_fd_.load(std::memory_order_acquire);
    if (fd < 0) return;
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void event_loop::request_stop() noexcept {
    // The flag is set before the wake: the other way round, the loop could drain the wake, see no
    // stop and sleep again.
    stop_.store(true, std::memory_order_release);
    wake();
}

// One read takes the whole count of a (non-semaphore) eventfd.
void event_loop::drain_wake() noexcept {
    uint64_t count = 0;
    ignore_result(read(wake_fd_.load(std::memory_order_relaxed), &count, sizeof count));
}

namespace {

int timeout_until(int64_t deadline_ms) noexcept {
    if (deadline_ms == event_loop::kNoDeadline) return -1;
    const int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0) return 0;
    // A longer wait is cut to INT_MAX ms, about 24.8 days, so wait() may return with nothing ready
    // before the deadline.
    return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

}  // namespace

loop_wait event_loop::wait(epoll_event *events, int capacity, int64_t deadline_ms) noexcept {
    int n = 0;
    do {
        // The timeout is worked out anew on each retry, so repeated signals do not push the
        // deadline back.
        n = epoll_wait(epoll_.get(), events, capacity, timeout_until(deadline_ms));
    } while (n < 0 && errno == EINTR);
    loop_wait result;
    if (n < 0) {
        result.ready = -1;
        return result;
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        // Later events close the gap: tags 7, wake, 9 become 7, 9 with ready 2.
        if (events[i].data.u64 == kWakeTag) {
            result.woken = true;
            continue;
        }
        if (kept != i) events[kept] = events[i];
        ++kept;
    }
    // The eventfd is watched level-triggered, so an undrained count would make every following
    // wait return at once.
    if (result.woken) drain_wake();
    result.ready = kept;
    return result;
}

bool loop_thread::start(void *(*entry)(void *), void *arg) noexcept {
    if (started_) return false;
    started_ = start_server_thread(&thread_, entry, arg);
    return started_;
}

void loop_thread::join() noexcept {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

bool start_server_thread(pthread_t *thread, void *(*entry)(void *), void *arg) noexcept {
    sigset_t all, previous;
    // A new thread inherits its creator's mask, so blocking before pthread_create leaves no moment
    // in which it could take a signal.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int rc = pthread_create(thread, nullptr, entry, arg);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc == 0;
}
