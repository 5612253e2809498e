// The list packet on port 10053: a 7-byte header and one record per
// announced server in slot order, cached and rebuilt only when
// listGeneration has moved. Main thread.
#include <cstring>

#include "list/list.h"
#include "list/list_testing.h"

// The packet as it goes on the wire, header then body, so one write sends
// it.
struct LIST_PACKET {
    uint8_t header[LIST_HEADER_SIZE];
    uint8_t body[LIST_BODY_SIZE];
};
static_assert(sizeof(LIST_PACKET) == LIST_HEADER_SIZE + LIST_BODY_SIZE);

static LIST_PACKET listPacket;
static uint32_t listBodyLength;
static uint32_t builtGeneration = 0xFFFFFFFFu;

static_assert(LIST_BODY_SIZE == MAX_SERVERS * LIST_RECORD_MAX);

void buildListPacket() {
    if (builtGeneration == listGeneration) return;
    uint32_t length = 0;
    uint32_t records = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot] || serverTable.port[slot] == 0) continue;
        length += encodeListRecord(listPacket.body + length, serverTable.ip[slot], serverTable.port[slot],
                                   serverTable.name[slot]);
        records++;
    }
    listBodyLength = length;
    builtGeneration = listGeneration;
    serviceStats.serversInList = records;
    serviceStats.listPacketSize = listBodyLength + LIST_HEADER_SIZE;
}

// A large packet goes out from a file in memory that the kernel sends
// without copying; a small one is cheaper to copy. The file is made anew
// for each new packet, never rewritten: sends still in flight hold its
// pages.
constexpr uint32_t LIST_SENDFILE_MIN = 16384;
static int listPacketFile = -1;
static uint32_t listPacketFileGeneration = 0xFFFFFFFFu;

static int currentListPacketFile(uint32_t size) {
    if (size < LIST_SENDFILE_MIN) return -1;
    if (listPacketFile >= 0 && listPacketFileGeneration == builtGeneration) return listPacketFile;
    netDropSendFile(listPacketFile);
    listPacketFile = netMakeSendFile(&listPacket, static_cast<int32_t>(size));
    listPacketFileGeneration = builtGeneration;
    return listPacketFile;
}

bool onListConnection(NET_HANDLE* handle) {
    buildListPacket();
    // One send for the whole packet: header and body are one buffer.
    uint32_t size = LIST_HEADER_SIZE + listBodyLength;
    int file = currentListPacketFile(size);
    if (file >= 0)
        countNetOutcome(netSendFile(handle, file, static_cast<int32_t>(size), true));
    else
        countNetOutcome(netWrite(handle, &listPacket, static_cast<int32_t>(size), true));
    countNetOutcome(netClose(handle));
    serviceStats.bytesOut += serviceStats.listPacketSize;
    serviceStats.listConnections++;
    return false;
}

void writeListHeader() { memcpy(listPacket.header, LIST_HEADER_BYTES, LIST_HEADER_SIZE); }

const uint8_t* listPacketBytes() { return reinterpret_cast<const uint8_t*>(&listPacket); }
uint32_t listPacketBodyLength() { return listBodyLength; }
uint32_t listPacketGeneration() { return builtGeneration; }

void forgetListPacket() {
    builtGeneration = 0xFFFFFFFFu;
    listBodyLength = 0;
    writeListHeader();
}
