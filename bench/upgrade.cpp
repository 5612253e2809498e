// An upgrade in place under load: list server A of a three-server mesh on
// a tap switch (tests/support/tap_switch.h) holds 8192 registrations and
// links to two peers while list requests and web clients flood it, and is
// upgraded to its own program file with SIGUSR2. Figures, all from the
// probe host: registrations lost, list and web requests refused or cut,
// peer link drops, whether each list server's dump and A's list packet are
// the same after as before, the time from the signal until the new
// program serves and until the old one is gone, and the longest any list
// request waited (the gap in service). The probe is one host, so A's
// per-address and per-network limits are raised to the table's size.
// Needs root and /dev/net/tun.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "support/mesh_fixture.h"

namespace {

// Puts one list server through an in-place upgrade while clients keep asking it for work, and
// prints what that cost. The main thread builds the mesh, fills it with registrations and takes
// each server's dump and A's list packet as the reference before any load starts. The client
// threads then loop until a shared stop flag is set, adding to atomic counters and a short locked
// list of failures in one LOAD. Main signals the old process, times the handover, joins the
// clients and only then compares the directories and reads the failures.
constexpr int A = 0;
constexpr int GAMES = 8192;
constexpr int LIST_CLIENTS = 4;
constexpr int WEB_CLIENTS = 2;

struct LOAD {
    std::atomic<bool> stop{false};
    std::atomic<int> listServed{0}, listRefused{0}, listCut{0};
    std::atomic<int> webServed{0}, webFailed{0};
    std::atomic<uint64_t> longestListNs{0};
    std::mutex lock;
    // Guarded by lock while the clients run; main reads it without the lock, after joining them.
    std::vector<std::string> failures;  // how the first few ended
};

// Keeps the first eight failures from all clients together, so a long outage cannot flood the
// output; the counters still count the rest.
void noteFailure(LOAD* load, const std::string& what) {
    std::lock_guard<std::mutex> guard(load->lock);
    if (load->failures.size() < 8) load->failures.push_back(what);
}

void noteLongest(std::atomic<uint64_t>* longest, uint64_t ns) {
    uint64_t seen = longest->load();
    // A failed exchange reloads seen with the current maximum, so the loop ends either when ns is
    // stored or when another thread has stored a value at least as large.
    while (ns > seen && !longest->compare_exchange_weak(seen, ns)) {
    }
}

// The size passed in is that of the packet fetched before the load, so an answer counts as served
// only if it ends cleanly at exactly that length. Contents are not compared here; main does that
// once afterwards.
void listClient(LOAD* load, std::string ip, size_t size) {
    while (!load->stop) {
        uint64_t start = monotonicNs();
        int fd = connectTo(ip, 10053, 5000);
        if (fd < 0) {
            load->listRefused++;
            continue;
        }
        STREAM_READ read = readToTheEnd(fd, 10000);
        close(fd);
        // The wait covers connecting, reading and closing, and is noted for cut answers too. A
        // refused connection never gets here, so it shows only in its own counter.
        noteLongest(&load->longestListNs, monotonicNs() - start);
        if (read.clean && read.bytes.size() == size) {
            load->listServed++;
        } else {
            load->listCut++;
            noteFailure(load, "list: " + std::to_string(read.bytes.size()) + " bytes, " + (read.clean ? "clean end" : read.end));
        }
    }
}

void webClient(LOAD* load, std::string ip) {
    while (!load->stop) {
        int fd = connectTo(ip, 10058, 5000);
        if (fd < 0 || !sendAll(fd, "GET /status.json HTTP/1.0\r\n\r\n")) {
            if (fd >= 0) close(fd);
            load->webFailed++;
            noteFailure(load, fd < 0 ? "web: refused" : "web: send failed");
            continue;
        }
        STREAM_READ read = readToTheEnd(fd, 10000);
        close(fd);
        // The rfind with position 0 is a prefix test. A good status line is not enough: an answer
        // that does not end cleanly counts as failed.
        if (read.clean && read.bytes.rfind("HTTP/1.", 0) == 0 && read.bytes.find(" 200 ") != std::string::npos) {
            load->webServed++;
        } else {
            load->webFailed++;
            noteFailure(load, "web: " + read.bytes.substr(0, 40) + ", " + (read.clean ? "clean end" : read.end));
        }
        // Holds each web client below 200 requests a second. Failed connects and sends skip the
        // pause and retry at once.
        sleepMs(5);
    }
}

// The dump's lines without each entry's age in minutes, which moves on.
std::multiset<std::string> dumpOf(const std::string& ip) {
    std::multiset<std::string> lines;
    std::istringstream text(fetch(ip, 10057, 10000));
    std::string line;
    while (std::getline(text, line)) {
        if (line.empty()) continue;
        size_t players = line.find(" [");
        // Searches back from just before the " [" to find the space in front of the age. In "x 12
        // [3/16]" players is 4 and age is 1, so three characters go and "x [3/16]" is left.
        size_t age = players == std::string::npos ? std::string::npos : line.rfind(' ', players - 1);
        if (age != std::string::npos) line.erase(age, players - age);
        // A multiset keeps repeated lines, so its size is the number of entries, and its sorted
        // order makes dumps comparable whatever order the server wrote them in.
        lines.insert(line);
    }
    return lines;
}


int downLines(const MESH& mesh) {
    int count = 0;
    for (const std::string& dir : mesh.dirs) {
        std::string log = readFile(dir + "/qrserve.log");
        for (size_t at = log.find(" down ("); at != std::string::npos; at = log.find(" down (", at + 1)) count++;
    }
    return count;
}

// Opens one connection per registration and leaves it open in games, because main later counts the
// closed ones as lost. Ports run from 20000 to 28191, so no two entries share one.
bool registerAll(MESH* mesh, std::vector<int>* games) {
    for (int i = 0; i < GAMES; i++) {
        int fd = connectTo(meshIp(mesh, A), 10054, 5000);
        if (fd < 0) return false;
        games->push_back(fd);
        uint16_t port = static_cast<uint16_t>(20000 + i);
        if (!sendAll(fd, makeAnnouncement(port, "Game " + std::to_string(i), static_cast<uint8_t>(i % 16), 16, 0x02,
                                          "0.5b")))
            return false;
    }
    return true;
}

std::string outcomeOf(const MESH& mesh) { return readFile(mesh.dirs[A] + "/qrserve.upgrade"); }

}  // namespace

