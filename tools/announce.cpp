// qrquery announce: one or more game servers that register with a list
// server, print what it sends them, send player counts read from standard
// input, and hold their connections until a signal or the list server ends
// them.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "proto/proto.h"
#include "qrquery.h"

// Opens one connection per game server, announces each on it, then serves them all from a single
// ppoll loop. runAnnounce blocks the stop signals first, so they act only inside that wait, and
// then hands the connections from openGameServers to holdConnections. There, standard input is cut
// into lines that go to every open connection, while bytes from the list server are printed and
// any that are not keep-alives are kept. The vector of connections is the shared state: a closed
// entry stays in its place with a negative descriptor, so indexes remain valid.
struct GAME_CONNECTION {
    // Becomes -1 once the connection is closed; poll skips negative descriptors, and so does the
    // sending loop.
    int fd;
    uint16_t port;
    std::string received;  // what arrived before any keep-alive, for "Server full"
};

// A single server keeps the name as given. Several are numbered from 1, so index 0 of 3 with name
// "N" becomes "N-1".
static std::string nameOf(const QUERY_OPTIONS* options, int index) {
    if (options->count == 1) return options->name;
    return std::string(options->name) + "-" + std::to_string(index + 1);
}

// Each game server holds a descriptor for the whole run, so a large count can pass the soft limit.
// A failure here is ignored, and a later socket call then reports the shortage.
static void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

static bool openGameServers(const QUERY_OPTIONS* options, uint16_t servicePort, std::vector<GAME_CONNECTION>* games) {
    for (int i = 0; i < options->count; i++) {
        CLIENT_ERROR error{};
        int fd = connectWithin(options->ip, servicePort, options->timeoutMs, &error);
        if (fd < 0) {
            reportError("game server %d: %s", i + 1, error.text);
            return false;
        }
        // The sum cannot pass 65535, because parseArguments refuses such a range: port 27000 with
        // i = 2 gives 27002.
        uint16_t port = static_cast<uint16_t>(options->gamePort + i);
        uint8_t announcement[SERVER_ANNOUNCEMENT_SIZE];
        encodeAnnouncement(announcement, port, nameOf(options, i).c_str(), options->players, options->maxPlayers,
                           options->flags, options->version);
        // Stored before the announcement is sent, so that the caller also closes this descriptor
        // when sending fails.
        games->push_back({fd, port, ""});
        if (!sendEverything(fd, announcement, sizeof announcement)) {
            reportError("game server %d: sending the announcement failed: %s", i + 1, strerror(errno));
            return false;
        }
    }
    return true;
}

// Returns false when the line is not one or two numbers 0-255.
static bool parseUpdateLine(const char* line, uint8_t message[2]) {
    unsigned first = 0, second = 0;
    char extra = 0;
    // The last field is filled only by text after two numbers: "3 200 x" gives 3 fields and is
    // refused, while "3 200" gives 2.
    int fields = sscanf(line, "%u %u %c", &first, &second, &extra);
    if (fields == 1 && first <= 255) {
        // A lone number is sent as type 0, so "12" becomes the bytes 0, 12.
        message[0] = 0;
        message[1] = static_cast<uint8_t>(first);
        return true;
    }
    if (fields == 2 && first <= 255 && second <= 255) {
        message[0] = static_cast<uint8_t>(first);
        message[1] = static_cast<uint8_t>(second);
        return true;
    }
    return false;
}

static void sendUpdateLines(std::string* pending, std::vector<GAME_CONNECTION>* games) {
    size_t end;
    // Takes out complete lines only; a part without its line feed stays in pending until a later
    // read completes it.
    while ((end = pending->find('\n')) != std::string::npos) {
        std::string line = pending->substr(0, end);
        pending->erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        uint8_t message[2];
        if (!parseUpdateLine(line.c_str(), message)) {
            reportError("ignored input line \"%.80s\": expected N or \"TYPE VALUE\" (0-255)", line.c_str());
            continue;
        }
        for (GAME_CONNECTION& game : *games) {
            if (game.fd >= 0) sendEverything(game.fd, message, sizeof message);
        }
    }
}

// Handles what the list server sent one game server; false once it is gone.
static bool readFromListServer(const QUERY_OPTIONS* options, GAME_CONNECTION* game) {
    uint8_t bytes[512];
    ssize_t got = recv(game->fd, bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        if (got < 0 && errno == ECONNRESET)
            reportError("game server port %u: the list server reset the connection", game->port);
        else if (game->received.compare(0, 11, SERVER_FULL_REPLY) == 0)
            reportError("game server port %u: the list server answered \"Server full\"", game->port);
        else
            reportError("game server port %u: the list server closed the connection", game->port);
        close(game->fd);
        game->fd = -1;
        return false;
    }
    for (ssize_t i = 0; i < got; i++) {
        if (bytes[i] == KEEPALIVE_BYTE) {
            if (!options->quiet) printf("keep-alive\n");
        } else {
            game->received += static_cast<char>(bytes[i]);
            if (!options->quiet) printf("received 0x%02X\n", bytes[i]);
        }
    }
    fflush(stdout);
    return true;
}

