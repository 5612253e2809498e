// The mesh of list servers on tap hosts: their processes, the probe's game
// server registrations, and the directories read back from the dump port,
// the list port and the status page.
#include "support/mesh_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "support/qrtest.h"

namespace {

// meshMake prepares hosts and directories and leaves the calling thread in the probe's namespace,
// from which the other functions connect. The pids and games of MESH record what runs and what is
// registered, and the functions that start, stop, register and unregister keep them current.
// meshUntrue works out from games what each running list server must show and compares it with the
// fetched dump and list packet; meshLinksDown reads the peer connections from the status pages.
// meshRemove ends the processes before it takes down the hosts.
constexpr uint16_t PORT_LIST = 10053;
constexpr uint16_t PORT_REGISTER = 10054;
constexpr uint16_t PORT_STATUS = 10055;
constexpr uint16_t PORT_ASCII = 10057;

// Splits at CR LF. A tail without its line end is dropped and clears *whole: "a\r\nb" gives "a"
// and false. *whole is not touched otherwise, so the caller must set it to true first.
std::vector<std::string> dumpLines(const std::string& dump, bool* whole) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < dump.size()) {
        size_t end = dump.find("\r\n", at);
        if (end == std::string::npos) {
            *whole = false;
            break;
        }
        lines.push_back(dump.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Keeps the first two space-separated fields of each line and ignores the rest. A line with fewer
// than two spaces ends the parse, and what was added before it stays in the listing.
bool parseDump(const std::string& dump, MESH_LISTING* listing) {
    bool whole = true;
    for (const std::string& line : dumpLines(dump, &whole)) {
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second == std::string::npos) return false;
        listing->dump.emplace_back(line.substr(0, first), line.substr(first + 1, second - first - 1));
    }
    return whole;
}

bool parseListPacket(const std::string& packet, MESH_LISTING* listing) {
    if (packet.size() < 7 || packet.compare(0, 7, std::string("\x07LIST\x01\x01", 7)) != 0) return false;
    for (size_t at = 7; at < packet.size();) {
        size_t length = static_cast<uint8_t>(packet[at]);
        // The length byte counts itself. Seven is the least that holds the address and port read
        // below (offsets 1 to 6), and the second test keeps those reads inside the packet.
        // Refusing a zero length also keeps the loop moving.
        if (length < 7 || at + length > packet.size()) return false;
        auto byte = [&](size_t offset) { return static_cast<unsigned>(static_cast<uint8_t>(packet[at + offset])); };
        char key[32];
        snprintf(key, sizeof key, "%u.%u.%u.%u:%u", byte(4), byte(3), byte(2), byte(1), byte(5) | byte(6) << 8);
        listing->list.push_back(key);
        at += length;
    }
    return true;
}

void closeRegistrationsAt(MESH* mesh, int i) {
    for (auto game = mesh->games.begin(); game != mesh->games.end();) {
        auto at = game->second.find(i);
        if (at != game->second.end()) {
            close(at->second);
            game->second.erase(at);
        }
        // A port whose last registration went is erased too, because meshLivePorts and
        // meshExpected take every key of games for a live game server.
        game = game->second.empty() ? mesh->games.erase(game) : std::next(game);
    }
}

}  // namespace

bool meshMake(MESH* mesh, int listServers, int extraPeers, std::string* why) {
    mesh->size = listServers;
    mesh->extra = extraPeers;
    // Hosts are numbered list servers first, then extra peers, then the probe: 3 and 2 make hosts
    // 0 to 4 and the probe 5, six hosts in all.
    mesh->probe = listServers + extraPeers;
    if (!tapNetMake(&mesh->net, mesh->probe + 1, why)) return false;
    std::string peers;
    for (int i = 0; i < mesh->probe; i++) peers += meshIp(mesh, i) + "\n";
    for (int i = 0; i < listServers; i++) {
        std::string dir = makeTempDir();
        mesh->dirs.push_back(dir);
        // Added along with the directory, before anything can fail, so that meshRemove finds a pid
        // entry for each directory and -1 tells it there is no process to stop.
        mesh->pids.push_back(-1);
        if (dir.empty() || !writeFile(dir + "/Servers.txt", peers) ||
            !writeFile(dir + "/qrserve.reg", settingsWithHostName(meshIp(mesh, i)))) {
            *why = "cannot write the list servers' directories";
            meshRemove(mesh);
            return false;
        }
    }
    // This must come before the thread enters the probe, since afterwards the same path would name
    // the probe's namespace. The close-on-exec flag keeps the descriptor out of the programs
    // started later.
    mesh->homeNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!tapEnterHost(&mesh->net, mesh->probe)) {
        *why = "cannot enter the probe's namespace";
        meshRemove(mesh);
        return false;
    }
    return true;
}

