// The notices to a service manager, received the way systemd receives
// them: a datagram socket of the test's own named in NOTIFY_SOCKET. Ready
// only once every port accepts connections, a status line on every change
// and only then, the watchdog ping from the loop (and none while the
// process is stopped), reloading around a restart, stopping on SIGTERM.
// Loopback addresses 127.0.12.x.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "list/list.h"
#include "net/net.h"
#include "proto/proto.h"
#include "servernet/servernet.h"
#include "service/service.h"
#include "shell/shell.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
#include "list/list_testing.h"

namespace {

// The manager's end: bound in the test's scratch directory.
struct NOTIFY_LISTENER {
    int fd = -1;
    std::string path;
};

bool openNotifyListener(NOTIFY_LISTENER* listener, const std::string& dir) {
    listener->path = dir + "/notify.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener->path.size() >= sizeof address.sun_path) return false;
    strcpy(address.sun_path, listener->path.c_str());
    listener->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return listener->fd >= 0 && bind(listener->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void closeNotifyListener(NOTIFY_LISTENER* listener) {
    if (listener->fd >= 0) close(listener->fd);
    listener->fd = -1;
}

int msUntil(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The next notice within timeoutMs, or "" when none came. With skipPings,
// watchdog pings are passed over.
std::string nextNotice(const NOTIFY_LISTENER& listener, int timeoutMs, bool skipPings = false) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        pollfd waiter{listener.fd, POLLIN, 0};
        if (poll(&waiter, 1, msUntil(end)) != 1) return "";
        ssize_t got = recv(listener.fd, buffer, sizeof buffer, 0);
        if (got <= 0) return "";
        if (skipPings && got == 10 && memcmp(buffer, "WATCHDOG=1", 10) == 0) continue;
        // The descriptor store's upkeep has tests of its own.
        if (got >= 7 && memcmp(buffer, "FDSTORE", 7) == 0) continue;
        return std::string(buffer, static_cast<size_t>(got));
    }
}

// Every notice that arrives within ms.
std::vector<std::string> noticesFor(const NOTIFY_LISTENER& listener, int ms) {
    std::vector<std::string> notices;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (msUntil(end) > 0) {
        std::string notice = nextNotice(listener, msUntil(end));
        if (!notice.empty()) notices.push_back(notice);
    }
    return notices;
}


// The signal lines of a process's status and of each of its threads'.
std::string signalState(pid_t pid) {
    std::string out;
    std::string base = "/proc/" + std::to_string(pid);
    for (const auto& task : std::filesystem::directory_iterator(base + "/task")) {
        std::string status = readFile(task.path().string() + "/status");
        out += task.path().filename().string() + ":";
        for (const char* key : {"State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigCgt:"}) {
            size_t at = status.find(key);
            if (at != std::string::npos) out += " " + status.substr(at, status.find('\n', at) - at);
        }
        out += " wchan: " + readFile(task.path().string() + "/wchan") + "\n";
    }
    return out;
}

class NotifyProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_TRUE(openNotifyListener(&manager, dir));
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        closeNotifyListener(&manager);
        std::filesystem::remove_all(dir);
    }
    // watchdogUs 0: no watchdog asked for. watchdogPid 0: the child's own.
    void start(const std::string& ip, uint64_t watchdogUs = 0, pid_t watchdogPid = 0) {
        writeFile(dir + "/qrserve.reg", settingsWithHostName(ip));
        std::string socketPath = manager.path;
        pid = spawnQrserve(dir, [=] {
            setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
            if (watchdogUs) {
                setenv("WATCHDOG_USEC", std::to_string(watchdogUs).c_str(), 1);
                setenv("WATCHDOG_PID", std::to_string(watchdogPid ? watchdogPid : getpid()).c_str(), 1);
            }
            return true;
        });
        ASSERT_GT(pid, 0);
    }
    // SIGTERM: STOPPING=1 comes, then the process ends with status 0.
    void expectStopOnSigterm() {
        kill(pid, SIGTERM);
        EXPECT_EQ(nextNotice(manager, 10000, true), "STOPPING=1");
        EXPECT_EQ(waitExit(pid, 10000), 0);
        pid = -1;
    }

