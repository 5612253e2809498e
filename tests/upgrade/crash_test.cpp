// A crash that the service manager restarts, under the tests' own manager
// with a file descriptor store (support/store_manager.h): the restart
// takes up every registration and peer link, closes and names an entry
// whose socket is not its own, and starts clean after a second crash
// within a minute of a take-up.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <gtest/gtest.h>

#include "support/peer_fixture.h"
#include "support/qrtest.h"
#include "support/store_manager.h"
#include "upgrade/upgrade_kit.h"

namespace {

constexpr int GAMES = 12;
constexpr int FIRST_SLOT_PLACE = 16;
constexpr int FIRST_PEER_PLACE = FIRST_SLOT_PLACE + 8192;

int slotsStored(STORE_MANAGER* manager) {
    int count = 0;
    for (int slot = 0; slot < GAMES; slot++)
        count += storedCount(manager, "sock-" + std::to_string(FIRST_SLOT_PLACE + slot)) == 1 ? 1 : 0;
    return count;
}

// A state written since a take-up (not "state-0-...").
bool takenUpStateStored(STORE_MANAGER* manager) {
    std::string name = newestStateName(manager);
    return name.rfind("state-", 0) == 0 && name.rfind("state-0-", 0) != 0;
}

// The store handed over when handStore.
bool startUnderManager(UPGRADE_SERVER* server, STORE_MANAGER* manager, const std::string& ip, bool handStore) {
    if (server->dir.empty()) server->dir = makeTempDir();
    server->ip = ip;
    writeFile(server->dir + "/qrserve.reg", settingsWithHostName(ip));
    server->pid = spawnUnderManager(manager, QRSERVE_BIN, server->dir, handStore);
    if (server->pid < 0) return false;
    pid_t pid = server->pid;
    bool up = waitUntil(
        [&] { return waitpid(pid, nullptr, WNOHANG) == pid || (isListening(ip, 10053) && isListening(ip, 10057)); },
        10000);
    return up && kill(pid, 0) == 0;
}

void crash(UPGRADE_SERVER* server, STORE_MANAGER* manager) {
    crashUnderManager(manager, server->pid);
    server->pid = -1;
}

bool listed(const UPGRADE_SERVER& server, int game, int players) {
    std::string name = "] Game " + std::to_string(game);
    for (const std::string& line : dumpLines(server))
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
            return line.find("[" + std::to_string(players) + "/16]") != std::string::npos;
    return false;
}


struct CrashTest : ::testing::Test {
    STORE_MANAGER manager;
    UPGRADE_SERVER server;
    void SetUp() override {
        ASSERT_TRUE(openStoreManager(&manager));
    }
    void TearDown() override {
        stopUpgradeServer(&server);
        closeStoreManager(&manager);
    }
    // Every game registered and its socket stored with a state that lists it.
    void registerStored(const std::string& ip) {
        ASSERT_TRUE(startUnderManager(&server, &manager, ip, false));
        ASSERT_TRUE(registerGames(&server, GAMES));
        ASSERT_TRUE(waitUntil([&] { return dumpLines(server).size() == GAMES; }, 10000));
        ASSERT_TRUE(sendPlayers(&server, 3, 9));
        ASSERT_TRUE(waitUntil([&] { return listed(server, 3, 9); }, 5000));
        ASSERT_TRUE(waitUntil([&] { return slotsStored(&manager) == GAMES; }, 5000)) << slotsStored(&manager);
        // A tick for the state file of the last change.
        usleep(300 * 1000);
    }
};

TEST_F(CrashTest, ARestartTakesUpEveryRegistrationAndItsLaterCounts) {
    registerStored("127.0.24.2");
    std::vector<std::string> before = dumpLines(server);
    crash(&server, &manager);
    ASSERT_TRUE(startUnderManager(&server, &manager, server.ip, true));
    EXPECT_TRUE(waitUntil([&] { return dumpLines(server) == before; }, 5000));
    EXPECT_TRUE(listed(server, 3, 9));
    ASSERT_TRUE(sendPlayers(&server, 5, 11));
    EXPECT_TRUE(waitUntil([&] { return listed(server, 5, 11); }, 5000));
    EXPECT_NE(readFile(server.dir + "/qrserve.log").find("Crash state taken up: 12 servers"), std::string::npos);
    // The restart keeps the store current under its own take-up.
    EXPECT_TRUE(waitUntil([&] { return takenUpStateStored(&manager); }, 5000));
}

// The socket at game 2's place is no longer its connection; a stray
// name is no place at all.
TEST_F(CrashTest, AnEntryThatFailsItsCheckIsClosedAndNamed) {
    registerStored("127.0.24.3");
    crash(&server, &manager);
    {
        std::lock_guard<std::mutex> guard(manager.lock);
        for (STORED& stored : manager.store)
            if (stored.name == "sock-" + std::to_string(FIRST_SLOT_PLACE + 2)) {
                close(stored.fd);
                stored.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            }
        manager.store.push_back({"bogus", socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)});
    }
    ASSERT_TRUE(startUnderManager(&server, &manager, server.ip, true));
    EXPECT_TRUE(waitUntil([&] { return dumpLines(server).size() == GAMES - 1; }, 5000)) << dumpLines(server).size();
    EXPECT_FALSE(listed(server, 2, 2));
    EXPECT_TRUE(listed(server, 3, 9));
    std::string log = readFile(server.dir + "/qrserve.log");
    EXPECT_NE(log.find("Crash state: registration dropped (slot 2 127.0.26.3)"), std::string::npos) << log;
    EXPECT_NE(log.find("Crash state: socket dropped (bogus)"), std::string::npos) << log;
    EXPECT_TRUE(waitUntil([&] { return storedCount(&manager, "bogus") == 0; }, 5000));
}

