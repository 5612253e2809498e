// Three real list servers on a switch this test controls (tap_switch.h),
// put through the faults a mesh meets: a peer restarting at once, a peer
// whose host loses power, a silent partition, heavy loss, a game server
// moving while the old list server's remove is late, a game server
// registered on two list servers, and all three starting at the same
// moment. Every scenario ends with every list server listing exactly the
// live game servers, each once, within the time it states. Needs root and
// /dev/net/tun; skips without them.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/mesh_fixture.h"
#include "support/qrtest.h"

namespace {

constexpr int A = 0;
constexpr int B = 1;
constexpr int C = 2;

long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TAP_LINK cutLink() {
    TAP_LINK link;
    link.cut = true;
    return link;
}

// True while the list server has not closed the registration.
bool stillRegistered(int fd) {
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, 0) == 0) return true;
    char byte;
    // Keep-alive bytes are all a list server ever sends a game server.
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

}  // namespace

class MeshFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = tapUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!meshMake(&mesh_, 3, 0, &why)) GTEST_SKIP() << "cannot make the test network: " << why;
    }

    void TearDown() override {
        bool keep = HasFailure();
        if (keep)
            for (const std::string& dir : mesh_.dirs) printf("list server directory kept: %s\n", dir.c_str());
        meshRemove(&mesh_, keep);
    }

    // Starts all three and waits for the whole mesh.
    bool startAll() {
        for (int i = 0; i < mesh_.size; i++)
            if (!meshStart(&mesh_, i)) {
                ADD_FAILURE() << "list server " << i << " did not start";
                return false;
            }
        std::string down;
        if (waitUntil([&] { return (down = meshLinksDown(&mesh_)).empty(); }, 10000)) return true;
        ADD_FAILURE() << "10 s after the start: " << down;
        return false;
    }

    bool registerAll(int i, const std::vector<uint16_t>& ports) {
        for (uint16_t port : ports)
            if (!meshRegister(&mesh_, i, port)) {
                ADD_FAILURE() << "cannot register port " << port << " on list server " << i;
                return false;
            }
        return true;
    }

    // Every running list server lists exactly the live game servers within
    // timeoutMs; the milliseconds it took, or -1 with the difference.
    long truthWithin(int timeoutMs) {
        auto start = std::chrono::steady_clock::now();
        std::string why;
        if (waitUntil([&] { return (why = meshUntrue(&mesh_)).empty(); }, timeoutMs)) return msSince(start);
        ADD_FAILURE() << "after " << timeoutMs << " ms:" << why;
        return -1;
    }

    // The directory that a side of a partition can know: the game servers
    // registered on its own list servers.
    std::map<std::string, std::string> sideExpected(int i, const std::vector<int>& side) {
        std::map<std::string, std::string> expected;
        for (const auto& game : mesh_.games)
            for (int at : side)
                if (game.second.count(at))
                    expected[meshGameKey(&mesh_, game.first)] = game.second.count(i) ? "local" : "mirror";
        return expected;
    }

    void partitionHeals(int changeAfterMs);

    MESH mesh_;
};

// Killed and started again before its peers can see the old connections go:
// the new connections replace the old ones, and the old entries go with
// them.
TEST_F(MeshFaults, PeerRestartingAtOnceLeavesNoGhost) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(registerAll(A, {21001, 21002}));
    ASSERT_TRUE(registerAll(B, {21011}));
    ASSERT_TRUE(registerAll(C, {21021}));
    ASSERT_GE(truthWithin(5000), 0);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("restart " + std::to_string(round + 1));
        meshStop(&mesh_, A, SIGKILL);
        ASSERT_TRUE(meshStart(&mesh_, A));
        ASSERT_TRUE(registerAll(A, {static_cast<uint16_t>(21003 + round)}));
        long took = truthWithin(5000);
        ASSERT_GE(took, 0);
        printf("restart %d: every list server true after %ld ms\n", round + 1, took);
    }
}

