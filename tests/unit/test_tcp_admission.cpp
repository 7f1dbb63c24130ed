// test_tcp_admission.cpp - which connection makes room for a newcomer when
// the TCP loops share one table, driven through the admission functions
// alone (no loop runs): a slot changing hands is never taken for the
// oldest, a newcomer that gets a place otherwise or is given up takes back
// the close it asked for, and the waiting newcomers of all loops are
// bounded by a share of the cap; connections with work, or just opened,
// are passed over, and one address is limited only under pressure.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdint>

#include "monotonic_clock.h"
#include "tcp_conn.h"

namespace {

constexpr int kCap = 16;
constexpr int kOther = 1;  // the loop holding the table's connections
constexpr int kOwn = 0;    // the newcomer's loop

sockaddr_in peer_at(uint32_t host) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x7F000000u | host);
    return peer;
}

class TcpAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        tcp_slots_reset();
        g_tcp_cap = kCap;
    }

    // A slot for loop from host, not yet started (its progress unknown).
    static int claim(int loop, uint32_t host) {
        tcp_room_asked asked;
        const int slot = tcp_slot_for(loop, peer_at(host), &asked);
        EXPECT_NE(slot, kTcpSlotLater);
        return slot;
    }
    // A connection that last made progress at `ms`.
    static int open_on(int loop, uint32_t host, int64_t ms) {
        const int slot = claim(loop, host);
        tcp_conn &c = tcp_conn_at(slot);
        c.loop = loop;
        c.streaming = false;
        c.last_active_ms = ms;
        tcp_note_progress(c);
        return slot;
    }
    // The table full of the other loop's connections, slot i at i + 1 ms.
    static void fill_other_loop() {
        for (int i = 0; i < kCap; ++i) ASSERT_EQ(open_on(kOther, 100 + i, i + 1), i);
    }
    // Whether the other loop, on its next turn, closes slot (it was asked to).
    static bool closed_on_next_turn(int slot) {
        tcp_close_evicted(kOther);
        return !tcp_slot_held_by(slot, kOther);
    }
};

// A slot just given to a newcomer holds the order of the connection before
// it (or none) until that newcomer's first turn: it is never the one that
// makes room, whether the slot was free or just closed.
TEST_F(TcpAdmission, ASlotChangingHandsIsNeverTheOldest) {
    for (int i = 0; i < kCap - 1; ++i) open_on(kOther, 100 + i, 10 + i);
    const int fresh = claim(kOther, 200);  // never held before
    tcp_room_asked asked;
    ASSERT_EQ(tcp_slot_for(kOwn, peer_at(1), &asked), kTcpSlotLater);
    EXPECT_EQ(asked.slot, 0);
    EXPECT_NE(asked.slot, fresh);
    ASSERT_TRUE(closed_on_next_turn(0));

    const int reused = claim(kOther, 201);  // the slot just closed
    ASSERT_EQ(reused, 0);
    tcp_room_asked next;
    ASSERT_EQ(tcp_slot_for(kOwn, peer_at(2), &next), kTcpSlotLater);
    EXPECT_EQ(next.slot, 1);
}

// A newcomer asks for one close; if it then gets a slot freed otherwise, or
// is given up, the connection it asked for stays open.
TEST_F(TcpAdmission, ANewcomerServedOtherwiseOrGivenUpTakesBackItsClose) {
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "served otherwise" : "given up");
        SetUp();
        fill_other_loop();
        tcp_room_asked asked;
        ASSERT_EQ(tcp_slot_for(kOwn, peer_at(1), &asked), kTcpSlotLater);
        ASSERT_EQ(asked.slot, 0);
        // Asked once: a retry while that close is to come asks for no other.
        ASSERT_EQ(tcp_slot_for(kOwn, peer_at(1), &asked), kTcpSlotLater);
        ASSERT_EQ(asked.slot, 0);
        if (served) {
            tcp_close_conn(tcp_conn_at(5));  // the other loop's own close
            EXPECT_EQ(tcp_slot_for(kOwn, peer_at(1), &asked), 5);
            EXPECT_EQ(asked.slot, -1);
        } else {
            tcp_room_withdraw(&asked);
        }
        EXPECT_FALSE(closed_on_next_turn(0));
        for (int i = 0; i < kCap; ++i) {
            if (tcp_slot_held_by(i, kOther)) tcp_close_conn(tcp_conn_at(i));
            if (tcp_slot_held_by(i, kOwn)) tcp_slot_release(i);
        }
    }
}

