// test_event_loop.cpp - the loop skeleton the serving loops share: events
// come back with their tag, the wake-up is drained and never handed out,
// deadlines end a wait, a stop reaches a waiting thread, and the loop opens
// again after a close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "event_loop.h"
#include "monotonic_clock.h"
#include "unique_fd.h"

namespace {

struct socket_pair {
    unique_fd a, b;
    socket_pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a = unique_fd(fds[0]);
        b = unique_fd(fds[1]);
    }
};

TEST(EventLoop, ReadyDescriptorComesBackWithItsTagAndWakeIsDrained) {
    event_loop loop;
    ASSERT_TRUE(loop.open());
    socket_pair p;
    ASSERT_TRUE(loop.watch(p.a.get(), EPOLLIN, 42));
    ASSERT_EQ(write(p.b.get(), "x", 1), 1);
    loop.wake();
    loop.wake();  // merged with the first
    std::array<epoll_event, 8> events{};
    const loop_wait w = loop.wait(events.data(), static_cast<int>(events.size()),
                                  event_loop::kNoDeadline);
    EXPECT_TRUE(w.woken);
    ASSERT_EQ(w.ready, 1);
    EXPECT_EQ(events[0].data.u64, 42u);

    // Drained: with the datagram read, a wait with a past deadline finds nothing.
    char c;
    ASSERT_EQ(read(p.a.get(), &c, 1), 1);
    const loop_wait again = loop.wait(events.data(), static_cast<int>(events.size()), 0);
    EXPECT_FALSE(again.woken);
    EXPECT_EQ(again.ready, 0);
}

TEST(EventLoop, WatchCallsChangeWhatIsReported) {
    event_loop loop;
    ASSERT_TRUE(loop.open());
    socket_pair p;
    EXPECT_FALSE(loop.watch(p.a.get(), EPOLLIN, event_loop::kWakeTag));
    ASSERT_TRUE(loop.watch(p.a.get(), EPOLLIN, 1));
    ASSERT_TRUE(loop.rewatch(p.a.get(), EPOLLOUT, 7));
    std::array<epoll_event, 4> events{};
    loop_wait w = loop.wait(events.data(), 4, 0);
    ASSERT_EQ(w.ready, 1);
    EXPECT_EQ(events[0].data.u64, 7u);
    EXPECT_NE(events[0].events & EPOLLOUT, 0u);
    loop.unwatch(p.a.get());
    w = loop.wait(events.data(), 4, 0);
    EXPECT_EQ(w.ready, 0);
}

TEST(EventLoop, DeadlineEndsTheWait) {
    event_loop loop;
    ASSERT_TRUE(loop.open());
    std::array<epoll_event, 4> events{};
    const int64_t start = monotonic_ms();
    const loop_wait w = loop.wait(events.data(), 4, start + 30);
    EXPECT_EQ(w.ready, 0);
    EXPECT_FALSE(w.woken);
    EXPECT_GE(monotonic_ms() - start, 29);
}

// The one stop shape: flag, wake, join. The thread starts with every signal
// blocked.
std::atomic<bool> g_signals_blocked{false};
std::atomic<int> g_turns{0};

void *run(void *arg) {
    auto &loop = *static_cast<event_loop *>(arg);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    g_signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    std::array<epoll_event, 4> events{};
    while (!loop.stop_requested()) {
        loop.wait(events.data(), 4, event_loop::kNoDeadline);
        ++g_turns;
    }
    return nullptr;
}

TEST(EventLoop, StopReachesAWaitingThreadAndTheLoopOpensAgain) {
    event_loop loop;
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(loop.open());
        EXPECT_FALSE(loop.stop_requested());
        loop_thread thread;
        ASSERT_TRUE(thread.start(run, &loop));
        EXPECT_TRUE(thread.running());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.request_stop();
        thread.join();  // returns: the wake reached the thread
        EXPECT_FALSE(thread.running());
        EXPECT_TRUE(g_signals_blocked.load());
        loop.close();
        EXPECT_FALSE(loop.is_open());
        loop.wake();  // closed: does nothing
    }
    EXPECT_GE(g_turns.load(), 2);
}

}  // namespace
