// Replies fair by address behind a slow uplink: the real qrserve with a full
// directory in a network namespace of the test's own, its side of the link
// held to 100 Mbit/s (tbf), while one client address holds 64 connections
// that fetch the list (or the dump) in a loop. Fairness is judged by what
// each side got, not by the clock: another client's whole answer takes a
// fair part of the bytes sent while it comes, it starts ahead of the flood
// connections that came before it, and none that came after it is
// answered first. How long it takes is bench/abuse's figure. Needs root,
// iproute2 and tc; skips without them.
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
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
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

// What the flood has been sent so far, and a count of its connections in
// the order they were made, which the client's connections share: an
// answer that ends tells whether one made after it has ended first.
struct FLOOD {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> made{0};
    // The latest place in that order of a flood connection that ended with
    // the whole answer.
    std::atomic<uint64_t> latestAnswered{0};
    std::atomic<int> fetches{0};
    // For each connection of the flood, its place while it waits for the
    // first byte of its answer, else 0.
    std::atomic<uint64_t> waiting[FLOOD_CONNECTIONS] = {};
    size_t wholeBytes = 0;
};

// One whole answer to the client, beside what the flood got meanwhile.
struct FETCHED {
    size_t bytes = 0;
    bool clean = false;
    uint64_t floodBytes = 0;   // sent to the flood while the answer came
    bool overtaken = false;    // a flood connection made later ended first
    int earlierWaiting = 0;    // flood connections made before it still waiting at its first byte
};

FETCHED fetchBeside(const std::string& source, uint16_t port, FLOOD* flood) {
    FETCHED fetched;
    int fd = connectWithin(source, SERVER_IP, port, 5000);
    if (fd < 0) return fetched;
    uint64_t place = flood ? ++flood->made : 0;
    // The share is counted from the answer's first byte: making it is the
    // server's work, not the uplink's, and slower under a sanitizer or load.
    char first = 0;
    pollfd waiter{fd, POLLIN, 0};
    ssize_t n = poll(&waiter, 1, 10000) == 1 ? recv(fd, &first, 1, 0) : -1;
    uint64_t floodBefore = flood ? flood->bytes.load() : 0;
    if (flood)
        for (const std::atomic<uint64_t>& other : flood->waiting) {
            uint64_t at = other.load();
            fetched.earlierWaiting += at > 0 && at < place;
        }
    STREAM_READ got = n == 1 ? readToTheEnd(fd, 10000) : STREAM_READ{};
    close(fd);
    fetched.bytes = n == 1 ? got.bytes.size() + 1 : 0;
    fetched.clean = got.clean;
    if (flood) {
        fetched.floodBytes = flood->bytes.load() - floodBefore;
        fetched.overtaken = flood->latestAnswered.load() > place;
    }
    return fetched;
}

// The client's part of the bytes sent while its answer came.
double shareOf(const FETCHED& fetched) {
    return static_cast<double>(fetched.bytes) / static_cast<double>(fetched.bytes + fetched.floodBytes);
}

// One connection of the flood, fetching again and again until stop; a
// fetch still waiting for its turn is dropped at once then.
void floodLoop(uint16_t port, FLOOD* flood, int index) {
    char buffer[65536];
    while (!flood->stop.load()) {
        int fd = connectWithin(FLOOD_IP, SERVER_IP, port, 1000);
        if (fd < 0) continue;
        uint64_t place = ++flood->made;
        flood->waiting[index] = place;
        size_t got = 0;
        for (;;) {
            pollfd waiter{fd, POLLIN, 0};
            if (flood->stop.load()) break;
            if (poll(&waiter, 1, 50) != 1) continue;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                flood->waiting[index] = 0;
                got += static_cast<size_t>(n);
                flood->bytes += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0 && got >= flood->wholeBytes) {
                flood->fetches++;
                uint64_t latest = flood->latestAnswered.load();
                while (latest < place && !flood->latestAnswered.compare_exchange_weak(latest, place)) {
                }
            }
            break;
        }
        flood->waiting[index] = 0;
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
        server_.dir = scratch_.path;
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
        ASSERT_TRUE(waitUntil([&] { return (got = fetchBeside(CLIENT_IP, PORT_LIST, nullptr).bytes) == listBytes(); }, 30000))
            << "not every game server listed: " << got << " of " << listBytes() << " bytes";
    }

    static size_t listBytes() { return LIST_HEADER_SIZE + static_cast<size_t>(MAX_SERVERS) * (7 + SERVER_NAME_MAX); }

    // A few fetches by the client while the flood runs. Two addresses
    // share the uplink: fair by address the client's answer starts while
    // flood connections made before it still wait (served in the order
    // they came, it would wait for the flood's whole queue), no flood
    // connection made after it is answered first, and once it starts it
    // takes about a third to a half of what is sent, at least a sixteenth
    // (served by connection, one part in 65). The middle one of five must
    // hold: one slow fetch now and then is TCP's business, not the
    // server's. The flood's own fetches must go on too.
    void expectFairShare(const char* what, uint16_t port, size_t wholeBytes) {
        FETCHED alone = fetchBeside(CLIENT_IP, port, nullptr);
        ASSERT_TRUE(alone.clean) << what << " alone did not end in order";
        ASSERT_GE(alone.bytes, wholeBytes);
        FLOOD flood;
        flood.wholeBytes = wholeBytes;
        std::vector<std::thread> threads;
        for (int i = 0; i < FLOOD_CONNECTIONS; i++) threads.emplace_back(floodLoop, port, &flood, i);
        // Until the uplink is full of the flood's answers.
        waitUntil([&] { return flood.fetches.load() > 0; }, 10000);
        std::vector<double> shares;
        int outOfTurn = 0;
        for (int i = 0; i < 5; i++) {
            FETCHED fetched = fetchBeside(CLIENT_IP, port, &flood);
            bool whole = fetched.clean && fetched.bytes >= wholeBytes;
            shares.push_back(whole ? shareOf(fetched) : 0);
            outOfTurn += !whole || fetched.overtaken || fetched.earlierWaiting == 0;
        }
        flood.stop.store(true);
        for (std::thread& thread : threads) thread.join();
        std::sort(shares.begin(), shares.end());
        printf("%s: under the flood the client took %.0f%% of the bytes in the middle, %.0f%% at least; "
               "%d of 5 out of turn or cut; %d flood fetches\n",
               what, 100 * shares[2], 100 * shares[0], outOfTurn, flood.fetches.load());
        EXPECT_GE(shares[2], 1.0 / 16) << what << ": the client's part of the uplink under a one-address flood";
        EXPECT_LT(outOfTurn, 3) << what << ": not answered ahead of the flood's queue";
        EXPECT_GT(flood.fetches.load(), 0) << "the flood's own " << what << " fetches were not served";
    }

    std::string serverNs_;
    std::string clientNs_;
    int originalNs_ = -1;
    SCRATCH_DIR scratch_;  // outlives the server, which TearDown stops
    QRSERVE_PROCESS server_;
    std::vector<int> fills_;
};

TEST_F(ReplyFairness, AListAndADumpGetTheirShareWhileOneAddressFloodsThem) {
    expectFairShare("list", PORT_LIST, listBytes());
    // A dump line for each game server: its address at least.
    expectFairShare("dump", PORT_ASCII, static_cast<size_t>(MAX_SERVERS) * 40);
}

}  // namespace
