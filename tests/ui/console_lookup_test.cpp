// Host name cells of the list window resolved off the main loop. The test
// runs in network and mount namespaces of its own, with a resolv.conf that
// points at a name server the test plays itself on loopback, so it decides
// when and how each reverse look-up is answered; nothing leaves the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/console_fixture.h"
#include "support/qrtest.h"

// SetUp writes this address into resolv.conf and binds the test's own socket to it, so both have
// to use the same one.
constexpr const char* NAME_SERVER_IP = "127.0.5.53";

// One pending look-up, kept from receiveQuery to answerQuery so that a test can check the screen
// in between. The first questionEnd bytes of packet are the header and the question.
struct DNS_QUERY {
    std::string packet;
    sockaddr_in from;
    std::string name;  // dotted
    size_t questionEnd;
};

// Returns false on a time-out, on a short packet, or when the question would run past the end of
// what arrived.
static bool receiveQuery(int fd, DNS_QUERY* query, int timeoutMs) {
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, timeoutMs) != 1) return false;
    char buffer[1500];
    socklen_t length = sizeof query->from;
    ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&query->from),
                           &length);
    // The least a query can take: a 12-byte header, the zero that ends the name, and two bytes
    // each for type and class.
    if (got < 17) return false;
    query->packet.assign(buffer, static_cast<size_t>(got));
    query->name.clear();
    size_t at = 12;
    while (at < query->packet.size() && query->packet[at] != 0) {
        // A label is a length byte followed by its text; the cast keeps a length above 127 from
        // turning negative. For 9.5.0.127.in-addr.arpa the closing zero is at offset 35, which
        // puts questionEnd at 40.
        size_t label = static_cast<uint8_t>(query->packet[at]);
        if (!query->name.empty()) query->name += '.';
        query->name += query->packet.substr(at + 1, label);
        at += label + 1;
    }
    query->questionEnd = at + 5;  // the zero, type and class
    return query->questionEnd <= query->packet.size();
}

// A PTR answer naming host, or NXDOMAIN when host is empty.
static void answerQuery(int fd, const DNS_QUERY& query, const std::string& host) {
    // Keeps the query's ID, by which the resolver matches the reply, and cuts off any records
    // after the question; the counts set below have to agree with that.
    std::string reply = query.packet.substr(0, query.questionEnd);
    reply[2] = static_cast<char>(0x81);
    // The low four bits are the response code, 3 for NXDOMAIN.
    reply[3] = static_cast<char>(host.empty() ? 0x83 : 0x80);
    reply[6] = 0;
    reply[7] = host.empty() ? 0 : 1;
    for (int index = 8; index < 12; index++) reply[index] = 0;
    if (!host.empty()) {
        std::string data;
        size_t start = 0;
        // "game.quill.test" becomes 4 game 5 quill 4 test and a zero, 17 bytes. At the last label
        // dot is host.size(), so start moves past the end and the loop stops.
        while (start <= host.size()) {
            size_t dot = host.find('.', start);
            if (dot == std::string::npos) dot = host.size();
            data += static_cast<char>(dot - start);
            data += host.substr(start, dot - start);
            start = dot + 1;
        }
        data += '\0';
        // C0 12 points back to the question's name at offset 12; then come type 12 (PTR), class 1
        // and a 60 second lifetime.
        const char answer[] = {'\xC0', 12, 0, 12, 0, 1, 0, 0, 0, 60};
        reply.append(answer, sizeof answer);
        reply += static_cast<char>(data.size() >> 8);
        reply += static_cast<char>(data.size() & 0xFF);
        reply += data;
    }
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&query.from),
           sizeof query.from);
}

class ConsoleLookups : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to happen before the console is started, as child processes inherit the namespaces.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            GTEST_SKIP() << "cannot make network and mount namespaces: " << strerror(errno);
        // Without private propagation the bind mount below could spread to the machine's own mount
        // tree.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        scratch = makeTempDir();
        // With a single attempt no repeated query arrives for the same address, and the test has 5
        // seconds to answer.
        writeFile(scratch + "/resolv.conf",
                  std::string("nameserver ") + NAME_SERVER_IP + "\noptions timeout:5 attempts:1\n");
        ASSERT_EQ(mount((scratch + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                        nullptr), 0) << strerror(errno);
        // A new network namespace starts with its loopback interface down.
        ASSERT_EQ(system("ip link set lo up"), 0);
        nameServer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, NAME_SERVER_IP, &address.sin_addr);
        ASSERT_EQ(bind(nameServer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << strerror(errno);
    }
    // Also runs after a skipped or failed SetUp, when nameServer may still be -1.
    void TearDown() override {
        stopConsoleRun(&run);
        for (int fd : gameServers) close(fd);
        if (nameServer >= 0) close(nameServer);
    }
    CONSOLE_RUN run;
    std::string scratch;
    int nameServer = -1;
    std::vector<int> gameServers;
};

TEST_F(ConsoleLookups, ResolvingUntilAnsweredWhileTheServiceGoesOn) {
    ASSERT_TRUE(startConsoleRun(&run, "127.0.5.8"));
    int far = registerGameServer(run.ip, 5000, "far away", 2, 8, 2, "127.0.5.9");
    ASSERT_GE(far, 0);
    gameServers.push_back(far);
    ASSERT_TRUE(waitForScreen(run, "(1 servers)"));
    sendKeys(run, {"Enter"});
    ASSERT_TRUE(waitForScreen(run, "Show Server List"));
    sendKeys(run, {"s"});

    DNS_QUERY query;
    // The query's arrival shows that the look-up has begun; the row has to say "< resolving >"
    // until the answer is sent.
    ASSERT_TRUE(receiveQuery(nameServer, &query, 5000));
    EXPECT_EQ(query.name, "9.5.0.127.in-addr.arpa");
    EXPECT_TRUE(lineHas(run, "far away", "far away 127.0.5.9 port 5000 < resolving > 1.abcd Battle [2/8]"))
        << lineWith(run, "far away");
    // While the look-up waits, clients are served and the row follows updates.
    EXPECT_NE(fetch(run.ip, 10053).find("far away"), std::string::npos);
    ASSERT_TRUE(sendPlayerCount(far, 5));
    EXPECT_TRUE(waitUntil([&] { return lineHas(run, "far away", "< resolving > 1.abcd Battle [5/8]"); }, 3000))
        << lineWith(run, "far away");
    answerQuery(nameServer, query, "game.quill.test");
    EXPECT_TRUE(waitUntil([&] { return lineHas(run, "far away", "port 5000 game.quill.test 1.abcd"); }, 3000))
        << lineWith(run, "far away");

    // A second address, so the name found for the first row cannot serve this one and a new query
    // has to come.
    int nameless = registerGameServer(run.ip, 5001, "nameless", 0, 8, 2, "127.0.5.10");
    ASSERT_GE(nameless, 0);
    gameServers.push_back(nameless);
    ASSERT_TRUE(receiveQuery(nameServer, &query, 5000));
    EXPECT_EQ(query.name, "10.5.0.127.in-addr.arpa");
    answerQuery(nameServer, query, "");
    EXPECT_TRUE(waitUntil([&] { return lineHas(run, "nameless", "port 5001 (unknown) 1.abcd"); }, 3000))
        << lineWith(run, "nameless");
    EXPECT_TRUE(lineHas(run, "far away", "game.quill.test"));
}
