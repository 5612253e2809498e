// The service manager's notices, sent with libsystemd's sd_notify. The
// status line is sent only when it changed, so a quiet service sends
// nothing but the watchdog ping.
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

static NOTIFY_STATE notifyState;

void startNotify() {
    notifyState = {};
    const char* socketPath = getenv("NOTIFY_SOCKET");
    notifyState.active = socketPath && *socketPath;
    if (!notifyState.active) return;
    uint64_t intervalUs = 0;
    // The wrapping millisecond clock measures periods below 2^31 ms.
    if (sd_watchdog_enabled(0, &intervalUs) > 0 && intervalUs > 0)
        notifyState.watchdogPeriodMs = (uint32_t)std::clamp<uint64_t>(intervalUs / 2000, 1, INT32_MAX);
    notifyState.lastPingMs = monotonicMs();
}

bool notifyActive() { return notifyState.active; }

uint32_t notifyWatchdogPeriodMs() { return notifyState.watchdogPeriodMs; }

// The manager may be gone or its socket full; a lost notice is not an
// error of the service.
static void sendNotice(const char* text) {
    if (notifyState.active) sd_notify(0, text);
}

// A ready notice carries the status with it, so the manager never shows a
// ready service without one.
void notifyReady() {
    if (!notifyState.active) return;
    formatNotifyStatus(notifyState.lastStatus, sizeof notifyState.lastStatus);
    char text[160];
    snprintf(text, sizeof text, "READY=1\nSTATUS=%s", notifyState.lastStatus);
    sendNotice(text);
}

void notifyReloading() {
    if (!notifyState.active) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[96];
    snprintf(text, sizeof text, "RELOADING=1\nMONOTONIC_USEC=%llu",
             (unsigned long long)now.tv_sec * 1000000ull + (unsigned long long)now.tv_nsec / 1000u);
    sendNotice(text);
}

void notifyStopping() { sendNotice("STOPPING=1"); }

static void sendStatusIfChanged() {
    char status[sizeof notifyState.lastStatus];
    formatNotifyStatus(status, sizeof status);
    if (strcmp(status, notifyState.lastStatus) == 0) return;
    memcpy(notifyState.lastStatus, status, sizeof status);
    char text[160];
    snprintf(text, sizeof text, "STATUS=%s", status);
    sendNotice(text);
}

void notifyTick() {
    if (!notifyState.active) return;
    sendStatusIfChanged();
    if (notifyState.watchdogPeriodMs == 0) return;
    uint32_t now = monotonicMs();
    if (now - notifyState.lastPingMs < notifyState.watchdogPeriodMs) return;
    notifyState.lastPingMs = now;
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
