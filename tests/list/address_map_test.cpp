// The address map: its values read from the settings store and checked,
// the narrowest range winning, registrations listed under the mapped
// address while the limits count the address they come from, and two game
// servers that one NAT lists under one address and port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/net_testing.h"
#include "service/service.h"
#include "support/list_fixture.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"

namespace {

// Writes small settings files, reads them back as an address map and checks either the result or
// the effect on the server list. The first two tests stay with the parsed map and the lookup in
// it. The later ones put a map in force first and then register game servers over socket pairs,
// with a made-up source address on each handle. They judge the outcome by the global server table,
// the bytes of the built list, the list generation and the service counters. Because that state is
// global, the fixture resets it before and after a test.
const std::string MAP_KEY = "[HKEY_CURRENT_USER\\" + PROGRAM_KEY + "\\Address Map]\n";

// Keeps the test's own ends of the socket pairs and drives the service by direct calls, so a
// source can be an address this machine doesn't have.
class AddressMap : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        // The server table is global: slots left by an earlier test would shift the counts and the
        // generation compared here.
        resetListService();
    }
    void TearDown() override {
        resetListService();
        for (int fd : peers) close(fd);
        // Tests narrow these global limits. Without the restore, a later test would run with one
        // slot per address or a 1 ms deadline.
        registrationLimits = DEFAULT_REGISTRATION_LIMITS;
        ScratchDirTest::TearDown();
    }
    // Reads the map from a settings file of these value lines.
    bool readMap(const std::string& lines, ADDRESS_MAP* map, std::string* problem) {
        writeSettings("REGEDIT4\n\n" + MAP_KEY + lines);
        // One test reads many files in a row, so the store is reset after each write and before
        // the map is read from it.
        regReset();
        return readAddressMap(map, problem);
    }
    void putInForce(const std::string& lines) {
        ADDRESS_MAP map;
        std::string problem;
        // A text that can't be read ends this helper here, so applyAddressMap isn't reached and
        // the map in force stays as it was.
        ASSERT_TRUE(readMap(lines, &map, &problem)) << problem;
        applyAddressMap(map);
    }
    // A registration connection from source as the registration port's
    // handler takes it; its end in *peer. The slot, or -1 when refused.
    int registerFrom(uint32_t source, int* peer) {
        NET_HANDLE* handle = socketPairHandle(peer);
        handle->peerAddress.family = NET_FAMILY_IP;
        // Replaces the pair's own address before the handler runs, since both the mapping and the
        // limits go by the address on the handle.
        handle->peerAddress.ip = source;
        // Stored before the handler decides, so the end of a refused connection is closed in
        // TearDown too.
        peers.push_back(*peer);
        onServerConnection(handle);
        // The slot is found by its handle: a refused connection is in no slot, and the search
        // falls through to -1.
        for (int slot = 0; slot < MAX_SERVERS; slot++)
            if (serverTable.connection[slot] == handle) return slot;
        return -1;
    }
    // Registers, sends one announcement and polls, so the announcement has been handled on return.
    // A slot of 0 or more means the connection was let in, not that the server is listed: it may
    // be waiting behind another one.
    int announceFrom(uint32_t source, uint16_t port, const char* name, uint8_t players = 0) {
        int peer = -1;
        int slot = registerFrom(source, &peer);
        if (slot < 0) return -1;
        feed(slot, makeAnnouncement(port, name, players, 8, 0, "1"));
        pollServers();
        return slot;
    }
    std::string listBodyText() {
        // The body is read from the last built packet, so it is built anew to show the table as it
        // is now.
        buildListPacket();
        return hexBytes(builtListBody());
    }
    std::vector<int> peers;
};

// The whole message is compared, so a case fails also when the wrong value is named or the right
// one is refused for another reason.
std::string refusal(const std::string& name, const std::string& why) {
    return "Cannot use value \"" + name + "\" of key \"Address Map\" in qrserve.reg: " + why;
}

