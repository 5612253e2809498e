// Reverse look-ups for the host name cells of the server list window. One
// worker thread runs getnameinfo for one address at a time, so the main
// loop keeps ticking however slow the resolver is. A short queue of
// requests keeps the worker busy between ticks, and each result is handed
// back as soon as it is known. The state is plain pthread objects with
// static initialisers, so the process may end while a look-up is still
// running without anything being torn down under it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "ui/console.h"

// Requests waiting, the one being resolved and results not yet taken
// together never exceed this.
constexpr int LOOKUP_CAPACITY = 32;

struct LOOKUP_RING {
    UI_LOOKUP items[LOOKUP_CAPACITY];
    int first;
    int count;
};

static pthread_mutex_t lookupLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t lookupWake = PTHREAD_COND_INITIALIZER;
static bool workerStarted;
static LOOKUP_RING requests;
static LOOKUP_RING results;
static int resolving;  // 1 while the worker is inside the resolver
// A stopped worker that is still inside the resolver finds the generation
// moved on and leaves without touching the state of its successor.
static uintptr_t workerGeneration;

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

static void resolveAddress(UI_LOOKUP* item) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(item->ip);
    char name[NI_MAXHOST];
    int error = getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, name,
                            sizeof name, nullptr, 0, NI_NAMEREQD);
    item->found = error == 0;
    if (item->found) snprintf(item->name, sizeof item->name, "%.255s", name);
}

static void* lookupWorker(void* generation) {
    uintptr_t mine = reinterpret_cast<uintptr_t>(generation);
    pthread_mutex_lock(&lookupLock);
    for (;;) {
        while (workerGeneration == mine && requests.count == 0)
            pthread_cond_wait(&lookupWake, &lookupLock);
        if (workerGeneration != mine) break;
        UI_LOOKUP item = popItem(&requests);
        resolving = 1;
        pthread_mutex_unlock(&lookupLock);
        resolveAddress(&item);
        pthread_mutex_lock(&lookupLock);
        if (workerGeneration != mine) break;
        resolving = 0;
        pushItem(&results, item);
    }
    pthread_mutex_unlock(&lookupLock);
    return nullptr;
}

static bool startWorker() {
    pthread_t thread;
    void* generation = reinterpret_cast<void*>(workerGeneration);
    if (startThread(&thread, lookupWorker, generation, true) != 0) return false;
    workerStarted = true;
    return true;
}

bool lookupHasRoom() {
    pthread_mutex_lock(&lookupLock);
    bool room = requests.count + resolving + results.count < LOOKUP_CAPACITY;
    pthread_mutex_unlock(&lookupLock);
    return room;
}

void startLookup(int slot, uint32_t serial, uint32_t ip) {
    UI_LOOKUP item{slot, serial, ip, false, {}};
    pthread_mutex_lock(&lookupLock);
    if (requests.count + resolving + results.count >= LOOKUP_CAPACITY) {
        pthread_mutex_unlock(&lookupLock);
        return;
    }
    if (workerStarted || startWorker()) {
        pushItem(&requests, item);
        pthread_cond_signal(&lookupWake);
    } else {
        pushItem(&results, item);  // no thread: the row shows the failure
    }
    pthread_mutex_unlock(&lookupLock);
}

bool takeLookupResult(UI_LOOKUP* result) {
    pthread_mutex_lock(&lookupLock);
    bool ready = results.count > 0;
    if (ready) *result = popItem(&results);
    pthread_mutex_unlock(&lookupLock);
    return ready;
}

// Requests that have not started are dropped; the one being resolved
// finishes and its result is filed as stale.
void dropQueuedLookups() {
    pthread_mutex_lock(&lookupLock);
    requests = LOOKUP_RING{};
    pthread_mutex_unlock(&lookupLock);
}

// A look-up in progress is not waited for: its thread ends when the
// resolver returns, or with the process.
void stopLookups() {
    pthread_mutex_lock(&lookupLock);
    workerGeneration++;
    workerStarted = false;
    requests = LOOKUP_RING{};
    results = LOOKUP_RING{};
    resolving = 0;
    pthread_cond_broadcast(&lookupWake);
    pthread_mutex_unlock(&lookupLock);
}
