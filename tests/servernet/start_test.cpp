// The real qrserve started with a bad Servers.txt ends with status 1 and the
// message on standard error before opening any port; without the file it
// runs with no peers. Each case has its own scratch directory, and each
// test its own 127.0.4.x address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/qrtest.h"

namespace {

// Runs qrserve in dir until it ends; its exit status, or -1.
int runToExit(const std::string& dir) {
    pid_t pid = spawnQrserve(dir);
    if (pid < 0) return -1;
    int status = waitExit(pid, 10000);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return status;
}

}  // namespace

TEST(ServersFileStart, BadFilesEndTheStart) {
    struct START_CASE {
        const char* what;
        std::string servers;
        std::string message;
    };
    std::string nine;
    for (int i = 0; i < 9; i++) nine += "127.0.4." + std::to_string(60 + i) + "\n";
    const std::string long65(65, 'l');
    const std::vector<START_CASE> cases = {
        {"blank line at the end", "127.0.4.61\n\n", "No hostname found on line 2\n"},
        {"name of 65 characters", long65 + " ; far too long\n",
         "Hostname of server \"" + long65 + "\" too long\n"},
        {"nine names", nine, "Too many servers in Servers.txt (at most 8)\n"},
    };
    for (const START_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        std::string dir = makeTempDir();
        writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.4.50"));
        writeFile(dir + "/Servers.txt", row.servers);
        EXPECT_EQ(runToExit(dir), 1);
        EXPECT_EQ(readFile(dir + "/stderr.txt"), row.message);
        int fd = connectTo("127.0.4.50", 10053, 500);
        EXPECT_LT(fd, 0) << "a port was opened";
        if (fd >= 0) close(fd);
    }
}

TEST(ServersFileStart, NoFileMeansNoPeers) {
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.4.51"));
    pid_t pid = spawnQrserve(dir);
    ASSERT_GT(pid, 0);
    std::string status;
    bool served = waitUntil([&] {
        status = fetch("127.0.4.51", 10055, 1000);
        return !status.empty() || waitpid(pid, nullptr, WNOHANG) == pid;
    });
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid, 5000), 0);
    ASSERT_TRUE(served);
    EXPECT_NE(status.find("Servernet connection attempts    : 0 (  0% success)\r\n"), std::string::npos);
    EXPECT_NE(status.find("Lost servernet connections       : 0\r\n"), std::string::npos);
    size_t peers = status.find("\r\n\r\nConnections to");
    ASSERT_NE(peers, std::string::npos);
    EXPECT_EQ(status.substr(peers), "\r\n\r\nConnections to other list servers [0/0]\r\n");
}

// Every link up and down reaches the log with its reason: a peer that takes
// the connection and then closes it, and a stranger turned away.
TEST(ServersFileStart, PeerUpsAndDownsAreLogged) {
    int peer = listenOn("127.0.45.21", 10056);
    ASSERT_GE(peer, 0);
    std::string dir = makeTempDir();
    writeFile(dir + "/Servers.txt", "127.0.45.21\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, "127.0.45.20", dir));
    ASSERT_TRUE(waitUntil([&] {
        pollfd waiter{peer, POLLIN, 0};
        return poll(&waiter, 1, 0) == 1;
    }));
    close(accept(peer, nullptr, nullptr));
    int stranger = connectFrom("127.0.45.22", "127.0.45.20", 10056);
    ASSERT_GE(stranger, 0);
    EXPECT_EQ(readAll(stranger, 3000), "Mommy told me never to talk to strangers.");
    close(stranger);
    EXPECT_TRUE(waitUntil([&] {
        std::string log = readFile(dir + "/qrserve.log");
        return log.find("SNET: Peer 127.0.45.21 down (closed)\r\n") != std::string::npos &&
               log.find("SNET: Refused 127.0.45.22 as a stranger\r\n") != std::string::npos;
    }));
    EXPECT_EQ(stopQrserve(&server), 0);
    std::string log = readFile(dir + "/qrserve.log");
    EXPECT_NE(log.find("SNET: Peer 127.0.45.21 up (connected to it)\r\n"), std::string::npos) << log;
    close(peer);
}
