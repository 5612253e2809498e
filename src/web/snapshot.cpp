// Snapshots for the web side, built on the main thread from the server
// table, the counters, the peers and the recent history, and handed to the
// HTTP thread through one small lock. A snapshot never changes once
// published; the HTTP thread keeps the one it serves alive by its share.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "web/web.h"

// Copies live state into a fresh snapshot, compares it with the one built before and swaps it in
// for the readers. The carry step runs last because it needs the entries and peer hosts filled in;
// it keeps the generation when both are unchanged and otherwise raises it and records what
// changed. Ticks travel apart from snapshots, in two atomics, so health can be judged between
// publications. The other variables here that no lock guards belong to the main thread.
static std::mutex snapshotLock;
static std::shared_ptr<const WEB_SNAPSHOT> newestSnapshot;
static std::atomic<bool> ticked{false};
static std::atomic<uint32_t> lastTickMs{0};
static bool published = false;
static uint32_t lastPublishMs = 0;
static uint32_t publishedGeneration = 0;
// The base for the next comparison, set by each build whether or not its snapshot is then
// published.
static std::shared_ptr<const WEB_SNAPSHOT> lastBuilt;  // main thread

static uint64_t wallMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

static void copyEntries(WEB_SNAPSHOT* snapshot) {
    snapshot->entries.reserve(serviceStats.serversInList + 64);
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot] || serverTable.port[slot] == 0) continue;
        // The zeroing supplies the final terminators: the copies below leave the last byte of name
        // and of version alone.
        WEB_ENTRY entry{};
        entry.ip = serverTable.ip[slot];
        entry.port = serverTable.port[slot];
        entry.players = serverTable.players[slot];
        entry.maxPlayers = serverTable.maxPlayers[slot];
        entry.flags = serverTable.flags[slot];
        entry.origin = serverTable.connection[slot] ? -1 : serverTable.origin[slot];
        entry.joinTime = serverTable.joinTime[slot];
        memcpy(entry.name, serverTable.name[slot], SERVER_NAME_MAX);
        memcpy(entry.version, serverTable.version[slot], 4);
        snapshot->entries.push_back(entry);
    }
}

static void copyPeers(WEB_SNAPSHOT* snapshot) {
    // Clamped so that the loop and later readers stay inside the peers array.
    snapshot->peerCount = peerCount < 0 ? 0 : peerCount > MAX_PEERS ? MAX_PEERS : peerCount;
    for (int i = 0; i < snapshot->peerCount; i++) {
        const PEER_ENTRY& peer = peerTable[i];
        WEB_PEER& copy = snapshot->peers[i];
        memcpy(copy.host, peer.host, sizeof copy.host);
        copy.host[PEER_HOST_MAX] = '\0';
        copy.isSelf = peer.isSelf;
        copy.resolved = peer.address.ip != 0;
        copy.connected = peer.connection != nullptr;
        copy.connectedSince = peer.connectedSince;
        copy.entries = peer.address.ip != 0 ? static_cast<uint32_t>(countPeerEntries(peer.address.ip)) : 0;
        copy.reconnects = peer.reconnects;
    }
    snapshot->strangersRefused = strangersRefused;
}

static void copyHistory(WEB_SNAPSHOT* snapshot) {
    snapshot->samples.reserve(usageHistoryCount);
    // The oldest sample's place in the ring; adding the size keeps the remainder from going
    // negative. In a ring of 10 with next 3 and count 5 it is 8, and the loop reads 8, 9, 0, 1, 2.
    int first = (usageHistoryNext - usageHistoryCount + USAGE_HISTORY_MAX) % USAGE_HISTORY_MAX;
    for (int i = 0; i < usageHistoryCount; i++) {
        const HISTORY_SAMPLE& sample = usageHistory[(first + i) % USAGE_HISTORY_MAX];
        // Adding to the sample's time avoids subtracting a day from the unsigned now, which would
        // wrap for a small clock value.
        if (sample.time + WEB_CHART_SECONDS >= snapshot->now) snapshot->samples.push_back(sample);
    }
}

std::shared_ptr<const WEB_SNAPSHOT> buildWebSnapshot(const WEB_SERVICE& service) {
    // Value-initialised, so lastError reads as empty when no error is copied into it below.
    auto snapshot = std::make_shared<WEB_SNAPSHOT>();
    snapshot->now = nowSeconds();
    snprintf(snapshot->hostName, sizeof snapshot->hostName, "%s", service.hostName);
    snapshot->hostIp = service.hostIp;
    snapshot->listenersOpen = service.listenersOpen;
    snapshot->stats = serviceStats;
    snapshot->stats.lastError = nullptr;
    if (serviceStats.lastError) snprintf(snapshot->lastError, sizeof snapshot->lastError, "%s", serviceStats.lastError);
    snapshot->ticks = tickStats;
    readFileFaults(snapshot->fileFaults);
    copyEntries(snapshot.get());
    copyPeers(snapshot.get());
    copyHistory(snapshot.get());
    carryWebSnapshot(lastBuilt.get(), snapshot.get());
    lastBuilt = snapshot;
    return snapshot;
}

// Compares raw bytes, so a difference behind a name's terminator also marks the entry as changed.
static bool sameEntry(const WEB_ENTRY& a, const WEB_ENTRY& b) { return memcmp(&a, &b, sizeof a) == 0; }

// What the directory's JSON shows of the peers: the hosts its entries name.
static bool samePeerHosts(const WEB_SNAPSHOT& a, const WEB_SNAPSHOT& b) {
    if (a.peerCount != b.peerCount) return false;
    for (int i = 0; i < a.peerCount; i++)
        if (strcmp(a.peers[i].host, b.peers[i].host) != 0) return false;
    return true;
}

