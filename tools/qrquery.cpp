// qrquery: the list server's companion client. Fetches the list packet
// (decoded), the ASCII dump or the status page, as text or JSON, follows
// the list's changes, or acts as a game server that announces itself and
// holds its registration open.
#include "qrquery.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client.h"
#include "proto/proto.h"

static const char helpText[] =
    "usage: qrquery list HOST          the list packet, one server a line, then a count\n"
    "       qrquery ascii HOST         the ASCII dump, as sent\n"
    "       qrquery status HOST        the status page, as sent\n"
    "       qrquery watch HOST [--interval S]\n"
    "                                  the dump every S seconds (default 5): one line\n"
    "                                  for each game server added, removed or with\n"
    "                                  other player counts, until SIGINT or SIGTERM\n"
    "       qrquery announce HOST --port P --name N [--players N] [--max N]\n"
    "                                  [--type T] [--private] [--version V]\n"
    "                                  [--count K] [--quiet]\n"
    "\n"
    "HOST is a dotted IPv4 address or a host name.\n"
    "\n"
    "announce acts as a game server: it sends the announcement, prints\n"
    "\"keep-alive\" for each keep-alive byte the list server sends, and for each\n"
    "line on standard input sends an update: \"N\" sets the player count to N,\n"
    "\"T V\" sends update type T with value V. When standard input ends it keeps\n"
    "the registration open until SIGINT or SIGTERM (exit status 0) or until the\n"
    "list server closes it (exit status 1).\n"
    "  --port P       the game server's port (1-65535; 0 is sent as given)\n"
    "  --name N       the server's name, at most 33 bytes\n"
    "  --players N    players now (default 0)     --max N   maximum (default 16)\n"
    "  --type T       unknown, battle, treasure, ctf or 0-3 (default unknown)\n"
    "  --private      a private game              --version V  up to 4 characters\n"
    "  --count K      K game servers on K connections, ports P to P+K-1, names\n"
    "                 N-1 to N-K (default 1)\n"
    "  --quiet        print nothing but errors and the \"announced\" line\n"
    "\n"
    "Common options:\n"
    "  --json             list, ascii, status, watch: JSON (names decoded from\n"
    "                     Windows-1252 to UTF-8)\n"
    "  --service-port P   connect to port P instead of the command's own (list\n"
    "                     10053, announce 10054, status 10055, ascii and watch 10057)\n"
    "  --timeout S        seconds to wait for a connection or a reply (default 5)\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 done (watch, announce: stopped by a signal), 1 failed (look-up,\n"
    "connection, time-out, bad reply), 2 bad arguments.\n";

void reportError(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "qrquery: %s\n", text);
}

static bool parseNumber(const char* text, unsigned long maximum, unsigned long* value) {
    if (!text || !*text || *text == '-' || *text == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long number = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || number > maximum) return false;
    *value = number;
    return true;
}

static bool parseGameType(const char* text, uint8_t* type) {
    for (uint8_t i = 0; i < 4; i++) {
        if (text && strcmp(text, GAME_TYPE_WORDS[i]) == 0) {
            *type = i;
            return true;
        }
    }
    unsigned long number = 0;
    if (!parseNumber(text, 3, &number)) return false;
    *type = static_cast<uint8_t>(number);
    return true;
}

static int usageError(const char* format, const char* detail) {
    char text[256];
    snprintf(text, sizeof text, format, detail);
    reportError("%s (try 'qrquery --help')", text);
    return EXIT_USAGE;
}

struct NUMBER_OPTION {
    const char* flag;
    unsigned long maximum;
};

static void storeNumberOption(QUERY_OPTIONS* options, const char* flag, unsigned long number) {
    if (strcmp(flag, "--port") == 0) {
        options->gamePort = static_cast<uint16_t>(number);
        options->gamePortGiven = true;
    } else if (strcmp(flag, "--players") == 0) {
        options->players = static_cast<uint8_t>(number);
    } else if (strcmp(flag, "--max") == 0) {
        options->maxPlayers = static_cast<uint8_t>(number);
    } else if (strcmp(flag, "--count") == 0) {
        options->count = static_cast<int>(number);
    } else if (strcmp(flag, "--service-port") == 0) {
        options->servicePort = static_cast<uint16_t>(number);
    } else if (strcmp(flag, "--timeout") == 0) {
        options->timeoutMs = static_cast<int>(number) * 1000;
    } else if (strcmp(flag, "--interval") == 0) {
        options->intervalS = static_cast<int>(number);
    }
}

