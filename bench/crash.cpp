// A crash under a service manager with a file descriptor store (the tests'
// own, tests/support/store_manager.h): qrserve on loopback holds 8192
// registrations from many source addresses while list requests flood it,
// is killed with SIGKILL and started again with the store handed back.
// Figures: registrations lost (closed, or missing from the dump after),
// list requests refused or cut, the time from the kill until a list
// request is answered whole with every entry, and the longest any list
// request waited.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "support/qrtest.h"
#include "support/store_manager.h"

namespace {

// Equals the dword 00002000 (hex) written for both limits in main, so raising it means raising
// those too. Ports run from 20000 to 28191, which still fits uint16_t.
constexpr int GAMES = 8192;
constexpr int LIST_CLIENTS = 2;
const std::string IP = "127.0.23.2";

struct FLOOD {
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, refused{0}, cut{0};
    std::atomic<uint64_t> longestNs{0};
};

// Sends requests back to back until stop is set, which is looked at only between requests. A
// failed connect counts as refused and leaves longestNs alone, so the longest wait covers only
// requests that connected.
void listClient(FLOOD* flood, size_t size) {
    while (!flood->stop) {
        uint64_t start = monotonicNs();
        int fd = connectTo(IP, 10053, 5000);
        if (fd < 0) {
            flood->refused++;
            continue;
        }
        STREAM_READ read = readToTheEnd(fd, 10000);
        close(fd);
        uint64_t took = monotonicNs() - start;
        uint64_t seen = flood->longestNs.load();
        // Raises the shared maximum without a lock. A failed exchange reloads seen: with took 8
        // and seen 5, if the other client has just stored 9, seen becomes 9 and the loop ends
        // without lowering it.
        while (took > seen && !flood->longestNs.compare_exchange_weak(seen, took)) {
        }
        // An orderly end is not enough: a restarted server could close cleanly after a list with
        // entries missing, so the length must match too.
        if (read.clean && read.bytes.size() == size)
            flood->served++;
        else
            flood->cut++;
    }
}

size_t dumpSize() {
    std::istringstream text(fetch(IP, 10057, 10000));
    size_t count = 0;
    // getline leaves the carriage return of a CRLF ending, so an empty line can arrive as a lone
    // "\r".
    for (std::string line; std::getline(text, line);)
        if (!line.empty() && line != "\r") count++;
    return count;
}

bool registerAll(std::vector<int>* games) {
    for (int i = 0; i < GAMES; i++) {
        std::string source = "127.0." + std::to_string(30 + i / 100) + "." + std::to_string(1 + i % 100);
        int fd = connectFrom(source, IP, 10054);
        if (fd < 0) return false;
        // Stored before the send, so the caller holds the socket even when the announcement fails.
        games->push_back(fd);
        if (!sendAll(fd, makeAnnouncement(static_cast<uint16_t>(20000 + i), "Game " + std::to_string(i),
                                          static_cast<uint8_t>(i % 16), 16, 0x02, "0.5b")))
            return false;
    }
    return true;
}


}  // namespace

int main() {
    raiseFileLimit();
    // Orphaned descendants are reparented to this process, which can then wait for them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    STORE_MANAGER manager;
    std::string dir = makeTempDir();
    if (!openStoreManager(&manager) ||
        !writeFile(dir + "/qrserve.reg", settingsWithHostName(IP) +
                                             settingsKey("Limits", {"\"Servers Per Address\"=dword:00002000",
                                                                    "\"Servers Per Network\"=dword:00002000"}))) {
        printf("cannot set up\n");
        return 1;
    }
    pid_t pid = spawnUnderManager(&manager, QRSERVE_BIN, dir, false);
    std::vector<int> games;
    // The order matters: ports open, registrations made, dump complete, sockets stored. A socket
    // not yet in the store would be closed by the kernel when the process is killed, and would
    // count as lost.
    bool ready = waitUntil([&] { return isListening(IP, 10053) && isListening(IP, 10057); }, 10000) &&
                 registerAll(&games) && waitUntil([&] { return dumpSize() == GAMES; }, 60000) &&
                 waitUntil([&] { return storedCount(&manager, "sock-") >= GAMES; }, 30000);
    if (!ready) {
        printf("qrserve did not take the %d registrations (%zu stored)\n", GAMES, storedCount(&manager, "sock-"));
        reapSpawnedChildren();
        closeStoreManager(&manager);
        return 1;
    }
    sleepMs(500);
    // Taken before the flood starts, as the length every later answer is compared with.
    size_t size = fetch(IP, 10053, 10000).size();
    FLOOD flood;
    std::vector<std::thread> clients;
    for (int i = 0; i < LIST_CLIENTS; i++) clients.emplace_back(listClient, &flood, size);
    sleepMs(500);
    // Read before the kill, so the figure includes the crash handling and the restart.
    uint64_t killed = monotonicNs();
    crashUnderManager(&manager, pid);
    pid = spawnUnderManager(&manager, QRSERVE_BIN, dir, true);
    waitUntil([&] { return fetch(IP, 10053, 2000).size() == size; }, 30000);
    uint64_t serving = monotonicNs();
    sleepMs(1000);
    flood.stop = true;
    for (std::thread& client : clients) client.join();
    size_t listed = dumpSize();
    printf("crash (SIGKILL) under the test manager, %d registrations\n", GAMES);
    // Counted while the games' sockets are still open here, since closedRegistrations peeks at
    // each one.
    printf("registrations: %d lost (closed), %zu listed after\n", closedRegistrations(games), listed);
    printf("list requests: %d served, %d refused, %d cut; longest wait %.1f ms\n", flood.served.load(),
           flood.refused.load(), flood.cut.load(), flood.longestNs / 1e6);
    printf("serving the whole list %.1f ms after the kill\n", (serving - killed) / 1e6);
    if (getenv("QRBENCH_SHOW_LOG"))
        printf("%s\n%s\n", readFile(dir + "/qrserve.log").c_str(), readFile(dir + "/stderr.txt").c_str());
    for (int fd : games) close(fd);
    reapSpawnedChildren();
    closeStoreManager(&manager);
    removeScratchDir(dir);
    return 0;
}
