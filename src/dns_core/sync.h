// sync.h - the synchronisation primitives of the library: the per-thread
// shards, the locks and their scoped guards (annotated for clang's
// thread-safety analysis), the sharded counter and the holder of
// process-global state that is never destroyed.
//
// Every lock of the library, outermost first. A thread that holds one takes
// only locks further down the list:
//   g_api_lock (lifecycle.cpp)            dns_init and dns_shutdown against
//                                         every other call
//   g_server_control_mutex (server.cpp)   one server start or stop at a time
//   g_control_mutex (forwarder_pool.cpp)  the forwarder's start and stop
//   g_zone_write_mutex (zone_store.cpp)   one zone change and its save at a time
//   g_control_mutex (notify.cpp)          the NOTIFY sender's start, stop and
//                                         the change a zone change hands it
//   loop_state::mutex (notify.cpp)        what the sender's thread takes over
//   g_zone_lock (zone_store.cpp)          the zone table, g_domain, g_zone_file
//   g_publish_mutex (zone_view.cpp)       one view of the zone built and
//                                         published at a time
// and the leaves, each held only for its own short copy and never while
// another lock is taken: g_options_mutex (options.cpp), the transfer
// journal's mutex (xfr_journal.cpp), the lock of one answer-cache shard
// (answer_cache.cpp), the mutex of one key's replay record
// (tsig_replay.cpp), g_queue_mutex (forwarder_pool.cpp), g_enrolled_mutex
// (result_buffers.cpp) and g_upstream_cookie_mutex (dns_cookie.cpp).
// The query path takes no zone lock: it reads the published view of the zone
// (zone_view.h), and takes at most one leaf.
#pragma once

#include "thread_annotations.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include <pthread.h>

// The shard of the calling thread for the per-thread structures (the zone
// lock, the counters, the query log): given out in turn on a thread's first use and kept for its life. Threads beyond
// kThreadShards share shards, which stays correct, only slower.
inline constexpr unsigned kThreadShards = 64;
inline unsigned thread_shard() noexcept {
    static std::atomic<unsigned> next{0};
    constinit thread_local unsigned shard = kThreadShards;  // none yet
    if (shard == kThreadShards) shard = next.fetch_add(1, std::memory_order_relaxed) % kThreadShards;
    return shard;
}

// A reader-writer lock in which a waiting writer goes before readers that
// arrive after it, so a steady stream of readers (queries, host calls) can
// never hold a writer (a zone change, dns_shutdown) off for good. Readers must
// not take it recursively. Usable with std::shared_lock and std::unique_lock.
class CAPABILITY("mutex") rw_lock {
public:
    constexpr rw_lock() noexcept = default;
    rw_lock(const rw_lock &) = delete;
    rw_lock &operator=(const rw_lock &) = delete;
    ~rw_lock() { pthread_rwlock_destroy(&lock_); }

    void lock() noexcept ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() noexcept TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() noexcept RELEASE() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() noexcept ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() noexcept TRY_ACQUIRE_SHARED(true) {
        return pthread_rwlock_tryrdlock(&lock_) == 0;
    }
    void unlock_shared() noexcept RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

// The same contract as rw_lock (writer preference, readers never
// recursive, usable with std::shared_lock and std::unique_lock), made for a
// lock that every serving thread takes shared for nearly every query. A
// pthread rwlock changes one shared word twice per read, so the readers on
// all cores contend for that cache line; here a reader counts itself only in
// its own thread's line-sized slot, and a writer, which is rare, raises a
// flag and waits for every slot to drain.
//
// Why a reader and a writer never both get in: a reader adds itself to its
// slot and then reads the flag, a writer sets the flag and then reads the
// slots, all in one sequentially consistent order, so at least one of them
// sees the other and the reader backs off. A reader that finds the flag set
// leaves its slot and waits for the flag to drop: a waiting writer goes
// before readers that arrive after it.
class CAPABILITY("mutex") reader_sharded_rw_lock {
public:
    constexpr reader_sharded_rw_lock() noexcept = default;
    reader_sharded_rw_lock(const reader_sharded_rw_lock &) = delete;
    reader_sharded_rw_lock &operator=(const reader_sharded_rw_lock &) = delete;

    void lock_shared() noexcept ACQUIRE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        reader_slot &slot = slots_[thread_shard()];
        while (!enter(slot)) {
            while (writer_.load(std::memory_order_acquire) != 0)
                writer_.wait(1, std::memory_order_acquire);
        }
    }
    bool try_lock_shared() noexcept TRY_ACQUIRE_SHARED(true) NO_THREAD_SAFETY_ANALYSIS {
        return enter(slots_[thread_shard()]);
    }
    void unlock_shared() noexcept RELEASE_SHARED() NO_THREAD_SAFETY_ANALYSIS {
        leave(slots_[thread_shard()]);
    }

