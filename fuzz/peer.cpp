// Fuzz target: arbitrary bytes from a peer, arriving in pieces, read and
// applied by pollPeers. The peer is a detached handle; two local entries
// with detached connections let remove messages reach local slots too.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/service.h"

static void addLocalEntry(int slot, uint32_t ip, uint16_t port) {
    NET_ADDRESS remote{NET_FAMILY_IP, port, ip, {}, {}, 0};
    setServerKey(slot, ip, port);
    markSlotUsed(slot);
    serverTable.connection[slot] = netMakeDetachedHandle(&remote);
    serverTable.origin[slot] = -1;
    serviceStats.openConnections++;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resetServiceState();
    addLocalEntry(0, 0x01020304, 7000);
    addLocalEntry(1, 0x7F000001, 0);
    NET_ADDRESS address{NET_FAMILY_IP, PORT_SERVERNET, 0xC6120002, {}, {}, 0};
    peerCount = 1;
    peerTable[0].address = address;
    NET_HANDLE* handle = netMakeDetachedHandle(&address);
    if (!handle) return 0;
    peerUp(0, handle);
    // The first byte sets the size of the pieces the rest arrives in.
    size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
    // A failed write during a sync can take the peer down; stop feeding then.
    for (size_t at = size > 0 ? 1 : 0; at < size && peerTable[0].connection; at += piece) {
        size_t count = size - at < piece ? size - at : piece;
        netQueueBytes(handle, data + at, static_cast<int32_t>(count));
        pollPeers();
    }
    pollPeers();
    peerDown(0);
    resetServiceState();  // closes the local entries
    if (netFirstHandle()) __builtin_trap();  // a handle outlived its input
    return 0;
}