// Parses one option that takes a value; returns false with a message.
static bool takeValueOption(QUERY_OPTIONS* options, const char* flag, const char* value, int* status) {
    unsigned long number = 0;
    if (!value) {
        *status = usageError("option %s needs a value", flag);
        return false;
    }
    if (strcmp(flag, "--name") == 0) {
        options->name = value;
        if (strlen(value) > 33) *status = usageError("name \"%s\" is longer than 33 bytes", value);
        return strlen(value) <= 33;
    }
    if (strcmp(flag, "--version") == 0) {
        options->version = value;
        if (strlen(value) > 4) *status = usageError("version \"%s\" is longer than 4 characters", value);
        return strlen(value) <= 4;
    }
    if (strcmp(flag, "--type") == 0) {
        uint8_t type = 0;
        if (!parseGameType(value, &type)) {
            *status = usageError("bad game type \"%s\"", value);
            return false;
        }
        options->flags = static_cast<uint8_t>((options->flags & ~6) | type << 1);
        return true;
    }
    static constexpr NUMBER_OPTION numbers[] = {
        {"--port", 65535}, {"--players", 255}, {"--max", 255}, {"--count", MAX_SERVERS},
        {"--service-port", 65535}, {"--timeout", 3600}, {"--interval", 3600},
    };
    for (const NUMBER_OPTION& option : numbers) {
        if (strcmp(flag, option.flag) != 0) continue;
        if (!parseNumber(value, option.maximum, &number)) {
            char text[128];
            snprintf(text, sizeof text, "bad value \"%.60s\" for %s", value, flag);
            *status = usageError("%s", text);
            return false;
        }
        storeNumberOption(options, flag, number);
        return true;
    }
    *status = usageError("unknown option %s", flag);
    return false;
}

static bool isValueOption(const char* flag) {
    static constexpr const char* flags[] = {"--port",    "--name",         "--players", "--max",     "--type", "--count",
                                            "--version", "--service-port", "--timeout", "--interval"};
    for (const char* known : flags) {
        if (strcmp(flag, known) == 0) return true;
    }
    return false;
}

// Returns -1 when the options are good, otherwise the exit status.
static int parseArguments(int argc, char** argv, QUERY_OPTIONS* options) {
    *options = QUERY_OPTIONS{};
    options->timeoutMs = 5000;
    options->maxPlayers = 16;
    options->version = "";
    options->count = 1;
    options->intervalS = 5;
    std::vector<const char*> positional;
    int status = -1;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(helpText, stdout);
            return 0;
        }
        if (strcmp(arg, "--private") == 0) {
            options->flags |= 1;
        } else if (strcmp(arg, "--quiet") == 0) {
            options->quiet = true;
        } else if (strcmp(arg, "--json") == 0) {
            options->json = true;
        } else if (strncmp(arg, "--", 2) == 0) {
            if (!isValueOption(arg)) return usageError("unknown option %s", arg);
            if (!takeValueOption(options, arg, i + 1 < argc ? argv[i + 1] : nullptr, &status)) return status;
            i++;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) return usageError("%s", "no command given");
    options->command = positional[0];
    bool known = false;
    for (const char* command : {"list", "ascii", "status", "watch", "announce"})
        known |= strcmp(options->command, command) == 0;
    if (!known) return usageError("unknown command \"%s\"", options->command);
    if (positional.size() < 2) return usageError("%s needs a HOST", options->command);
    if (positional.size() > 2) return usageError("unexpected argument \"%s\"", positional[2]);
    options->host = positional[1];
    bool announce = strcmp(options->command, "announce") == 0;
    if (announce && !options->gamePortGiven) return usageError("%s", "announce needs --port");
    if (announce && !options->name) return usageError("%s", "announce needs --name");
    if (options->timeoutMs <= 0) return usageError("%s", "--timeout must be at least 1");
    if (options->count < 1) return usageError("%s", "--count must be at least 1");
    if (options->intervalS < 1) return usageError("%s", "--interval must be at least 1");
    if (announce && options->json) return usageError("%s", "announce has no --json");
    if (announce && options->gamePort + options->count - 1 > 65535)
        return usageError("%s", "--port plus --count runs past port 65535");
    return -1;
}

