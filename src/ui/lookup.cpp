// Reverse look-ups for the host name cells of the server list window. One
// worker thread runs getnameinfo for one address at a time, so the main
// loop keeps ticking however slow the resolver is. The state is plain
// pthread objects with static initialisers, so the process may end while
// a look-up is still running without anything being torn down under it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "ui/ui.h"

static pthread_mutex_t lookupLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t lookupWake = PTHREAD_COND_INITIALIZER;
static bool workerStarted;
static bool requestPosted;  // a request waits for or is in the worker
static bool resultReady;
// A stopped worker that is still inside the resolver finds the generation
// moved on and leaves without touching the state of its successor.
static uintptr_t workerGeneration;
static UI_LOOKUP lookup;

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
        while (workerGeneration == mine && (!requestPosted || resultReady))
            pthread_cond_wait(&lookupWake, &lookupLock);
        if (workerGeneration != mine) break;
        UI_LOOKUP item = lookup;
        pthread_mutex_unlock(&lookupLock);
        resolveAddress(&item);
        pthread_mutex_lock(&lookupLock);
        if (workerGeneration != mine) break;
        lookup = item;
        resultReady = true;
    }
    pthread_mutex_unlock(&lookupLock);
    return nullptr;
}

static bool startWorker() {
    pthread_t thread;
    void* generation = reinterpret_cast<void*>(workerGeneration);
    if (pthread_create(&thread, nullptr, lookupWorker, generation) != 0) return false;
    pthread_detach(thread);
    workerStarted = true;
    return true;
}

bool lookupIdle() {
    pthread_mutex_lock(&lookupLock);
    bool idle = !requestPosted;
    pthread_mutex_unlock(&lookupLock);
    return idle;
}

void startLookup(int slot, uint32_t serial, uint32_t ip) {
    pthread_mutex_lock(&lookupLock);
    if (!workerStarted) {
        if (!startWorker()) {
            // No thread: the row shows the failure rather than waiting forever.
            lookup = UI_LOOKUP{slot, serial, ip, false, {}};
            requestPosted = true;
            resultReady = true;
            pthread_mutex_unlock(&lookupLock);
            return;
        }
    }
    lookup = UI_LOOKUP{slot, serial, ip, false, {}};
    requestPosted = true;
    resultReady = false;
    pthread_cond_signal(&lookupWake);
    pthread_mutex_unlock(&lookupLock);
}

bool takeLookupResult(UI_LOOKUP* result) {
    pthread_mutex_lock(&lookupLock);
    bool ready = requestPosted && resultReady;
    if (ready) {
        *result = lookup;
        requestPosted = false;
        resultReady = false;
    }
    pthread_mutex_unlock(&lookupLock);
    return ready;
}

// A look-up in progress is not waited for: its thread ends when the
// resolver returns, or with the process.
void stopLookups() {
    pthread_mutex_lock(&lookupLock);
    workerGeneration++;
    workerStarted = false;
    requestPosted = false;
    resultReady = false;
    pthread_cond_broadcast(&lookupWake);
    pthread_mutex_unlock(&lookupLock);
}