// The peer's host loses power: its connections end without a FIN or a
// reset reaching anyone, and it comes back a few seconds later with other
// game servers.
TEST_F(MeshFaults, PowerCutPeerComesBackWithOnlyItsLiveGames) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(registerAll(A, {22001, 22002}));
    ASSERT_TRUE(registerAll(B, {22011}));
    ASSERT_TRUE(registerAll(C, {22021}));
    ASSERT_GE(truthWithin(5000), 0);
    tapSetHostLinks(&mesh_.net, A, {B, C}, cutLink());
    meshStop(&mesh_, A, SIGKILL);
    ASSERT_TRUE(meshStart(&mesh_, A));
    ASSERT_TRUE(registerAll(A, {22003, 22004}));
    sleepMs(8000);
    tapHealAll(&mesh_.net);
    long took = truthWithin(30000);
    ASSERT_GE(took, 0);
    printf("power cut: every list server true %ld ms after the link returned\n", took);
}

// One list server cut off from the others, with no FIN or reset; a
// departure on it and an arrival on the other side come changeAfterMs into
// the cut. Each side drops the other's entries within 45 s of the cut (+1 s
// for the test's own polling), and after the heal all three hand out the
// same, true directory within 30 s.
void MeshFaults::partitionHeals(int changeAfterMs) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(registerAll(A, {23001, 23002}));
    ASSERT_TRUE(registerAll(B, {23011}));
    ASSERT_TRUE(registerAll(C, {23021}));
    ASSERT_GE(truthWithin(5000), 0);
    auto cut = std::chrono::steady_clock::now();
    tapSetHostLinks(&mesh_.net, A, {B, C}, cutLink());
    sleepMs(changeAfterMs);
    meshUnregister(&mesh_, A, 23002);
    ASSERT_TRUE(registerAll(B, {23012}));

    std::string why;
    bool seen = waitUntil(
        [&] {
            for (int i : {A, B, C}) {
                std::vector<int> side = i == A ? std::vector<int>{A} : std::vector<int>{B, C};
                why = meshUntrueAt(&mesh_, i, sideExpected(i, side));
                if (!why.empty()) return false;
            }
            return true;
        },
        static_cast<int>(46000 - msSince(cut)));
    long seenMs = msSince(cut);
    EXPECT_TRUE(seen) << "46 s into the partition:" << why;
    printf("partition seen on both sides after %ld ms\n", seenMs);

    // Long enough for a retried link to fail a few more times.
    sleepMs(static_cast<int>(std::max(0L, 55000 - msSince(cut))));
    tapHealAll(&mesh_.net);
    long took = truthWithin(30000);
    ASSERT_GE(took, 0);
    printf("partition healed: every list server true after %ld ms\n", took);
}

// The changes' messages go out at once: data unacknowledged on A's links
// and on B's from the start; C's end stays idle for its keep-alive to see.
TEST_F(MeshFaults, SilentPartitionIsSeenAndHeals) { partitionHeals(0); }

// The links stay quiet for 20 s, long enough for their keep-alive probes to
// go unanswered, before the first messages go out on A's links and B's: the
// loss is still seen within 45 s of the cut, not of those messages.
TEST_F(MeshFaults, SilentPartitionWithLateMessagesIsSeenInTime) { partitionHeals(20000); }

// 40% of the frames between list servers lost for 20 s while game servers
// come and go; once the links are clean, every list server is true within
// 30 s.
TEST_F(MeshFaults, HeavyLossThenCleanConverges) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(registerAll(A, {24001, 24002}));
    ASSERT_TRUE(registerAll(B, {24011, 24012}));
    ASSERT_TRUE(registerAll(C, {24021, 24022}));
    ASSERT_GE(truthWithin(5000), 0);
    TAP_LINK lossy;
    lossy.loss = 0.4;
    tapSetPair(&mesh_.net, A, B, lossy);
    tapSetPair(&mesh_.net, A, C, lossy);
    tapSetPair(&mesh_.net, B, C, lossy);
    // Each step one list server's oldest game server leaves, a new one
    // registers there, and another changes its player count.
    std::vector<std::vector<uint16_t>> ports = {{24001, 24002}, {24011, 24012}, {24021, 24022}};
    uint16_t next = 24100;
    for (int step = 0; step < 10; step++) {
        int at = step % 3;
        meshUnregister(&mesh_, at, ports[at].front());
        ports[at].erase(ports[at].begin());
        ports[at].push_back(next);
        ASSERT_TRUE(registerAll(at, {next++}));
        int other = (at + 1) % 3;
        std::string update = {'\0', static_cast<char>(step + 2)};
        sendAll(meshRegistration(&mesh_, other, ports[other].front()), update);
        sleepMs(2000);
    }
    tapHealAll(&mesh_.net);
    long took = truthWithin(30000);
    ASSERT_GE(took, 0);
    printf("after the loss: every list server true after %ld ms\n", took);
}

