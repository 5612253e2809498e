// Registration limits against connections that hold slots without playing:
// the announcement deadline on a stepped clock, the slots one source
// address may hold, the Limits settings that set both (and the fatal start
// for one that cannot be used), and both against the real qrserve.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/service.h"
#include "settings/settings.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
#include "support/service_fixture.h"
#include "net/net_testing.h"

namespace {

uint32_t clockMs = 0;
uint32_t steppedClock() { return clockMs; }

constexpr uint32_t SOURCE_A = 0x0A000001;  // 10.0.0.1
constexpr uint32_t SOURCE_B = 0x0A000002;

}  // namespace

// Registration connections as detached handles, fed by hand, on a clock
// that moves only when the test says.
class RegistrationLimits : public ::testing::Test {
protected:
    void SetUp() override {
        netInit();
        resetServiceState();
        registrationLimits = DEFAULT_REGISTRATION_LIMITS;
        clockMs = 0xFFFFF000u;  // the deadline must hold across the wrap
        setMonotonicSource(steppedClock);
    }
    void TearDown() override {
        resetServiceState();
        registrationLimits = DEFAULT_REGISTRATION_LIMITS;
        setMonotonicSource(nullptr);
        netShutdown();
    }
    // Hands a new connection from ip to the registration handler; its slot,
    // or -1 when it was refused.
    int connect(uint32_t ip) {
        NET_ADDRESS remote{NET_FAMILY_IP, 40000, ip, {}, {}, 0};
        NET_HANDLE* handle = netMakeDetachedHandle(&remote);
        EXPECT_NE(handle, nullptr);
        onServerConnection(handle);
        for (int slot = 0; slot < MAX_SERVERS; slot++)
            if (serverTable.connection[slot] == handle) return slot;
        return -1;
    }
    void send(int slot, const std::string& bytes) {
        ASSERT_TRUE(netQueueBytes(serverTable.connection[slot], bytes.data(),
                                  static_cast<int32_t>(bytes.size())));
    }
};

TEST_F(RegistrationLimits, AnnouncementDeadline) {
    const std::string announcement = makeAnnouncement(7000, "Played", 1, 8, 0, "1.0");
    int silent = connect(SOURCE_A);
    int partial = connect(SOURCE_A);
    int announced = connect(SOURCE_A);
    int portZero = connect(SOURCE_A);
    ASSERT_EQ(silent, 0);
    ASSERT_EQ(portZero, 3);
    send(partial, announcement.substr(0, 41));
    send(announced, announcement);
    send(portZero, makeAnnouncement(0, "No port", 0, 8, 0, "1.0"));
    pollServers();
    EXPECT_NE(serverTable.port[announced], 0);

    clockMs += DEFAULT_REGISTRATION_LIMITS.announceDeadlineMs - 1;
    pollServers();
    EXPECT_EQ(serviceStats.openConnections, 4u);
    EXPECT_EQ(serviceStats.announceTimeouts, 0u);

    // The deadline passes: what has not announced a port goes, the game
    // server that did stays.
    clockMs += 1;
    uint32_t generation = listGeneration;
    pollServers();
    for (int slot : {silent, partial, portZero}) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(serverTable.inUse[slot]);
        EXPECT_EQ(serverTable.connection[slot], nullptr);
    }
    EXPECT_TRUE(serverTable.inUse[announced]);
    EXPECT_EQ(serviceStats.announceTimeouts, 3u);
    EXPECT_EQ(serviceStats.openConnections, 1u);
    EXPECT_EQ(periodStats.periodServerLeaves, 3u);
    EXPECT_EQ(listGeneration, generation) << "none of them was in the list";

    // The freed slot is the next connection's, with a deadline of its own.
    EXPECT_EQ(connect(SOURCE_B), silent);
    clockMs += DEFAULT_REGISTRATION_LIMITS.announceDeadlineMs - 1;
    pollServers();
    EXPECT_TRUE(serverTable.inUse[silent]);
    EXPECT_EQ(serviceStats.announceTimeouts, 3u);
}

TEST_F(RegistrationLimits, AnnouncementJustBeforeTheDeadlineIsTaken) {
    int slot = connect(SOURCE_A);
    clockMs += DEFAULT_REGISTRATION_LIMITS.announceDeadlineMs + 5000;  // no tick ran meanwhile
    send(slot, makeAnnouncement(7001, "Late tick", 0, 8, 0, "1.0"));
    pollServers();
    EXPECT_TRUE(serverTable.inUse[slot]);
    EXPECT_EQ(serverTable.port[slot], 7001);
    EXPECT_EQ(serviceStats.announceTimeouts, 0u);
}

