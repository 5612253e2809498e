// An upgrade in place inside a servernet of two real list servers, each on
// a host of its own (tap_switch.h): the upgraded one keeps its link, so its
// peer logs no down, keeps every entry, and hears the later changes over
// the same link. Needs root and /dev/net/tun; skips without them.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/mesh_fixture.h"
#include "support/qrtest.h"
#include "support/service_fixture.h"
#include "upgrade/upgrade_kit.h"

namespace {

constexpr int A = 0;
constexpr int B = 1;

class MeshUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = tapUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (!meshMake(&mesh_, 2, 0, &why)) GTEST_SKIP() << "cannot make the test network: " << why;
    }

    void TearDown() override {
        bool keep = HasFailure();
        if (keep)
            for (const std::string& dir : mesh_.dirs) printf("list server directory kept: %s\n", dir.c_str());
        meshRemove(&mesh_, keep);
    }

    std::string logOf(int i) { return readFile(mesh_.dirs[static_cast<size_t>(i)] + "/qrserve.log"); }

    MESH mesh_;
};

TEST_F(MeshUpgrade, ThePeerSeesNoDownAndHearsLaterChanges) {
    for (int i = 0; i < mesh_.size; i++) ASSERT_TRUE(meshStart(&mesh_, i));
    std::string why;
    ASSERT_TRUE(waitUntil([&] { return (why = meshLinksDown(&mesh_)).empty(); }, 10000)) << why;
    for (uint16_t port = 7000; port < 7020; port++) ASSERT_TRUE(meshRegister(&mesh_, A, port, 2));
    for (uint16_t port = 7100; port < 7110; port++) ASSERT_TRUE(meshRegister(&mesh_, B, port, 2));
    // On both: A lists its own, B's copy waits behind it.
    ASSERT_TRUE(meshRegister(&mesh_, A, 7200, 1));
    ASSERT_TRUE(meshRegister(&mesh_, B, 7200, 1));
    ASSERT_TRUE(waitUntil([&] { return (why = meshUntrue(&mesh_)).empty(); }, 5000)) << why;

    UPGRADE_SERVER view;
    view.dir = mesh_.dirs[A];
    pid_t old = mesh_.pids[A];
    ASSERT_EQ(kill(old, SIGUSR2), 0);
    pid_t successor = takeSuccessor(awaitOutcome(view, ""));
    ASSERT_GT(successor, 0) << currentOutcome(view);
    mesh_.pids[A] = successor;
    EXPECT_EQ(waitExit(old, 40000), 0);

    EXPECT_TRUE(meshUntrue(&mesh_).empty()) << meshUntrue(&mesh_);
    EXPECT_TRUE(meshLinksDown(&mesh_).empty()) << meshLinksDown(&mesh_);
    // Changes on both sides go over the kept link both ways.
    ASSERT_TRUE(meshRegister(&mesh_, A, 7050, 3));
    ASSERT_TRUE(meshRegister(&mesh_, B, 7150, 3));
    meshUnregister(&mesh_, A, 7000);
    // The copy that waited comes in as A's own goes.
    meshUnregister(&mesh_, A, 7200);
    const char update[2] = {0, 7};
    ASSERT_TRUE(sendAll(meshRegistration(&mesh_, A, 7001), update, 2));
    ASSERT_TRUE(waitUntil([&] { return (why = meshUntrue(&mesh_)).empty(); }, 5000)) << why;
    EXPECT_TRUE(waitUntil([&] { return fetch(meshIp(&mesh_, B), 10057).find(":7001 mirror") != std::string::npos &&
                                       fetch(meshIp(&mesh_, B), 10057).find("[7/16] Game 7001") != std::string::npos; },
                          5000))
        << fetch(meshIp(&mesh_, B), 10057);

    for (int i : {A, B}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logOf(i).find(" down ("), std::string::npos) << logOf(i);
    }
    // One link from the start: up once on each side, never again.
    for (int i : {A, B}) {
        std::string log = logOf(i);
        size_t first = log.find(" up (");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(log.find(" up (", first + 1), std::string::npos) << log;
    }
    std::string status = fetch(meshIp(&mesh_, B), 10055);
    EXPECT_EQ(statusField(status, "Lost servernet connections"), "0");
}

}  // namespace
