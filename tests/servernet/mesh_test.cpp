// Three real list servers in three network namespaces, joined by a bridge in
// a fourth that the test itself joins. Each names all three in Servers.txt;
// game servers register with each, and every list server must show the whole
// directory, lose a killed peer's entries within a second, and have it all
// back within a second of the peer's return. Needs root and iproute2; the
// test skips without them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/qrtest.h"

namespace {

// Builds a small network out of namespaces, runs one list server process in each of three, and
// judges them only by what they send over TCP. The Mesh fixture makes the network and the settings
// folders, moves the test thread onto the bridge, and undoes it all in TearDown, even after a
// skip. The test then starts the servers in index order, registers the game servers, and polls the
// dump and list ports until the directory matches GAME_SERVERS. One index runs through names,
// folders, process ids and addresses.
constexpr int LIST_SERVERS = 3;
const char* const LIST_SERVER_IPS[LIST_SERVERS] = {"198.18.0.1", "198.18.0.2", "198.18.0.3"};
// The test's own address on the bridge: game servers and the stranger.
const char* const BRIDGE_IP = "198.18.0.100";

// The listServer field indexes LIST_SERVER_IPS. Ports must differ across the whole table, because
// listPorts identifies an entry by its port alone.
struct GAME_SERVER {
    int listServer;
    uint16_t port;
    const char* name;
};
const GAME_SERVER GAME_SERVERS[] = {
    {0, 20001, "Alpha one"}, {0, 20002, "Alpha two"}, {1, 20011, "Bravo"}, {2, 20021, "Charlie"}};

bool run(const std::string& command) {
    // Only an exit status of 0 counts as success, so a missing program fails just like a failing
    // command.
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Namespaces of earlier runs whose test process has gone.
void removeStaleNamespaces() {
    DIR* dir = opendir("/run/netns");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        int pid = 0;
        char rest[32];
        // Both conversions must match, so "qrsn-4711-br" gives pid 4711 and other namespaces are
        // left alone.
        if (sscanf(entry->d_name, "qrsn-%d-%31s", &pid, rest) != 2) continue;
        // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM, means
        // that it does, so a run still in progress keeps its namespaces.
        if (kill(pid, 0) != 0 && errno == ESRCH) run(std::string("ip netns del ") + entry->d_name);
    }
    closedir(dir);
}

// "ip:port" -> "local" or "mirror", from the ASCII dump.
std::map<std::string, std::string> dumpKinds(const std::string& ip) {
    std::map<std::string, std::string> kinds;
    std::string dump = fetch(ip, 10057, 2000);
    size_t at = 0;
    while (at < dump.size()) {
        size_t end = dump.find("\r\n", at);
        if (end == std::string::npos) break;
        std::string line = dump.substr(at, end - at);
        size_t first = line.find(' ');
        // With no space in the line, first + 1 wraps to 0 and this search fails as well, so the
        // line is skipped below.
        size_t second = line.find(' ', first + 1);
        if (first != std::string::npos && second != std::string::npos)
            kinds[line.substr(0, first)] = line.substr(first + 1, second - first - 1);
        at = end + 2;
    }
    return kinds;
}

// The ports in the list packet; empty on a malformed packet.
std::set<uint16_t> listPorts(const std::string& ip) {
    std::set<uint16_t> ports;
    std::string packet = fetch(ip, 10053, 2000);
    // The packet opens with a seven-byte header; anything shorter or different gives the empty
    // set.
    if (packet.size() < 7 || packet.compare(0, 7, std::string("\x07LIST\x01\x01", 7)) != 0) return {};
    for (size_t at = 7; at < packet.size();) {
        size_t length = static_cast<uint8_t>(packet[at]);
        // Each entry begins with its own length, that byte included. Below 7 it could not hold the
        // port, and a length of 0 would keep the loop in place forever.
        if (length < 7 || at + length > packet.size()) return {};
        // The port is little-endian: bytes 0x21 0x4E make 0x4E21, which is 20001. The casts keep
        // bytes above 0x7F from being sign-extended.
        ports.insert(static_cast<uint16_t>(static_cast<uint8_t>(packet[at + 5]) |
                                           static_cast<uint8_t>(packet[at + 6]) << 8));
        at += length;
    }
    return ports;
}

long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

}  // namespace

