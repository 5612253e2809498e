// Fuzz target: arbitrary text as Servers.txt, read into the peer table
// without resolving anything. The text is read from memory: a file per
// input would cost more than the reading.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "servernet/servernet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    clearPeers();
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!file) return 0;
    char error[512];
    bool ok = readServersFile(file, nullptr, error, sizeof error);
    fclose(file);
    if (peerCount < 0 || peerCount > MAX_PEERS) __builtin_trap();
    for (int i = 0; i < peerCount; i++)
        if (strnlen(peerTable[i].host, sizeof peerTable[i].host) > PEER_HOST_MAX) __builtin_trap();
    if (!ok && strnlen(error, sizeof error) == sizeof error) __builtin_trap();
    return 0;
}