    std::string dir;
    NOTIFY_LISTENER manager;
    pid_t pid = -1;
};

TEST_F(NotifyProcessTest, ReadyOnceEveryPortListensThenStatusOnEveryChange) {
    const std::string ip = "127.0.12.10";
    // A peer that accepts: its connect, begun at the start, brings it up in
    // the first tick.
    int peer = listenOn("127.0.12.11", PORT_SERVERNET);
    ASSERT_GE(peer, 0);
    writeFile(dir + "/Servers.txt", "127.0.12.11\n");
    start(ip);
    ASSERT_EQ(nextNotice(manager, 10000), "READY=1\nSTATUS=0 servers, 0 mirrored, 0 of 1 peers up")
        << readFile(dir + "/stderr.txt");
    EXPECT_EQ(nextNotice(manager, 5000), "STATUS=0 servers, 0 mirrored, 1 of 1 peers up");
    for (uint16_t port : {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII}) {
        SCOPED_TRACE(port);
        int fd = connectTo(ip, port, 1000);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
    int peerConnection = accept(peer, nullptr, nullptr);
    ASSERT_GE(peerConnection, 0);

    int game = connectTo(ip, PORT_REGISTER);
    ASSERT_GE(game, 0);
    ASSERT_TRUE(sendAll(game, makeAnnouncement(7100, "Notified", 1, 8, 0, "1")));
    EXPECT_EQ(nextNotice(manager, 5000), "STATUS=1 servers, 0 mirrored, 1 of 1 peers up");
    close(peerConnection);
    EXPECT_EQ(nextNotice(manager, 5000), "STATUS=1 servers, 0 mirrored, 0 of 1 peers up");
    close(game);
    EXPECT_EQ(nextNotice(manager, 5000), "STATUS=0 servers, 0 mirrored, 0 of 1 peers up");
    // Nothing changes, so nothing is sent; no watchdog was asked for.
    EXPECT_EQ(noticesFor(manager, 500), std::vector<std::string>{});
    expectStopOnSigterm();
    close(peer);
}

TEST_F(NotifyProcessTest, WatchdogPingsFromTheLoopAndNotWhileItIsStopped) {
    start("127.0.12.14", 200000);
    ASSERT_EQ(nextNotice(manager, 10000).rfind("READY=1\n", 0), 0u) << readFile(dir + "/stderr.txt");
    // Every 100 ms, half the interval: at least a few in a second.
    std::vector<std::string> running = noticesFor(manager, 1000);
    EXPECT_GE(running.size(), 4u);
    for (const std::string& notice : running) EXPECT_EQ(notice, "WATCHDOG=1");

    kill(pid, SIGSTOP);
    noticesFor(manager, 100);  // a ping sent just before the stop
    EXPECT_EQ(noticesFor(manager, 800), std::vector<std::string>{});
    kill(pid, SIGCONT);
    EXPECT_EQ(nextNotice(manager, 1000), "WATCHDOG=1");
    expectStopOnSigterm();
}

// SIGHUP: reloading, then ready again with the status, whether the reload
// was taken or refused.
TEST_F(NotifyProcessTest, ReloadIsReloadingThenReady) {
    start("127.0.12.18");
    ASSERT_EQ(nextNotice(manager, 10000).rfind("READY=1\n", 0), 0u) << readFile(dir + "/stderr.txt");
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "refused" : "taken");
        if (broken) writeFile(dir + "/Servers.txt", "\n");
        kill(pid, SIGHUP);
        std::string reloading = nextNotice(manager, 10000, true);
        EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u)
            << reloading << "\nits standard error:\n" << readFile(dir + "/stderr.txt") << "its log:\n"
            << readFile(dir + "/qrserve.log") << "its signals:\n" << signalState(pid);
        EXPECT_EQ(nextNotice(manager, 10000, true), "READY=1\nSTATUS=0 servers, 0 mirrored, 0 of 0 peers up");
    }
    expectStopOnSigterm();
}

