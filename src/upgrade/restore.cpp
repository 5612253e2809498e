// A start the manager hands its file descriptor store: the newest state
// file read, each entry checked against the socket at its place, and what
// passes offered to the start as an upgrade's state would be. Whatever
// fails is closed and named in the log; a state taken up less than a
// minute ago, or one that cannot be read, brings a clean start. Main
// thread, before the service's start.
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "upgrade/upgrade.h"

// Turns the descriptors kept across a crash into a checked state and a socket list for the coming
// start. takeStoredState drives it: sortHanded puts each descriptor at its place, readHanded
// decides whether the state may be used at all, the check functions drop entries whose socket does
// not fit, and closeUnnamed clears what is left over. All of them share the list of sockets by
// place, where -1 means empty or closed. What survives passes to offerStoredState together with
// its descriptors.
struct HANDED_STORE {
    std::vector<int> sockets;  // by place
    int stateFile = -1;
    uint64_t takenUpAt = 0;
    uint64_t writtenAt = 0;
    std::vector<std::string> names;  // everything handed, to be removed
};

static void strv_free_names(char** names, int count) {
    if (!names) return;
    for (int i = 0; i < count; i++) free(names[i]);
    free(names);
}

// Tells the log and no more; the callers close the descriptor themselves.
static void dropped(const char* what, const std::string& detail) {
    logMessage("Crash state: %s dropped (%s)", what, detail.c_str());
    logEvent(EVENT_WARNING, "crash-dropped", "what=%s detail=%s", eventText(what).text, eventText(detail.c_str()).text);
}

static bool stateName(const char* name, uint64_t* takenUpAt, uint64_t* writtenAt) {
    int end = 0;
    // The count alone would let trailing text through, so the end position must also be the end of
    // the name. "state-0-170" gives 0 and 170, while "state-0-170x" is refused.
    return sscanf(name, "state-%" SCNu64 "-%" SCNu64 "%n", takenUpAt, writtenAt, &end) == 2 && name[end] == 0;
}

static bool placeOf(const char* name, uint32_t* at) {
    int end = 0;
    return sscanf(name, "sock-%" SCNu32 "%n", at, &end) == 1 && name[end] == 0 && *at < STORE_PLACES;
}

// The newest state file wins; older ones, unknown names and a place
// named twice are closed.
static void sortHanded(int count, char** names, HANDED_STORE* handed) {
    handed->sockets.assign(STORE_PLACES, -1);
    for (int i = 0; i < count; i++) {
        int fd = SD_LISTEN_FDS_START + i;
        const char* name = names && names[i] ? names[i] : "unknown";
        handed->names.push_back(name);
        uint64_t taken = 0, written = 0;
        uint32_t at = 0;
        if (stateName(name, &taken, &written)) {
            // With files written at 100, 160 and 130, the second replaces the first and the third
            // is closed. Of two with the same time the earlier one in the list stays.
            if (handed->stateFile >= 0 && written <= handed->writtenAt) {
                close(fd);
                continue;
            }
            if (handed->stateFile >= 0) close(handed->stateFile);
            handed->stateFile = fd;
            handed->takenUpAt = taken;
            handed->writtenAt = written;
        } else if (placeOf(name, &at) && handed->sockets[at] < 0) {
            handed->sockets[at] = fd;
        } else {
            dropped("socket", name);
            close(fd);
        }
    }
}

static bool readStateBytes(int fd, std::string* bytes) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || status.st_size <= 0 || static_cast<size_t>(status.st_size) > UPGRADE_STATE_MAX)
        return false;
    bytes->resize(static_cast<size_t>(status.st_size));
    // pread starts at position 0 whatever offset an earlier user of the same open file has left,
    // and a short read is a failure.
    return pread(fd, bytes->data(), bytes->size(), 0) == static_cast<ssize_t>(bytes->size());
}

static void closeSocket(std::vector<int>* sockets, uint32_t at) {
    // The place is emptied as well, so a second call does not close a number that may since belong
    // to another file.
    if ((*sockets)[at] >= 0) close((*sockets)[at]);
    (*sockets)[at] = -1;
}

static void checkListeners(UPGRADE_STATE* state, std::vector<int>* sockets) {
    std::vector<uint32_t> kept;
    for (uint32_t at : state->listeners) {
        // The index is in range because readUpgradeState has checked each place against
        // STORE_PLACES. It also refuses a place named twice, so closing a socket here cannot take
        // it from another entry.
        if ((*sockets)[at] >= 0 && socketListening((*sockets)[at])) {
            kept.push_back(at);
            continue;
        }
        dropped("listener", "sock-" + std::to_string(at));
        closeSocket(sockets, at);
    }
    state->listeners = kept;
}