class Mesh : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (!run("ip -V")) GTEST_SKIP() << "iproute2 (ip) is not installed";
        removeStaleNamespaces();
        // The pid in the prefix keeps parallel runs apart and lets a later run recognise
        // leftovers. Names are set before the network is made, so TearDown can delete a half-built
        // one.
        std::string prefix = "qrsn-" + std::to_string(getpid()) + "-";
        bridge_ = prefix + "br";
        for (int i = 0; i < LIST_SERVERS; i++) names_[i] = prefix + static_cast<char>('a' + i);
        std::string failed = makeNetwork();
        if (!failed.empty()) GTEST_SKIP() << "cannot make the test network: " << failed;
        // Must be opened before setns below, since afterwards the same path would lead to the
        // bridge namespace.
        originalNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int bridgeNs = open(("/run/netns/" + bridge_).c_str(), O_RDONLY | O_CLOEXEC);
        bool joined = bridgeNs >= 0 && setns(bridgeNs, CLONE_NEWNET) == 0;
        if (bridgeNs >= 0) close(bridgeNs);
        if (!joined) GTEST_SKIP() << "cannot join the bridge namespace";
        for (int i = 0; i < LIST_SERVERS; i++) {
            dirs_[i] = makeTempDir();
            std::string peers;
            for (const char* ip : LIST_SERVER_IPS) peers += std::string(ip) + "\n";
            writeFile(dirs_[i] + "/Servers.txt", peers);
            writeFile(dirs_[i] + "/qrserve.reg", settingsWithHostName(LIST_SERVER_IPS[i]));
        }
    }

    void TearDown() override {
        for (int fd : gameFds_)
            if (fd >= 0) close(fd);
        // The servers are stopped and the thread moved back before the names are deleted, because
        // a namespace lives on while a process is still inside it.
        for (int i = 0; i < LIST_SERVERS; i++) stop(i);
        if (originalNs_ >= 0) {
            setns(originalNs_, CLONE_NEWNET);
            close(originalNs_);
        }
        for (int i = 0; i < LIST_SERVERS; i++)
            if (!names_[i].empty()) run("ip netns del " + names_[i]);
        if (!bridge_.empty()) run("ip netns del " + bridge_);
    }

    // Empty on success, else the command that failed.
    std::string makeNetwork() {
        std::vector<std::string> commands = {
            "ip netns add " + bridge_,
            "ip -n " + bridge_ + " link set lo up",
            "ip -n " + bridge_ + " link add br0 type bridge",
            "ip -n " + bridge_ + " link set br0 up",
            "ip -n " + bridge_ + " addr add " + BRIDGE_IP + "/24 dev br0",
        };
        for (int i = 0; i < LIST_SERVERS; i++) {
            std::string port = std::string("v") + static_cast<char>('a' + i);
            commands.push_back("ip netns add " + names_[i]);
            commands.push_back("ip -n " + names_[i] + " link set lo up");
            // One cable per list server: for i = 1, "vb" on the bridge leads to eth0 in the
            // namespace ending in "-b". That namespace has to exist already, as the far end is
            // created inside it.
            commands.push_back("ip -n " + bridge_ + " link add " + port + " type veth peer name eth0 netns " +
                               names_[i]);
            commands.push_back("ip -n " + bridge_ + " link set " + port + " master br0");
            commands.push_back("ip -n " + bridge_ + " link set " + port + " up");
            commands.push_back("ip -n " + names_[i] + " addr add " + LIST_SERVER_IPS[i] + "/24 dev eth0");
            commands.push_back("ip -n " + names_[i] + " link set eth0 up");
        }
        for (const std::string& command : commands)
            if (!run(command)) return command;
        return "";
    }

    // Starts list server i inside its namespace and waits until it serves.
    bool start(int i) {
        int ns = open(("/run/netns/" + names_[i]).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return false;
        pid_t pid = spawnQrserve(dirs_[i], [ns] {
            // Has the kernel kill the process when its parent dies, so a crashed test leaves no
            // list server running.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            return setns(ns, CLONE_NEWNET) == 0;
        });
        close(ns);
        if (pid < 0) return false;
        pids_[i] = pid;
        return waitUntil(
            [&] {
                // An early exit also returns true, to end the wait at once. The pid of -1 then
                // makes the final check report failure instead of waiting out the 8 seconds.
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pids_[i] = -1;
                    return true;
                }
                int fd = connectTo(LIST_SERVER_IPS[i], 10057, 500);
                if (fd >= 0) close(fd);
                return fd >= 0;
            },
            8000) && pids_[i] > 0;
    }

    void stop(int i, int signal = SIGTERM) {
        // This guard matters: kill with pid -1 would signal every process that root may signal.
        if (pids_[i] <= 0) return;
        kill(pids_[i], signal);
        if (waitExit(pids_[i], 5000) == -1 && signal != SIGKILL) {
            kill(pids_[i], SIGKILL);
            waitpid(pids_[i], nullptr, 0);
        }
        pids_[i] = -1;
    }

    bool registerGames(int listServer) {
        for (const GAME_SERVER& game : GAME_SERVERS) {
            if (game.listServer != listServer) continue;
            int fd = connectTo(LIST_SERVER_IPS[listServer], 10054);
            if (fd < 0) return false;
            // The socket stays open until TearDown. It was opened from the bridge, so the list
            // server sees BRIDGE_IP as the game server's address.
            gameFds_.push_back(fd);
            if (!sendAll(fd, makeAnnouncement(game.port, game.name, 1, 8, 0x02, "0.5b"))) return false;
        }
        return true;
    }

    // Every game server shown on list server i, "local" where it registered.
    bool showsWholeDirectory(int i, std::string* why) {
        std::map<std::string, std::string> kinds = dumpKinds(LIST_SERVER_IPS[i]);
        std::set<uint16_t> ports = listPorts(LIST_SERVER_IPS[i]);
        for (const GAME_SERVER& game : GAME_SERVERS) {
            std::string key = std::string(BRIDGE_IP) + ":" + std::to_string(game.port);
            std::string want = game.listServer == i ? "local" : "mirror";
            // Looking up a missing key adds it with an empty kind, which never equals the wanted
            // one, so the function returns before the size check could count it.
            if (kinds[key] != want || !ports.count(game.port)) {
                *why = LIST_SERVER_IPS[i] + std::string(" shows ") + key + " as \"" + kinds[key] +
                       "\", wanted " + want + (ports.count(game.port) ? "" : "; not in the list packet");
                return false;
            }
        }
        // All four expected keys are present by now, so a different size means extra entries.
        if (kinds.size() != std::size(GAME_SERVERS)) {
            *why = LIST_SERVER_IPS[i] + std::string(" shows extra entries");
            return false;
        }
        return true;
    }

    bool allShowWholeDirectory(std::string* why) {
        for (int i = 0; i < LIST_SERVERS; i++)
            if (!showsWholeDirectory(i, why)) return false;
        return true;
    }

    // True when no list server but the gone one shows one of its games.
    bool othersDropped(int gone) {
        size_t remaining = 0;
        // Adds one for each game server registered elsewhere: with list server 0 gone, Bravo and
        // Charlie remain, making 2.
        for (const GAME_SERVER& game : GAME_SERVERS) remaining += game.listServer != gone;
        for (int i = 0; i < LIST_SERVERS; i++) {
            if (i == gone) continue;
            std::map<std::string, std::string> kinds = dumpKinds(LIST_SERVER_IPS[i]);
            for (const GAME_SERVER& game : GAME_SERVERS)
                if (game.listServer == gone &&
                    kinds.count(std::string(BRIDGE_IP) + ":" + std::to_string(game.port)))
                    return false;
            // An empty dump from a failed fetch would otherwise pass as a successful drop.
            if (kinds.size() != remaining) return false;
        }
        return true;
    }

    std::string bridge_;
    std::string names_[LIST_SERVERS];
    std::string dirs_[LIST_SERVERS];
    // -1 means not running; stop and start rely on it.
    pid_t pids_[LIST_SERVERS] = {-1, -1, -1};
    int originalNs_ = -1;
    std::vector<int> gameFds_;
};

