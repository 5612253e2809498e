// qrquery's options and commands, shared by its source files.
#pragma once

#include <cstdint>

struct QUERY_OPTIONS {
    const char* command;
    const char* host;
    uint32_t ip;
    uint16_t servicePort;  // 0: the command's usual port
    int timeoutMs;
    // announce
    uint16_t gamePort;
    bool gamePortGiven;
    const char* name;
    uint8_t players;
    uint8_t maxPlayers;
    uint8_t flags;
    const char* version;
    int count;
    bool quiet;
};

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Prints "qrquery: " and the message on standard error.
void reportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int runAnnounce(const QUERY_OPTIONS* options);
