// The ASCII dump on port 10057: one text line per announced server, highest
// version first, then by game type, then newest first. Main thread.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "list/list.h"

constexpr int DUMP_LINE_MAX = 512;

// A name's control bytes would make lines of their own in the dump (a CR LF
// and a made-up server after it): here they print as '?'. The list packet
// keeps the name as it came.
static void printableName(int slot, char* out) {
    const char* name = serverTable.name[slot];
    size_t length = strnlen(name, SERVER_NAME_MAX);
    for (size_t i = 0; i < length; i++) {
        unsigned char byte = static_cast<unsigned char>(name[i]);
        out[i] = byte < 0x20 || byte == 0x7F ? '?' : name[i];
    }
    out[length] = '\0';
}

int formatDumpLine(char* buffer, size_t size, int slot, uint64_t now) {
    char name[SERVER_NAME_MAX + 1];
    printableName(slot, name);
    uint32_t ip = serverTable.ip[slot];
    uint8_t flags = serverTable.flags[slot];
    int length = snprintf(buffer, size, "%s:%u %s %s %s 1.%.4s %u [%d/%d] %.40s\r\n", dottedIp(ip).text,
                          serverTable.port[slot],
                          isLocal(slot) ? "local" : "mirror", (flags & 1) ? "private" : "public",
                          GAME_TYPE_WORDS[gameType(flags)], serverTable.version[slot],
                          static_cast<uint32_t>(now - serverTable.joinTime[slot]), serverTable.players[slot],
                          serverTable.maxPlayers[slot], name);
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

// The dump's text is the same for every client within one second while no
// entry changes, so it is made once for all of them: a burst of dump
// requests costs one sort and one pass over the table, not one each.
static char dumpText[MAX_SERVERS * DUMP_LINE_MAX];
static int32_t dumpLength;
static bool dumpMade;
static uint32_t dumpGeneration;
static uint64_t dumpTime;
// A large text goes out from a file in memory shared by every send of it,
// as the list packet does; -1 while there is none for this text.
constexpr int32_t DUMP_SENDFILE_MIN = 16384;
static int dumpFile = -1;

static void makeDumpText(uint64_t now) {
    static int slots[MAX_SERVERS];
    int count = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (serverTable.inUse[slot] && serverTable.port[slot] != 0) slots[count++] = slot;
    }
    std::sort(slots, slots + count, [](int a, int b) { return compareDumpEntries(&a, &b) < 0; });
    int32_t used = 0;
    for (int i = 0; i < count; i++) used += formatDumpLine(dumpText + used, DUMP_LINE_MAX, slots[i], now);
    dumpLength = used;
    dumpMade = true;
    dumpGeneration = entryGeneration;
    dumpTime = now;
    netDropSendFile(dumpFile);
    dumpFile = dumpLength >= DUMP_SENDFILE_MIN ? netMakeSendFile(dumpText, dumpLength) : -1;
}

bool onAsciiConnection(NET_HANDLE* handle) {
    uint64_t now = nowSeconds();
    serviceStats.asciiConnections++;
    periodStats.periodListRequests++;
    // Once the client is gone every write would fail.
    if (!netIsClosed(handle)) {
        if (!dumpMade || dumpGeneration != entryGeneration || dumpTime != now) makeDumpText(now);
        if (dumpFile >= 0)
            netSendFile(handle, dumpFile, dumpLength, true);
        else if (dumpLength > 0)
            netWrite(handle, dumpText, dumpLength, true);
    }
    netClose(handle);
    return false;
}