const std::string BAD_NAME = "its name must be an address a.b.c.d or a range a.b.c.d/n, n from 1 to 32";
const std::string NOT_TEXT = "it must be a text, the address w.x.y.z to list its game servers under";

std::string unreachable(const std::string& listed, const std::string& kind) {
    return listed + " is " + kind + ": no player can reach game servers listed under it";
}

std::string notAnAddress(const std::string& text) {
    return "\"" + text + "\" is not an address w.x.y.z to list its game servers under";
}

TEST_F(AddressMap, ValuesAreCheckedAndTheFirstBadOneNamed) {
    struct MAP_CASE {
        const char* label;
        std::string lines;
        std::string problem;  // empty: read
        // Size of the map after a successful read. It isn't compared for rows that expect a
        // problem.
        size_t entries;
    };
    const MAP_CASE cases[] = {
        {"no values", "", "", 0},
        {"an address and ranges",
         "\"192.168.1.20\"=\"203.0.113.7\"\n\"10.0.0.0/8\"=\"203.0.113.8\"\n\"0.0.0.0/1\"=\"198.51.100.1\"\n", "", 3},
        {"a /0 source", "\"0.0.0.0/0\"=\"198.51.100.1\"\n",
         refusal("0.0.0.0/0", "a /0 range holds every address, not only those that need a map"), 0},
        {"broadcast listed", "\"10.0.0.0/8\"=\"255.255.255.255\"\n",
         refusal("10.0.0.0/8", unreachable("255.255.255.255", "the broadcast address")), 0},
        {"loopback listed", "\"10.0.0.0/8\"=\"127.0.0.1\"\n",
         refusal("10.0.0.0/8", unreachable("127.0.0.1", "a loopback address")), 0},
        {"the top of loopback listed", "\"10.0.0.0/8\"=\"127.255.255.254\"\n",
         refusal("10.0.0.0/8", unreachable("127.255.255.254", "a loopback address")), 0},
        {"multicast listed", "\"10.0.0.0/8\"=\"224.0.0.1\"\n",
         refusal("10.0.0.0/8", unreachable("224.0.0.1", "a multicast address")), 0},
        {"the top of multicast listed", "\"10.0.0.0/8\"=\"239.255.255.255\"\n",
         refusal("10.0.0.0/8", unreachable("239.255.255.255", "a multicast address")), 0},
        {"beside loopback and multicast", "\"10.0.0.1\"=\"126.255.255.255\"\n\"10.0.0.2\"=\"128.0.0.1\"\n"
         "\"10.0.0.3\"=\"223.255.255.255\"\n\"10.0.0.4\"=\"240.0.0.1\"\n", "", 4},
        {"a prefix past 32", "\"10.0.0.0/33\"=\"203.0.113.7\"\n", refusal("10.0.0.0/33", BAD_NAME), 0},
        {"an empty prefix", "\"10.0.0.0/\"=\"203.0.113.7\"\n", refusal("10.0.0.0/", BAD_NAME), 0},
        {"a prefix with a leading zero", "\"10.0.0.0/08\"=\"203.0.113.7\"\n", refusal("10.0.0.0/08", BAD_NAME), 0},
        {"a negative prefix", "\"10.0.0.0/-1\"=\"203.0.113.7\"\n", refusal("10.0.0.0/-1", BAD_NAME), 0},
        {"three parts", "\"10.0.0/8\"=\"203.0.113.7\"\n", refusal("10.0.0/8", BAD_NAME), 0},
        {"an octal-looking part", "\"010.0.0.1\"=\"203.0.113.7\"\n", refusal("010.0.0.1", BAD_NAME), 0},
        {"a host name", "\"lan.example\"=\"203.0.113.7\"\n", refusal("lan.example", BAD_NAME), 0},
        {"the default value", "@=\"203.0.113.7\"\n", refusal("", BAD_NAME), 0},
        {"bits past the prefix", "\"10.1.0.0/8\"=\"203.0.113.7\"\n",
         refusal("10.1.0.0/8", "the range has address bits past its prefix (its network is 10.0.0.0/8)"), 0},
        {"a number", "\"10.0.0.0/8\"=dword:00000001\n", refusal("10.0.0.0/8", NOT_TEXT), 0},
        {"three parts listed", "\"10.0.0.0/8\"=\"203.0.113\"\n", refusal("10.0.0.0/8", notAnAddress("203.0.113")), 0},
        {"a port listed", "\"10.0.0.0/8\"=\"203.0.113.7:10052\"\n",
         refusal("10.0.0.0/8", notAnAddress("203.0.113.7:10052")), 0},
        {"an empty text", "\"10.0.0.0/8\"=\"\"\n", refusal("10.0.0.0/8", notAnAddress("")), 0},
        {"0.0.0.0 listed", "\"10.0.0.0/8\"=\"0.0.0.0\"\n",
         refusal("10.0.0.0/8", "0.0.0.0 is no address to list game servers under"), 0},
        {"one range named twice", "\"10.0.0.1\"=\"203.0.113.7\"\n\"10.0.0.1/32\"=\"203.0.113.8\"\n",
         refusal("10.0.0.1/32", "the same range as \"10.0.0.1\""), 0},
        {"a good value before a bad one", "\"10.0.0.0/8\"=\"203.0.113.7\"\n\"10.0.0.0/8x\"=\"203.0.113.8\"\n",
         refusal("10.0.0.0/8x", BAD_NAME), 0},
    };
    for (const MAP_CASE& row : cases) {
        SCOPED_TRACE(row.label);
        ADDRESS_MAP map;
        map.entries.push_back(ADDRESS_MAP_ENTRY{1, 32, 2});  // what a refusal must leave alone
        std::string problem;
        bool read = readMap(row.lines, &map, &problem);
        EXPECT_EQ(read, row.problem.empty());
        if (read) {
            // A read replaces what the map held: "no values" expects 0 entries although one was
            // put in above.
            EXPECT_EQ(map.entries.size(), row.entries);
        } else {
            EXPECT_EQ(problem, row.problem);
            // Still the single entry from before, even where a good value came ahead of the bad
            // one: a refusal hands over no half-read map.
            EXPECT_EQ(map.entries.size(), 1u);
        }
    }
}

