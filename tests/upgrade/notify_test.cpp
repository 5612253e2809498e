// An upgrade in place as a service manager sees it, over a datagram socket
// of the test's own named in NOTIFY_SOCKET, each notice with its sender's
// PID as the kernel tells it: the old process says it reloads and names
// the new one the main process, the new one says it is ready and pings
// the watchdog the manager set; nobody says it stops.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/qrtest.h"
#include "upgrade/upgrade_kit.h"

namespace {

struct NOTICE {
    pid_t pid;
    std::string text;
};

int openManager(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The notices that come within ms.
std::vector<NOTICE> noticesWithin(int fd, int ms) {
    std::vector<NOTICE> notices;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        pollfd waiter{fd, POLLIN, 0};
        if (left <= 0 || poll(&waiter, 1, left) <= 0) return notices;
        char text[512];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{text, sizeof text};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd, &message, 0);
        if (got <= 0) continue;
        NOTICE notice{-1, std::string(text, static_cast<size_t>(got))};
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header && header->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials;
            memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            notice.pid = credentials.pid;
        }
        notices.push_back(notice);
    }
}

bool anyFrom(const std::vector<NOTICE>& notices, pid_t pid, const std::string& start) {
    for (const NOTICE& notice : notices)
        if (notice.pid == pid && notice.text.rfind(start, 0) == 0) return true;
    return false;
}

TEST(UpgradeNotices, TheManagerFollowsTheNewMainProcessAndTheServiceStaysActive) {
    UPGRADE_SERVER server;
    server.dir = makeTempDir();
    std::string path = server.dir + "/notify.sock";
    int manager = openManager(path);
    ASSERT_GE(manager, 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    bool started = startUpgradeServer(&server, QRSERVE_BIN, "127.0.25.5", "", true);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(started);
    pid_t old = server.pid;
    EXPECT_TRUE(anyFrom(noticesWithin(manager, 1000), old, "READY=1"));

    ASSERT_EQ(kill(old, SIGUSR2), 0);
    pid_t successor = takeSuccessor(awaitOutcome(server, ""));
    ASSERT_GT(successor, 0) << currentOutcome(server);
    server.pid = successor;
    std::vector<NOTICE> notices = noticesWithin(manager, 1500);
    EXPECT_TRUE(anyFrom(notices, old, "RELOADING=1"));
    EXPECT_TRUE(anyFrom(notices, old, "MAINPID=" + std::to_string(successor)));
    EXPECT_TRUE(anyFrom(notices, successor, "READY=1"));
    EXPECT_TRUE(anyFrom(notices, successor, "WATCHDOG=1"));
    for (const NOTICE& notice : notices) EXPECT_EQ(notice.text.find("STOPPING=1"), std::string::npos) << notice.pid;
    // MAINPID= comes before the new one's READY=1.
    size_t named = notices.size(), ready = notices.size();
    for (size_t i = 0; i < notices.size(); i++) {
        if (notices[i].text.rfind("MAINPID=", 0) == 0 && named == notices.size()) named = i;
        if (notices[i].pid == successor && notices[i].text.rfind("READY=1", 0) == 0 && ready == notices.size())
            ready = i;
    }
    EXPECT_LT(named, ready);
    EXPECT_EQ(waitExit(old, 40000), 0);
    close(manager);
    stopUpgradeServer(&server);
}

}  // namespace
