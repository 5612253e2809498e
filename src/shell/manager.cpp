// The service manager's notices, sent with libsystemd's sd_notify. The
// status line is sent only when it changed, so a quiet service sends
// nothing but the watchdog ping. Main thread.
#include "shell/shell.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "list/list.h"
#include "servernet/servernet.h"

struct NOTIFY_STATE {
    bool active;
    uint32_t watchdogPeriodMs;
    uint32_t lastPingMs;
    char lastStatus[128];
};

static NOTIFY_STATE managerState;

void startManagerLink() {
    managerState = {};
    const char* socketPath = getenv("NOTIFY_SOCKET");
    managerState.active = socketPath && *socketPath;
    if (!managerState.active) return;
    uint64_t intervalUs = 0;
    // The wrapping millisecond clock measures periods below 2^31 ms.
    if (sd_watchdog_enabled(0, &intervalUs) > 0 && intervalUs > 0)
        managerState.watchdogPeriodMs = (uint32_t)std::clamp<uint64_t>(intervalUs / 2000, 1, INT32_MAX);
    managerState.lastPingMs = monotonicMs();
}

bool managerLinked() { return managerState.active; }

uint32_t watchdogPeriodMs() { return managerState.watchdogPeriodMs; }

// The manager may be gone or its socket full; a lost notice is not an
// error of the service.
static void sendNotice(const char* text) {
    if (managerState.active) sd_notify(0, text);
}

// A ready notice carries the status with it, so the manager never shows a
// ready service without one.
void tellManagerReady() {
    if (!managerState.active) return;
    formatNotifyStatus(managerState.lastStatus, sizeof managerState.lastStatus);
    char text[160];
    snprintf(text, sizeof text, "READY=1\nSTATUS=%s", managerState.lastStatus);
    sendNotice(text);
}

void tellManagerReloading() {
    if (!managerState.active) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[96];
    snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%llu",
             (unsigned long long)now.tv_sec * 1000000ull + (unsigned long long)now.tv_nsec / 1000u);
    sendNotice(text);
}

void tellManagerStopping() { sendNotice("STOPPING=1"); }

void tellManagerMainPid(int pid) {
    char text[32];
    snprintf(text, sizeof text, "MAINPID=%d", pid);
    sendNotice(text);
}

static void sendStatusIfChanged() {
    char status[sizeof managerState.lastStatus];
    formatNotifyStatus(status, sizeof status);
    if (strcmp(status, managerState.lastStatus) == 0) return;
    memcpy(managerState.lastStatus, status, sizeof status);
    char text[160];
    snprintf(text, sizeof text, "STATUS=%s", status);
    sendNotice(text);
}

void tellManagerTick() {
    if (!managerState.active) return;
    sendStatusIfChanged();
    if (managerState.watchdogPeriodMs == 0) return;
    uint32_t now = monotonicMs();
    if (now - managerState.lastPingMs < managerState.watchdogPeriodMs) return;
    managerState.lastPingMs = now;
    sendNotice("WATCHDOG=1");
}

int formatNotifyStatus(char* buffer, size_t size) {
    unsigned local = 0, mirrored = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot]) continue;
        if (serverTable.origin[slot] >= 0)
            mirrored++;
        else if (serverTable.port[slot] != 0)
            local++;
    }
    int peersUp = 0, peers = 0;
    for (int i = 0; i < peerCount; i++) {
        if (peerTable[i].isSelf) continue;
        peers++;
        if (peerTable[i].connection) peersUp++;
    }
    int length = snprintf(buffer, size, "%u servers, %u mirrored, %d of %d peers up", local, mirrored, peersUp, peers);
    if (length < 0 || size == 0) return 0;
    return length < (int)size ? length : (int)size - 1;
}