TEST_F(AddressMap, TheNarrowestRangeThatHoldsTheSourceWins) {
    ADDRESS_MAP map;
    std::string problem;
    // Widest first in the file: the order there does not count.
    ASSERT_TRUE(readMap("\"0.0.0.0/1\"=\"198.51.100.1\"\n\"10.0.0.0/8\"=\"198.51.100.8\"\n"
                        "\"10.1.2.3\"=\"198.51.100.32\"\n\"10.1.0.0/16\"=\"198.51.100.16\"\n",
                        &map, &problem))
        << problem;
    struct PROBE {
        uint32_t source;
        uint32_t listed;
    };
    const PROBE probes[] = {
        {ipv4(10, 1, 2, 3), ipv4(198, 51, 100, 32)},   {ipv4(10, 1, 2, 4), ipv4(198, 51, 100, 16)},
        {ipv4(10, 1, 255, 255), ipv4(198, 51, 100, 16)}, {ipv4(10, 2, 0, 0), ipv4(198, 51, 100, 8)},
        {ipv4(11, 0, 0, 1), ipv4(198, 51, 100, 1)},     {ipv4(127, 0, 0, 1), ipv4(198, 51, 100, 1)},
        {ipv4(128, 0, 0, 1), ipv4(128, 0, 0, 1)},
    };
    for (const PROBE& probe : probes) {
        SCOPED_TRACE(dottedIp(probe.source).text);
        EXPECT_EQ(mappedAddress(map, probe.source), probe.listed);
    }
    // Relies on the entries being kept narrowest first, although the file named the /1 first. With
    // it gone, no range holds 11.0.0.1.
    map.entries.erase(map.entries.end() - 1);  // the /1, sorted last
    EXPECT_EQ(mappedAddress(map, ipv4(11, 0, 0, 1)), ipv4(11, 0, 0, 1)) << "outside every range: as it came";
    EXPECT_EQ(mappedAddress(ADDRESS_MAP{}, ipv4(10, 1, 2, 3)), ipv4(10, 1, 2, 3));
}

