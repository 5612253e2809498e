// The list packet: record encoding, the cached build, and the decoder that
// clients use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/list_fixture.h"
#include "stats/stats.h"
#include "list/list_testing.h"

namespace {

// The list service keeps its tables, counters and cached packet in globals, so each test starts
// and ends with a reset. The exact counter values expected below hold only because of it.
class ListPacket : public ::testing::Test {
protected:
    void SetUp() override { resetListService(); }
    void TearDown() override { resetListService(); }
};

TEST_F(ListPacket, RecordEncoding) {
    uint8_t record[LIST_RECORD_MAX];
    // 192.168.1.2, port 10052, "abc"
    ASSERT_EQ(encodeListRecord(record, ipv4(192, 168, 1, 2), 10052, "abc"), 10);
    EXPECT_EQ(hexBytes(std::string(reinterpret_cast<char*>(record), 10)), "0A 02 01 A8 C0 44 27 61 62 63");
    std::string forty(40, 'n');
    // The longest name, 40 characters, gives 7 + 40 = 47 bytes; an empty one leaves the 7 fixed
    // bytes.
    EXPECT_EQ(encodeListRecord(record, 0, 1, forty.c_str()), 47);
    EXPECT_EQ(encodeListRecord(record, 0, 1, ""), 7);
}

TEST_F(ListPacket, EmptyTableGivesTheHeaderAlone) {
    buildListPacket();
    // Like a record, the header begins with its own length, 7. The packet size in the statistics
    // counts these bytes, while the body length does not.
    EXPECT_EQ(hexBytes(builtListHeader()), "07 4C 49 53 54 01 01");
    EXPECT_EQ(listPacketBodyLength(), 0u);
    EXPECT_EQ(serviceStats.serversInList, 0u);
    EXPECT_EQ(serviceStats.listPacketSize, 7u);
}

TEST_F(ListPacket, OnlyAnnouncedSlotsInSlotOrderLocalAndMirrored) {
    addMirrored(ipv4(1, 0, 0, 1), 1, "one");
    // This slot lies between the two listed ones and has port 0, so the build must step over it
    // without leaving a gap in the body.
    int unannounced = addConnection(ipv4(1, 0, 0, 2));
    int local = addConnection(ipv4(1, 0, 0, 3));
    setServerKey(local, ipv4(1, 0, 0, 3), 3);
    strcpy(writableServerTable.name[local], "three");
    // The name was written straight into the table, which tells the build nothing. Moving the
    // generation by hand makes sure the next build does not reuse a cached packet.
    listGeneration++;
    ASSERT_EQ(serverTable.port[unannounced], 0);
    buildListPacket();
    // Two records back to back: 7 + 3 = 10 bytes for "one" and 7 + 5 = 12 for "three", together
    // the 22 checked below.
    EXPECT_EQ(hexBytes(builtListBody()), "0A 01 00 00 01 01 00 6F 6E 65 0C 03 00 00 01 03 00 74 68 72 65 65");
    EXPECT_EQ(serviceStats.serversInList, 2u);
    EXPECT_EQ(serviceStats.listPacketSize, 7u + 22u);
}

TEST_F(ListPacket, RebuildsOnlyWhenTheGenerationMoved) {
    int slot = addMirrored(ipv4(1, 0, 0, 1), 1, "one");
    buildListPacket();
    std::string first = builtListBody();
    // Changes that leave listGeneration alone are not seen: the cache is used.
    strcpy(writableServerTable.name[slot], "two");
    writableServerTable.players[slot] = 9;
    buildListPacket();
    EXPECT_EQ(builtListBody(), first);
    listGeneration++;
    buildListPacket();
    EXPECT_NE(builtListBody(), first);
    // The cached packet remembers the generation it was built from; the next build compares the
    // two to decide whether to reuse it.
    EXPECT_EQ(listPacketGeneration(), listGeneration);
}

TEST_F(ListPacket, FullTableOfLongestNamesFillsTheBodyExactly) {
    std::string forty(40, 'z');
    for (int i = 0; i < MAX_SERVERS; i++) ASSERT_GE(addMirrored(static_cast<uint32_t>(i), 1, forty.c_str()), 0);
    buildListPacket();
    // Every record has its greatest length, 47 bytes, so the buffer is used to its last byte. A
    // longer name or a larger table needs a larger LIST_BODY_SIZE.
    EXPECT_EQ(listPacketBodyLength(), static_cast<uint32_t>(LIST_BODY_SIZE));
    EXPECT_EQ(serviceStats.serversInList, static_cast<uint32_t>(MAX_SERVERS));
    // Header and body lie one after the other, as one write sends them.
    const uint8_t* wire = listPacketBytes();
    std::vector<uint8_t> packet(wire, wire + LIST_HEADER_SIZE + listPacketBodyLength());
    std::vector<LIST_RECORD> records(MAX_SERVERS);
    ASSERT_EQ(decodeListPacket(packet.data(), packet.size(), records.data(), MAX_SERVERS), MAX_SERVERS);
    // Each address was the loop index, so the last record proves that none was lost or moved on
    // the way through encoder and decoder.
    EXPECT_EQ(records[MAX_SERVERS - 1].ip, static_cast<uint32_t>(MAX_SERVERS - 1));
    EXPECT_EQ(std::string(records[5].name), forty);
}

TEST_F(ListPacket, HandlerSendsTheCachedPacketAndCounts) {
    addMirrored(ipv4(192, 168, 1, 2), 10052, "abc");
    // The second request finds nothing changed and must get the same 17 bytes, 7 of header and 10
    // of record. The counters add up over both: 17 bytes out, then 34.
    for (int request = 1; request <= 2; request++) {
        SCOPED_TRACE(request);
        int peer = -1;
        onListConnection(socketPairHandle(&peer));
        EXPECT_EQ(hexBytes(drain(peer)), "07 4C 49 53 54 01 01 0A 02 01 A8 C0 44 27 61 62 63");
        EXPECT_EQ(serviceStats.listConnections, uint32_t(request));
        EXPECT_EQ(serviceStats.bytesOut, 17u * request);
    }
    EXPECT_EQ(serviceStats.totalErrors, 0u);
    EXPECT_EQ(periodStats.periodListRequests, 0u) << "binary list requests are not usage-file list requests";
}

TEST_F(ListPacket, CountErrorRecordsOnlyFailures) {
    countNetOutcome(true);
    EXPECT_EQ(serviceStats.totalErrors, 0u);
    EXPECT_EQ(serviceStats.lastError, nullptr);
    netClose(nullptr);  // records "Illegal NET_HANDLE"
    // The failed call above left its text behind, and this call counts the failure and takes that
    // text into lastError. A successful outcome touches neither.
    countNetOutcome(false);
    EXPECT_EQ(serviceStats.totalErrors, 1u);
    ASSERT_NE(serviceStats.lastError, nullptr);
    EXPECT_STREQ(serviceStats.lastError, "Illegal NET_HANDLE");
}

// A header and two records, ending at bytes 7, 17 and 24. The second has no name and port 7000
// (0x1B58, sent as 58 1B). The literal is split before "abc" because those letters are hex digits
// and would otherwise join the \x27 escape.
const std::string sample = std::string("\x07LIST\x01\x01", 7) +
                           std::string("\x0A\x02\x01\xA8\xC0\x44\x27" "abc", 10) +
                           std::string("\x07\x04\x03\x02\x01\x58\x1B", 7);

// Passes on the decoder's result: the number of records in the packet, which may exceed maximum,
// or -1 for a packet it refuses.
int decode(const std::string& packet, LIST_RECORD* records, int maximum) {
    return decodeListPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), records, maximum);
}

