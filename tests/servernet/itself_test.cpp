// The real qrserve given a Servers.txt that names itself, as every list
// server's file does: by its host name at a reload that brings the first
// Servers.txt; listening on all addresses in a network of its own, by a
// second loopback address; and on a host with two addresses of its own
// (a tap host), by the one its host name left at a reload. It never
// connects to itself, turns nothing away, and counts no peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/qrtest.h"
#include "support/tap_switch.h"

namespace {

bool logHas(const std::string& dir, const std::string& text) {
    return readFile(dir + "/qrserve.log").find(text) != std::string::npos;
}

// SIGHUP, then waits for the reload's line.
bool reloadTo(pid_t pid, const std::string& dir, const std::string& line) {
    kill(pid, SIGHUP);
    return waitUntil([&] { return logHas(dir, line); }, 10000);
}

// Any servernet line (a link up or down, one not reached, a stranger
// refused) within ms: it would be this list server meeting itself.
bool anyLinkWithin(const std::string& dir, int ms) {
    return waitUntil([&] { return logHas(dir, "SNET: "); }, ms);
}

std::string httpGet(const std::string& ip, const std::string& path) {
    int fd = connectTo(ip, 10058);
    if (fd < 0) return "";
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = readAll(fd, 5000);
    close(fd);
    return reply;
}

// httpGet from inside the network of process pid, on a thread of its own
// so that the test's own network stays as it is.
std::string httpGetInProcessNet(pid_t pid, const std::string& ip, const std::string& path) {
    std::string reply;
    std::thread fetcher([&] {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (setns(ns, CLONE_NEWNET) == 0) reply = httpGet(ip, path);
        close(ns);
    });
    fetcher.join();
    return reply;
}

void expectNoPeerCounted(const std::string& metrics) {
    EXPECT_NE(metrics.find("\nqrserve_peers_configured 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nqrserve_peer_connect_attempts_total 0\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("qrserve_peer_up{"), std::string::npos) << metrics;
}

}  // namespace

TEST(Itself, NamedByItsHostNameAtAReload) {
    const std::string ip = "127.0.45.40";
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip)) << readFile(server.dir + "/stderr.txt");
    writeFile(server.dir + "/Servers.txt", ip + "\n");
    ASSERT_TRUE(reloadTo(server.pid, server.dir, "Reloaded (changed: peers)")) << readFile(server.dir + "/qrserve.log");
    expectNoPeerCounted(httpGet(ip, "/metrics"));
    // Listed as itself on the status page, never tried.
    std::string status = fetch(ip, 10055);
    EXPECT_NE(status.find("Servernet connection attempts    : 0 (  0% success)\r\n"), std::string::npos) << status;
    EXPECT_FALSE(anyLinkWithin(server.dir, 3000)) << readFile(server.dir + "/qrserve.log");
    EXPECT_EQ(stopQrserve(&server), 0);
    std::filesystem::remove_all(server.dir);
}

// Listening on 0.0.0.0, every loopback address reaches this list server:
// the one its host name left and the one Servers.txt names beside it.
TEST(Itself, NamedByASecondAddressOfItsOwn) {
    pid_t probe = fork();
    if (probe == 0) _exit(enterOwnNetwork() ? 0 : 1);
    if (waitExit(probe, 5000) != 0) GTEST_SKIP() << "cannot make a network namespace (needs root)";
    const std::string everywhere = settingsKey("Network", {"\"Listen Address\"=\"0.0.0.0\""});
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.0.2") + everywhere);
    writeFile(dir + "/Servers.txt", "127.0.0.2\n127.0.0.3\n");
    pid_t pid = spawnQrserve(dir, enterOwnNetwork);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return listensInProcessNet(pid, "0.0.0.0", 10057); }, 10000))
        << readFile(dir + "/stderr.txt");
    EXPECT_FALSE(anyLinkWithin(dir, 3000)) << readFile(dir + "/qrserve.log");

    writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.0.3") + everywhere);
    EXPECT_TRUE(reloadTo(pid, dir, "Reloaded (changed: host-name)")) << readFile(dir + "/qrserve.log");
    EXPECT_FALSE(anyLinkWithin(dir, 3000)) << readFile(dir + "/qrserve.log");
    expectNoPeerCounted(httpGetInProcessNet(pid, "127.0.0.3", "/metrics"));
    QRSERVE_PROCESS server{pid, dir, "0.0.0.0"};
    EXPECT_EQ(stopQrserve(&server), 0);
    std::filesystem::remove_all(dir);
}

// The tap host goes with the test, whatever ended it.
class ItselfOnATapHost : public ::testing::Test {
protected:
    void TearDown() override { tapNetRemove(&net); }
    TAP_NET net;
};

TEST_F(ItselfOnATapHost, NamedByTheAddressItsHostNameLeft) {
    std::string why = tapUnsupported();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(tapNetMake(&net, 1, &why)) << why;
    const TAP_HOST& host = net.hosts[0];
    const std::string second = host.ip.substr(0, host.ip.rfind('.')) + ".200";
    ASSERT_EQ(system(("ip -n " + host.ns + " addr add " + second + "/24 dev tap0").c_str()), 0);
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName(host.ip));
    writeFile(dir + "/Servers.txt", host.ip + "\n");
    int ns = tapOpenHostNs(&net, 0);
    ASSERT_GE(ns, 0);
    pid_t pid = spawnQrserve(dir, [ns] { return setns(ns, CLONE_NEWNET) == 0; });
    close(ns);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return listensInProcessNet(pid, host.ip, 10057); }, 10000))
        << readFile(dir + "/stderr.txt");

    writeFile(dir + "/qrserve.reg", settingsWithHostName(second));
    EXPECT_TRUE(reloadTo(pid, dir, "Reloaded (changed: host-name,listen-address,web)")) << readFile(dir + "/qrserve.log");
    EXPECT_TRUE(listensInProcessNet(pid, second, 10057));
    EXPECT_FALSE(anyLinkWithin(dir, 3000)) << readFile(dir + "/qrserve.log");
    expectNoPeerCounted(httpGetInProcessNet(pid, second, "/metrics"));
    QRSERVE_PROCESS server{pid, dir, second};
    EXPECT_EQ(stopQrserve(&server), 0);
    std::filesystem::remove_all(dir);
}
