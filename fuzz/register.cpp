// Fuzzes the registration reader: arbitrary bytes from one game server
// connection (an announcement, then updates), arriving in pieces and read
// after each piece, then the connection closes. An input uses slot 0
// alone, so only slot 0 is reset after it, and only slot 0 is polled.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/service.h"
#include "service/service_testing.h"
#include "net/net_testing.h"

constexpr int SLOTS_USED = 1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    resetServiceState();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    NET_ADDRESS peer{};
    peer.family = NET_FAMILY_IP;
    peer.ip = 0x7F000001;
    int slot = takeServerSlot(netMakeDetachedHandle(&peer));
    if (slot != 0) __builtin_trap();  // an earlier input left a slot taken
    watchServerSlot(slot);
    NET_HANDLE* handle = serverTable.connection[slot];
    // The first byte picks the size of the pieces in which the rest arrives.
    size_t piece = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += piece) {
        netQueueBytes(handle, data + at, static_cast<int32_t>(size - at < piece ? size - at : piece));
        pollServerSlot(slot, monotonicMs());
    }
    for (int32_t left = -1; netBytesReady(handle) != left;) {
        left = netBytesReady(handle);
        pollServerSlot(slot, monotonicMs());
    }
    uint8_t record[LIST_RECORD_MAX];
    encodeListRecord(record, serverTable.ip[slot], serverTable.port[slot], serverTable.name[slot]);
    char line[512];
    formatDumpLine(line, sizeof line, slot, nowSeconds());
    handle->closed = true;
    pollServerSlot(slot, monotonicMs());
    if (serverTable.inUse[slot] || serviceStats.openConnections != 0) __builtin_trap();
    if (netFirstHandle()) __builtin_trap();  // the connection outlived its slot
    resetServiceState(SLOTS_USED);
    return 0;
}