TEST(ListDecoder, DecodesRecordsByTheirLengthBytes) {
    LIST_RECORD records[4];
    ASSERT_EQ(decode(sample, records, 4), 2);
    EXPECT_EQ(records[0].ip, ipv4(192, 168, 1, 2));
    EXPECT_EQ(records[0].port, 10052);
    EXPECT_STREQ(records[0].name, "abc");
    EXPECT_EQ(records[1].ip, ipv4(1, 2, 3, 4));
    EXPECT_EQ(records[1].port, 7000);
    EXPECT_STREQ(records[1].name, "");
    // Counting goes on past the records it may store.
    EXPECT_EQ(decode(sample, records, 1), 2);
    EXPECT_EQ(decode(sample.substr(0, 7), records, 4), 0);
}

TEST(ListDecoder, EveryCutThroughARecordIsRefused) {
    LIST_RECORD records[4];
    const size_t boundaries[] = {7, 17, 24};
    for (size_t length = 0; length < sample.size(); length++) {
        SCOPED_TRACE(length);
        bool boundary = false;
        for (size_t at : boundaries) boundary |= at == length;
        // A packet cut between two records looks just like a shorter list, so it decodes. Any
        // other cut leaves a header or record shorter than its length byte says.
        EXPECT_EQ(decode(sample.substr(0, length), records, 4) >= 0, boundary);
    }
}

TEST(ListDecoder, RefusesBadHeadersAndRecordLengths) {
    LIST_RECORD records[4];
    const std::string header("\x07LIST\x01\x01", 7);
    // Record lengths run from 7 to 47. The records of 6 and 48 bytes are there in full, so they
    // are refused for their length and not as cut short; a length of 0 would leave a decoder
    // standing still.
    const struct {
        const char* what;
        std::string packet;
    } cases[] = {
        {"wrong letters", std::string("\x07LIsT\x01\x01", 7)},
        {"wrong header length", std::string("\x08LIST\x01\x01\x00", 8)},
        {"wrong constant", std::string("\x07LIST\x01\x02", 7)},
        {"record of 0", header + std::string(1, '\0')},
        {"record of 6", header + std::string("\x06\0\0\0\0\0", 6)},
        {"record of 48", header + std::string(1, '\x30') + std::string(47, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.packet, records, 4), -1);
    }
}

}  // namespace
