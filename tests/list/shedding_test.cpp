// Registrations given up when descriptors run short: the oldest that have
// not announced go first, a few at a time; announced game servers, mirrored
// entries and connections younger than a second are never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "list/list_testing.h"
#include "stats/stats.h"
#include "support/list_fixture.h"
#include "support/qrtest.h"

namespace {

class Shedding : public ::testing::Test {
protected:
    void SetUp() override { resetListService(); }
    void TearDown() override { resetListService(); }
};

constexpr uint32_t NOW_MS = 5000000;

// 18 connections old enough, oldest first, 16 at a time; beside them a game
// server older than all, connections younger than a second and a mirrored
// entry.
TEST_F(Shedding, TheOldestUnannouncedGoFirstAndGameServersStay) {
    auto connect = [](uint32_t ageMs) {
        static uint32_t next = 1;
        int slot = addConnection(ipv4(192, 168, 7, next++));
        writableServerTable.acceptedMs[slot] = NOW_MS - ageMs;
        return slot;
    };
    int game = connect(0);
    feed(game, makeAnnouncement(27910, "Kept", 1, 8, 0, "1"));
    pollServerSlot(game, NOW_MS);
    ASSERT_TRUE(serverTable.announcementTaken[game]);
    writableServerTable.acceptedMs[game] = NOW_MS - 600000;
    std::vector<int> young = {connect(999), connect(0), connect(500)};
    // Ages 1000 ms and up, in an order of their own.
    std::vector<int> idle;
    for (uint32_t i = 0; i < 18; i++) idle.push_back(connect(1000 + (i * 7 % 18) * 100));
    std::sort(idle.begin(), idle.end(), [](int a, int b) {
        return NOW_MS - serverTable.acceptedMs[a] > NOW_MS - serverTable.acceptedMs[b];
    });
    int mirrored = addMirrored(ipv4(10, 1, 1, 1), 27960, "Mirrored");
    uint32_t timeoutsBefore = serviceStats.announceTimeouts;

    EXPECT_EQ(shedIdleRegistrations(NOW_MS), 16);
    for (size_t i = 0; i < idle.size(); i++) EXPECT_EQ(isLocal(idle[i]), i >= 16) << "the " << i << "th oldest";
    EXPECT_EQ(shedIdleRegistrations(NOW_MS), 2);
    EXPECT_EQ(shedIdleRegistrations(NOW_MS), 0);
    for (int slot : idle) EXPECT_FALSE(isLocal(slot));
    for (int slot : young) EXPECT_TRUE(isLocal(slot));
    EXPECT_EQ(serviceStats.announceTimeouts - timeoutsBefore, 18u);
    EXPECT_TRUE(isLocal(game));
    EXPECT_EQ(serverTable.port[game], 27910);
    EXPECT_TRUE(serverTable.inUse[mirrored]);
}

}  // namespace
