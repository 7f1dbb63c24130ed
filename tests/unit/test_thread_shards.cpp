// test_thread_shards.cpp - the per-thread sharded structures of the serving
// path: the statistics counter and the zone table's reader-writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "front_end.h"

namespace {

using namespace std::chrono_literals;

// Spins (yielding) until done() or about 5 s have passed; the result says which.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// More threads than shards, so some threads share a shard.
constexpr int kManyThreads = static_cast<int>(kThreadShards) + 16;

TEST(ShardedCounter, CountsEveryIncrementOfManyThreadsWhileBeingRead) {
    static sharded_counter counter;
    counter.store(0);
    constexpr uint64_t kPerThread = 2000;
    std::atomic<bool> done{false};
    bool never_went_back = true;
    std::thread reader([&] {
        uint64_t last = 0;
        while (!done.load()) {
            const uint64_t now = counter.load(std::memory_order_relaxed);
            if (now < last) never_went_back = false;
            last = now;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kManyThreads; ++t) {
        writers.emplace_back([] {
            for (uint64_t i = 0; i < kPerThread; ++i) stat_inc(counter);
            counter.fetch_add(3, std::memory_order_relaxed);
        });
    }
    for (std::thread &w : writers) w.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(counter.load(), static_cast<uint64_t>(kManyThreads) * (kPerThread + 3));
    EXPECT_TRUE(never_went_back);

    counter.store(7);
    EXPECT_EQ(counter.load(), 7u);
    std::thread([] { stat_inc(counter); }).join();
    EXPECT_EQ(counter.load(), 8u);
}

// Writers keep two plain values equal; readers must never see them differ,
// and never overlap a writer. ThreadSanitizer also reports any overlap.
TEST(ReaderShardedLock, ExcludesWritersFromReadersAndFromEachOther) {
    static reader_sharded_rw_lock lock;
    static uint64_t first, second;
    first = second = 0;
    std::atomic<int> writers_inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                if (t % 4 == 0 && i % 8 == 0) {
                    std::unique_lock w(lock);
                    if (writers_inside.fetch_add(1) != 0) overlap.store(true);
                    ++first;
                    ++second;
                    writers_inside.fetch_sub(1);
                } else {
                    std::shared_lock r(lock);
                    if (writers_inside.load() != 0) overlap.store(true);
                    if (first != second) torn.store(true);
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(first, 2u * 3000 / 8);
}

TEST(ReaderShardedLock, ReadersShareItAcrossThreads) {
    static reader_sharded_rw_lock lock;
    constexpr int kReaders = 6;
    std::atomic<int> inside{0};
    std::atomic<bool> all_met{true};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            std::shared_lock r(lock);
            inside.fetch_add(1);
            // Every reader holds the lock at once, or this never ends.
            if (!eventually([&] { return inside.load() == kReaders; })) all_met.store(false);
        });
    }
    for (std::thread &t : readers) t.join();
    EXPECT_TRUE(all_met.load());
}

// A waiting writer goes before a reader that arrives after it, and the try
// forms fail rather than wait.
TEST(ReaderShardedLock, WaitingWriterGoesBeforeLaterReaders) {
    static reader_sharded_rw_lock lock;
    std::atomic<int> step{0};  // 1 writer in, 2 writer out, 3 later reader in
    std::atomic<bool> writer_first{false};
    lock.lock_shared();
    EXPECT_FALSE(lock.try_lock());  // a reader holds it
    std::thread writer([&] {
        lock.lock();
        step.store(1);
        std::this_thread::sleep_for(20ms);
        step.store(2);
        lock.unlock();
    });
    // Once the writer waits, a new reader backs off; its flag stays set
    // only while the writer waits or holds the lock.
    std::atomic<bool> later_tried{false};
    std::thread later_reader([&] {
        ASSERT_TRUE(eventually([&] {
            const bool in = lock.try_lock_shared();
            if (in) lock.unlock_shared();
            return !in;
        }));
        later_tried.store(true);
        lock.lock_shared();
        writer_first.store(step.load() == 2);
        step.store(3);
        lock.unlock_shared();
    });
    ASSERT_TRUE(eventually([&] { return later_tried.load(); }));
    EXPECT_EQ(step.load(), 0);  // the first reader still holds the lock
    lock.unlock_shared();
    writer.join();
    later_reader.join();
    EXPECT_TRUE(writer_first.load());
    EXPECT_EQ(step.load(), 3);

    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
    lock.unlock();
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// A failed try_lock leaves no trace: the readers it turned away get in.
TEST(ReaderShardedLock, FailedTryLockLetsReadersIn) {
    static reader_sharded_rw_lock lock;
    lock.lock_shared();
    std::thread([&] { EXPECT_FALSE(lock.try_lock()); }).join();
    std::atomic<bool> got_in{false};
    std::thread reader([&] {
        std::shared_lock r(lock);
        got_in.store(true);
    });
    EXPECT_TRUE(eventually([&] { return got_in.load(); }));
    reader.join();
    lock.unlock_shared();
    std::unique_lock w(lock);  // and a writer after all readers left
    SUCCEED();
}

}  // namespace
