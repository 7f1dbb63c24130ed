// event_loop.h - the skeleton every serving loop shares: an epoll set, an
// eventfd wake-up, a wait until a CLOCK_MONOTONIC deadline, a stop flag, and
// a thread started with every signal blocked. The forwarder, the NOTIFY
// sender and the TCP loop each run one; what they watch and why is theirs.
//
// The shape of a loop and of its stop:
//
//     // start (owner's thread)               // the loop's thread
//     if (!loop.open()) return false;         while (!loop.stop_requested()) {
//     loop.watch(fd, EPOLLIN, tag);               const loop_wait w =
//     thread.start(entry, nullptr);                   loop.wait(events, n, deadline);
//                                                 if (loop.stop_requested()) break;
//     // stop (owner's thread)                    if (w.woken) take_handed_over_work();
//     loop.request_stop();  // flag + wake        for (i < w.ready) handle(events[i]);
//     thread.join();                              run_deadlines(monotonic_ms());
//     loop.close();                           }
//
// Everything here is noexcept and allocates nothing.
#pragma once

#include "monotonic_clock.h"
#include "unique_fd.h"

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>

// What one wait saw. ready: events left in the caller's array (the wake-up
// is never among them), or -1 when epoll_wait failed for another reason
// than EINTR (errno says why; the set itself is unusable then). woken: a
// wake() or request_stop() came, and the wake-up has been drained.
struct loop_wait {
    int ready = 0;
    bool woken = false;
};

// Owns one epoll descriptor and one eventfd registered in it. Closed until
// open(); open() again after close() (a server restart) makes fresh
// descriptors. Held in static storage by each loop (never_destroyed, sync.h).
//
// Threads: open, close and the watch calls belong to the owner, which makes
// them either before the loop's thread starts, after it is joined, or from
// the loop's thread itself. wake() and request_stop() may be called from any
// thread while the loop is open; the owner makes sure none is still running
// when it calls close() (producers are shut off and the thread joined
// first), since close() gives the descriptor number back to the process.
class event_loop {
public:
    // The tag of the wake-up in the epoll set. Reserved: watch() refuses it,
    // and wait() never hands an event with it to the caller.
    static constexpr uint64_t kWakeTag = UINT64_MAX;
    // A deadline that never comes: wait() sleeps until an event or a wake.
    static constexpr int64_t kNoDeadline = INT64_MAX;

    event_loop() noexcept = default;
    event_loop(const event_loop &) = delete;
    event_loop &operator=(const event_loop &) = delete;
    ~event_loop() { close(); }

    // Makes the epoll set and the wake-up, and clears the stop flag. false
    // (errno set, nothing left open) when either cannot be had.
    bool open() noexcept;
    // Closes both (a no-op when closed). Every fd still watched drops out of
    // the set with it.
    void close() noexcept;
    bool is_open() const noexcept { return epoll_.valid(); }

    // Adds fd to the set with these epoll events (EPOLLIN, EPOLLOUT,
    // EPOLLET, ...); its events come back with `tag` as data.u64. rewatch
    // changes the events or tag of a watched fd; unwatch takes it out (done
    // explicitly before a close: a copy of the fd in a forked child would
    // otherwise keep the registration alive). false (errno set) on failure,
    // and for kWakeTag.
    bool watch(int fd, uint32_t events, uint64_t tag) noexcept;
    bool rewatch(int fd, uint32_t events, uint64_t tag) noexcept;
    void unwatch(int fd) noexcept;

    // Makes the loop's current or next wait() return with woken set. Any
    // thread; costs one write. Wakes that come before the loop waits are
    // merged into one.
    void wake() noexcept;
    // Sets the stop flag (release), then wakes the loop.
    void request_stop() noexcept;
    // The stop flag (acquire): the loop checks it after every wait.
    bool stop_requested() const noexcept { return stop_.load(std::memory_order_acquire); }

    // Waits for at most `capacity` events until deadline_ms on the
    // monotonic_ms() clock (kNoDeadline: no limit; a deadline already past
    // only collects what is ready). An EINTR waits again for the time left.
    // The wake-up, when among the events, is drained and taken out of the
    // array (the others keep their order) and reported as woken.
    loop_wait wait(epoll_event *events, int capacity, int64_t deadline_ms) noexcept;

private:
    // epoll_ctl ADD or MOD for watch and rewatch, refusing the wake tag.
    bool control(int op, int fd, uint32_t events, uint64_t tag) noexcept;
    void drain_wake() noexcept;

    unique_fd epoll_;
    // Atomic: wake() reads it from other threads while the loop is open.
    std::atomic<int> wake_fd_{-1};
    std::atomic<bool> stop_{false};
};

// A loop's thread. Started with every signal blocked, so that the host's
// signal handlers and sigwait() always run on the host's own threads.
class loop_thread {
public:
    loop_thread() noexcept = default;
    loop_thread(const loop_thread &) = delete;
    loop_thread &operator=(const loop_thread &) = delete;

    // false when the thread cannot be made (nothing runs then).
    bool start(void *(*entry)(void *), void *arg) noexcept;
    // Waits for the thread to end; a no-op when none was started.
    void join() noexcept;
    bool running() const noexcept { return started_; }

private:
    pthread_t thread_{};
    bool started_ = false;
};

// The same start for a thread the caller keeps itself (the UDP workers).
bool start_server_thread(pthread_t *thread, void *(*entry)(void *), void *arg) noexcept;
