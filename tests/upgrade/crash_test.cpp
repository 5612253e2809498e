// A crash that the service manager restarts, under a manager of the tests'
// own that keeps a file descriptor store as sd_notify(3) describes it (a
// datagram socket taking FDSTORE=1 with FDNAME= and FDSTOREREMOVE=1) and
// hands the store back at the restart as sd_listen_fds(3) describes it
// (fds 3.., LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID of the child itself).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/peer_fixture.h"
#include "support/qrtest.h"
#include "upgrade/upgrade_kit.h"

namespace {

constexpr int GAMES = 12;
constexpr int FIRST_SLOT_PLACE = 16;
constexpr int FIRST_PEER_PLACE = FIRST_SLOT_PLACE + 8192;

struct STORED {
    std::string name;
    int fd;
};

struct TEST_MANAGER {
    std::string path;
    int socket = -1;
    std::mutex lock;
    std::vector<STORED> store;
    std::atomic<bool> stop{false};
    std::thread thread;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void applyNotice(TEST_MANAGER* manager, const std::string& text, const std::vector<int>& fds) {
    std::string name = "stored";
    bool add = false, remove = false;
    for (const std::string& line : lines(text)) {
        if (line == "FDSTORE=1") add = true;
        if (line == "FDSTOREREMOVE=1") remove = true;
        if (line.rfind("FDNAME=", 0) == 0) name = line.substr(7);
    }
    std::lock_guard<std::mutex> guard(manager->lock);
    if (remove) {
        for (const STORED& stored : manager->store)
            if (stored.name == name) close(stored.fd);
        std::erase_if(manager->store, [&](const STORED& stored) { return stored.name == name; });
    }
    for (int fd : fds) {
        if (add)
            manager->store.push_back({name, fd});
        else
            close(fd);
    }
}

// One notice; false when none was waiting.
bool receiveNotice(TEST_MANAGER* manager, int waitMs) {
    pollfd waiter{manager->socket, POLLIN, 0};
    if (poll(&waiter, 1, waitMs) <= 0) return false;
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
    iovec part{text, sizeof text - 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(manager->socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0) return false;
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* at = reinterpret_cast<const int*>(CMSG_DATA(header));
        fds.insert(fds.end(), at, at + count);
    }
    applyNotice(manager, std::string(text, static_cast<size_t>(got)), fds);
    return true;
}

bool openManager(TEST_MANAGER* manager) {
    manager->path = makeTempDir() + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, manager->path.c_str(), sizeof address.sun_path - 1);
    manager->socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(manager->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    manager->thread = std::thread([manager] {
        while (!manager->stop) receiveNotice(manager, 20);
    });
    return true;
}

void closeManager(TEST_MANAGER* manager) {
    manager->stop = true;
    if (manager->thread.joinable()) manager->thread.join();
    for (const STORED& stored : manager->store) close(stored.fd);
    manager->store.clear();
    if (manager->socket >= 0) close(manager->socket);
    std::filesystem::remove_all(std::filesystem::path(manager->path).parent_path());
}

// What a crash leaves: every notice sent before it taken in.
void drainManager(TEST_MANAGER* manager) {
    manager->stop = true;
    manager->thread.join();
    while (receiveNotice(manager, 0)) {
    }
    manager->stop = false;
    manager->thread = std::thread([manager] {
        while (!manager->stop) receiveNotice(manager, 20);
    });
}

size_t storedCount(TEST_MANAGER* manager, const std::string& prefix) {
    std::lock_guard<std::mutex> guard(manager->lock);
    return static_cast<size_t>(std::count_if(manager->store.begin(), manager->store.end(),
                                             [&](const STORED& s) { return s.name.rfind(prefix, 0) == 0; }));
}

int slotsStored(TEST_MANAGER* manager) {
    int count = 0;
    for (int slot = 0; slot < GAMES; slot++)
        count += storedCount(manager, "sock-" + std::to_string(FIRST_SLOT_PLACE + slot)) == 1 ? 1 : 0;
    return count;
}

std::string newestStateName(TEST_MANAGER* manager) {
    std::lock_guard<std::mutex> guard(manager->lock);
    std::string newest;
    for (const STORED& stored : manager->store)
        if (stored.name.rfind("state-", 0) == 0) newest = stored.name;
    return newest.empty() ? "none" : newest;
}

// A state written since a take-up (not "state-0-...").
bool takenUpStateStored(TEST_MANAGER* manager) {
    std::string name = newestStateName(manager);
    return name.rfind("state-", 0) == 0 && name.rfind("state-0-", 0) != 0;
}

// The store handed over as fds 3.. of the child, LISTEN_PID its own.
bool startUnderManager(UPGRADE_SERVER* server, TEST_MANAGER* manager, const std::string& ip, bool handStore) {
    if (server->dir.empty()) server->dir = makeTempDir();
    server->ip = ip;
    writeFile(server->dir + "/qrserve.reg", settingsWithHostName(ip));
    std::vector<int> fds;
    std::string names;
    if (handStore) {
        std::lock_guard<std::mutex> guard(manager->lock);
        for (const STORED& stored : manager->store) {
            fds.push_back(stored.fd);
            names += (names.empty() ? "" : ":") + stored.name;
        }
    }
    std::string notify = manager->path;
    SPAWN_SPEC spec;
    spec.argv = {QRSERVE_BIN};
    spec.dir = server->dir;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    spec.enterChild = [fds, names, notify] {
        int top = 3 + static_cast<int>(fds.size());
        for (int fd : fds) top = std::max(top, fd + 1);
        std::vector<int> moved;
        for (int fd : fds) moved.push_back(fcntl(fd, F_DUPFD, top));
        for (size_t i = 0; i < moved.size(); i++) dup2(moved[i], 3 + static_cast<int>(i));
        close_range(3 + static_cast<unsigned>(fds.size()), ~0u, 0);
        setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        if (!fds.empty()) {
            setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
            setenv("LISTEN_FDNAMES", names.c_str(), 1);
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        }
        return true;
    };
    server->pid = spawnProgram(spec);
    if (server->pid < 0) return false;
    pid_t pid = server->pid;
    bool up = waitUntil(
        [&] { return waitpid(pid, nullptr, WNOHANG) == pid || (isListening(ip, 10053) && isListening(ip, 10057)); },
        10000);
    return up && kill(pid, 0) == 0;
}

void crash(UPGRADE_SERVER* server, TEST_MANAGER* manager) {
    kill(server->pid, SIGKILL);
    waitpid(server->pid, nullptr, 0);
    server->pid = -1;
    drainManager(manager);
}

bool listed(const UPGRADE_SERVER& server, int game, int players) {
    std::string name = "] Game " + std::to_string(game);
    for (const std::string& line : dumpLines(server))
        if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
            return line.find("[" + std::to_string(players) + "/16]") != std::string::npos;
    return false;
}


struct CrashTest : ::testing::Test {
    TEST_MANAGER manager;
    UPGRADE_SERVER server;
    void SetUp() override {
        ASSERT_TRUE(openManager(&manager));
    }
    void TearDown() override {
        stopUpgradeServer(&server);
        closeManager(&manager);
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