    void lock() noexcept ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        writers_.lock();
        writer_.store(1, std::memory_order_seq_cst);
        for (reader_slot &slot : slots_) {
            for (uint32_t n; (n = slot.readers.load(std::memory_order_seq_cst)) != 0;)
                slot.readers.wait(n, std::memory_order_seq_cst);
        }
    }
    bool try_lock() noexcept TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
        if (!writers_.try_lock()) return false;
        writer_.store(1, std::memory_order_seq_cst);
        for (const reader_slot &slot : slots_) {
            if (slot.readers.load(std::memory_order_seq_cst) != 0) {
                unlock();  // lets in the readers that backed off meanwhile
                return false;
            }
        }
        return true;
    }
    void unlock() noexcept RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        writer_.store(0, std::memory_order_release);
        writer_.notify_all();
        writers_.unlock();
    }

private:
    struct alignas(64) reader_slot {
        std::atomic<uint32_t> readers{0};
    };

    // In when no writer holds or waits for the lock; otherwise out again.
    bool enter(reader_slot &slot) noexcept {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (writer_.load(std::memory_order_seq_cst) == 0) return true;
        leave(slot);
        return false;
    }
    // A writer that saw this slot in use sleeps until it drains: wake it
    // when this was the last reader in the slot.
    void leave(reader_slot &slot) noexcept {
        if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            writer_.load(std::memory_order_seq_cst) != 0)
            slot.readers.notify_all();
    }

    std::array<reader_slot, kThreadShards> slots_{};
    alignas(64) std::atomic<uint32_t> writer_{0};  // 1 while a writer holds or waits
    std::mutex writers_;                           // one writer at a time
};

// A counter that many threads increment without sharing a cache line: each
// thread adds to its own line-sized shard, and a read sums the shards. Every
// increment is counted exactly; a read taken while others count sees each
// increment that happened before it. Reads are rare (the statistics report),
// increments are per query.
class sharded_counter {
public:
    constexpr sharded_counter() noexcept = default;
    sharded_counter(const sharded_counter &) = delete;
    sharded_counter &operator=(const sharded_counter &) = delete;

    void fetch_add(uint64_t n, std::memory_order order = std::memory_order_seq_cst) noexcept {
        shards_[thread_shard()].value.fetch_add(n, order);
    }
    uint64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
        uint64_t sum = 0;
        for (const shard &s : shards_) sum += s.value.load(order);
        return sum;
    }
    // Sets the sum to value. Meant for a counter that no thread increments
    // meanwhile (tests resetting the statistics).
    void store(uint64_t value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        for (shard &s : shards_) s.value.store(0, order);
        shards_[0].value.store(value, order);
    }

private:
    struct alignas(64) shard {
        std::atomic<uint64_t> value{0};
    };
    std::array<shard, kThreadShards> shards_{};
};

// Process-global state that server threads use, made at load time and never
// destroyed: a host may exit with the server running, and its threads must
// not meet destroyed state on the way out.
template <class T>
class never_destroyed {
public:
    // Default-initialised: large buffers stay untouched (zero) until used.
    never_destroyed() { new (storage_) T; }
    never_destroyed(const never_destroyed &) = delete;
    never_destroyed &operator=(const never_destroyed &) = delete;
    T &get() noexcept { return *std::launder(reinterpret_cast<T *>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// std::mutex with the annotations the analysis reads (libstdc++ has none).
// Its destructor stays trivial, so a global one is usable by thread exits
// at any time.
class CAPABILITY("mutex") qv_mutex {
public:
    constexpr qv_mutex() noexcept = default;
    qv_mutex(const qv_mutex &) = delete;
    qv_mutex &operator=(const qv_mutex &) = delete;

    // noexcept: std::mutex::lock fails only on a deadlock or a corrupted
    // mutex, which no caller could recover from.
    void lock() noexcept ACQUIRE() { mutex_.lock(); }
    bool try_lock() noexcept TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() noexcept RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Scoped guards the analysis follows: the lock is held from the guard's
// construction to the end of its scope. For every lock above.
template <class Lock>
class SCOPED_CAPABILITY exclusive_guard {
public:
    explicit exclusive_guard(Lock &lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    exclusive_guard(const exclusive_guard &) = delete;
    exclusive_guard &operator=(const exclusive_guard &) = delete;
    ~exclusive_guard() RELEASE() { lock_.unlock(); }

private:
    Lock &lock_;
};

template <class Lock>
class SCOPED_CAPABILITY shared_guard {
public:
    explicit shared_guard(Lock &lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
    shared_guard(const shared_guard &) = delete;
    shared_guard &operator=(const shared_guard &) = delete;
    ~shared_guard() RELEASE() { lock_.unlock_shared(); }

private:
    Lock &lock_;
};
