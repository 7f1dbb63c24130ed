// test_tcp_admission.cpp - which connection makes room for a newcomer when
// the TCP loops share one table, driven through the admission functions
// alone (no loop runs): a slot changing hands is never taken for the
// oldest, a newcomer that gets a place otherwise or is given up takes back
// the close it asked for, and the waiting newcomers of all loops are
// bounded by a share of the cap.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdint>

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

// The newcomers waiting on all loops together hold at most a quarter of
// the cap in descriptors.
TEST_F(TcpAdmission, WaitingNewcomersOfAllLoopsAreBoundedByAQuarterOfTheCap) {
    for (int i = 0; i < kCap / 4; ++i) EXPECT_TRUE(tcp_waiting_place_take()) << i;
    EXPECT_FALSE(tcp_waiting_place_take());
    tcp_waiting_place_give();
    EXPECT_TRUE(tcp_waiting_place_take());
}

}  // namespace
