// The list packet on port 10053: a 7-byte header and one record per
// announced server in slot order, cached and rebuilt only when
// listGeneration has moved. Also the shared error counting of the service
// and the decoder that clients use to read a packet.
#include <cstring>

#include "list/list.h"
#include "stats/stats.h"

LIST_PACKET listPacket;
uint8_t (&listHeader)[LIST_HEADER_SIZE] = listPacket.header;
uint8_t (&listBody)[LIST_BODY_SIZE] = listPacket.body;
uint32_t listBodyLength;
uint32_t listPacketGeneration = 0xFFFFFFFFu;

static_assert(LIST_BODY_SIZE == MAX_SERVERS * LIST_RECORD_MAX);

constexpr uint8_t LIST_HEADER_BYTES[LIST_HEADER_SIZE] = {7, 'L', 'I', 'S', 'T', 1, 1};

int encodeListRecord(uint8_t* out, uint32_t ip, uint16_t port, const char* name) {
    size_t nameLength = strnlen(name, SERVER_NAME_MAX);
    out[0] = static_cast<uint8_t>(LIST_RECORD_MIN + nameLength);
    for (int i = 0; i < 4; i++) out[1 + i] = static_cast<uint8_t>(ip >> (8 * i));
    out[5] = static_cast<uint8_t>(port & 0xFF);
    out[6] = static_cast<uint8_t>(port >> 8);
    memcpy(out + LIST_RECORD_MIN, name, nameLength);
    return out[0];
}

void buildListPacket() {
    if (listPacketGeneration == listGeneration) return;
    uint32_t length = 0;
    uint32_t records = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot] || serverTable.port[slot] == 0) continue;
        length += encodeListRecord(listBody + length, serverTable.ip[slot], serverTable.port[slot],
                                   serverTable.name[slot]);
        records++;
    }
    listBodyLength = length;
    listPacketGeneration = listGeneration;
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
    if (listPacketFile >= 0 && listPacketFileGeneration == listPacketGeneration) return listPacketFile;
    netDropSendFile(listPacketFile);
    listPacketFile = netMakeSendFile(&listPacket, static_cast<int32_t>(size));
    listPacketFileGeneration = listPacketGeneration;
    return listPacketFile;
}

bool onListConnection(NET_HANDLE* handle) {
    buildListPacket();
    // One send for the whole packet: header and body are one buffer.
    uint32_t size = LIST_HEADER_SIZE + listBodyLength;
    int file = currentListPacketFile(size);
    if (file >= 0)
        countError(netSendFile(handle, file, static_cast<int32_t>(size), true));
    else
        countError(netWrite(handle, &listPacket, static_cast<int32_t>(size), true));
    countError(netClose(handle));
    serviceStats.bytesOut += serviceStats.listPacketSize;
    serviceStats.listConnections++;
    return false;
}

void countError(bool success) {
    if (success) return;
    serviceStats.lastError = netGetErrorText();
    serviceStats.totalErrors++;
}

void writeListHeader() { memcpy(listHeader, LIST_HEADER_BYTES, LIST_HEADER_SIZE); }

int decodeListPacket(const uint8_t* packet, size_t size, LIST_RECORD* records, int maxRecords) {
    if (size < LIST_HEADER_SIZE || memcmp(packet, LIST_HEADER_BYTES, LIST_HEADER_SIZE) != 0) return -1;
    int count = 0;
    size_t at = LIST_HEADER_SIZE;
    while (at < size) {
        size_t length = packet[at];
        if (length < LIST_RECORD_MIN || length > LIST_RECORD_MAX || length > size - at) return -1;
        if (count < maxRecords) {
            LIST_RECORD* record = &records[count];
            const uint8_t* bytes = packet + at;
            record->ip = static_cast<uint32_t>(bytes[1]) | static_cast<uint32_t>(bytes[2]) << 8 |
                         static_cast<uint32_t>(bytes[3]) << 16 | static_cast<uint32_t>(bytes[4]) << 24;
            record->port = static_cast<uint16_t>(bytes[5] | bytes[6] << 8);
            memset(record->name, 0, sizeof record->name);
            memcpy(record->name, bytes + LIST_RECORD_MIN, length - LIST_RECORD_MIN);
        }
        count++;
        at += length;
    }
    return count;
}
