// Replies fair by address behind a slow uplink: the real qrserve with a full
// directory in a network namespace of the test's own, its side of the link
// held to 100 Mbit/s (tbf), while one client address holds 64 connections
// that fetch the list (or the dump) in a loop. Another client's whole list
// and dump must come within max(0.5 s, 6 times their time alone). Needs
// root, iproute2 and tc; skips without them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "support/qrtest.h"
#include "support/service_fixture.h"

namespace {

const char* const SERVER_IP = "198.18.7.1";
const char* const FLOOD_IP = "198.18.7.2";   // fills the directory, then floods
const char* const CLIENT_IP = "198.18.7.3";  // the one who measures
constexpr int FLOOD_CONNECTIONS = 64;

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Namespaces of earlier runs whose test process has gone.
void removeStaleNamespaces() {
    DIR* dir = opendir("/run/netns");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        int pid = 0;
        char side = 0;
        if (sscanf(entry->d_name, "qrfair-%d-%c", &pid, &side) != 2) continue;
        if (kill(pid, 0) != 0 && errno == ESRCH) run(std::string("ip netns del ") + entry->d_name);
    }
    closedir(dir);
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One whole answer from source: its size and the milliseconds from the
// connect to its end, or -1 ms when it did not end in order.
struct FETCHED {
    size_t bytes = 0;
    double ms = -1;
};

FETCHED timedFetch(const std::string& source, uint16_t port) {
    auto start = std::chrono::steady_clock::now();
    int fd = connectWithin(source, SERVER_IP, port, 5000);
    if (fd < 0) return {};
    STREAM_READ got = readToTheEnd(fd, 10000);
    close(fd);
    FETCHED fetched;
    fetched.bytes = got.bytes.size();
    if (got.clean) fetched.ms = msSince(start);
    return fetched;
}

// One connection of the flood, fetching again and again until stop; a
// fetch still waiting for its turn is dropped at once then.
void floodLoop(uint16_t port, const std::atomic<bool>* stop, std::atomic<int>* fetches) {
    char buffer[65536];
    while (!stop->load()) {
        int fd = connectWithin(FLOOD_IP, SERVER_IP, port, 1000);
        if (fd < 0) continue;
        for (;;) {
            pollfd waiter{fd, POLLIN, 0};
            if (stop->load()) break;
            if (poll(&waiter, 1, 50) != 1) continue;
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) continue;
            if (got == 0) (*fetches)++;
            break;
        }
        close(fd);
    }
}

// A name as long as a list record holds: it runs on over the fields after
// it, so the list is as large as a full directory's can be.
std::string longestAnnouncement(int i) {
    std::string name = "Fair share game server #" + std::to_string(i);
    name.resize(SERVER_NAME_MAX, '.');
    std::string bytes = makeAnnouncement(static_cast<uint16_t>(20000 + i), "", 1, 8, 0, "1.0");
    bytes.replace(2, SERVER_NAME_MAX, name);
    return bytes;
}