// A state file that cannot be read brings a clean start, never a crash.
TEST_F(CrashTest, AStateThatCannotBeReadStartsClean) {
    registerStored("127.0.24.6");
    crash(&server, &manager);
    {
        std::lock_guard<std::mutex> guard(manager.lock);
        for (STORED& stored : manager.store)
            if (stored.name.rfind("state-", 0) == 0) {
                close(stored.fd);
                stored.fd = memfd_create("garbage", MFD_CLOEXEC);
                write(stored.fd, "QRSTATE\0garbage", 15);
            }
    }
    ASSERT_TRUE(startUnderManager(&server, &manager, server.ip, true));
    EXPECT_TRUE(waitUntil([&] { return dumpLines(server).empty(); }, 5000));
    EXPECT_NE(readFile(server.dir + "/qrserve.log").find("Crash state not taken up: "), std::string::npos);
    char byte;
    EXPECT_TRUE(waitUntil([&] { return recv(server.games[0], &byte, 1, MSG_DONTWAIT) == 0; }, 5000));
}

// Game servers learn of a clean start as of any restart: their
// connections end.
TEST_F(CrashTest, ASecondCrashWithinAMinuteOfATakeUpStartsClean) {
    registerStored("127.0.24.4");
    crash(&server, &manager);
    ASSERT_TRUE(startUnderManager(&server, &manager, server.ip, true));
    ASSERT_TRUE(waitUntil([&] { return dumpLines(server).size() == GAMES; }, 5000));
    ASSERT_TRUE(waitUntil([&] { return takenUpStateStored(&manager); }, 5000));
    crash(&server, &manager);
    ASSERT_TRUE(startUnderManager(&server, &manager, server.ip, true));
    EXPECT_TRUE(waitUntil([&] { return dumpLines(server).empty(); }, 5000)) << dumpLines(server).size();
    std::string log = readFile(server.dir + "/qrserve.log");
    EXPECT_NE(log.find("second crash within a minute"), std::string::npos) << log;
    char byte;
    EXPECT_TRUE(waitUntil([&] { return recv(server.games[0], &byte, 1, MSG_DONTWAIT) == 0; }, 5000));
}

// The peer's side of its link: no end and no new connection, and what it
// sends after the restart is applied.
TEST_F(CrashTest, APeerLinkAndItsEntriesComeThrough) {
    const std::string peerIp = "127.0.24.9";
    int peerListener = listenOn(peerIp, 10056);
    ASSERT_GE(peerListener, 0);
    server.dir = makeTempDir();
    writeFile(server.dir + "/Servers.txt", peerIp + "\n");
    registerStored("127.0.24.5");
    pollfd waiter{peerListener, POLLIN, 0};
    ASSERT_EQ(poll(&waiter, 1, 5000), 1);
    int link = accept4(peerListener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(link, 0);
    std::string add = addMessage(ipOf("127.0.30.1"), 7000, 0, "v1.1", 0, 1, 8, "Mirror");
    ASSERT_TRUE(sendAll(link, add.data(), add.size()));
    ASSERT_TRUE(waitUntil([&] { return dumpLines(server).size() == GAMES + 1; }, 5000));
    ASSERT_TRUE(waitUntil([&] { return storedCount(&manager, "sock-" + std::to_string(FIRST_PEER_PLACE)) == 1; }, 5000));
    usleep(300 * 1000);
    std::vector<std::string> before = dumpLines(server);
    crash(&server, &manager);
    ASSERT_TRUE(startUnderManager(&server, &manager, server.ip, true));
    EXPECT_TRUE(waitUntil([&] { return dumpLines(server) == before; }, 5000));
    std::string players = playersMessage(ipOf("127.0.30.1"), 7000, 5);
    ASSERT_TRUE(sendAll(link, players.data(), players.size()));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const std::string& line : dumpLines(server))
                if (line.find("Mirror") != std::string::npos) return line.find("[5/8]") != std::string::npos;
            return false;
        },
        5000));
    char bytes[4096];
    ssize_t got;
    while ((got = recv(link, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
    }
    EXPECT_TRUE(got < 0 && errno == EAGAIN) << "the link ended";
    EXPECT_EQ(poll(&waiter, 1, 0), 0) << "the peer was connected anew";
    close(link);
    close(peerListener);
}

}  // namespace