// Only the latest count matters: one tick shows the last of a backlog far
// larger than a tick reads, and the end behind it is seen in the same tick.
TEST_F(RegistrationLimits, ABacklogOfUpdatesIsSkippedToItsLatestCount) {
    int flooding = connect(SOURCE_A);
    int closing = connect(SOURCE_B);
    for (int slot : {flooding, closing}) send(slot, makeAnnouncement(7002, "Floods", 1, 32, 0, "1.0"));
    pollServers();
    ASSERT_TRUE(hasAnnouncedServer(flooding));
    std::string updates;
    for (int i = 0; i < 200000; i++) updates += std::string{'\0', static_cast<char>(i % 30)};
    updates += std::string{'\0', 31};
    updates += std::string(1, '\0');  // the first half of the next update
    for (int slot : {flooding, closing}) send(slot, updates);
    netMarkClosed(serverTable.connection[closing]);
    pollServers();
    EXPECT_EQ(serverTable.players[flooding], 31);
    EXPECT_FALSE(serverTable.inUse[closing]);
    send(flooding, std::string(1, 12));
    pollServers();
    EXPECT_EQ(serverTable.players[flooding], 12) << "the half update was kept in step";
}

TEST_F(RegistrationLimits, SlotsPerAddress) {
    registrationLimits.slotsPerAddress = 3;
    std::vector<int> fromA;
    for (int i = 0; i < 3; i++) fromA.push_back(connect(SOURCE_A));
    EXPECT_EQ(fromA, (std::vector<int>{0, 1, 2}));

    uint64_t bytesOut = serviceStats.bytesOut;
    EXPECT_EQ(connect(SOURCE_A), -1);
    EXPECT_EQ(serviceStats.addressLimitRefusals, 1u);
    EXPECT_EQ(serviceStats.droppedConnections, 0u) << "the table is not full";
    EXPECT_EQ(serviceStats.bytesOut, bytesOut + 12);
    EXPECT_EQ(serviceStats.openConnections, 3u);
    EXPECT_EQ(serviceStats.dynamicConnections, 3u);

    // Another address is not held back; an announcement from A changes
    // nothing (the connection is what counts), a closed one frees a place.
    EXPECT_EQ(connect(SOURCE_B), 3);
    send(fromA[0], makeAnnouncement(7000, "A", 0, 8, 0, "1.0"));
    pollServers();
    EXPECT_EQ(connect(SOURCE_A), -1);
    removeServer(fromA[1]);
    EXPECT_EQ(connect(SOURCE_A), fromA[1]);
    EXPECT_EQ(slotsHeldBy(SOURCE_A), 3);
    EXPECT_EQ(slotsHeldBy(SOURCE_B), 1);

    // Mirrored entries from that address hold nothing of its share.
    PEER_SERVER mirrored{SOURCE_A, 9000, 0, {'1', '.', '0', 0}, 0, 0, 8, "Mirrored"};
    ASSERT_GE(storeMirroredEntry(0, 0x0A000001, mirrored), 0);
    EXPECT_EQ(slotsHeldBy(SOURCE_A), 3);
    EXPECT_EQ(serviceStats.addressLimitRefusals, 2u);
}

// The bots of one network, each address within its own share, cannot fill
// the directory: the addresses that share the network prefix have a share
// together, and an address of another network is not held back.
TEST_F(RegistrationLimits, SlotsPerNetwork) {
    registrationLimits.slotsPerAddress = 2;
    registrationLimits.slotsPerNetwork = 5;
    registrationLimits.networkPrefix = 24;
    int taken = 0;
    for (uint32_t host = 1; host <= 3; host++)
        for (int i = 0; i < 2; i++) taken += connect(0x0A000100u + host) >= 0;  // 10.0.1.1-3
    EXPECT_EQ(taken, 5);
    EXPECT_EQ(serviceStats.networkLimitRefusals, 1u);
    EXPECT_EQ(serviceStats.addressLimitRefusals, 0u);
    EXPECT_EQ(slotsHeldByNetwork(0x0A0001FFu, 24), 5);
    EXPECT_GE(connect(0x0A000201u), 0);  // 10.0.2.1: a network of its own
    // A wider prefix makes both networks one.
    registrationLimits.networkPrefix = 16;
    EXPECT_EQ(connect(0x0A000202u), -1);
    EXPECT_EQ(serviceStats.networkLimitRefusals, 2u);
    EXPECT_EQ(slotsHeldByNetwork(0x0A00FFFFu, 16), 6);
    EXPECT_EQ(slotsHeldByNetwork(0x0B000000u, 0), 6);  // prefix 0: every address
    registrationLimits = DEFAULT_REGISTRATION_LIMITS;
}

