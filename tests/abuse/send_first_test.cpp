// Clients that send before they read, on the three reply ports of the real
// qrserve with a full directory, so the list and the dump are far larger
// than the socket buffers: each one reads its whole answer and an orderly
// end, never a reset, whatever it sent first (a browser's request line, a
// request and the end of its stream, a pile of bytes).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
#include "support/service_fixture.h"

namespace {

// An address of this run's own (from its process id), so two runs of the
// suite side by side never share the five ports.
std::string runAddress() {
    unsigned pid = static_cast<unsigned>(getpid());
    return "127.80." + std::to_string(pid / 254 % 250 + 1) + "." + std::to_string(pid % 254 + 1);
}

// The registrations come from 128 addresses of their own, each within the
// per-address limit of 64.
constexpr int FILL_PER_SOURCE = 64;
std::string fillSource(int i) { return "127.81.0." + std::to_string(1 + i / FILL_PER_SOURCE); }
const char* const CLIENT_SOURCE = "127.81.1.1";

// A name of the longest kind, different for each game server.
std::string gameName(int i) {
    std::string name = "Full directory game server #" + std::to_string(i);
    name.resize(32, '.');
    return name;
}

class SendFirst : public ::testing::Test {
protected:
    void SetUp() override {
        // One descriptor for each registration, and some to spare.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        rlim_t wanted = std::min<rlim_t>(limit.rlim_max, MAX_SERVERS + 256);
        if (limit.rlim_cur < wanted) {
            limit.rlim_cur = wanted;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        servers = static_cast<int>(std::min<rlim_t>(MAX_SERVERS, wanted - 256));
        ip = runAddress();
        // The fill comes from a few addresses of one network.
        const std::string& dir = scratch.path;
        writeFile(dir + "/qrserve.reg",
                  settingsWithHostName(ip) + settingsKey("Limits", {"\"Servers Per Network\"=dword:00002000"}));
        ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(server.dir + "/stderr.txt");
        for (int i = 0; i < servers; i++) {
            int fd = connectFrom(fillSource(i), ip, PORT_REGISTER);
            ASSERT_GE(fd, 0) << "registration " << i;
            fills.push_back(fd);
            ASSERT_TRUE(sendAll(fd, makeAnnouncement(static_cast<uint16_t>(20000 + i), gameName(i), 1, 8, 0, "1.0")));
        }
        ASSERT_TRUE(waitUntil([&] { return statusField(fetch(ip, PORT_STATUS), "Servers in list") == std::to_string(servers); }, 30000));
    }
    void TearDown() override {
        for (int fd : fills) close(fd);
        if (server.pid > 0) {
            EXPECT_EQ(stopQrserve(&server), 0);
        }
    }

    SCRATCH_DIR scratch;  // outlives the server, which TearDown stops
    QRSERVE_PROCESS server;
    std::string ip;
    int servers = 0;
    std::vector<int> fills;
};

TEST_F(SendFirst, EveryReplyPortAnswersInFullAndEndsInOrder) {
    const std::string list = fetch(ip, PORT_LIST);
    ASSERT_EQ(list.size(), LIST_HEADER_SIZE + static_cast<size_t>(servers) * (7 + 32)) << "not every one listed";
    struct PORT {
        const char* name;
        uint16_t port;
        std::function<bool(const std::string&)> whole;
    };
    const PORT ports[] = {
        {"list", PORT_LIST, [&](const std::string& got) { return got == list; }},
        {"status", PORT_STATUS,
         [&](const std::string& got) {
             return statusField(got, "Servers in list") == std::to_string(servers) &&
                    got.size() > 20 && got.compare(got.size() - 2, 2, "\r\n") == 0 &&
                    got.find("Connections to other list servers [0/0]\r\n") != std::string::npos;
         }},
        {"dump", PORT_ASCII,
         [&](const std::string& got) {
             return dumpLines(got).size() == static_cast<size_t>(servers) &&
                    got.compare(got.size() - 2, 2, "\r\n") == 0;
         }},
    };
    struct CLIENT {
        const char* what;
        std::string first;
        bool endsItsStream;  // shuts its side once it has sent
        int delayMs;         // after the connect, before it sends
        int times;
    };
    const CLIENT clients[] = {
        {"a request line", "GET / HTTP/1.1\r\nHost: qrserve\r\n\r\n", false, 0, 100},
        {"a request and the end of its stream", "GET / HTTP/1.0\r\n\r\n", true, 0, 20},
        {"64 KiB", std::string(64 * 1024, 'q'), false, 0, 20},
        // Its answer may be sent and the connection closed before the line comes.
        {"a request line a moment later", "GET / HTTP/1.1\r\nHost: qrserve\r\n\r\n", false, 20, 10},
    };
    for (const PORT& port : ports) {
        for (const CLIENT& client : clients) {
            SCOPED_TRACE(std::string(port.name) + " port, a client that sends " + client.what);
            int failed = 0;
            std::string firstFailure;
            for (int i = 0; i < client.times; i++) {
                int fd = connectFrom(CLIENT_SOURCE, ip, port.port);
                ASSERT_GE(fd, 0);
                if (client.delayMs) usleep(static_cast<useconds_t>(client.delayMs) * 1000);
                bool sent = sendAll(fd, client.first);
                if (client.endsItsStream) shutdown(fd, SHUT_WR);
                STREAM_READ got = readToTheEnd(fd);
                close(fd);
                if (sent && got.clean && port.whole(got.bytes)) continue;
                if (failed++ == 0)
                    firstFailure = "try " + std::to_string(i + 1) + ": " + std::to_string(got.bytes.size()) +
                                   " bytes, then " + got.end + (sent ? "" : ", its bytes not all taken");
            }
            EXPECT_EQ(failed, 0) << "of " << client.times << "; first: " << firstFailure;
        }
    }
}

// A client that sends from the start and reads at the same time: pattern 0
// sends a request and ends its stream, pattern 1 keeps sending until it has
// read the end of its answer. Its result: the bytes read, or the failure
// ("reset", "EPIPE", "no end in time").
struct SENT_FIRST {
    std::string bytes;
    std::string failure;
};

SENT_FIRST sendWhileReading(const std::string& ip, uint16_t port, bool keepsSending) {
    SENT_FIRST result;
    int fd = connectFrom(CLIENT_SOURCE, ip, port);
    if (fd < 0) return {"", "no connection"};
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    bool sent = sendAll(fd, request);
    if (!keepsSending) shutdown(fd, SHUT_WR);
    const std::string more(1024, 'm');
    char buffer[16384];
    uint64_t deadline = monotonicMs() + 20000;
    while (sent && result.failure.empty()) {
        if (monotonicMs() > deadline) result.failure = "no end in time";
        pollfd waiter{fd, static_cast<short>(POLLIN | (keepsSending ? POLLOUT : 0)), 0};
        if (poll(&waiter, 1, 100) <= 0) continue;
        if (waiter.revents & POLLIN) {
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got == 0) break;
            if (got < 0) result.failure = strerror(errno);
            if (got > 0) result.bytes.append(buffer, static_cast<size_t>(got));
        } else if ((waiter.revents & POLLOUT) && send(fd, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                   errno != EAGAIN) {
            result.failure = strerror(errno);
        }
    }
    if (!sent) result.failure = "request not taken";
    close(fd);
    return result;
}

// Twenty such clients at once on each reply port, ten times: none reset,
// none told EPIPE, each answer whole.
TEST_F(SendFirst, ClientsSendingAtOnceAreNeverReset) {
    const std::string list = fetch(ip, PORT_LIST);
    ASSERT_EQ(list.size(), LIST_HEADER_SIZE + static_cast<size_t>(servers) * (7 + 32)) << "not every one listed";
    struct PORT {
        const char* name;
        uint16_t port;
    };
    const PORT ports[] = {{"list", PORT_LIST}, {"status", PORT_STATUS}, {"dump", PORT_ASCII}};
    constexpr int AT_ONCE = 20;
    constexpr int ROUNDS = 10;
    for (const PORT& port : ports) {
        for (bool keepsSending : {false, true}) {
            SCOPED_TRACE(std::string(port.name) + (keepsSending ? ": clients that keep sending"
                                                                : ": a request and the end of its stream"));
            int failed = 0;
            std::string firstFailure;
            for (int round = 0; round < ROUNDS; round++) {
                std::vector<SENT_FIRST> results(AT_ONCE);
                std::vector<std::thread> clients;
                for (int i = 0; i < AT_ONCE; i++)
                    clients.emplace_back([&, i] { results[i] = sendWhileReading(ip, port.port, keepsSending); });
                for (std::thread& client : clients) client.join();
                for (const SENT_FIRST& got : results) {
                    bool whole = port.port != PORT_LIST || got.bytes == list;
                    if (got.failure.empty() && whole && got.bytes.size() > 2) continue;
                    if (failed++ == 0)
                        firstFailure = std::to_string(got.bytes.size()) + " bytes, then " +
                                       (got.failure.empty() ? "a cut answer" : got.failure);
                }
            }
            EXPECT_EQ(failed, 0) << "of " << AT_ONCE * ROUNDS << "; first: " << firstFailure;
        }
    }
}

}  // namespace