void meshRemove(MESH* mesh, bool keepDirs) {
    for (int i = 0; i < static_cast<int>(mesh->pids.size()); i++) meshStop(mesh, i, SIGKILL);
    for (auto& game : mesh->games)
        for (auto& registration : game.second) close(registration.second);
    mesh->games.clear();
    // The thread goes back to its own namespace before the hosts are removed, so that it no longer
    // stands in one of them.
    if (mesh->homeNs >= 0) {
        setns(mesh->homeNs, CLONE_NEWNET);
        close(mesh->homeNs);
        mesh->homeNs = -1;
    }
    tapNetRemove(&mesh->net);
    if (!keepDirs) {
        std::error_code ignored;
        for (const std::string& dir : mesh->dirs)
            if (dir.rfind("/tmp/qrtest.", 0) == 0) std::filesystem::remove_all(dir, ignored);
    }
    mesh->dirs.clear();
    mesh->pids.clear();
}

const std::string& meshIp(const MESH* mesh, int host) { return mesh->net.hosts[static_cast<size_t>(host)].ip; }

namespace {

// gate: the two ends of a pipe whose write end the parent closes to let
// the child go on; {-1, -1} for none.
bool spawnGated(MESH* mesh, int i, const int gate[2]) {
    // The parent opens the namespace and the child enters it through the inherited descriptor. The
    // parent's copy is closed as soon as the child is started.
    int ns = tapOpenHostNs(&mesh->net, i);
    if (ns < 0) return false;
    int gateIn = gate[0];
    int gateOut = gate[1];
    SPAWN_SPEC spec;
    spec.argv = {mesh->program};
    spec.dir = mesh->dirs[static_cast<size_t>(i)];
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    spec.enterChild = [ns, gateIn, gateOut] {
        // The kernel kills the child when the thread that started it ends, so a test that dies
        // leaves no list server running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (gateIn >= 0) {
            // The child holds a copy of the write end as well. Unless it closes that copy, its own
            // read below would never see the end of the pipe.
            close(gateOut);
            char byte;
            // Nothing is ever written to the pipe; read returns 0 once the last write end is
            // closed, and that opens the gate.
            while (read(gateIn, &byte, 1) > 0) {
            }
        }
        return setns(ns, CLONE_NEWNET) == 0;
    };
    pid_t pid = spawnProgram(spec);
    close(ns);
    mesh->pids[static_cast<size_t>(i)] = pid;
    return pid > 0;
}

}  // namespace

bool meshSpawn(MESH* mesh, int i) {
    const int none[2] = {-1, -1};
    return spawnGated(mesh, i, none);
}

bool meshSpawnTogether(MESH* mesh, const std::vector<int>& which) {
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return false;
    bool spawned = true;
    // The call stands to the left of &&, so one failed start does not keep the others from being
    // tried.
    for (int i : which) spawned = spawnGated(mesh, i, gate) && spawned;
    close(gate[0]);
    // Closing the parent's write end is what releases the waiting children.
    close(gate[1]);
    return spawned;
}