static uint64_t entryKey(const WEB_ENTRY& entry) { return static_cast<uint64_t>(entry.ip) << 16 | entry.port; }

// Each entry's generation of last change, and the removals since the
// generation before; the oldest removals go past WEB_REMOVALS_KEPT.
static void noteChanges(const WEB_SNAPSHOT& before, WEB_SNAPSHOT* snapshot) {
    bool peersSame = samePeerHosts(before, *snapshot);  // else every mirrored entry's peer may read otherwise
    std::unordered_map<uint64_t, size_t> was;
    was.reserve(before.entries.size());
    for (size_t i = 0; i < before.entries.size(); i++) was[entryKey(before.entries[i])] = i;
    snapshot->changedAt.resize(snapshot->entries.size());
    // Matched by address and port, not by position. If A and B become A and C at generation 8, an
    // unchanged A keeps its old mark, C gets 8, and B, never erased from the map, becomes a
    // removal at 8.
    for (size_t i = 0; i < snapshot->entries.size(); i++) {
        auto found = was.find(entryKey(snapshot->entries[i]));
        bool same = peersSame && found != was.end() && found->second < before.changedAt.size() &&
                    sameEntry(before.entries[found->second], snapshot->entries[i]);
        snapshot->changedAt[i] = same ? before.changedAt[found->second] : snapshot->generation;
        if (found != was.end()) was.erase(found);
    }
    snapshot->removals = before.removals;
    for (const auto& [key, index] : was)
        snapshot->removals.push_back(WEB_REMOVAL{before.entries[index].ip, before.entries[index].port, snapshot->generation});
    snapshot->deltaFrom = before.deltaFrom;
    if (snapshot->removals.size() > WEB_REMOVALS_KEPT) {
        // With 4100 removals, drop is 4 and deltaFrom becomes the generation of removals[3], which
        // must be read before the erase.
        size_t drop = snapshot->removals.size() - WEB_REMOVALS_KEPT;
        // A client at the last dropped removal's generation or later misses none.
        snapshot->deltaFrom = snapshot->removals[drop - 1].generation;
        snapshot->removals.erase(snapshot->removals.begin(), snapshot->removals.begin() + static_cast<long>(drop));
    }
}

void carryWebSnapshot(const WEB_SNAPSHOT* before, WEB_SNAPSHOT* snapshot) {
    // With nothing to compare against, every entry counts as changed now and no delta can start
    // earlier than this snapshot.
    if (!before) {
        snapshot->generation = snapshot->sequence = snapshot->deltaFrom = wallMicros();
        snapshot->changedAt.assign(snapshot->entries.size(), snapshot->generation);
        return;
    }
    snapshot->sequence = before->sequence + 1;
    // The size check must come first, as std::equal reads as many elements from the second list as
    // the first one has. Order counts too: the same entries in other slots can raise the
    // generation while noteChanges leaves their marks alone.
    bool same = samePeerHosts(*before, *snapshot) && before->entries.size() == snapshot->entries.size() &&
                std::equal(before->entries.begin(), before->entries.end(), snapshot->entries.begin(), sameEntry);
    if (same) {
        snapshot->generation = before->generation;
        snapshot->changedAt = before->changedAt;
        snapshot->removals = before->removals;
        snapshot->deltaFrom = before->deltaFrom;
        // Shares the slot's pointer, so a body rendered through either snapshot serves both. The
        // other kinds keep fresh slots.
        snapshot->bodies[WEB_BODY_SERVERS] = before->bodies[WEB_BODY_SERVERS];
        return;
    }
    snapshot->generation = before->generation + 1;
    noteChanges(*before, snapshot);
}

void publishWebSnapshot(std::shared_ptr<const WEB_SNAPSHOT> snapshot) {
    std::shared_ptr<const WEB_SNAPSHOT> old;
    {
        std::lock_guard<std::mutex> hold(snapshotLock);
        old = std::move(newestSnapshot);
        newestSnapshot = std::move(snapshot);
    }
    // The old one, if this was its last share, is freed here, outside the lock.
}

std::shared_ptr<const WEB_SNAPSHOT> currentWebSnapshot() {
    std::lock_guard<std::mutex> hold(snapshotLock);
    // Null until the first publication.
    return newestSnapshot;
}

void noteWebTick(uint32_t nowMs) {
    // The time is stored before the flag's release, so a reader that sees ticked set also sees a
    // real tick time.
    lastTickMs.store(nowMs, std::memory_order_relaxed);
    ticked.store(true, std::memory_order_release);
}

WEB_HEALTH currentWebHealth() {
    std::shared_ptr<const WEB_SNAPSHOT> snapshot = currentWebSnapshot();
    bool anyTick = ticked.load(std::memory_order_acquire);
    return checkWebHealth(snapshot.get(), anyTick, lastTickMs.load(std::memory_order_relaxed), monotonicMs());
}

void publishWebState(uint32_t nowMs, const WEB_SERVICE& service) {
    noteWebTick(nowMs);
    if (!webServerRunning()) return;
    publishWebStateNow(nowMs, service);
}

void publishWebStateNow(uint32_t nowMs, const WEB_SERVICE& service) {
    // The unsigned difference holds across the clock's wrap: from 0xFFFFFF00 to 0x00000300 it is
    // 1024 ms, so a snapshot is due. The published flag is needed because 0 is also a valid clock
    // value.
    bool due = !published || nowMs - lastPublishMs >= WEB_SNAPSHOT_MS;
    if (!due && listGeneration == publishedGeneration) return;
    published = true;
    publishedGeneration = listGeneration;
    lastPublishMs = nowMs;
    publishWebSnapshot(buildWebSnapshot(service));
}
