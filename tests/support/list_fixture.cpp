// Shared set-up for the list service tests.
#include "support/list_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "service/service.h"
#include "service/service_testing.h"
#include "net/net_testing.h"
#include "list/list_testing.h"

// resetListService clears the service state and pins its clock to TEST_NOW; addConnection and
// addMirrored then fill the server table, and feed queues input on a slot's connection. hexBytes
// and the two builtList functions turn bytes into strings that can be compared.
static uint64_t fixedClock() { return TEST_NOW; }

void resetListService() {
    resetServiceState();
    setClockSource(fixedClock);
}

int addConnection(uint32_t ip) {
    NET_ADDRESS peer{};
    peer.family = NET_FAMILY_IP;
    peer.ip = ip;
    peer.port = 40000;
    NET_HANDLE* handle = netMakeDetachedHandle(&peer);
    // When no slot took the handle it has to be closed here, since the caller gets only the
    // negative slot and could not reach it.
    int slot = takeServerSlot(handle);
    if (slot < 0)
        netClose(handle);
    else
        watchServerSlot(slot);
    return slot;
}

void feed(int slot, const std::string& bytes) {
    netQueueBytes(serverTable.connection[slot], bytes.data(), static_cast<int32_t>(bytes.size()));
}

int addMirrored(uint32_t ip, uint16_t port, const char* name, int origin) {
    int slot = findFreeServerSlot();
    if (slot < 0) return -1;
    setServerKey(slot, ip, port);
    markSlotUsed(slot);
    writableServerTable.origin[slot] = origin;
    writableServerTable.originIp[slot] = ipv4(198, 51, 100, static_cast<uint32_t>(origin + 1));
    writableServerTable.joinTime[slot] = TEST_NOW;
    // strncpy stops after SERVER_NAME_MAX characters and then writes no terminator, so the whole
    // field is cleared first; nothing of the slot's earlier name stays behind.
    memset(writableServerTable.name[slot], 0, SERVER_NAME_FIELD);
    strncpy(writableServerTable.name[slot], name, SERVER_NAME_MAX);
    serviceStats.mirroredServers++;
    listGeneration++;
    return slot;
}

std::string hexBytes(const std::string& bytes) {
    std::string text;
    char byte[4];
    for (unsigned char c : bytes) {
        // Only the first byte goes without a leading space: 07 4C becomes "07 4C". Three
        // characters and the terminator just fill the buffer.
        snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X", c);
        text += byte;
    }
    return text;
}

NET_HANDLE* socketPairHandle(int* peer) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return nullptr;
    NET_HANDLE* handle = netMakeDetachedHandle(nullptr);
    // Only netWrite and netClose use the socket; the event thread is not running.
    handle->sock = pair[0];
    *peer = pair[1];
    return handle;
}

// recv does not block, so reading ends when nothing is queued as well as at end of stream. The
// descriptor is closed here and must not be used again.
std::string drain(int peer) {
    std::string data;
    char buffer[65536];
    ssize_t got;
    while ((got = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) data.append(buffer, static_cast<size_t>(got));
    close(peer);
    return data;
}

std::string builtListHeader() { return std::string(reinterpret_cast<const char*>(listPacketBytes()), LIST_HEADER_SIZE); }

std::string builtListBody() {
    return std::string(reinterpret_cast<const char*>(listPacketBytes()) + LIST_HEADER_SIZE, listPacketBodyLength());
}