// A link's mirrored entries and waiting copies go only with the link.
static void checkPeers(UPGRADE_STATE* state, std::vector<int>* sockets) {
    std::vector<HANDED_PEER> kept;
    for (HANDED_PEER& peer : state->peers) {
        if ((*sockets)[peer.socket] >= 0 && socketConnectedFrom((*sockets)[peer.socket], peer.link.ip)) {
            kept.push_back(std::move(peer));
            continue;
        }
        dropped("peer link", std::string(peer.link.host) + " " + dottedIp(peer.link.ip).text);
        closeSocket(sockets, peer.socket);
    }
    state->peers = std::move(kept);
    // This looks at the links just kept, so it has to come after the list is replaced.
    auto linked = [&](uint32_t ip) {
        for (const HANDED_PEER& peer : state->peers)
            if (peer.link.ip == ip) return true;
        return false;
    };
    std::erase_if(state->mirrors, [&](const SLOT_STATE& mirror) { return !linked(mirror.originIp); });
    std::erase_if(state->waiting, [&](const WAITING_STATE& copy) { return !linked(copy.peerIp); });
}

static void checkLocals(UPGRADE_STATE* state, std::vector<int>* sockets) {
    std::vector<HANDED_LOCAL> kept;
    for (HANDED_LOCAL& local : state->locals) {
        if ((*sockets)[local.socket] >= 0 && socketConnectedFrom((*sockets)[local.socket], local.slot.sourceIp)) {
            kept.push_back(std::move(local));
            continue;
        }
        dropped("registration", "slot " + std::to_string(local.slot.slot) + " " + dottedIp(local.slot.sourceIp).text);
        closeSocket(sockets, local.socket);
    }
    state->locals = std::move(kept);
}

// A socket that no entry names has nothing to go on with.
static void closeUnnamed(const UPGRADE_STATE& state, std::vector<int>* sockets) {
    std::vector<bool> named(STORE_PLACES, false);
    for (uint32_t at : state.listeners) named[at] = true;
    for (const HANDED_LOCAL& local : state.locals) named[local.socket] = true;
    for (const HANDED_PEER& peer : state.peers) named[peer.socket] = true;
    for (uint32_t at = 0; at < STORE_PLACES; at++) {
        // Entries that failed a check have had their place emptied already, so they are not
        // reported a second time. This is why the checks must run before this function.
        if (named[at] || (*sockets)[at] < 0) continue;
        dropped("socket", "sock-" + std::to_string(at));
        closeSocket(sockets, at);
    }
}

static void closeAllHanded(HANDED_STORE* handed) {
    for (uint32_t at = 0; at < STORE_PLACES; at++) closeSocket(&handed->sockets, at);
    if (handed->stateFile >= 0) close(handed->stateFile);
    handed->stateFile = -1;
}

static bool startClean(HANDED_STORE* handed, const std::string& why) {
    logMessage("Crash state not taken up: %s; starting clean", why.c_str());
    logEvent(EVENT_WARNING, "crash-state-refused", "reason=%s", eventText(why.c_str()).text);
    closeAllHanded(handed);
    return false;
}

static bool readHanded(HANDED_STORE* handed, UPGRADE_STATE* state) {
    if (handed->stateFile < 0) return startClean(handed, "no state was stored");
    uint64_t now = storeClockSeconds();
    // A take-up time of zero skips the test. The clock may have been set back: with a take-up at
    // 1000 and now at 990 the unsigned difference would wrap, so the order is tested before
    // subtracting.
    if (handed->takenUpAt != 0 && now >= handed->takenUpAt && now - handed->takenUpAt < STORE_SECOND_CRASH_S)
        return startClean(handed, "a second crash within a minute of the last take-up");
    std::string bytes, problem;
    if (!readStateBytes(handed->stateFile, &bytes)) return startClean(handed, "the state cannot be read");
    // The whole range of places is given as the socket count, though many may be empty. So the
    // last argument is false: unnamed places are no error here, and closeUnnamed deals with them.
    if (!readUpgradeState(bytes, STORE_PLACES, state, &problem, false)) return startClean(handed, problem);
    close(handed->stateFile);
    handed->stateFile = -1;
    return true;
}

bool takeStoredState() {
    if (!fdStoreActive()) return false;
    char** names = nullptr;
    // The 1 removes the variables that announce the descriptors from the environment, so child
    // processes do not take them as their own.
    int count = sd_listen_fds_with_names(1, &names);
    if (count <= 0) return false;
    HANDED_STORE handed;
    sortHanded(count, names, &handed);
    // What goes on is pushed again by the first tick, under this start.
    for (const std::string& name : handed.names) removeStoredFd(name, true);
    strv_free_names(names, count);
    UPGRADE_STATE state;
    if (!readHanded(&handed, &state)) return false;
    checkListeners(&state, &handed.sockets);
    checkPeers(&state, &handed.sockets);
    checkLocals(&state, &handed.sockets);
    closeUnnamed(state, &handed.sockets);
    logMessage("Crash state taken up: %zu servers, %zu mirrored, %zu peer links", state.locals.size(),
               state.mirrors.size(), state.peers.size());
    markStoreTakenUp(storeClockSeconds());
    // The descriptors change owner here, and nothing in this function may close them afterwards.
    offerStoredState(std::move(state), std::move(handed.sockets));
    return true;
}
