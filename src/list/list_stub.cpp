// Placeholder until the list service lands.
#include "list/list.h"
#include "stats/stats.h"
// Satisfies the linker with zeroed globals and functions that do nothing, so no server is ever
// found, registered or listed through them.
SERVER_TABLE serverTable;
uint32_t listGeneration;
uint8_t listHeader[LIST_HEADER_SIZE];
uint8_t listBody[LIST_BODY_SIZE];
uint32_t listBodyLength;
// Differs from listGeneration, which starts at 0, so no packet passes for current yet.
uint32_t listPacketGeneration = 0xFFFFFFFFu;
char hostName[256];
NET_ADDRESS hostAddress;
NET_HANDLE* listeners[LISTENER_COUNT];
int findServer(uint32_t, uint16_t) { return -1; }
void setPlayerCount(int, uint8_t) {}
void removeServer(int) {}
void countGame(uint8_t) {}
// Neither writes to the handle nor closes it, like the other connection handlers below.
bool onServerConnection(NET_HANDLE*) { return false; }
void pollServers() {}
void sendKeepAlives() {}
void buildListPacket() {}
bool onListConnection(NET_HANDLE*) { return false; }
void countError(bool) {}
void startService() {}
void startListeners(const char*) {}
void closeAll() {}
bool onAsciiConnection(NET_HANDLE*) { return false; }
int compareDumpEntries(const void*, const void*) { return 0; }
// The buffer stays untouched, without even a terminator, so only the returned length 0 is usable.
int formatDumpLine(char*, size_t, int, uint64_t) { return 0; }
bool onStatusConnection(NET_HANDLE*) { return false; }
int formatStatusMain(char*, size_t) { return 0; }
int formatStatusPeers(char*, size_t, uint64_t) { return 0; }
int formatDuration(char*, size_t, uint64_t) { return 0; }
