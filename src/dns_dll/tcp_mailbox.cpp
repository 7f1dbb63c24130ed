// tcp_mailbox.cpp - where the forwarder leaves the replies to TCP queries.
// The loop claims a mailbox (free -> awaiting) before it submits a query;
// the forwarder fills it (awaiting -> filling -> full) and wakes the loop,
// which moves the reply into the connection's output once there is room and
// frees the mailbox. Each connection has its own replies go out in the order
// they complete (RFC 7766 section 7), so a local answer never waits for a
// forward.
//
// The pool is shared by every loop, so one busy loop may hold many forwards:
// a claim takes a free mailbox with a compare-and-swap, and each mailbox
// names the loop that claimed it, which alone reads its owner and frees it,
// and which the forwarder wakes.
#include "tcp_conn.h"

#include <algorithm>

namespace {

enum mailbox_state : uint32_t {
    mailbox_free,
    mailbox_claimed,  // a loop is writing its fields
    mailbox_awaiting,
    mailbox_filling,
    mailbox_full,
};

struct forward_mailbox {
    std::atomic<uint32_t> state{mailbox_free};
    // Written by the claiming loop before the submit. Atomic: a loop that
    // finds the mailbox full reads it to learn whether the reply is its own
    // while another loop may be claiming the mailbox anew.
    std::atomic<int> loop{0};
    int owner = -1;
    uint64_t generation = 0;
    // Written by the forwarder before the state becomes full; the reply
    // itself goes to the mailbox's buffer in g_replies.
    int32_t reply_len = -1;
};
never_destroyed<std::array<forward_mailbox, kTcpMailboxes>> g_mailboxes_storage;
std::array<forward_mailbox, kTcpMailboxes> &g_mailboxes = g_mailboxes_storage.get();
// Apart from the mailboxes, so that the kernel maps a reply buffer (zero
// until then) only once a forward has used it.
using reply_buffer = std::array<uint8_t, kMessageCap>;
never_destroyed<std::array<reply_buffer, kTcpMailboxes>> g_replies_storage;
std::array<reply_buffer, kTcpMailboxes> &g_replies = g_replies_storage.get();

uint8_t *reply_of(const forward_mailbox &m) {
    return g_replies[static_cast<size_t>(&m - g_mailboxes.data())].data();
}
forward_mailbox &box_at(int i) noexcept { return g_mailboxes[static_cast<size_t>(i)]; }

// Read only by the mailbox's own loop, which alone can end the connection.
bool is_current(const forward_mailbox &m, int loop) noexcept {
    if (!tcp_slot_held_by(m.owner, loop)) return false;
    const tcp_conn &c = tcp_conn_at(m.owner);
    return c.fd.valid() && c.generation == m.generation;
}

bool try_claim(forward_mailbox &m) noexcept {
    uint32_t expected = mailbox_free;
    return m.state.load(std::memory_order_relaxed) == mailbox_free &&
           m.state.compare_exchange_strong(expected, mailbox_claimed, std::memory_order_acquire);
}

}  // namespace

int tcp_mailbox_claim(int owner, uint64_t generation) noexcept {
    const int loop = tcp_conn_at(owner).loop;
    int &hint = tcp_loop_at(loop).claim_hint;
    for (int n = 0; n < kTcpMailboxes; ++n) {
        const int i = (hint + n) % kTcpMailboxes;
        forward_mailbox &m = box_at(i);
        if (!try_claim(m)) continue;
        m.loop.store(loop, std::memory_order_relaxed);
        m.owner = owner;
        m.generation = generation;
        m.reply_len = -1;
        m.state.store(mailbox_awaiting, std::memory_order_release);
        hint = (i + 1) % kTcpMailboxes;
        return i;
    }
    return -1;
}

void tcp_mailbox_release(int box) noexcept {
    box_at(box).state.store(mailbox_free, std::memory_order_release);
}

void tcp_mailboxes_reset() noexcept {
    // The forwarder of an earlier run has stopped: no mailbox is written now.
    for (forward_mailbox &m : g_mailboxes) m.state.store(mailbox_free);
}

bool tcp_take_forward_replies(tcp_conn &c) noexcept {
    for (int k = 0; k < c.forwards;) {
        const int box = c.boxes[static_cast<size_t>(k)];
        forward_mailbox &m = box_at(box);
        if (m.state.load(std::memory_order_acquire) != mailbox_full) {
            ++k;
            continue;
        }
        const int32_t len = m.reply_len;
        if (len < 1 || len > kMessageCap) return false;
        if (c.output_room() < 2 + static_cast<size_t>(len)) return true;  // once sent
        std::copy(reply_of(m), reply_of(m) + len, c.reply_slot());
        c.commit_reply(len);
        tcp_mailbox_release(box);
        c.boxes[static_cast<size_t>(k)] = c.boxes[static_cast<size_t>(c.forwards - 1)];
        --c.forwards;
        tcp_note_progress(c);
    }
    return true;
}

void tcp_deliver_forward_replies(int loop, void (*pump)(int index, int64_t now) noexcept,
                                 int64_t now) noexcept {
    for (forward_mailbox &m : g_mailboxes) {
        if (m.state.load(std::memory_order_acquire) != mailbox_full) continue;
        if (m.loop.load(std::memory_order_relaxed) != loop) continue;
        if (is_current(m, loop)) {
            pump(m.owner, now);
        } else {
            m.state.store(mailbox_free, std::memory_order_release);
        }
    }
}

// Runs on the forwarder's thread (or inside forwarder_submit). It only
// copies the reply into the query's mailbox and wakes the loop; a reply for
// a mailbox that waits for nothing is dropped.
void tcp_forward_done(const forward_origin &origin, const uint8_t *reply, int32_t reply_len) {
    if (!origin.tcp || origin.tcp_slot >= static_cast<uint32_t>(kTcpMailboxes)) return;
    forward_mailbox &m = g_mailboxes[origin.tcp_slot];
    uint32_t expected = mailbox_awaiting;
    if (!m.state.compare_exchange_strong(expected, mailbox_filling, std::memory_order_acquire))
        return;
    if (m.generation != origin.tcp_generation) {
        m.state.store(mailbox_awaiting, std::memory_order_release);
        return;
    }
    const bool fits = reply != nullptr && reply_len >= 1 && reply_len <= kMessageCap;
    if (fits) std::copy(reply, reply + reply_len, reply_of(m));
    m.reply_len = fits ? reply_len : -1;
    // Read while the mailbox is still this thread's: once full, its loop
    // may free it and another claim it.
    const int loop = m.loop.load(std::memory_order_relaxed);
    m.state.store(mailbox_full, std::memory_order_release);
    tcp_loop_wake(loop);
}