// Each newcomer from an address at its limit needs a close of its own: a
// second asks for the next oldest of the address, never the marked one
// again, and never one of another address.
TEST_F(TcpAdmission, EachNewcomerAtItsAddressLimitAsksForOneCloseOfThatAddress) {
    for (int i = 0; i < kTcpConnectionsPerAddress; ++i) open_on(kOther, 7, 20 + i);
    open_on(kOther, 8, 1);  // older, but of another address
    tcp_room_asked first, second;
    ASSERT_EQ(tcp_slot_for(kOwn, peer_at(7), &first), kTcpSlotLater);
    ASSERT_EQ(tcp_slot_for(kOwn, peer_at(7), &second), kTcpSlotLater);
    EXPECT_EQ(first.slot, 0);
    EXPECT_EQ(second.slot, 1);
    tcp_close_evicted(kOther);
    EXPECT_FALSE(tcp_slot_held_by(0, kOther));
    EXPECT_FALSE(tcp_slot_held_by(1, kOther));
    EXPECT_TRUE(tcp_slot_held_by(2, kOther));
    EXPECT_TRUE(tcp_slot_held_by(kTcpConnectionsPerAddress, kOther));
}

// A connection with work (a whole query, a reply being written, a forward
// awaited) is never the one asked to close, however long it has gone
// without an answer; when every candidate has work the newcomer asks for
// no close and waits.
TEST_F(TcpAdmission, ConnectionsWithWorkAreNeverAskedToClose) {
    const struct {
        const char *what;
        uint32_t newcomer;  // host of the newcomer; the table's are 100 + i
        int working;        // the oldest this many have work
        int asked;          // the slot asked to close, or -1
    } cases[] = {
        {"at the cap", 1, 2, 2},
        {"at the cap, all with work", 1, kCap, -1},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        SetUp();
        fill_other_loop();
        for (int i = 0; i < t.working; ++i) tcp_conn_at(i).working.store(true);
        tcp_room_asked asked;
        EXPECT_EQ(tcp_slot_for(kOwn, peer_at(t.newcomer), &asked), kTcpSlotLater);
        EXPECT_EQ(asked.slot, t.asked);
        tcp_room_withdraw(&asked);
        for (int i = 0; i < kCap; ++i) tcp_conn_at(i).working.store(false);
    }
    // At the limit of one address: its oldest with work is passed over too.
    SetUp();
    for (int i = 0; i < kTcpConnectionsPerAddress; ++i) open_on(kOther, 7, 20 + i);
    tcp_conn_at(0).working.store(true);
    tcp_room_asked asked;
    ASSERT_EQ(tcp_slot_for(kOwn, peer_at(7), &asked), kTcpSlotLater);
    EXPECT_EQ(asked.slot, 1);
    tcp_conn_at(0).working.store(false);
}

// A connection opened a moment ago, with no query completed, is not closed
// before its first query can have come, though by the millisecond it may
// look older than another loop's: once that moment has passed, it may be.
TEST_F(TcpAdmission, AConnectionJustOpenedIsNotAskedToCloseYet) {
    const int64_t now = monotonic_ms();
    for (int i = 0; i < kCap; ++i) {
        const int slot = claim(kOther, 100 + i);
        tcp_conn &c = tcp_conn_at(slot);
        c.loop = kOther;
        c.last_active_ms = i == 0 ? now : now + 1;  // the oldest opened just now
        if (i == 0) {
            tcp_note_opened(c);
        } else {
            tcp_note_progress(c);
        }
    }
    tcp_room_asked asked;
    ASSERT_EQ(tcp_slot_for(kOwn, peer_at(1), &asked), kTcpSlotLater);
    EXPECT_EQ(asked.slot, 1);
    tcp_room_withdraw(&asked);
    tcp_conn_at(0).last_active_ms = now - 1000;
    tcp_note_opened(tcp_conn_at(0));
    ASSERT_EQ(tcp_slot_for(kOwn, peer_at(1), &asked), kTcpSlotLater);
    EXPECT_EQ(asked.slot, 0);
    tcp_room_withdraw(&asked);
}

// One address is held to its limit only once half the table is held: below
// that, its newcomers take free slots and nobody is asked to close.
TEST_F(TcpAdmission, OneAddressIsLimitedOnlyUnderPressure) {
    g_tcp_cap = 4 * kTcpConnectionsPerAddress;
    for (int i = 0; i < 2 * kTcpConnectionsPerAddress - 1; ++i) open_on(kOther, 7, 1 + i);
    tcp_room_asked asked;
    const int slot = tcp_slot_for(kOwn, peer_at(7), &asked);
    EXPECT_EQ(slot, 2 * kTcpConnectionsPerAddress - 1);
    EXPECT_EQ(asked.slot, -1);
    // Half the table held now: the next newcomer of the address asks its oldest.
    EXPECT_EQ(tcp_slot_for(kOwn, peer_at(7), &asked), kTcpSlotLater);
    EXPECT_EQ(asked.slot, 0);
    tcp_room_withdraw(&asked);
}

// The newcomers waiting on all loops together hold at most a quarter of
// the cap in descriptors.
TEST_F(TcpAdmission, WaitingNewcomersOfAllLoopsAreBoundedByAQuarterOfTheCap) {
    for (int i = 0; i < kCap / 4; ++i) EXPECT_TRUE(tcp_waiting_place_take()) << i;
    EXPECT_FALSE(tcp_waiting_place_take());
    tcp_waiting_place_give();
    EXPECT_TRUE(tcp_waiting_place_take());
}

}  // namespace
