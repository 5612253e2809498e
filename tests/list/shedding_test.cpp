// Registrations given up when descriptors run short: the oldest that have
// not announced go first, a few at a time; announced game servers, mirrored
// entries and connections younger than a second are never touched.
#include <gtest/gtest.h>

#include <vector>

#include "list/list_testing.h"
#include "stats/stats.h"
#include "support/listtest.h"
#include "support/qrtest.h"

namespace {

class Shedding : public ::testing::Test {
protected:
    void SetUp() override { resetListService(); }
    void TearDown() override { resetListService(); }
};

constexpr uint32_t NOW_MS = 5000000;

TEST_F(Shedding, TheOldestUnannouncedGoFirstAndGameServersStay) {
    struct CONNECTION {
        uint32_t ageMs;
        bool announced;
        bool shedFirst;   // among the first call's four
        bool shedLater;   // by the second call
    };
    const CONNECTION connections[] = {
        {60000, true, false, false},  // a game server, the oldest of all
        {5000, false, true, false},   {3000, false, true, false}, {500, false, false, false},
        {10000, false, true, false},  {2000, false, true, false}, {1500, false, false, true},
        {1000, false, false, true},   {999, false, false, false},
    };
    std::vector<int> slots;
    for (const CONNECTION& connection : connections) {
        int slot = addConnection(ipv4(192, 168, 7, static_cast<uint32_t>(slots.size() + 1)));
        ASSERT_GE(slot, 0);
        if (connection.announced) {
            feed(slot, makeAnnouncement(27910, "Kept", 1, 8, 0, "1"));
            pollServerSlot(slot, NOW_MS);
            ASSERT_TRUE(serverTable.announcementTaken[slot]);
        }
        writableServerTable.acceptedMs[slot] = NOW_MS - connection.ageMs;
        slots.push_back(slot);
    }
    int mirrored = addMirrored(ipv4(10, 1, 1, 1), 27960, "Mirrored");

    uint32_t timeoutsBefore = serviceStats.announceTimeouts;
    EXPECT_EQ(shedIdleRegistrations(NOW_MS), 4);
    for (size_t i = 0; i < slots.size(); i++)
        EXPECT_EQ(isLocal(slots[i]), !connections[i].shedFirst) << "connection " << i;
    EXPECT_EQ(shedIdleRegistrations(NOW_MS), 2);
    for (size_t i = 0; i < slots.size(); i++)
        EXPECT_EQ(isLocal(slots[i]), !connections[i].shedFirst && !connections[i].shedLater) << "connection " << i;
    EXPECT_EQ(shedIdleRegistrations(NOW_MS), 0);
    EXPECT_EQ(serviceStats.announceTimeouts - timeoutsBefore, 6u);
    EXPECT_TRUE(serverTable.inUse[mirrored]);
    EXPECT_EQ(serverTable.port[slots[0]], 27910);
}

}  // namespace