int main() {
    std::string why = tapUnsupported();
    if (!why.empty()) {
        printf("skipped: %s\n", why.c_str());
        return 0;
    }
    raiseFileLimit();
    // Makes this process the one that inherits orphaned descendants, so a successor started by the
    // old program can still be waited for here after its parent exits.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    MESH mesh;
    if (!meshMake(&mesh, 3, 0, &why)) {
        printf("skipped: cannot make the test network: %s\n", why.c_str());
        return 0;
    }
    // Written before the servers start, so that A starts with it. 0x2000 is 8192, equal to GAMES,
    // as every registration comes from this one host.
    writeFile(mesh.dirs[A] + "/qrserve.reg",
              settingsWithHostName(meshIp(&mesh, A)) +
                  settingsKey("Limits", {"\"Servers Per Address\"=dword:00002000",
                                         "\"Servers Per Network\"=dword:00002000"}));
    for (int i = 0; i < 3; i++)
        if (!meshStart(&mesh, i)) {
            printf("list server %d did not start\n", i);
            meshRemove(&mesh);
            return 1;
        }
    std::vector<int> games;
    // The order matters: links must be up before registering, and the peers are polled until the
    // entries have spread to them. A is asked once, last.
    bool ready = waitUntil([&] { return meshLinksDown(&mesh).empty(); }, 15000) && registerAll(&mesh, &games) &&
                 waitUntil([&] { return dumpOf(meshIp(&mesh, 2)).size() == GAMES; }, 60000) &&
                 waitUntil([&] { return dumpOf(meshIp(&mesh, 1)).size() == GAMES; }, 60000) &&
                 dumpOf(meshIp(&mesh, A)).size() == GAMES;
    if (!ready) {
        printf("the mesh did not take the %d registrations\n", GAMES);
        meshRemove(&mesh);
        return 1;
    }
    std::vector<std::multiset<std::string>> before;
    for (int i = 0; i < 3; i++) before.push_back(dumpOf(meshIp(&mesh, i)));
    std::string listBefore = fetch(meshIp(&mesh, A), 10053, 10000);

    LOAD load;
    std::vector<std::thread> clients;
    for (int i = 0; i < LIST_CLIENTS; i++) clients.emplace_back(listClient, &load, meshIp(&mesh, A), listBefore.size());
    for (int i = 0; i < WEB_CLIENTS; i++) clients.emplace_back(webClient, &load, meshIp(&mesh, A));
    // Lets the load get going, so that requests are under way when the signal arrives.
    sleepMs(500);
    uint64_t signalled = monotonicNs();
    pid_t old = mesh.pids[A];
    kill(old, SIGUSR2);
    // The outcome file having any content marks the end of the handover, so the serving time is
    // only as fine as the polling.
    waitUntil([&] { return !outcomeOf(mesh).empty(); }, 40000);
    uint64_t serving = monotonicNs();
    std::string outcome = outcomeOf(mesh);
    pid_t successor = -1;
    size_t ok = outcome.find(" ok ");
    // Skips the four characters of " ok " to reach the successor's process id; atoi stops at the
    // first non-digit.
    if (ok != std::string::npos) successor = atoi(outcome.c_str() + ok + 4);
    int oldStatus = waitExit(old, 40000);
    uint64_t oldGone = monotonicNs();
    mesh.pids[A] = successor;
    // The load runs on for a second after the old program is gone, so requests cut by its exit or
    // met by the new one alone are counted too.
    sleepMs(1000);
    load.stop = true;
    for (std::thread& client : clients) client.join();

    bool equal = true;
    for (int i = 0; i < 3; i++) {
        std::multiset<std::string> after = dumpOf(meshIp(&mesh, i));
        if (after == before[static_cast<size_t>(i)]) continue;
        equal = false;
        std::vector<std::string> gone, come;
        // Both ranges are sorted, as set_difference requires. An entry that merely changed shows
        // up twice, once as gone in its old form and once as new.
        std::set_difference(before[i].begin(), before[i].end(), after.begin(), after.end(), std::back_inserter(gone));
        std::set_difference(after.begin(), after.end(), before[i].begin(), before[i].end(), std::back_inserter(come));
        printf("list server %d: %zu lines gone (first: %s), %zu new (first: %s)\n", i, gone.size(),
               gone.empty() ? "-" : gone[0].c_str(), come.size(), come.empty() ? "-" : come[0].c_str());
    }
    for (const std::string& failure : load.failures) printf("failure: %s\n", failure.c_str());
    bool listEqual = fetch(meshIp(&mesh, A), 10053, 10000) == listBefore;
    printf("upgrade in place: %s", outcome.c_str());
    printf("registrations: %d held, %d lost (closed), %zu listed after\n", GAMES, closedRegistrations(games),
           dumpOf(meshIp(&mesh, A)).size());
    printf("list requests: %d served, %d refused, %d cut; longest wait %.1f ms\n", load.listServed.load(),
           load.listRefused.load(), load.listCut.load(), load.longestListNs / 1e6);
    printf("web requests: %d served, %d failed\n", load.webServed.load(), load.webFailed.load());
    printf("peer link drops: %d down lines in the three logs\n", downLines(mesh));
    printf("directory equal after (three dumps, A's list packet): %s, %s\n", equal ? "yes" : "no",
           listEqual ? "yes" : "no");
    printf("new program serving %.1f ms after the signal; old program gone after %.1f ms (exit status %d)\n",
           (serving - signalled) / 1e6, (oldGone - signalled) / 1e6, oldStatus);
    if (getenv("QRBENCH_SHOW_LOG")) printf("%s\n%s\n", readFile(mesh.dirs[A] + "/qrserve.log").c_str(), readFile(mesh.dirs[A] + "/stderr.txt").c_str());
    // Closed only after the last dump and the count of lost registrations, which both need these
    // connections open.
    for (int fd : games) close(fd);
    meshRemove(&mesh);
    return 0;
}