static uint16_t portFor(const QUERY_OPTIONS* options, uint16_t usual) {
    return options->servicePort ? options->servicePort : usual;
}

bool fetchReply(const QUERY_OPTIONS* options, uint16_t port, std::string* data) {
    CLIENT_ERROR error{};
    int fd = connectWithin(options->ip, port, options->timeoutMs, &error);
    if (fd < 0) {
        reportError("%s", error.text);
        return false;
    }
    bool done = readToEnd(fd, options->timeoutMs, data, &error);
    close(fd);
    if (!done) reportError("%s:%u: %s", dottedAddress(options->ip).c_str(), port, error.text);
    return done;
}

// Names come from any game server: control bytes are shown escaped.
std::string printableName(const std::string& name) {
    std::string text;
    for (unsigned char byte : name) {
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return text;
}

volatile sig_atomic_t stopRequested = 0;

static void onStopSignal(int) { stopRequested = 1; }

void installStopSignals(sigset_t* waitMask) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The signals are held except while waiting in ppoll, so none is lost.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, waitMask);
    sigdelset(waitMask, SIGINT);
    sigdelset(waitMask, SIGTERM);
    sigdelset(waitMask, SIGHUP);
}

static int runList(const QUERY_OPTIONS* options) {
    std::string packet;
    if (!fetchReply(options, portFor(options, PORT_LIST), &packet)) return EXIT_FAILED;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    std::vector<LIST_RECORD> records(packet.size() / LIST_RECORD_MIN + 1);
    int count = decodeListPacket(bytes, packet.size(), records.data(), static_cast<int>(records.size()));
    if (count < 0) {
        reportError("not a valid list packet (%zu bytes)", packet.size());
        return EXIT_FAILED;
    }
    if (options->json) {
        printListJson(records.data(), count);
        return 0;
    }
    for (int i = 0; i < count; i++) {
        printf("%s:%u %s\n", dottedAddress(records[i].ip).c_str(), records[i].port,
               printableName(records[i].name).c_str());
    }
    printf("%d servers\n", count);
    return 0;
}

static int runAscii(const QUERY_OPTIONS* options) {
    std::string text;
    if (!fetchReply(options, portFor(options, PORT_ASCII), &text)) return EXIT_FAILED;
    if (!options->json) {
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::vector<DUMP_ENTRY> entries;
    if (!parseDump(text, &entries)) {
        reportError("not an ASCII dump (%zu bytes)", text.size());
        return EXIT_FAILED;
    }
    printDumpJson(entries);
    return 0;
}

static int runStatus(const QUERY_OPTIONS* options) {
    std::string text;
    if (!fetchReply(options, portFor(options, PORT_STATUS), &text)) return EXIT_FAILED;
    if (!options->json) {
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    STATUS_PAGE page;
    if (!parseStatusPage(text, &page)) {
        reportError("not a status page (%zu bytes)", text.size());
        return EXIT_FAILED;
    }
    printStatusJson(page);
    return 0;
}

int main(int argc, char** argv) {
    QUERY_OPTIONS options;
    int status = parseArguments(argc, argv, &options);
    if (status >= 0) return status;
    CLIENT_ERROR error{};
    if (!resolveHost(options.host, &options.ip, &error)) {
        reportError("%s", error.text);
        return EXIT_FAILED;
    }
    if (strcmp(options.command, "list") == 0) return runList(&options);
    if (strcmp(options.command, "ascii") == 0) return runAscii(&options);
    if (strcmp(options.command, "status") == 0) return runStatus(&options);
    if (strcmp(options.command, "watch") == 0) return runWatch(&options, portFor(&options, PORT_ASCII));
    return runAnnounce(&options);
}