// Listed under the mapped address; refused or let in by the address the
// connection comes from, for one address and for its network alike.
TEST_F(AddressMap, RegistrationsAreListedMappedAndCountedByTheirSource) {
    putInForce("\"10.1.0.0/16\"=\"198.51.100.7\"\n");
    // One slot per address and two per /24, while both servers are listed under 198.51.100.7. If
    // the listed address were counted, the second would already be refused.
    registrationLimits.slotsPerAddress = 1;
    registrationLimits.slotsPerNetwork = 2;
    registrationLimits.networkPrefix = 24;
    int first = announceFrom(ipv4(10, 1, 0, 1), 7001, "one");
    int second = announceFrom(ipv4(10, 1, 0, 2), 7002, "two");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(serverTable.ip[first], ipv4(198, 51, 100, 7));
    EXPECT_EQ(serverTable.sourceIp[first], ipv4(10, 1, 0, 1));
    EXPECT_EQ(serverTable.ip[second], ipv4(198, 51, 100, 7));
    EXPECT_EQ(findServer(ipv4(198, 51, 100, 7), 7002), second);
    EXPECT_EQ(listBodyText(), "0A 07 64 33 C6 59 1B 6F 6E 65 0A 07 64 33 C6 5A 1B 74 77 6F");

    int peer = -1;
    EXPECT_LT(registerFrom(ipv4(10, 1, 0, 1), &peer), 0) << "its address holds all it may";
    EXPECT_EQ(serviceStats.addressLimitRefusals, 1u);
    EXPECT_LT(registerFrom(ipv4(10, 1, 0, 3), &peer), 0) << "its network holds all it may";
    EXPECT_EQ(serviceStats.networkLimitRefusals, 1u);
    // Listed under the same address, counted apart.
    EXPECT_GE(announceFrom(ipv4(10, 1, 5, 1), 7003, "three"), 0);
    // This source is the listed address itself. Three servers are already listed under it, yet
    // none came from it, so its own count starts at zero. No range holds it, and it is listed as
    // it came.
    EXPECT_GE(announceFrom(ipv4(198, 51, 100, 7), 7004, "four"), 0);
    EXPECT_EQ(serviceStats.openConnections, 4u);
    buildListPacket();
    EXPECT_EQ(serviceStats.serversInList, 4u);
}

