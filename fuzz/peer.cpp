// Fuzz target: arbitrary bytes from a peer, arriving in pieces, read and
// applied by pollPeers. The peer is a detached handle; two local entries
// with detached connections let remove messages reach local slots too.
// A new entry takes the lowest free slot, so an input touches no slot past
// its local entries and the entries it added; only those are reset.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/service.h"
#include "service/service_testing.h"
#include "list/list_testing.h"
#include "net/net_testing.h"

constexpr int LOCAL_ENTRIES = 2;

static void addLocalEntry(int slot, uint32_t ip, uint16_t port) {
    NET_ADDRESS remote{NET_FAMILY_IP, port, ip, {}, {}, 0};
    setServerKey(slot, ip, port);
    markSlotUsed(slot);
    writableServerTable.connection[slot] = netMakeDetachedHandle(&remote);
    writableServerTable.origin[slot] = -1;
    serviceStats.openConnections++;
}

// Every slot free again: the reset reached all that the input touched.
static bool tableEmpty() {
    for (uint64_t word : serverTable.index.usedSlots)
        if (word != 0) return false;
    return true;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    resetServiceState();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    addLocalEntry(0, 0x01020304, 7000);
    addLocalEntry(1, 0x7F000001, 0);
    NET_ADDRESS address{NET_FAMILY_IP, PORT_SERVERNET, 0xC6120002, {}, {}, 0};
    peerCount = 1;
    peerTable[0].address = address;
    NET_HANDLE* handle = netMakeDetachedHandle(&address);
    if (!handle) return 0;
    peerUp(0, handle);
    // The full sync reads nothing from the peer, and it walks the table.
    peerTable[0].syncDue = false;
    // The first byte sets the size of the pieces the rest arrives in.
    size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
    // A failed write can take the peer down; stop feeding then.
    for (size_t at = size > 0 ? 1 : 0; at < size && peerTable[0].connection; at += piece) {
        size_t count = size - at < piece ? size - at : piece;
        netQueueBytes(handle, data + at, static_cast<int32_t>(count));
        pollPeers();
    }
    pollPeers();
    peerDown(0);
    resetServiceState(LOCAL_ENTRIES + static_cast<int>(periodStats.periodServerJoins));
    if (netFirstHandle()) __builtin_trap();  // a handle outlived its input
    if (!tableEmpty()) __builtin_trap();
    return 0;
}
