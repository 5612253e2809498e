// Reverse look-ups for the host name cells of the server list window, on
// the network layer's resolver: it runs each one off the main thread, so
// the main loop keeps ticking however slow the resolver is. A short queue
// of requests waits for a few look-ups at a time, and each result is handed
// back as soon as it is known. Main thread only.
#include <cstdio>
#include <cstring>

#include "net/net.h"
#include "ui/console.h"

// Requests waiting, the ones being resolved and results not yet taken
// together never exceed this.
constexpr int LOOKUP_CAPACITY = 32;
// Look-ups of the console's running at once: the layer has room for 16 in
// all, which the servernet's peers share.
constexpr int LOOKUPS_RUNNING_MAX = 4;

struct LOOKUP_RING {
    UI_LOOKUP items[LOOKUP_CAPACITY];
    int first;
    int count;
};

struct LOOKUP_RUNNING {
    UI_LOOKUP item;
    uint32_t request;
};

static LOOKUP_RING requests;
static LOOKUP_RING results;
static LOOKUP_RUNNING running[LOOKUPS_RUNNING_MAX];
static int runningCount;

static void pushItem(LOOKUP_RING* ring, const UI_LOOKUP& item) {
    ring->items[(ring->first + ring->count) % LOOKUP_CAPACITY] = item;
    ring->count++;
}

static UI_LOOKUP popItem(LOOKUP_RING* ring) {
    UI_LOOKUP item = ring->items[ring->first];
    ring->first = (ring->first + 1) % LOOKUP_CAPACITY;
    ring->count--;
    return item;
}

// One that cannot start is filed at once as not found: its row shows it.
static void startQueued() {
    while (runningCount < LOOKUPS_RUNNING_MAX && requests.count > 0) {
        UI_LOOKUP item = popItem(&requests);
        NET_ADDRESS address{};
        address.family = NET_FAMILY_IP;
        address.ip = item.ip;
        uint32_t request = 0;
        if (netStartHostName(&address, &request) == 0)
            running[runningCount++] = LOOKUP_RUNNING{item, request};
        else
            pushItem(&results, item);
    }
}

static void collectFinished() {
    int kept = 0;
    for (int i = 0; i < runningCount; i++) {
        LOOKUP_RUNNING& look = running[i];
        int ended = netPollHostName(look.request, look.item.name, sizeof look.item.name);
        if (ended == 0) {
            running[kept++] = look;
            continue;
        }
        look.item.found = ended == 1;
        pushItem(&results, look.item);
    }
    runningCount = kept;
}

bool lookupHasRoom() { return requests.count + runningCount + results.count < LOOKUP_CAPACITY; }

void startLookup(int slot, uint32_t serial, uint32_t ip) {
    if (!lookupHasRoom()) return;
    pushItem(&requests, UI_LOOKUP{slot, serial, ip, false, {}});
    startQueued();
}

bool takeLookupResult(UI_LOOKUP* result) {
    collectFinished();
    startQueued();
    if (results.count == 0) return false;
    *result = popItem(&results);
    return true;
}

// Requests that have not started are dropped; those being resolved finish
// and their results are filed as stale.
void dropQueuedLookups() { requests = LOOKUP_RING{}; }

// Look-ups under way are not waited for: the layer drops their answers.
void stopLookups() {
    for (int i = 0; i < runningCount; i++) netCancelLookup(running[i].request);
    runningCount = 0;
    requests = LOOKUP_RING{};
    results = LOOKUP_RING{};
}