TEST_F(RegistrationLimits, FullTableIsCountedAsFullFirst) {
    registrationLimits.slotsPerAddress = MAX_SERVERS;
    for (int slot = 0; slot < MAX_SERVERS; slot++) markSlotUsed(slot);
    EXPECT_EQ(connect(SOURCE_A), -1);
    EXPECT_EQ(serviceStats.droppedConnections, 1u);
    EXPECT_EQ(serviceStats.addressLimitRefusals, 0u);
}

// The Limits key read by the service start.
class LimitsSettings : public ScratchDirTest {};

TEST_F(LimitsSettings, ValuesAndDefaults) {
    struct ROW {
        const char* what;
        std::vector<std::string> values;
        uint32_t deadlineMs;
        uint32_t perAddress;
        uint32_t perNetwork = 256;
        uint32_t prefix = 24;
    };
    const ROW rows[] = {
        {"no Limits key", {}, 30000, 64},
        {"both set", {"\"Announcement Deadline\"=dword:0000000a", "\"Servers Per Address\"=dword:00000002"}, 10000, 2},
        {"names in any case, one missing", {"\"announcement deadline\"=dword:00015180"}, 86400000, 64},
        {"the highest of each", {"\"Servers Per Address\"=dword:00002000"}, 30000, 8192},
        {"4 bytes of hex", {"\"Servers Per Address\"=hex:05,00,00,00"}, 30000, 5},
        {"a network's share", {"\"Servers Per Network\"=dword:00000400", "\"Network Prefix\"=dword:00000010"}, 30000, 64, 1024, 16},
        {"one address a network", {"\"Network Prefix\"=dword:00000020"}, 30000, 64, 256, 32},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        regReset();
        std::string text = settingsWithHostName("127.0.61.1");
        if (!row.values.empty()) text += settingsKey("Limits", row.values);
        writeSettings(text);
        loadRegistrationLimits();
        EXPECT_EQ(registrationLimits.announceDeadlineMs, row.deadlineMs);
        EXPECT_EQ(registrationLimits.slotsPerAddress, row.perAddress);
        EXPECT_EQ(registrationLimits.slotsPerNetwork, row.perNetwork);
        EXPECT_EQ(registrationLimits.networkPrefix, row.prefix);
    }
    registrationLimits = DEFAULT_REGISTRATION_LIMITS;
}

TEST(LimitsStart, UnusableValueIsFatal) {
    struct ROW {
        const char* value;
        const char* named;
    };
    const ROW rows[] = {
        {"\"Announcement Deadline\"=dword:00000000", "Announcement Deadline"},
        {"\"Announcement Deadline\"=dword:00015181", "Announcement Deadline"},
        {"\"Announcement Deadline\"=\"30\"", "Announcement Deadline"},
        {"\"Servers Per Address\"=dword:00002001", "Servers Per Address"},
        {"\"Servers Per Address\"=hex:40,00,00,00,00,00,00,00", "Servers Per Address"},
        {"\"Servers Per Network\"=dword:00000000", "Servers Per Network"},
        {"\"Network Prefix\"=dword:00000021", "Network Prefix"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.value);
        std::string dir = makeTempDir();
        writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.61.2") + settingsKey("Limits", {row.value}));
        std::string error;
        EXPECT_EQ(runQrserveToExit(dir, &error), 1);
        EXPECT_NE(error.find(std::string("\"") + row.named + "\""), std::string::npos) << error;
        EXPECT_NE(error.find("\"Limits\""), std::string::npos) << error;
        EXPECT_FALSE(isListening("127.0.61.2", 10053));
    }
}