// A game server leaves one list server and registers on the next at once,
// while the old one's frames to its peers take 300 ms: the late remove
// must not close the new registration nor leave a ghost.
TEST_F(MeshFaults, MoveWithDelayedRemoveKeepsTheNewRegistration) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(registerAll(A, {25001}));
    ASSERT_TRUE(registerAll(B, {25011}));
    ASSERT_TRUE(registerAll(C, {25021}));
    ASSERT_GE(truthWithin(5000), 0);
    const int moves[][2] = {{A, B}, {B, C}, {C, A}};
    for (const auto& move : moves) {
        SCOPED_TRACE("move " + std::to_string(move[0]) + " -> " + std::to_string(move[1]));
        TAP_LINK slow;
        slow.delayMs = 300;
        for (int other : {A, B, C})
            if (other != move[0]) tapSetLink(&mesh_.net, move[0], other, slow);
        meshUnregister(&mesh_, move[0], 25001);
        ASSERT_TRUE(registerAll(move[1], {25001}));
        sleepMs(1000);
        EXPECT_TRUE(stillRegistered(meshRegistration(&mesh_, move[1], 25001))) << "the new registration was closed";
        ASSERT_GE(truthWithin(3000), 0);
        tapHealAll(&mesh_.net);
    }
}

// One game server registered on two list servers, as redundancy: listed
// once on each list server, still everywhere while either registration
// lives (also when one of the two list servers dies), gone everywhere
// within 1 s of the last one ending.
TEST_F(MeshFaults, GameOnTwoListServersIsListedOnceAndOutlivesOne) {
    ASSERT_TRUE(startAll());
    ASSERT_TRUE(registerAll(A, {26001}));
    ASSERT_TRUE(registerAll(B, {26001}));
    ASSERT_TRUE(registerAll(C, {26021}));
    ASSERT_GE(truthWithin(3000), 0);

    meshUnregister(&mesh_, A, 26001);
    ASSERT_GE(truthWithin(2000), 0) << "with only B's registration left";
    ASSERT_TRUE(registerAll(A, {26001}));
    ASSERT_GE(truthWithin(2000), 0) << "registered on both again";

    meshStop(&mesh_, A, SIGKILL);
    const std::string key = meshGameKey(&mesh_, 26001);
    auto lost = std::chrono::steady_clock::now();
    while (msSince(lost) < 2000) {
        for (int i : {B, C}) {
            MESH_LISTING listing = meshListing(meshIp(&mesh_, i));
            ASSERT_TRUE(listing.fetched);
            ASSERT_NE(std::find(listing.list.begin(), listing.list.end(), key), listing.list.end())
                << key << " vanished from list server " << i << " " << msSince(lost) << " ms after A was lost";
        }
    }
    EXPECT_TRUE(stillRegistered(meshRegistration(&mesh_, B, 26001))) << "B closed the healthy registration";
    ASSERT_GE(truthWithin(1000), 0);

    meshUnregister(&mesh_, B, 26001);
    long gone = truthWithin(1000);
    ASSERT_GE(gone, 0) << "the game server outlived its last registration";
    printf("gone everywhere %ld ms after its last registration ended\n", gone);
}

// All three started in the same moment, four times over: every link is up
// within 10 s each time, whichever side's connect wins.
TEST_F(MeshFaults, SimultaneousStartBringsEveryLinkUp) {
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("start " + std::to_string(round + 1));
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(meshSpawnTogether(&mesh_, {A, B, C}));
        for (int i : {A, B, C}) ASSERT_TRUE(meshWaitServing(&mesh_, i)) << "list server " << i;
        std::string down;
        bool up = waitUntil([&] { return (down = meshLinksDown(&mesh_)).empty(); },
                            static_cast<int>(std::max(0L, 10000 - msSince(start))));
        long took = msSince(start);
        ASSERT_TRUE(up) << "10 s after the start: " << down;
        printf("start %d: every link up %ld ms after the start\n", round + 1, took);
        for (int i : {A, B, C}) ASSERT_TRUE(registerAll(i, {static_cast<uint16_t>(27001 + i * 10 + round)}));
        ASSERT_GE(truthWithin(3000), 0);
        for (int i : {A, B, C}) meshStop(&mesh_, i, SIGKILL);
    }
}