// Two game servers behind one NAT on one port are one address and port to
// the players: the first is listed, the second waits connected, keeps its
// player count, outlives the announcement deadline, and is listed when the
// first goes.
TEST_F(AddressMap, TwoServersOnOneListedAddressAndPortAreListedOneAtATime) {
    putInForce("\"10.1.0.0/16\"=\"198.51.100.7\"\n");
    // Short enough that the sleep below outlasts it.
    registrationLimits.announceDeadlineMs = 1;
    const uint32_t listed = ipv4(198, 51, 100, 7);
    int first = announceFrom(ipv4(10, 1, 0, 1), 10052, "first", 2);
    uint32_t generation = listGeneration;
    int second = announceFrom(ipv4(10, 1, 0, 2), 10052, "second", 3);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Unchanged, because a server that goes straight to waiting doesn't alter the list.
    EXPECT_EQ(listGeneration, generation);
    EXPECT_EQ(findServer(listed, 10052), first);
    EXPECT_EQ(findNextServer(first), -1);
    // A waiting server has port 0 and keeps the announced one in waitingPort, so a lookup by
    // address and port doesn't find it.
    EXPECT_EQ(serverTable.port[second], 0);
    EXPECT_EQ(serverTable.waitingPort[second], 10052);
    EXPECT_TRUE(hasAnnouncedServer(second));
    EXPECT_EQ(listBodyText(), "0C 07 64 33 C6 44 27 66 69 72 73 74");
    EXPECT_EQ(serviceStats.openConnections, 2u);

    // The length is given because the text starts with a zero byte, which would end a plain C
    // string at once. The count goes from 3 to 5 while the server waits.
    feed(second, std::string("\x00\x05", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pollServers();
    pollServers();
    ASSERT_TRUE(isLocal(second)) << "a waiting server has announced: no deadline";
    EXPECT_EQ(serverTable.players[second], 5);

    removeServer(first);
    EXPECT_EQ(findServer(listed, 10052), second);
    EXPECT_EQ(serverTable.waitingPort[second], 0);
    EXPECT_EQ(serverTable.players[second], 5);
    // One step for the first server leaving and one for the second taking its place. Its arrival
    // and its new player count added none.
    EXPECT_EQ(listGeneration, generation + 2);
    EXPECT_EQ(listBodyText(), "0D 07 64 33 C6 44 27 73 65 63 6F 6E 64");
    removeServer(second);
    EXPECT_EQ(listBodyText(), "");
    EXPECT_EQ(serviceStats.openConnections, 0u);

    // A stop takes the waiting one first: nothing is listed on the way out.
    announceFrom(ipv4(10, 1, 0, 3), 10052, "third");
    announceFrom(ipv4(10, 1, 0, 4), 10052, "fourth");
    generation = listGeneration;
    closeAll();
    // One step, for the third server leaving. Taken in the other order it would be three: the
    // third leaves, the fourth is listed, the fourth leaves.
    EXPECT_EQ(listGeneration, generation + 1);
    EXPECT_EQ(serviceStats.openConnections, 0u);
}

// Players reach a game server at the address it comes from: one that the
// map moves onto that address and port gives way to it, whichever came
// first, and is listed again when it leaves.
TEST_F(AddressMap, AGameServerAtItsOwnAddressWinsOverAMappedOne) {
    putInForce("\"10.21.0.1\"=\"198.51.100.22\"\n");
    const uint32_t genuineIp = ipv4(198, 51, 100, 22);
    int mapped = announceFrom(ipv4(10, 21, 0, 1), 10052, "mapped", 1);
    ASSERT_GE(mapped, 0);
    ASSERT_EQ(findServer(genuineIp, 10052), mapped);
    uint32_t generation = listGeneration;
    int genuine = announceFrom(genuineIp, 10052, "genuine", 2);
    ASSERT_GE(genuine, 0);
    EXPECT_EQ(findServer(genuineIp, 10052), genuine);
    EXPECT_EQ(findNextServer(genuine), -1);
    // The mapped server was listed first and is now set back to waiting: its connection and slot
    // remain, and its port moves to waitingPort.
    EXPECT_EQ(serverTable.port[mapped], 0);
    EXPECT_EQ(serverTable.waitingPort[mapped], 10052);
    EXPECT_EQ(listGeneration, generation + 2) << "the mapped one left, the genuine one came";
    EXPECT_EQ(listBodyText(), "0E 16 64 33 C6 44 27 67 65 6E 75 69 6E 65");

    // A second mapped one waits as well; the genuine one is not moved.
    int another = announceFrom(ipv4(10, 21, 0, 1), 10052, "another");
    EXPECT_EQ(serverTable.waitingPort[another], 10052);
    EXPECT_EQ(findServer(genuineIp, 10052), genuine);

    removeServer(genuine);
    EXPECT_EQ(findServer(genuineIp, 10052), mapped) << "the mapped one that waited longest";
    // The count it announced survived being displaced and listed again.
    EXPECT_EQ(serverTable.players[mapped], 1);
    // Two waiting behind a mapped one: the genuine one goes first.
    int second = announceFrom(genuineIp, 10052, "second");
    EXPECT_EQ(findServer(genuineIp, 10052), second);
    int third = announceFrom(genuineIp, 10052, "third");
    EXPECT_EQ(serverTable.waitingPort[third], 10052) << "two genuine ones: the first stays";
    removeServer(second);
    // The third waited the shortest time, behind two mapped servers, and still goes first: the
    // source address decides before the time waited.
    EXPECT_EQ(findServer(genuineIp, 10052), third);
}

}  // namespace
