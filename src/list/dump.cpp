// The ASCII dump on port 10057: one text line per announced server, highest
// version first, then by game type, then newest first.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "list/list.h"

constexpr int DUMP_LINE_MAX = 512;
constexpr int DUMP_BLOCK_SIZE = 32 * 1024;

int formatDumpLine(char* buffer, size_t size, int slot, uint64_t now) {
    uint32_t ip = serverTable.ip[slot];
    uint8_t flags = serverTable.flags[slot];
    int length = snprintf(buffer, size, "%u.%u.%u.%u:%u %s %s %s 1.%.4s %u [%d/%d] %.40s\r\n", ip >> 24,
                          (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, serverTable.port[slot],
                          isLocal(slot) ? "local" : "mirror", (flags & 1) ? "private" : "public",
                          GAME_TYPE_WORDS[gameType(flags)], serverTable.version[slot],
                          static_cast<uint32_t>(now - serverTable.joinTime[slot]), serverTable.players[slot],
                          serverTable.maxPlayers[slot], serverTable.name[slot]);
    if (length < 0 || size == 0) return 0;
    return std::min(length, static_cast<int>(size) - 1);
}

int compareDumpEntries(const void* a, const void* b) {
    int slotA = *static_cast<const int*>(a);
    int slotB = *static_cast<const int*>(b);
    int byVersion = strncmp(serverTable.version[slotA], serverTable.version[slotB], 4);
    if (byVersion != 0) return -byVersion;
    unsigned typeA = gameType(serverTable.flags[slotA]);
    unsigned typeB = gameType(serverTable.flags[slotB]);
    if (typeA != typeB) return typeA < typeB ? -1 : 1;
    // Whole join times, newest first: a 32-bit difference would not order
    // consistently, and the sort must never see an inconsistent order.
    uint64_t joinA = serverTable.joinTime[slotA];
    uint64_t joinB = serverTable.joinTime[slotB];
    if (joinA == joinB) return 0;
    return joinA > joinB ? -1 : 1;
}

bool onAsciiConnection(NET_HANDLE* handle) {
    static int slots[MAX_SERVERS];
    uint64_t now = nowSeconds();
    int count = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (serverTable.inUse[slot] && serverTable.port[slot] != 0) slots[count++] = slot;
    }
    std::sort(slots, slots + count, [](int a, int b) { return compareDumpEntries(&a, &b) < 0; });
    serviceStats.asciiConnections++;
    periodStats.periodListRequests++;
    // Lines go out in blocks: the same bytes for the client in a fraction of
    // the calls, which is most of a dump's cost.
    static char block[DUMP_BLOCK_SIZE];
    int used = 0;
    for (int i = 0; i < count; i++) {
        // Once the client is gone every further write would fail.
        if (netIsClosed(handle)) break;
        if (used + DUMP_LINE_MAX > DUMP_BLOCK_SIZE) {
            netWrite(handle, block, used, true);
            used = 0;
        }
        used += formatDumpLine(block + used, DUMP_LINE_MAX, slots[i], now);
    }
    if (used > 0 && !netIsClosed(handle)) netWrite(handle, block, used, true);
    netClose(handle);
    return false;
}