TEST_F(Mesh, ThreeListServersMirrorEachOther) {
    // start returns only once the server accepts connections, so the order is fixed. The success
    // rates below depend on it: 0 of 2, 1 of 2, then 2 of 2.
    for (int i = 0; i < LIST_SERVERS; i++) ASSERT_TRUE(start(i)) << "list server " << i;
    for (int i = 0; i < LIST_SERVERS; i++) ASSERT_TRUE(registerGames(i));
    std::string why;
    ASSERT_TRUE(waitUntil([&] { return allShowWholeDirectory(&why); }, 5000)) << why;

    // The status pages count the servernet from the real peer tables. Each
    // list server tried the peers started before it and found the later
    // ones refusing.
    const char* const attempts[LIST_SERVERS] = {"2 (  0% success)", "2 ( 50% success)",
                                                "2 (100% success)"};
    for (int i = 0; i < LIST_SERVERS; i++) {
        SCOPED_TRACE(LIST_SERVER_IPS[i]);
        std::string status = fetch(LIST_SERVER_IPS[i], 10055, 2000);
        EXPECT_NE(status.find("Servernet connection attempts    : " + std::string(attempts[i]) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(status.find("Connections to other list servers [2/3]\r\n"), std::string::npos);
        for (int peer = 0; peer < LIST_SERVERS; peer++) {
            std::string line = std::to_string(peer + 1) + ". " + LIST_SERVER_IPS[peer];
            // A server's own row ends right after its address. The others carry an uptime whose
            // last digit is left open, so anything under ten seconds matches.
            line += peer == i ? "\r\n" : " (0 Days, 0:00:0";
            EXPECT_NE(status.find(line), std::string::npos) << line;
        }
    }

    // A stranger on the bridge is turned away.
    int stranger = connectTo(LIST_SERVER_IPS[1], 10056);
    ASSERT_GE(stranger, 0);
    EXPECT_EQ(readAll(stranger, 3000), "Mommy told me never to talk to strangers.");
    close(stranger);

    // The first list server dies; the others hold outgoing connections to it.
    auto killed = std::chrono::steady_clock::now();
    // SIGKILL leaves no chance to announce removals, so the others have only the broken connection
    // to go by.
    kill(pids_[0], SIGKILL);
    waitpid(pids_[0], nullptr, 0);
    pids_[0] = -1;
    // The wait is longer than the one-second limit, so a slow drop is still measured and reported.
    ASSERT_TRUE(waitUntil([&] { return othersDropped(0); }, 5000));
    long dropMs = msSince(killed);
    EXPECT_LT(dropMs, 1000) << "entries of the killed list server lingered";
    printf("entries of the killed list server gone after %ld ms\n", dropMs);

    // It comes back, connects to both, and its game servers register again.
    ASSERT_TRUE(start(0));
    // The clock starts once the server accepts connections, so its startup is not counted, but
    // registration and polling are.
    auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(registerGames(0));
    ASSERT_TRUE(waitUntil([&] { return allShowWholeDirectory(&why); }, 5000)) << why;
    long restoreMs = msSince(restarted);
    EXPECT_LT(restoreMs, 1000) << "the directory took too long to come back";
    printf("whole directory back on all three after %ld ms\n", restoreMs);
}
