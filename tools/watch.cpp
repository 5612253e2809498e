// qrquery watch: fetches the ASCII dump at an interval and prints what
// changed since the last fetch: game servers added, removed, or with other
// player counts. A game server is known by its address and port.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client.h"
#include "qrquery.h"

static uint64_t keyOf(const DUMP_ENTRY& entry) { return (uint64_t)entry.ip << 16 | entry.port; }

static void printChange(const QUERY_OPTIONS* options, const char* event, const DUMP_ENTRY& entry) {
    if (options->json) {
        printChangeJson(event, entry);
        return;
    }
    std::string where = dottedAddress(entry.ip) + ":" + std::to_string(entry.port);
    if (strcmp(event, "removed") == 0)
        printf("removed %s %s\n", where.c_str(), printableName(entry.name).c_str());
    else
        printf("%s %s [%u/%u] %s\n", event, where.c_str(), entry.players, entry.maxPlayers,
               printableName(entry.name).c_str());
}

// Prints the differences and makes the new list the known one.
static void printChanges(const QUERY_OPTIONS* options, std::map<uint64_t, DUMP_ENTRY>* known,
                         const std::vector<DUMP_ENTRY>& entries) {
    std::map<uint64_t, DUMP_ENTRY> now;
    for (const DUMP_ENTRY& entry : entries) now.emplace(keyOf(entry), entry);
    for (const auto& [key, entry] : *known) {
        if (!now.count(key)) printChange(options, "removed", entry);
    }
    for (const auto& [key, entry] : now) {
        auto before = known->find(key);
        if (before == known->end())
            printChange(options, "added", entry);
        else if (before->second.players != entry.players || before->second.maxPlayers != entry.maxPlayers)
            printChange(options, "players", entry);
    }
    fflush(stdout);
    *known = std::move(now);
}

int runWatch(const QUERY_OPTIONS* options, uint16_t port) {
    sigset_t waitMask;
    installStopSignals(&waitMask);
    std::map<uint64_t, DUMP_ENTRY> known;
    std::vector<DUMP_ENTRY> entries;
    while (!stopRequested) {
        std::string dump;
        if (!fetchReply(options, port, ASCII_DUMP_MAX, &dump)) return EXIT_FAILED;
        if (!parseDump(dump, &entries)) {
            reportError("not an ASCII dump (%zu bytes)", dump.size());
            return EXIT_FAILED;
        }
        printChanges(options, &known, entries);
        timespec pause{options->intervalS, 0};
        ppoll(nullptr, 0, &pause, &waitMask);
    }
    return 0;
}
