// The address map in a real qrserve on 127.0.47.x: game servers registering
// from mapped loopback addresses are listed under the mapped ones in every
// output (list packet, dump, the add message to a peer, the JSON, qrquery),
// and a value that cannot be used is fatal at start with its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/list_fixture.h"
#include "support/qrtest.h"
#include "support/service_fixture.h"
#include "web/web.h"
#include "support/web_fixture.h"

using nlohmann::json;

namespace {

// Each test starts a real server in a temporary directory whose qrserve.reg carries an "Address
// Map" key, then compares what the server gives out with literal expected bytes or text. In the
// first, a peer links before two game servers register from loopback addresses, and the add
// message, list packet, dump, JSON and qrquery output are read in turn while the connections stay
// open. The second gives a range that cannot be parsed and expects exit status 1, the exact error
// and no listening port.
const std::string MAP_VALUES_NARROW = "\"127.0.47.3\"=\"203.0.113.7\"";
const std::string MAP_VALUES_WIDE = "\"127.0.47.0/24\"=\"198.51.100.1\"";

// A list packet record: length, address and port low byte first, name.
std::string listRecord(uint32_t ip, uint16_t port, const std::string& name) {
    // The length byte counts itself, four address bytes and two port bytes, so "Narrow" gives 7 +
    // 6 = 13. It is one byte wide, so a name may have at most 248 characters.
    std::string record(1, static_cast<char>(7 + name.size()));
    // Low byte first: 0xCB007107 goes out as 07 71 00 CB.
    for (int i = 0; i < 4; i++) record += static_cast<char>(ip >> (8 * i));
    record += static_cast<char>(port & 0xFF);
    record += static_cast<char>(port >> 8);
    return record + name;
}

// The first octet is in the top byte: 203 is CB, 0 is 00, 113 is 71 and 7 is 07.
const uint32_t MAPPED_NARROW = 0xCB007107;  // 203.0.113.7
const uint32_t MAPPED_WIDE = 0xC6336401;    // 198.51.100.1

TEST(AddressMapLive, MappedGameServersAreListedUnderTheMappedAddressEverywhere) {
    const std::string ip = "127.0.47.1";
    const std::string peer = "127.0.47.2";
    std::string dir = makeTempDir();
    // The narrow address also falls within the wide range, which is written first. The checks
    // below therefore need the single address to win over the range, whatever their order in the
    // file.
    writeFile(dir + "/qrserve.reg",
              settingsWithHostName(ip) + settingsKey("Address Map", {MAP_VALUES_WIDE, MAP_VALUES_NARROW}));
    writeFile(dir + "/Servers.txt", peer + "\n" + ip + "\n");
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    // The link is up before any game server registers, so the add message for "Narrow" is the
    // first thing to be read from it.
    int link = connectFrom(peer, ip, PORT_SERVERNET);
    ASSERT_GE(link, 0);

    int narrow = connectFrom("127.0.47.3", ip, PORT_REGISTER);
    ASSERT_GE(narrow, 0);
    ASSERT_TRUE(sendAll(narrow, makeAnnouncement(7047, "Narrow", 2, 8, 0, "1")));
    // The add message to the peer, its age aside.
    std::string expected = peerAddMessage(MAPPED_NARROW, 7047, 0, std::string("1\0\0\0", 4).c_str(), 2, 8, "Narrow");
    std::string added = readExactly(link, expected.size(), 5000);
    ASSERT_EQ(added.size(), expected.size());
    // Bytes 13 to 16 hold the age, which depends on timing, so the message is compared on both
    // sides of them. The size assert above keeps substr(17) within the string.
    EXPECT_EQ(hexBytes(added.substr(0, 13)), hexBytes(expected.substr(0, 13)));
    EXPECT_EQ(added.substr(17), expected.substr(17));

    // This address is only in the wide range. "Narrow" has already reached the peer by now, so the
    // order of the two records in the packet below is settled.
    int wide = connectFrom("127.0.47.4", ip, PORT_REGISTER);
    ASSERT_GE(wide, 0);
    ASSERT_TRUE(sendAll(wide, makeAnnouncement(7048, "Wide", 0, 8, 0, "1")));
    std::string packet = std::string("\x07LIST\x01\x01", 7) + listRecord(MAPPED_NARROW, 7047, "Narrow") +
                         listRecord(MAPPED_WIDE, 7048, "Wide");
    // Registration takes effect some time after the send, so the list is fetched until it equals
    // the whole packet; one extra record or byte would fail it.
    ASSERT_TRUE(waitUntil([&] { return fetch(ip, PORT_LIST) == packet; })) << hexBytes(fetch(ip, PORT_LIST));

    std::vector<std::string> lines = dumpLines(fetch(ip, PORT_ASCII));
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.rfind("203.0.113.7:7047 local public unknown 1.1 ", 0) == 0 ||
                    line.rfind("198.51.100.1:7048 local public unknown 1.1 ", 0) == 0);
    }

    // Parsing without exceptions turns an incomplete or invalid body into a discarded value, which
    // only means another try.
    HTTP_REPLY reply = httpGetUntil(ip, PORT_WEB, "/servers.json", [](const std::string& body) {
        json document = json::parse(body, nullptr, false);
        return !document.is_discarded() && document["count"] == 2;
    });
    json servers = json::parse(reply.body)["servers"];
    ASSERT_EQ(servers.size(), 2u);
    for (const json& entry : servers) {
        SCOPED_TRACE(entry.dump());
        EXPECT_EQ(entry["address"], entry["name"] == "Narrow" ? "203.0.113.7" : "198.51.100.1");
    }

    COMMAND_RESULT listed = runQrquery({"list", ip});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("203.0.113.7:7047 Narrow\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("198.51.100.1:7048 Wide\n"), std::string::npos) << listed.out;
    // No real address may show, and that includes the queried one, which lies in the same network.
    EXPECT_EQ(listed.out.find("127.0.47."), std::string::npos) << listed.out;

    close(narrow);
    close(wide);
    close(link);
    EXPECT_EQ(stopQrserve(&server), 0);
}

TEST(AddressMapLive, AnUnusableValueIsFatalAtStartAndNamed) {
    std::string dir = makeTempDir();
    // 33 is one past the longest prefix an IPv4 range can have.
    writeFile(dir + "/qrserve.reg",
              settingsWithHostName("127.0.47.10") + settingsKey("Address Map", {"\"127.0.47.0/33\"=\"203.0.113.7\""}));
    std::string error;
    EXPECT_EQ(runQrserveToExit(dir, &error), 1);
    EXPECT_EQ(error,
              "Cannot use value \"127.0.47.0/33\" of key \"Address Map\" in qrserve.reg: its name must be an "
              "address a.b.c.d or a range a.b.c.d/n, n from 1 to 32\n");
    EXPECT_FALSE(isListening("127.0.47.10", PORT_LIST));
}

}  // namespace
