// The service's reset for tests, fuzzers and benchmarks, which reaches into
// the list, the servernet and the network layer; never linked into the
// program. Runs on the thread that runs the test, with the event thread
// idle or stopped.
#include <algorithm>
#include <cstring>

#include "list/list_testing.h"
#include "service/service_testing.h"

void resetServiceState(int slotsUsed) {
    slotsUsed = std::min(slotsUsed, MAX_SERVERS);
    for (int slot = 0; slot < slotsUsed; slot++) {
        if (serverTable.connection[slot]) netClose(serverTable.connection[slot]);
    }
    resetServerSlots(slotsUsed);
    entryGeneration++;
    resetStats();
    refreshServiceFiguresAtOnce();
    listGeneration = 0;
    forgetListPacket();
    clearPeers();
    setServernetSelf(SERVERNET_SELF{});
    applyAddressMap(ADDRESS_MAP{});
    bansInForce = BAN_LIST{};
    netSetBans({}, {});
    memset(hostName, 0, sizeof hostName);
    hostAddress = NET_ADDRESS{};
    subscribeEntryEvents(servernetOnEntryEvent);
}
