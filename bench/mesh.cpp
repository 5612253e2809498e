// The servernet's truth under faults, for 3 and 5 real list servers on a
// tap switch (tests/support/tapswitch.h): how soon a registration is listed
// everywhere; what a long silent partition of one list server costs in
// ghost entries (listed, not live) and missing ones (live, not listed) and
// how soon all directories agree after the heal; the longest wrong entry
// under loss and delay; and whether one game server's player-update flood
// keeps the peer links, with the player-count messages a peer gets for it.
// Every figure is taken from outside, from the probe host: each list
// server's dump, list packet and status page, sampled every 100 ms against
// the game servers the benchmark keeps registered. Needs root and
// /dev/net/tun.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "support/mesh_fixture.h"

namespace {

constexpr uint16_t PORT_PEER = 10056;
constexpr uint16_t PORT_ASCII = 10057;
constexpr int SAMPLE_MS = 100;
constexpr int GAMES_PER_LIST_SERVER = 4;
// The list server that the partition cuts off and that the flood runs on.
constexpr int CUT = 0;
constexpr double SETTLE_SECONDS = 60;

struct OPTIONS {
    std::vector<int> sizes = {3, 5};
    int registrations = 50;
    double partitionSeconds = 150;
    double partitionChurnSeconds = 5;
    double lossSeconds = 60;
    double lossChurnSeconds = 2;
    double floodSeconds = 10;
    uint32_t seed = 1;
    std::string qrserve = QRSERVE_BIN;
};

struct BENCH {
    MESH mesh;
    int fakePeer = -1;  // the host named in Servers.txt that runs no qrserve
    std::mt19937 random;
    uint16_t nextPort = 30000;
    // Where each game server was registered, for a ghost's origin.
    std::map<uint16_t, std::set<int>> origins;
};

double secondsSince(uint64_t startNs) { return static_cast<double>(monotonicNs() - startNs) / 1e9; }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

uint16_t portOfKey(const std::string& key) {
    return static_cast<uint16_t>(atoi(key.c_str() + key.rfind(':') + 1));
}

// ---- game servers -----------------------------------------------------------------

bool registerGame(BENCH* bench, int at) {
    uint16_t port = bench->nextPort++;
    if (!meshRegister(&bench->mesh, at, port)) return false;
    bench->origins[port] = {at};
    return true;
}

void endGame(BENCH* bench, uint16_t port) {
    for (int i = 0; i < bench->mesh.size; i++) meshUnregister(&bench->mesh, i, port);
}

// One game server leaves, a new one registers on a list server picked at
// random.
bool churn(BENCH* bench) {
    std::set<uint16_t> live = meshLivePorts(&bench->mesh);
    if (!live.empty()) {
        auto leaving = live.begin();
        std::advance(leaving, std::uniform_int_distribution<size_t>(0, live.size() - 1)(bench->random));
        endGame(bench, *leaving);
    }
    return registerGame(bench, std::uniform_int_distribution<int>(0, bench->mesh.size - 1)(bench->random));
}

bool waitTrue(BENCH* bench, int timeoutMs) {
    return waitUntil([&] { return meshUntrue(&bench->mesh).empty(); }, timeoutMs);
}

// Every list server with its share of game servers, all listed everywhere.
bool seedGames(BENCH* bench) {
    for (int i = 0; i < bench->mesh.size; i++)
        for (int n = 0; n < GAMES_PER_LIST_SERVER; n++)
            if (!registerGame(bench, i)) return false;
    return waitTrue(bench, 10000);
}

void endAllGames(BENCH* bench) {
    for (uint16_t port : meshLivePorts(&bench->mesh)) endGame(bench, port);
    waitTrue(bench, 10000);
}

// ---- sampling ---------------------------------------------------------------------

// The wrongs of one phase, from samples of every list server.
struct TALLY {
    double ghostSeconds[2] = {};  // [0]: on the cut list server, [1]: on the others
    double missingSeconds[2] = {};
    double longestGhost = 0;
    double longestMissing = 0;
    double longestMisplaced = 0;  // listed with the wrong origin (local or mirror)
    // The longest a ghost was listed after its list server saw the link to
    // the ghost's origin down.
    double ghostAfterLoss = 0;
    // "list server|kind|key" -> when that wrong was first seen.
    std::map<std::string, double> since;
    // [list server][peer]: since when the link is seen down (-1: up), and
    // when it was first seen down in this phase (-1: never).
    std::vector<std::vector<double>> downSince;
    std::vector<std::vector<double>> firstDown;
    int failedFetches = 0;
};

void startTally(const BENCH* bench, TALLY* tally) {
    size_t peers = static_cast<size_t>(bench->mesh.probe);
    tally->downSince.assign(static_cast<size_t>(bench->mesh.size), std::vector<double>(peers, -1));
    tally->firstDown = tally->downSince;
}

void noteLinks(TALLY* tally, int i, const std::vector<bool>& up, double now) {
    for (size_t peer = 0; peer < up.size() && peer < tally->downSince[static_cast<size_t>(i)].size(); peer++) {
        double& since = tally->downSince[static_cast<size_t>(i)][peer];
        double& first = tally->firstDown[static_cast<size_t>(i)][peer];
        if (up[peer] || static_cast<int>(peer) == i) {
            since = -1;
            continue;
        }
        if (since < 0) since = now;
        if (first < 0) first = now;
    }
}

// Ends the runs of wrongs on list server i that this sample no longer shows.
void closeRuns(TALLY* tally, int i, const std::set<std::string>& current, double now) {
    std::string prefix = std::to_string(i) + "|";
    for (auto run = tally->since.begin(); run != tally->since.end();) {
        if (run->first.compare(0, prefix.size(), prefix) != 0 || current.count(run->first)) {
            ++run;
            continue;
        }
        double length = now - run->second;
        char kind = run->first[prefix.size()];
        double& longest = kind == 'g'   ? tally->longestGhost
                          : kind == 'm' ? tally->longestMissing
                                        : tally->longestMisplaced;
        longest = std::max(longest, length);
        run = tally->since.erase(run);
    }
}

// One sample of list server i; true when it lists exactly the truth.
bool sampleOne(const BENCH* bench, TALLY* tally, int i, double now, double dt) {
    std::vector<bool> up;
    bool paged = meshPeersUp(meshIp(&bench->mesh, i), &up);
    MESH_LISTING listing = meshListing(meshIp(&bench->mesh, i));
    if (!paged || !listing.fetched) {
        tally->failedFetches++;
        return false;
    }
    noteLinks(tally, i, up, now);
    std::map<std::string, std::string> expected = meshExpected(&bench->mesh, i);
    std::map<std::string, int> shown;
    std::set<std::string> wrongs;
    int ghosts = 0;
    for (const auto& line : listing.dump) {
        bool extra = shown[line.first]++ > 0;
        auto want = expected.find(line.first);
        if (want == expected.end() || extra) {
            ghosts++;
            wrongs.insert(std::to_string(i) + "|g|" + line.first);
            auto origin = bench->origins.find(portOfKey(line.first));
            if (origin == bench->origins.end()) continue;
            for (int from : origin->second) {
                double since = from == i ? -1 : tally->downSince[static_cast<size_t>(i)][static_cast<size_t>(from)];
                if (since >= 0) tally->ghostAfterLoss = std::max(tally->ghostAfterLoss, now - since);
            }
        } else if (want->second != line.second) {
            wrongs.insert(std::to_string(i) + "|w|" + line.first);
        }
    }
    int missing = 0;
    for (const auto& want : expected)
        if (!shown.count(want.first)) {
            missing++;
            wrongs.insert(std::to_string(i) + "|m|" + want.first);
        }
    int side = i == CUT ? 0 : 1;
    tally->ghostSeconds[side] += ghosts * dt;
    tally->missingSeconds[side] += missing * dt;
    for (const std::string& wrong : wrongs) tally->since.emplace(wrong, now);
    closeRuns(tally, i, wrongs, now);
    return wrongs.empty() && meshListingDiffers(listing, expected).empty();
}

// One sample of every running list server; true when all list exactly the
// truth.
bool sampleAll(const BENCH* bench, TALLY* tally, double now, double dt) {
    bool exact = true;
    for (int i = 0; i < bench->mesh.size; i++)
        if (meshRunning(&bench->mesh, i)) exact = sampleOne(bench, tally, i, now, dt) && exact;
    return exact;
}

void finishTally(TALLY* tally, double now) {
    for (auto& run : tally->since) run.second = std::min(run.second, now);
    std::set<std::string> none;
    for (int i = 0; i < TAP_MAX_HOSTS; i++) closeRuns(tally, i, none, now);
}

// Samples every 100 ms until untilSeconds after startNs, with a churn step
// every churnSeconds (0: none). The seconds after startNs at which every
// list server first listed the truth, or -1.
double sampleFor(BENCH* bench, TALLY* tally, uint64_t startNs, double untilSeconds, double churnSeconds,
                 bool stopWhenTrue) {
    double nextChurn = churnSeconds;
    double last = secondsSince(startNs);
    while (true) {
        double now = secondsSince(startNs);
        if (now >= untilSeconds) return -1;
        if (churnSeconds > 0 && now >= nextChurn) {
            churn(bench);
            nextChurn += churnSeconds;
        }
        bool exact = sampleAll(bench, tally, now, now - last);
        last = now;
        if (exact && stopWhenTrue) return now;
        double wait = (now + SAMPLE_MS / 1000.0 - secondsSince(startNs)) * 1000;
        if (wait > 0) sleepMs(static_cast<int>(wait));
    }
}

// ---- the phases --------------------------------------------------------------------

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// Milliseconds from now until the key is (listed) or is not (!listed) in
// every list server's list packet, polled as fast as they answer; -1 after 5 s.
double everywhereMs(const BENCH* bench, const std::string& key, bool listed, uint64_t startNs) {
    std::set<int> waiting;
    for (int i = 0; i < bench->mesh.size; i++) waiting.insert(i);
    while (!waiting.empty()) {
        if (secondsSince(startNs) > 5) return -1;
        for (auto i = waiting.begin(); i != waiting.end();) {
            std::vector<std::string> keys;
            bool there = meshListPacket(meshIp(&bench->mesh, *i), &keys) &&
                         std::find(keys.begin(), keys.end(), key) != keys.end();
            i = there == listed ? waiting.erase(i) : std::next(i);
        }
    }
    return secondsSince(startNs) * 1000;
}

bool healthy(BENCH* bench, const OPTIONS& options) {
    std::vector<double> adds, removes;
    for (int r = 0; r < options.registrations; r++) {
        int at = r % bench->mesh.size;
        uint16_t port = bench->nextPort;
        std::string key = meshGameKey(&bench->mesh, port);
        uint64_t start = monotonicNs();
        if (!registerGame(bench, at)) return false;
        double added = everywhereMs(bench, key, true, start);
        start = monotonicNs();
        endGame(bench, port);
        double removed = everywhereMs(bench, key, false, start);
        if (added < 0 || removed < 0) {
            printf("  registration %d on list server %d: not %s everywhere within 5 s\n", r + 1, at + 1,
                   added < 0 ? "listed" : "gone");
            return false;
        }
        adds.push_back(added);
        removes.push_back(removed);
    }
    double maxAdd = *std::max_element(adds.begin(), adds.end());
    printf("  healthy convergence over %d registrations: p50 %.0f ms, max %.0f ms (target: max <= 150 ms: %s)\n",
           options.registrations, percentile(adds, 0.5), maxAdd, verdict(maxAdd <= 150));
    printf("  their removal, gone everywhere: p50 %.0f ms, max %.0f ms\n", percentile(removes, 0.5),
           *std::max_element(removes.begin(), removes.end()));
    return true;
}

std::vector<int> othersThan(const BENCH* bench, int i) {
    std::vector<int> others;
    for (int other = 0; other < bench->mesh.probe; other++)
        if (other != i) others.push_back(other);
    return others;
}

// The later of two sightings; -1 when either was never made.
double later(double a, double b) { return a < 0 || b < 0 ? -1 : std::max(a, b); }

// When the links between the cut list server and the others were all seen
// down, from each side; -1 when one never was.
void lossSeen(const BENCH* bench, const TALLY& tally, double* byCut, double* byOthers) {
    *byCut = *byOthers = 0;
    for (int other = 0; other < bench->mesh.size; other++) {
        if (other == CUT) continue;
        *byCut = later(*byCut, tally.firstDown[CUT][static_cast<size_t>(other)]);
        *byOthers = later(*byOthers, tally.firstDown[static_cast<size_t>(other)][CUT]);
    }
}

std::string secondsText(double seconds) {
    if (seconds < 0) return "never";
    char text[32];
    snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

bool partition(BENCH* bench, const OPTIONS& options) {
    if (!seedGames(bench)) return false;
    printf("  silent partition of list server 1 for %.0f s "
           "(%d game servers; one leaves and one joins every %.0f s):\n",
           options.partitionSeconds, GAMES_PER_LIST_SERVER * bench->mesh.size, options.partitionChurnSeconds);
    TALLY tally;
    startTally(bench, &tally);
    TAP_LINK cut;
    cut.cut = true;
    uint64_t start = monotonicNs();
    tapSetHostLinks(&bench->mesh.net, CUT, othersThan(bench, CUT), cut);
    sampleFor(bench, &tally, start, options.partitionSeconds, options.partitionChurnSeconds, false);
    double byCut, byOthers;
    lossSeen(bench, tally, &byCut, &byOthers);
    tapHealAll(&bench->mesh.net);
    uint64_t healed = monotonicNs();
    double equal = sampleFor(bench, &tally, healed, SETTLE_SECONDS, 0, true);
    finishTally(&tally, secondsSince(healed));
    printf("    loss seen: by the cut list server after %s, by the others after %s (target: <= 45 s: %s)\n",
           secondsText(byCut).c_str(), secondsText(byOthers).c_str(),
           verdict(byCut >= 0 && byOthers >= 0 && byCut <= 45 && byOthers <= 45));
    printf("    ghost-entry-seconds %.1f (on the cut list server %.1f, on the others %.1f)\n",
           tally.ghostSeconds[0] + tally.ghostSeconds[1], tally.ghostSeconds[0], tally.ghostSeconds[1]);
    printf("    missing-entry-seconds %.1f (on the cut list server %.1f, on the others %.1f)\n",
           tally.missingSeconds[0] + tally.missingSeconds[1], tally.missingSeconds[0], tally.missingSeconds[1]);
    printf("    longest ghost %.1f s; longest a ghost outlived its link's seen loss: %.1f s (target: <= 1 s: %s)\n",
           tally.longestGhost, tally.ghostAfterLoss, verdict(tally.ghostAfterLoss <= 1));
    printf("    heal-to-equal: %s (target: <= 30 s: %s)\n",
           equal < 0 ? ("not within " + secondsText(SETTLE_SECONDS)).c_str() : secondsText(equal).c_str(),
           verdict(equal >= 0 && equal <= 30));
    if (tally.failedFetches) printf("    (%d samples failed to fetch)\n", tally.failedFetches);
    endAllGames(bench);
    return true;
}

bool lossy(BENCH* bench, const OPTIONS& options) {
    if (!seedGames(bench)) return false;
    printf("  20%% loss and 100 ms delay on every link between list servers for %.0f s "
           "(one game server leaves and one joins every %.0f s):\n",
           options.lossSeconds, options.lossChurnSeconds);
    TALLY tally;
    startTally(bench, &tally);
    TAP_LINK bad;
    bad.loss = 0.2;
    bad.delayMs = 100;
    for (int i = 0; i < bench->mesh.size; i++)
        for (int other = i + 1; other < bench->mesh.size; other++) tapSetPair(&bench->mesh.net, i, other, bad);
    uint64_t start = monotonicNs();
    sampleFor(bench, &tally, start, options.lossSeconds, options.lossChurnSeconds, false);
    tapHealAll(&bench->mesh.net);
    uint64_t clean = monotonicNs();
    double equal = sampleFor(bench, &tally, clean, SETTLE_SECONDS, 0, true);
    finishTally(&tally, secondsSince(clean));
    double longest = std::max({tally.longestGhost, tally.longestMissing, tally.longestMisplaced});
    printf("    longest wrong entry: %.1f s (ghost %.1f s, missing %.1f s, wrong origin %.1f s)\n", longest,
           tally.longestGhost, tally.longestMissing, tally.longestMisplaced);
    printf("    longest a ghost outlived its link's seen loss: %.1f s (target: <= 1 s: %s)\n", tally.ghostAfterLoss,
           verdict(tally.ghostAfterLoss <= 1));
    printf("    every list server true %s after the links were clean\n",
           equal < 0 ? ("not within " + secondsText(SETTLE_SECONDS)).c_str() : secondsText(equal).c_str());
    endAllGames(bench);
    return true;
}

// ---- the flood ---------------------------------------------------------------------

// A peer played by the benchmark: reads every message, counts the
// player-count messages for one game server per second.
struct FAKE_PEER {
    int fd = -1;
    uint8_t ip[4] = {};  // as the messages carry it, least significant byte first
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> lost{false};
    std::mutex lock;
    std::vector<int> perSecond;  // guarded by lock
    uint64_t startNs = 0;
};

void countMessage(FAKE_PEER* peer, uint8_t type, const uint8_t* body, size_t length) {
    if (type != 2 || length < 7 || memcmp(body, peer->ip, 4) != 0 || (body[4] | body[5] << 8) != peer->port) return;
    size_t second = static_cast<size_t>(secondsSince(peer->startNs));
    std::lock_guard<std::mutex> guard(peer->lock);
    if (peer->perSecond.size() <= second) peer->perSecond.resize(second + 1);
    peer->perSecond[second]++;
}

void readAsPeer(FAKE_PEER* peer) {
    std::vector<uint8_t> pending;
    uint8_t buffer[65536];
    while (!peer->stop.load()) {
        pollfd waiter{peer->fd, POLLIN, 0};
        if (poll(&waiter, 1, 50) != 1) continue;
        ssize_t got = recv(peer->fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            peer->lost = true;
            return;
        }
        pending.insert(pending.end(), buffer, buffer + got);
        size_t at = 0;
        while (pending.size() - at >= 2 && pending.size() - at >= 2u + pending[at]) {
            countMessage(peer, pending[at + 1], &pending[at + 2], pending[at]);
            at += 2u + pending[at];
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(at));
    }
}

// Sends 2-byte player counts (1 to 15) as fast as the connection takes
// them, then one count of 16 that the flood never sent; returns that last
// count.
uint8_t floodUpdates(int fd, double seconds, uint64_t* sent) {
    std::string block;
    uint8_t players = 0;
    uint64_t start = monotonicNs();
    while (secondsSince(start) < seconds) {
        block.clear();
        for (int n = 0; n < 8192; n++) {
            players = static_cast<uint8_t>(players % 15 + 1);
            block += '\0';
            block += static_cast<char>(players);
        }
        if (!sendAll(fd, block)) break;
        *sent += block.size() / 2;
    }
    sendAll(fd, std::string("\0\x10", 2));
    return 16;
}

bool linksOfCutUp(const BENCH* bench, bool withFakePeer) {
    std::vector<bool> up;
    if (!meshPeersUp(meshIp(&bench->mesh, CUT), &up) || up.size() < static_cast<size_t>(bench->mesh.probe))
        return false;
    for (int other = 0; other < bench->mesh.probe; other++)
        if (other != CUT && (other < bench->mesh.size || withFakePeer) && !up[static_cast<size_t>(other)])
            return false;
    return true;
}

bool latestCountEverywhere(const BENCH* bench, const std::string& key, uint8_t players) {
    std::string wanted = " [" + std::to_string(players) + "/16] ";
    for (int i = 0; i < bench->mesh.size; i++) {
        std::string dump = fetch(meshIp(&bench->mesh, i), PORT_ASCII, 2000);
        size_t line = dump.find(key + " ");
        if (line == std::string::npos || dump.find(wanted, line) >= dump.find("\r\n", line)) return false;
    }
    return true;
}

bool flood(BENCH* bench, const OPTIONS& options) {
    FAKE_PEER peer;
    peer.fd = tapConnectFrom(&bench->mesh.net, bench->fakePeer, meshIp(&bench->mesh, CUT), PORT_PEER, 3000);
    if (peer.fd < 0 || !waitUntil([&] { return linksOfCutUp(bench, true); }, 5000)) {
        printf("  flood: the benchmark's own peer did not come up on list server 1\n");
        if (peer.fd >= 0) close(peer.fd);
        return false;
    }
    uint16_t port = bench->nextPort;
    std::string key = meshGameKey(&bench->mesh, port);
    unsigned probe[4];
    sscanf(meshIp(&bench->mesh, bench->mesh.probe).c_str(), "%u.%u.%u.%u", &probe[0], &probe[1], &probe[2],
           &probe[3]);
    for (int b = 0; b < 4; b++) peer.ip[b] = static_cast<uint8_t>(probe[3 - b]);
    peer.port = port;
    if (!registerGame(bench, CUT) || everywhereMs(bench, key, true, monotonicNs()) < 0) return false;

    peer.startNs = monotonicNs();
    std::thread reader(readAsPeer, &peer);
    uint64_t sent = 0;
    uint8_t last = 0;
    int floodFd = meshRegistration(&bench->mesh, CUT, port);
    std::thread flooder([&] { last = floodUpdates(floodFd, options.floodSeconds, &sent); });
    bool kept = true;
    while (secondsSince(peer.startNs) < options.floodSeconds) {
        kept = linksOfCutUp(bench, true) && !peer.lost.load() && kept;
        sleepMs(200);
    }
    flooder.join();
    uint64_t ended = monotonicNs();
    bool latest = waitUntil([&] { return latestCountEverywhere(bench, key, last); }, 10000);
    double latestMs = secondsSince(ended) * 1000;
    sleepMs(1000);
    kept = linksOfCutUp(bench, true) && !peer.lost.load() && kept;
    peer.stop = true;
    reader.join();
    close(peer.fd);

    // Whole seconds of the flood give the mean; the last count's message
    // after it still counts in the most of any second.
    int most = 0;
    int total = 0;
    std::vector<int> perSecond;
    {
        std::lock_guard<std::mutex> guard(peer.lock);
        perSecond = peer.perSecond;
    }
    size_t floodSeconds = std::max<size_t>(1, static_cast<size_t>(options.floodSeconds));
    for (size_t second = 0; second < perSecond.size(); second++) {
        if (second < floodSeconds) total += perSecond[second];
        most = std::max(most, perSecond[second]);
    }
    printf("  player-update flood from one game server on list server 1 for %.0f s (%.0f updates/s sent):\n",
           options.floodSeconds, static_cast<double>(sent) / options.floodSeconds);
    printf("    peer links kept: %s; player-count messages a peer received for the slot: max %d/s, mean %.1f/s "
           "(target: link kept, <= 20/s: %s)\n",
           kept ? "yes" : "NO", most, static_cast<double>(total) / static_cast<double>(floodSeconds),
           verdict(kept && most <= 20));
    printf("    the count sent after the flood listed everywhere: %s\n",
           latest ? (std::to_string(static_cast<long>(latestMs)) + " ms later").c_str()
                  : "not within 10 s (still behind the flood's own updates)");
    endAllGames(bench);
    return true;
}

// ---- a mesh of one size ---------------------------------------------------------------

bool runSize(int size, const OPTIONS& options) {
    BENCH bench;
    bench.random.seed(options.seed);
    bench.mesh.program = options.qrserve;
    std::string why;
    if (!meshMake(&bench.mesh, size, 1, &why)) {
        fprintf(stderr, "cannot make the network: %s\n", why.c_str());
        return false;
    }
    bench.fakePeer = size;
    printf("%d list servers (%s on a tap switch, each naming the %d and the benchmark's own peer in Servers.txt)\n",
           size, options.qrserve.c_str(), size);
    bool ok = true;
    for (int i = 0; i < size && ok; i++) ok = meshStart(&bench.mesh, i);
    ok = ok && waitUntil([&] { return meshLinksDown(&bench.mesh).empty(); }, 10000);
    if (!ok) printf("  the mesh did not come up: %s\n", meshLinksDown(&bench.mesh).c_str());
    ok = ok && healthy(&bench, options);
    ok = ok && partition(&bench, options);
    ok = ok && lossy(&bench, options);
    ok = ok && flood(&bench, options);
    if (!ok)
        for (const std::string& dir : bench.mesh.dirs) printf("  list server directory kept: %s\n", dir.c_str());
    meshRemove(&bench.mesh, !ok);
    return ok;
}

bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (flag == "--quick") {
            options->registrations = 20;
            options->partitionSeconds = 50;
            options->lossSeconds = 20;
            options->floodSeconds = 5;
            continue;
        }
        if (i + 1 >= argc) return false;
        std::string value = argv[++i];
        if (flag == "--servers") {
            int size = atoi(value.c_str());
            if (size < 2 || size > TAP_MAX_HOSTS - 2) return false;
            options->sizes = {size};
        } else if (flag == "--registrations") {
            options->registrations = std::max(1, atoi(value.c_str()));
        } else if (flag == "--partition-seconds") {
            options->partitionSeconds = atof(value.c_str());
        } else if (flag == "--loss-seconds") {
            options->lossSeconds = atof(value.c_str());
        } else if (flag == "--flood-seconds") {
            options->floodSeconds = std::max(2.0, atof(value.c_str()));
        } else if (flag == "--seed") {
            options->seed = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
        } else if (flag == "--qrserve") {
            options->qrserve = value;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS options;
    if (!parseOptions(argc, argv, &options)) {
        printf("usage: bench-mesh [--quick] [--servers N] [--registrations N] [--partition-seconds S]\n"
               "                  [--loss-seconds S] [--flood-seconds S] [--seed N] [--qrserve PATH]\n"
               "Defaults: 3 and then 5 list servers, 50 registrations, a 150 s partition, 60 s of loss,\n"
               "a 10 s flood; --quick: 20, 50 s, 20 s, 5 s.\n");
        return 2;
    }
    std::string why = tapUnsupported();
    if (!why.empty()) {
        fprintf(stderr, "bench-mesh: %s\n", why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // a long run shows each figure as it comes
    bool ok = true;
    for (int size : options.sizes) ok = runSize(size, options) && ok;
    return ok ? 0 : 1;
}