static int holdConnections(const QUERY_OPTIONS* options, std::vector<GAME_CONNECTION>* games, const sigset_t* waitMask) {
    bool inputOpen = true;
    std::string pending;
    size_t open = 0;
    for (const GAME_CONNECTION& game : *games) open += game.fd >= 0;
    std::vector<pollfd> waiters;
    while (!stopRequested && open > 0) {
        waiters.clear();
        waiters.push_back({inputOpen ? 0 : -1, POLLIN, 0});
        for (const GAME_CONNECTION& game : *games) waiters.push_back({game.fd, POLLIN, 0});
        int ready = ppoll(waiters.data(), waiters.size(), nullptr, waitMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            reportError("poll failed: %s", strerror(errno));
            return EXIT_FAILED;
        }
        if (waiters[0].revents) {
            char buffer[4096];
            ssize_t got = read(0, buffer, sizeof buffer);
            if (got <= 0) {
                inputOpen = false;
                pending += '\n';
            } else {
                pending.append(buffer, static_cast<size_t>(got));
            }
            sendUpdateLines(&pending, games);
        }
        for (size_t i = 0; i < games->size(); i++) {
            if (waiters[i + 1].revents && !readFromListServer(options, &(*games)[i])) open--;
        }
    }
    for (GAME_CONNECTION& game : *games) {
        if (game.fd >= 0) close(game.fd);
    }
    return stopRequested ? 0 : EXIT_FAILED;
}

// A refusal comes within a tick or two of the accept; a connection still
// open once the list server has been quiet this long was taken.
constexpr int SETTLE_QUIET_MS = 500;

struct ANNOUNCE_OUTCOME {
    int listed;
    int refused;  // "Server full"
    int closed;   // without a word
};

// Waits for the list server's refusals, until it is quiet or the time-out.
static ANNOUNCE_OUTCOME settleAnnouncements(const QUERY_OPTIONS* options, std::vector<GAME_CONNECTION>* games,
                                            const sigset_t* waitMask) {
    std::vector<pollfd> waiters;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options->timeoutMs);
    while (!stopRequested) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        waiters.clear();
        for (const GAME_CONNECTION& game : *games) waiters.push_back({game.fd, POLLIN, 0});
        long waitMs = std::min<long>(SETTLE_QUIET_MS, left.count());
        timespec pause{waitMs / 1000, (waitMs % 1000) * 1000000L};
        int ready = ppoll(waiters.data(), waiters.size(), &pause, waitMask);
        if (ready == 0) break;
        for (size_t i = 0; ready > 0 && i < games->size(); i++)
            if (waiters[i].revents) readFromListServer(options, &(*games)[i]);
    }
    ANNOUNCE_OUTCOME outcome{};
    for (const GAME_CONNECTION& game : *games) {
        if (game.fd >= 0)
            outcome.listed++;
        else if (game.received.compare(0, 11, SERVER_FULL_REPLY) == 0)
            outcome.refused++;
        else
            outcome.closed++;
    }
    return outcome;
}

static void printOutcome(const QUERY_OPTIONS* options, uint16_t servicePort, const ANNOUNCE_OUTCOME& outcome) {
    std::string where = dottedAddress(options->ip) + ":" + std::to_string(servicePort);
    if (options->count == 1) {
        if (outcome.listed == 1) printf("announced port %u \"%s\" to %s\n", options->gamePort, options->name, where.c_str());
        return;
    }
    printf("announced %d game servers to %s: %d listed, %d refused", options->count, where.c_str(), outcome.listed,
           outcome.refused);
    if (outcome.closed > 0) printf(", %d closed", outcome.closed);
    printf("\n");
}

int runAnnounce(const QUERY_OPTIONS* options) {
    sigset_t waitMask;
    installStopSignals(&waitMask);
    raiseDescriptorLimit();
    uint16_t servicePort = options->servicePort ? options->servicePort : PORT_REGISTER;
    std::vector<GAME_CONNECTION> games;
    games.reserve(static_cast<size_t>(options->count));
    bool opened = openGameServers(options, servicePort, &games);
    if (!opened) {
        for (GAME_CONNECTION& game : games) close(game.fd);
        return EXIT_FAILED;
    }
    ANNOUNCE_OUTCOME outcome = settleAnnouncements(options, &games, &waitMask);
    printOutcome(options, servicePort, outcome);
    fflush(stdout);
    if (outcome.listed == 0) return stopRequested ? 0 : EXIT_FAILED;
    return holdConnections(options, &games, &waitMask);
}