// The interval is meant for another process: no ping.
TEST_F(NotifyProcessTest, NoWatchdogPingsWhenTheIntervalIsAnotherProcesss) {
    start("127.0.12.15", 200000, getpid());
    ASSERT_EQ(nextNotice(manager, 10000).rfind("READY=1\n", 0), 0u) << readFile(dir + "/stderr.txt");
    EXPECT_EQ(noticesFor(manager, 600), std::vector<std::string>{});
    expectStopOnSigterm();
}

// In this process: a restart under a new name is reloading, then ready.
class NotifyLoopTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        clearRequests();
        ASSERT_TRUE(openNotifyListener(&manager, dir));
        setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        netShutdown();
        closeNotifyListener(&manager);
        ScratchDirTest::TearDown();
    }
    NOTIFY_LISTENER manager;
};

TEST_F(NotifyLoopTest, RestartIsReloadingThenReadyAndQuitIsStopping) {
    writeSettings(settingsWithHostName("127.0.12.16"));
    netInit();
    installSignalHandlers();
    restartRequested = true;
    strcpy(newHostName, "127.0.12.17");
    raise(SIGTERM);
    EXPECT_EQ(mainLoop(), 0);
    EXPECT_STREQ(hostName, "127.0.12.17");
    std::vector<std::string> notices = noticesFor(manager, 200);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0], "READY=1\nSTATUS=0 servers, 0 mirrored, 0 of 0 peers up");
    const std::string reloading = "RELOADING=1\nMONOTONIC_USEC=";
    EXPECT_EQ(notices[1].rfind(reloading, 0), 0u) << notices[1];
    std::string stamp = notices[1].substr(std::min(reloading.size(), notices[1].size()));
    EXPECT_TRUE(!stamp.empty() && stamp[0] != '0' && stamp.find_first_not_of("0123456789") == std::string::npos)
        << notices[1];
    EXPECT_EQ(notices[2], "READY=1\nSTATUS=0 servers, 0 mirrored, 0 of 0 peers up");
    EXPECT_EQ(notices[3], "STOPPING=1");
}

// Without NOTIFY_SOCKET the loop sends nothing, even with a watchdog set.
TEST_F(NotifyLoopTest, NothingWithoutNotifySocket) {
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "100000", 1);
    writeSettings(settingsWithHostName("127.0.12.18"));
    netInit();
    startManagerLink();
    EXPECT_FALSE(managerLinked());
    EXPECT_EQ(watchdogPeriodMs(), 0u);
    installSignalHandlers();
    raise(SIGTERM);
    EXPECT_EQ(mainLoop(), 0);
    unsetenv("WATCHDOG_USEC");
    EXPECT_EQ(noticesFor(manager, 200), std::vector<std::string>{});
}

// Which entries and peers the status line counts.
TEST(NotifyStatus, CountsAnnouncedLocalMirroredAndPeersOtherThanItself) {
    clearServerTable();
    memset(peerTable, 0, sizeof peerTable);
    peerCount = 0;
    struct ENTRY {
        uint16_t port;
        int32_t origin;
    };
    // Two announced locals, one not yet announced, three mirrored.
    const ENTRY entries[] = {{7000, -1}, {7001, -1}, {0, -1}, {7002, 0}, {7003, 1}, {7004, 1}};
    int slot = 0;
    for (const ENTRY& entry : entries) {
        setServerKey(slot, 0x7F000001, entry.port);
        markSlotUsed(slot);
        writableServerTable.origin[slot] = entry.origin;
        slot++;
    }
    NET_HANDLE* connected = reinterpret_cast<NET_HANDLE*>(&peerTable[0]);  // never dereferenced
    peerCount = 4;
    peerTable[0].connection = connected;
    peerTable[1].isSelf = true;
    peerTable[3].connection = connected;
    char text[128];
    int length = formatNotifyStatus(text, sizeof text);
    EXPECT_STREQ(text, "2 servers, 3 mirrored, 2 of 3 peers up");
    EXPECT_EQ(length, static_cast<int>(strlen(text)));
    EXPECT_EQ(formatNotifyStatus(text, 10), 9);
    EXPECT_STREQ(text, "2 servers");
    memset(peerTable, 0, sizeof peerTable);
    peerCount = 0;
    clearServerTable();
}

}  // namespace