bool meshWaitServing(MESH* mesh, int i, int timeoutMs) {
    pid_t& pid = mesh->pids[static_cast<size_t>(i)];
    bool done = waitUntil(
        [&] {
            if (pid <= 0) return true;
            // A list server that exited is reaped here and its pid forgotten, so that meshStop
            // does not signal a number the system may have given to another process. The wait ends
            // at once, and the pid of -1 turns the result to false.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            int fd = connectTo(meshIp(mesh, i), PORT_ASCII, 500);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        timeoutMs);
    return done && pid > 0;
}

bool meshStart(MESH* mesh, int i) { return meshSpawn(mesh, i) && meshWaitServing(mesh, i); }

void meshStop(MESH* mesh, int i, int signal) {
    pid_t& pid = mesh->pids[static_cast<size_t>(i)];
    // The test matters because kill with -1 would signal every process the caller may signal.
    if (pid > 0) {
        kill(pid, signal);
        if (!waitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5000)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid = -1;
    // Runs even when no process was left, so games no longer names this list server. A port
    // registered on another one as well stays live.
    closeRegistrationsAt(mesh, i);
}

bool meshRunning(const MESH* mesh, int i) { return mesh->pids[static_cast<size_t>(i)] > 0; }

bool meshRegister(MESH* mesh, int i, uint16_t port, uint8_t players) {
    // games holds one descriptor for each port and list server, so an earlier one is closed first;
    // overwriting it would leave that connection open with nobody to close it.
    meshUnregister(mesh, i, port);
    int fd = connectTo(meshIp(mesh, i), PORT_REGISTER, 3000);
    if (fd < 0) return false;
    if (!sendAll(fd, makeAnnouncement(port, "Game " + std::to_string(port), players, 16, 0x02, "0.5b"))) {
        close(fd);
        return false;
    }
    mesh->games[port][i] = fd;
    return true;
}

void meshUnregister(MESH* mesh, int i, uint16_t port) {
    auto game = mesh->games.find(port);
    if (game == mesh->games.end()) return;
    auto at = game->second.find(i);
    if (at == game->second.end()) return;
    close(at->second);
    game->second.erase(at);
    if (game->second.empty()) mesh->games.erase(game);
}

int meshRegistration(const MESH* mesh, int i, uint16_t port) {
    auto game = mesh->games.find(port);
    if (game == mesh->games.end()) return -1;
    auto at = game->second.find(i);
    return at == game->second.end() ? -1 : at->second;
}

std::set<uint16_t> meshLivePorts(const MESH* mesh) {
    std::set<uint16_t> ports;
    for (const auto& game : mesh->games) ports.insert(game.first);
    return ports;
}

std::string meshGameKey(const MESH* mesh, uint16_t port) {
    return meshIp(mesh, mesh->probe) + ":" + std::to_string(port);
}

MESH_LISTING meshListing(const std::string& ip, int timeoutMs) {
    MESH_LISTING listing;
    std::string dump = fetch(ip, PORT_ASCII, timeoutMs);
    std::string packet = fetch(ip, PORT_LIST, timeoutMs);
    // The dump and the list packet are fetched one after the other, so a change between the two
    // requests can show in only one of them. The packet is parsed only if the dump was whole.
    listing.fetched = parseDump(dump, &listing) && parseListPacket(packet, &listing);
    return listing;
}

bool meshListPacket(const std::string& ip, std::vector<std::string>* keys, int timeoutMs) {
    MESH_LISTING listing;
    bool parsed = parseListPacket(fetch(ip, PORT_LIST, timeoutMs), &listing);
    // The keys are handed over even when parsing failed; they are then just the entries before the
    // bad one, and the caller's old contents are gone either way.
    keys->swap(listing.list);
    return parsed;
}

std::map<std::string, std::string> meshExpected(const MESH* mesh, int i) {
    std::map<std::string, std::string> expected;
    for (const auto& game : mesh->games)
        expected[meshGameKey(mesh, game.first)] = game.second.count(i) ? "local" : "mirror";
    return expected;
}

std::string meshListingDiffers(const MESH_LISTING& listing, const std::map<std::string, std::string>& expected) {
    if (!listing.fetched) return "no whole dump and list packet";
    std::string differs;
    std::map<std::string, int> dumped;
    for (const auto& line : listing.dump) {
        // Lines are counted rather than just noted, so that an entry shown twice is reported by
        // the loop over expected below.
        dumped[line.first]++;
        auto want = expected.find(line.first);
        if (want == expected.end())
            differs += " " + line.first + " (" + line.second + ") is not live;";
        else if (want->second != line.second)
            differs += " " + line.first + " is " + line.second + ", not " + want->second + ";";
    }
    std::map<std::string, int> listed;
    for (const std::string& key : listing.list) listed[key]++;
    for (const auto& want : expected) {
        // Indexing adds a missing key with count 0, which reports an absent entry as "0 times".
        // The same lookup in listed adds only expected keys, so the last loop does not take them
        // for strangers.
        if (dumped[want.first] != 1)
            differs += " " + want.first + " is in the dump " + std::to_string(dumped[want.first]) + " times;";
        if (listed[want.first] != 1)
            differs += " " + want.first + " is in the list packet " + std::to_string(listed[want.first]) + " times;";
    }
    for (const auto& key : listed)
        if (!expected.count(key.first)) differs += " " + key.first + " in the list packet is not live;";
    return differs;
}

std::string meshUntrueAt(const MESH* mesh, int i, const std::map<std::string, std::string>& expected) {
    std::string differs = meshListingDiffers(meshListing(meshIp(mesh, i)), expected);
    return differs.empty() ? "" : meshIp(mesh, i) + ":" + differs;
}

std::string meshUntrue(const MESH* mesh) {
    for (int i = 0; i < mesh->size; i++) {
        if (!meshRunning(mesh, i)) continue;
        std::string differs = meshUntrueAt(mesh, i, meshExpected(mesh, i));
        if (!differs.empty()) return differs;
    }
    return "";
}

bool meshPeersUp(const std::string& ip, std::vector<bool>* up, int timeoutMs) {
    std::string page = fetch(ip, PORT_STATUS, timeoutMs);
    size_t at = page.find("\r\nConnections to other list servers [");
    if (at == std::string::npos) return false;
    up->clear();
    bool whole = true;
    std::vector<std::string> lines = dumpLines(page.substr(at + 2), &whole);
    for (size_t line = 1; line < lines.size(); line++) {
        std::string number = std::to_string(line) + ". ";
        // The peer list ends at the first line that does not carry the next number. A page cut off
        // later still makes the result false, through whole.
        if (lines[line].compare(0, number.size(), number) != 0) break;
        up->push_back(lines[line].find(" (") != std::string::npos);
    }
    return whole;
}

std::string meshLinksDown(const MESH* mesh) {
    for (int i = 0; i < mesh->size; i++) {
        if (!meshRunning(mesh, i)) continue;
        std::vector<bool> up;
        // Servers.txt names the hosts in order, so up[peer] belongs to host peer. Extra peers make
        // up longer than size, which is why only a shorter one is refused.
        if (!meshPeersUp(meshIp(mesh, i), &up) || up.size() < static_cast<size_t>(mesh->size))
            return "no status page from " + meshIp(mesh, i);
        for (int peer = 0; peer < mesh->size; peer++)
            if (peer != i && meshRunning(mesh, peer) && !up[static_cast<size_t>(peer)])
                return meshIp(mesh, i) + " has no link to " + meshIp(mesh, peer);
    }
    return "";
}