class ReplyFairness : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (!run("ip -V") || !run("tc -V")) GTEST_SKIP() << "iproute2 (ip, tc) is not installed";
        removeStaleNamespaces();
        std::string prefix = "qrfair-" + std::to_string(getpid()) + "-";
        serverNs_ = prefix + "s";
        clientNs_ = prefix + "c";
        std::string failed = makeNetwork();
        if (!failed.empty()) GTEST_SKIP() << "cannot make the test network: " << failed;
        originalNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int clientNs = open(("/run/netns/" + clientNs_).c_str(), O_RDONLY | O_CLOEXEC);
        bool joined = clientNs >= 0 && setns(clientNs, CLONE_NEWNET) == 0;
        if (clientNs >= 0) close(clientNs);
        ASSERT_TRUE(joined) << "cannot join the client's namespace";
        raiseFileLimit();
        ASSERT_TRUE(startServer());
        fill();
    }

    void TearDown() override {
        for (int fd : fills_) close(fd);
        if (server_.pid > 0) {
            EXPECT_EQ(stopQrserve(&server_), 0);
        }
        if (originalNs_ >= 0) {
            setns(originalNs_, CLONE_NEWNET);
            close(originalNs_);
        }
        if (!serverNs_.empty()) run("ip netns del " + serverNs_);
        if (!clientNs_.empty()) run("ip netns del " + clientNs_);
    }

    // Empty on success, else the command that failed.
    std::string makeNetwork() {
        const std::string commands[] = {
            "ip netns add " + serverNs_,
            "ip netns add " + clientNs_,
            "ip -n " + serverNs_ + " link add eth0 type veth peer name eth0 netns " + clientNs_,
            "ip -n " + serverNs_ + " addr add " + SERVER_IP + "/24 dev eth0",
            "ip -n " + clientNs_ + " addr add " + FLOOD_IP + "/24 dev eth0",
            "ip -n " + clientNs_ + " addr add " + CLIENT_IP + "/24 dev eth0",
            "ip -n " + serverNs_ + " link set lo up",
            "ip -n " + clientNs_ + " link set lo up",
            "ip -n " + serverNs_ + " link set eth0 up",
            "ip -n " + clientNs_ + " link set eth0 up",
            // The server's uplink: what it sends goes out at 100 Mbit/s.
            "tc -n " + serverNs_ + " qdisc add dev eth0 root tbf rate 100mbit burst 32k latency 50ms",
        };
        for (const std::string& command : commands)
            if (!run(command)) return command;
        return "";
    }

    // One descriptor for each registration, and some to spare.
    static void raiseFileLimit() {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        rlim_t wanted = MAX_SERVERS + 512;
        if (limit.rlim_cur >= wanted) return;
        limit.rlim_cur = wanted;
        limit.rlim_max = std::max(limit.rlim_max, wanted);
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // In its namespace, one address (and its network) allowed the whole
    // directory.
    bool startServer() {
        server_.dir = makeTempDir();
        server_.ip = SERVER_IP;
        writeFile(server_.dir + "/qrserve.reg",
                  settingsWithHostName(SERVER_IP) +
                      settingsKey("Limits", {"\"Servers Per Address\"=dword:00002000",
                                             "\"Servers Per Network\"=dword:00002000"}));
        int ns = open(("/run/netns/" + serverNs_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return false;
        server_.pid = spawnQrserve(server_.dir, [ns] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            return setns(ns, CLONE_NEWNET) == 0;
        });
        close(ns);
        return server_.pid > 0 && waitUntil([&] {
                   int fd = connectTo(SERVER_IP, PORT_STATUS, 500);
                   if (fd >= 0) close(fd);
                   return fd >= 0;
               }, 10000);
    }

    void fill() {
        for (int i = 0; i < MAX_SERVERS; i++) {
            int fd = connectWithin(FLOOD_IP, SERVER_IP, PORT_REGISTER, 5000);
            ASSERT_GE(fd, 0) << "registration " << i;
            fills_.push_back(fd);
            ASSERT_TRUE(sendAll(fd, longestAnnouncement(i)));
        }
        size_t got = 0;
        ASSERT_TRUE(waitUntil([&] { return (got = timedFetch(CLIENT_IP, PORT_LIST).bytes) == listBytes(); }, 30000))
            << "not every game server listed: " << got << " of " << listBytes() << " bytes";
    }

    static size_t listBytes() { return LIST_HEADER_SIZE + static_cast<size_t>(MAX_SERVERS) * (7 + SERVER_NAME_MAX); }

    // A few fetches by the client alone, then a few while the flood runs:
    // the middle one of those must come within max(0.5 s, 6 times the best
    // alone). Before replies were fair by address it took the flood's whole
    // round, seconds; one slow fetch now and then is TCP's business, not
    // the server's, so the worst is only shown. The flood's own fetches
    // must go on too.
    void expectFairShare(const char* what, uint16_t port, size_t wholeBytes) {
        double alone = 1e9;
        for (int i = 0; i < 3; i++) {
            FETCHED fetched = timedFetch(CLIENT_IP, port);
            ASSERT_GE(fetched.ms, 0) << what << " alone did not end in order";
            ASSERT_GE(fetched.bytes, wholeBytes);
            alone = std::min(alone, fetched.ms);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> floodFetches{0};
        std::vector<std::thread> flood;
        for (int i = 0; i < FLOOD_CONNECTIONS; i++) flood.emplace_back(floodLoop, port, &stop, &floodFetches);
        // Until the uplink is full of the flood's answers.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<double> times;
        for (int i = 0; i < 5; i++) {
            FETCHED fetched = timedFetch(CLIENT_IP, port);
            times.push_back(fetched.ms < 0 || fetched.bytes < wholeBytes ? 1e9 : fetched.ms);
        }
        stop.store(true);
        for (std::thread& thread : flood) thread.join();
        std::sort(times.begin(), times.end());
        double target = std::max(500.0, 6 * alone);
        printf("%s: %.0f ms alone; under the flood %.0f ms in the middle, %.0f ms at worst (target %.0f ms); "
               "%d flood fetches\n",
               what, alone, times[2], times[4], target, floodFetches.load());
        EXPECT_LE(times[2], target) << what << " under a one-address flood";
        EXPECT_GT(floodFetches.load(), 0) << "the flood's own " << what << " fetches were not served";
    }

    std::string serverNs_;
    std::string clientNs_;
    int originalNs_ = -1;
    QRSERVE_PROCESS server_;
    std::vector<int> fills_;
};

TEST_F(ReplyFairness, AListAndADumpComeInTimeWhileOneAddressFloodsThem) {
    expectFairShare("list", PORT_LIST, listBytes());
    // A dump line for each game server: its address at least.
    expectFairShare("dump", PORT_ASCII, static_cast<size_t>(MAX_SERVERS) * 40);
}

}  // namespace
