// Fuzzes the registration reader: arbitrary bytes from one game server
// connection (an announcement, then updates), arriving in pieces, polled
// until nothing more can be read, then the connection closes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resetServiceState();
    if (size == 0) return 0;
    NET_ADDRESS peer{};
    peer.family = NET_FAMILY_IP;
    peer.ip = 0x7F000001;
    int slot = takeServerSlot(netMakeDetachedHandle(&peer));
    if (slot < 0) return 0;
    NET_HANDLE* handle = serverTable.connection[slot];
    // The first byte picks the size of the pieces in which the rest arrives.
    size_t piece = 1 + data[0] % 64;
    for (size_t at = 1; at < size; at += piece) {
        netQueueBytes(handle, data + at, static_cast<int32_t>(size - at < piece ? size - at : piece));
        pollServers();
    }
    for (int32_t left = -1; netBytesReady(handle) != left;) {
        left = netBytesReady(handle);
        pollServers();
    }
    buildListPacket();
    char line[512];
    formatDumpLine(line, sizeof line, slot, nowSeconds());
    handle->closed = true;
    pollServers();
    if (serverTable.inUse[slot] || serviceStats.openConnections != 0) __builtin_trap();
    return 0;
}