// The real qrserve with small limits: a third connection from one address
// gets exactly the full table's reply, another address gets in, and a
// connection that never announces is closed by the server.
class LimitsLive : public ::testing::Test {
protected:
    void TearDown() override {
        if (server.pid > 0) {
            EXPECT_EQ(stopQrserve(&server), 0);
        }
    }
    QRSERVE_PROCESS server;
};

TEST_F(LimitsLive, PerAddressAndDeadline) {
    const std::string ip = "127.0.61.3";
    server.dir = makeTempDir();
    writeFile(server.dir + "/qrserve.reg",
              settingsWithHostName(ip) +
                  settingsKey("Limits", {"\"Servers Per Address\"=dword:00000002",
                                         "\"Announcement Deadline\"=dword:00000001"}));
    ASSERT_TRUE(startQrserve(&server, ip, server.dir)) << readFile(server.dir + "/stderr.txt");
    int first = connectFrom("127.0.61.10", ip, 10054);
    int second = connectFrom("127.0.61.10", ip, 10054);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(sendAll(second, makeAnnouncement(7100, "Keeps its slot", 1, 8, 0, "1.0")));
    ASSERT_TRUE(waitUntil([&] { return statusField(fetch(ip, 10055), "Connections open") == "2"; }));

    int third = connectFrom("127.0.61.10", ip, 10054);
    ASSERT_GE(third, 0);
    EXPECT_EQ(readAll(third, 3000), std::string("Server full\0", 12));
    close(third);
    int other = connectFrom("127.0.61.11", ip, 10054);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(sendAll(other, makeAnnouncement(7101, "Other address", 1, 8, 0, "1.0")));

    // The silent one is closed at its deadline; the announced ones stay.
    EXPECT_EQ(readAll(first, 5000), "");
    ASSERT_TRUE(waitUntil([&] { return statusField(fetch(ip, 10055), "Connections open") == "2"; }));
    std::string page = fetch(ip, 10055);
    EXPECT_EQ(statusField(page, "Total connections dropped"), "0");
    EXPECT_EQ(statusField(page, "Servers in list"), "2");
    close(first);
    close(second);
    close(other);
}

// Registrations that flood player counts as fast as their sockets take
// them, then close: they leave the directory within a few ticks of their
// close, however much they sent, and a new game server is listed meanwhile.
TEST_F(LimitsLive, FloodingRegistrationsThatCloseLeaveAtOnce) {
    // An address of this run's own, so two runs side by side never share the ports.
    unsigned pid = static_cast<unsigned>(getpid());
    const std::string ip = "127.84." + std::to_string(pid / 254 % 250 + 1) + "." + std::to_string(pid % 254 + 1);
    server.dir = makeTempDir();
    writeFile(server.dir + "/qrserve.reg", settingsWithHostName(ip));
    ASSERT_TRUE(startQrserve(&server, ip, server.dir)) << readFile(server.dir + "/stderr.txt");
    std::vector<int> flooders;
    for (int i = 0; i < 64; i++) {
        int fd = connectFrom("127.0.61." + std::to_string(20 + i % 2), ip, 10054);
        ASSERT_GE(fd, 0);
        flooders.push_back(fd);
        ASSERT_TRUE(sendAll(fd, makeAnnouncement(static_cast<uint16_t>(7200 + i), "Floods", 1, 32, 0, "1.0")));
    }
    ASSERT_TRUE(waitUntil([&] { return statusField(fetch(ip, 10055), "Servers in list") == "64"; }));
    std::string updates;
    for (int i = 0; i < 4096; i++) updates += std::string{'\0', static_cast<char>(i % 32)};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load())
            for (int fd : flooders) send(fd, updates.data(), updates.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int genuine = connectFrom("127.0.61.30", ip, 10054);
    ASSERT_GE(genuine, 0);
    ASSERT_TRUE(sendAll(genuine, makeAnnouncement(7300, "Genuine", 1, 8, 0, "1.0")));
    EXPECT_TRUE(waitUntil([&] { return statusField(fetch(ip, 10055), "Servers in list") == "65"; }, 10000));
    stop = true;
    sender.join();
    for (int fd : flooders) close(fd);
    // Generous for a loaded machine; a backlog read in order takes minutes.
    EXPECT_TRUE(waitUntil([&] { return statusField(fetch(ip, 10055), "Servers in list") == "1"; }, 15000))
        << statusField(fetch(ip, 10055), "Servers in list") << " still listed";
    close(genuine);
}
