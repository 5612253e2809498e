// Registrations given up when descriptors run short: the network layer
// keeps a reserve for list, status and dump requests, and the idle
// connections that hold the rest are let go, oldest first. A connection
// that has not announced yet is idle; one that has is a game server and is
// kept whatever happens. Main thread.
#include "list/list.h"

// A game server announces as soon as it is connected: one that has not
// within this is not about to.
constexpr uint32_t SHED_MIN_AGE_MS = 1000;
// Each tick while descriptors are short: enough that a flood of idle
// connections turns over within a second or two, so a game server that
// connects behind them is taken in soon, not after their deadline.
constexpr int SHED_PER_TICK = 16;

// The oldest unannounced local slots, at least SHED_MIN_AGE_MS old, in
// *oldest (oldest first); how many.
static int oldestUnannounced(uint32_t now, int* oldest) {
    int found = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot) || serverTable.announcementTaken[slot]) continue;
        uint32_t age = now - serverTable.acceptedMs[slot];
        if (age < SHED_MIN_AGE_MS) continue;
        int at = found < SHED_PER_TICK ? found++ : SHED_PER_TICK;
        while (at > 0 && now - serverTable.acceptedMs[oldest[at - 1]] < age) {
            if (at < SHED_PER_TICK) oldest[at] = oldest[at - 1];
            at--;
        }
        if (at < SHED_PER_TICK) oldest[at] = slot;
    }
    return found;
}

int shedIdleRegistrations(uint32_t now) {
    int oldest[SHED_PER_TICK];
    int count = oldestUnannounced(now, oldest);
    for (int i = 0; i < count; i++) {
        // Given up before its deadline: counted with those that ran out of time.
        serviceStats.announceTimeouts++;
        logEvent(EVENT_NOTICE, "registration-shed", "address=%s", dottedIp(serverTable.sourceIp[oldest[i]]).text);
        removeServer(oldest[i]);
    }
    return count;
}
