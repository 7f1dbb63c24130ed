// io_result.h - the two habits around a system call's result: telling a
// non-blocking call that would have waited, and ignoring a result on purpose.
#pragma once

#include <cerrno>

// The call found nothing to do without waiting (a non-blocking socket or
// descriptor): try again when epoll says it is ready. POSIX allows EAGAIN
// and EWOULDBLOCK to differ, so both are tested.
inline bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }

// A result dropped on purpose: a write to a wake-up eventfd (a full counter
// wakes the reader all the same), the read that drains it.
template <class T>
inline void ignore_result(const T &) noexcept {}
