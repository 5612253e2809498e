// qrquery: the list server's companion client. Fetches the list packet
// (decoded), the ASCII dump or the status page, as text or JSON, follows
// the list's changes, or acts as a game server that announces itself and
// holds its registration open.
#include "qrquery.h"

#include <getopt.h>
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
    "                                  other player counts, until SIGINT, SIGTERM\n"
    "                                  or SIGHUP\n"
    "       qrquery announce HOST --port P --name N [--players N] [--max N]\n"
    "                                  [--type T] [--private] [--game-version V]\n"
    "                                  [--count K] [--quiet]\n"
    "\n"
    "HOST is a dotted IPv4 address or a host name.\n"
    "\n"
    "announce acts as a game server: it sends the announcement and, once the\n"
    "list server has been quiet for half a second, prints \"announced ...\" with\n"
    "how many were listed and how many refused (\"Server full\"). It prints\n"
    "\"keep-alive\" for each keep-alive byte the list server sends, and for each\n"
    "line on standard input sends an update: \"N\" sets the player count to N,\n"
    "\"T V\" sends update type T with value V. When standard input ends it keeps\n"
    "the registration open until SIGINT, SIGTERM or SIGHUP (exit status 0) or\n"
    "until the list server closes it (exit status 1).\n"
    "  --port P       the game server's port (1-65535; 0 is sent as given)\n"
    "  --name N       the server's name, at most 32 bytes (with --count, its\n"
    "                 number too)\n"
    "  --players N    players now (default 0)     --max N   maximum (default 16)\n"
    "  --type T       unknown, battle, treasure, ctf or 0-3 (default unknown)\n"
    "  --private      a private game\n"
    "  --game-version V\n"
    "                 the version after \"1.\", up to 4 characters: \"05\" is listed\n"
    "                 as 1.05, \"1.1\" as 1.1.1 (default empty)\n"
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
    "  --version          the version of qrquery\n"
    "\n"
    "An option's value follows as the next argument or after \"=\": --port 27000\n"
    "or --port=27000.\n"
    "\n"
    "Replies are read up to the most a list server sends (the list packet\n"
    "385031 bytes, the dump 950272, the status page 8000) and no further.\n"
    "\n"
    "Exit status: 0 done (watch, announce: stopped by a signal), 1 failed (look-up,\n"
    "connection, reset, time-out, bad or oversized reply, announce: none listed),\n"
    "2 bad arguments.\n";

static_assert(LIST_PACKET_MAX == 385031 && ASCII_DUMP_MAX == 950272 && STATUS_PAGE_MAX == 8000,
              "the help names the largest replies");

// Takes printf-style arguments and adds the program name and the line end. A message longer than
// 511 bytes is cut short, not refused.
void reportError(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "qrquery: %s\n", text);
}

static bool parseNumber(const char* text, unsigned long maximum, unsigned long* value) {
    // strtoul would accept a sign and wrap "-1" to a huge value, so a leading sign is refused
    // here, as are null and empty text.
    if (!text || !*text || *text == '-' || *text == '+') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    unsigned long number = strtoul(text, &end, 10);
    // The end check refuses trailing text such as "12x". The maximum itself is allowed; lower
    // bounds are left to the caller.
    if (errno != 0 || *end != '\0' || number > maximum) return false;
    *value = number;
    return true;
}

// Accepts an exact word from GAME_TYPE_WORDS or its index, so the word at index 2 and the text "2"
// both store 2.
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

// The format must take exactly one string; callers with a fixed message pass "%s" and the message.
// Returning EXIT_USAGE lets them report and return in one statement.
static int usageError(const char* format, const char* detail) {
    char text[256];
    snprintf(text, sizeof text, format, detail);
    reportError("%s (try 'qrquery --help')", text);
    return EXIT_USAGE;
}

// Long options' ids lie above every character, so that what getopt_long
// refuses tells a long option from a short one.
enum OPTION_ID {
    // One more than 255, the largest unsigned character value, so no id can equal a short option's
    // letter.
    OPT_HELP = 256,
    OPT_VERSION,
    OPT_JSON,
    OPT_PRIVATE,
    OPT_QUIET,
    OPT_PORT,
    OPT_NAME,
    OPT_PLAYERS,
    OPT_MAX,
    OPT_TYPE,
    OPT_COUNT,
    OPT_GAME_VERSION,
    OPT_SERVICE_PORT,
    OPT_TIMEOUT,
    OPT_INTERVAL,
};

// With a null third member, getopt_long returns the id in the fourth. The row of zeros ends the
// table both for getopt_long and for the loop in longOptionError. A new option that takes a value
// also needs handling in takeValueOption, because the parser's default case sends it there.
static const struct option longOptions[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"json", no_argument, nullptr, OPT_JSON},
    {"private", no_argument, nullptr, OPT_PRIVATE},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"port", required_argument, nullptr, OPT_PORT},
    {"name", required_argument, nullptr, OPT_NAME},
    {"players", required_argument, nullptr, OPT_PLAYERS},
    {"max", required_argument, nullptr, OPT_MAX},
    {"type", required_argument, nullptr, OPT_TYPE},
    {"count", required_argument, nullptr, OPT_COUNT},
    {"game-version", required_argument, nullptr, OPT_GAME_VERSION},
    {"service-port", required_argument, nullptr, OPT_SERVICE_PORT},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"interval", required_argument, nullptr, OPT_INTERVAL},
    {nullptr, 0, nullptr, 0},
};

// Pairs an option with its largest allowed value, so one loop can check all the numeric options.
struct NUMBER_OPTION {
    int id;
    unsigned long maximum;
};

// Expects a number already checked against the option's maximum, which is what keeps the narrowing
// casts from losing bits.
static void storeNumberOption(QUERY_OPTIONS* options, int id, unsigned long number) {
    switch (id) {
    case OPT_PORT:
        options->gamePort = static_cast<uint16_t>(number);
        // Port 0 is a permitted value, so a separate flag has to tell "given as 0" from "not
        // given".
        options->gamePortGiven = true;
        break;
    case OPT_PLAYERS: options->players = static_cast<uint8_t>(number); break;
    case OPT_MAX: options->maxPlayers = static_cast<uint8_t>(number); break;
    case OPT_COUNT: options->count = static_cast<int>(number); break;
    case OPT_SERVICE_PORT: options->servicePort = static_cast<uint16_t>(number); break;
    // The limit of 3600 seconds gives at most 3,600,000 ms, well within an int.
    case OPT_TIMEOUT: options->timeoutMs = static_cast<int>(number) * 1000; break;
    case OPT_INTERVAL: options->intervalS = static_cast<int>(number); break;
    }
}

// Parses the value of one option that takes one; returns false with a
// message.
static bool takeValueOption(QUERY_OPTIONS* options, int id, const char* flag, const char* value, int* status) {
    if (id == OPT_NAME) {
        options->name = value;
        if (strlen(value) <= size_t{ANNOUNCE_NAME_MAX}) return true;
        *status = usageError("name \"%s\" is longer than 32 bytes, the most an announcement carries whole", value);
        return false;
    }
    if (id == OPT_GAME_VERSION) {
        options->version = value;
        if (strlen(value) > 4) *status = usageError("game version \"%s\" is longer than 4 characters", value);
        return strlen(value) <= 4;
    }
    if (id == OPT_TYPE) {
        uint8_t type = 0;
        if (!parseGameType(value, &type)) {
            *status = usageError("bad game type \"%s\"", value);
            return false;
        }
        options->flags = static_cast<uint8_t>((options->flags & ~6) | type << 1);
        return true;
    }
    static constexpr NUMBER_OPTION numbers[] = {
        {OPT_PORT, 65535},         {OPT_PLAYERS, 255},  {OPT_MAX, 255},      {OPT_COUNT, MAX_SERVERS},
        {OPT_SERVICE_PORT, 65535}, {OPT_TIMEOUT, 3600}, {OPT_INTERVAL, 3600},
    };
    for (const NUMBER_OPTION& option : numbers) {
        if (option.id != id) continue;
        unsigned long number = 0;
        if (!parseNumber(value, option.maximum, &number)) {
            char text[128];
            snprintf(text, sizeof text, "bad value \"%.60s\" for --%s", value, flag);
            *status = usageError("%s", text);
            return false;
        }
        storeNumberOption(options, id, number);
        return true;
    }
    return false;
}

// The message for a long option that getopt_long refused; id is the
// option's when it is known.
static int longOptionError(const char* arg, int id, bool missingValue) {
    // Drops an attached value, so "--port=5" is reported as "port".
    std::string name(arg + 2, strcspn(arg + 2, "="));
    if (missingValue) return usageError("option --%s needs a value", name.c_str());
    // A known option that was refused without missing a value must have been given one it does not
    // take, as in "--json=1".
    if (id != 0) return usageError("option --%s takes no value", name.c_str());
    // getopt_long accepts unique abbreviations, so a refused name may be the start of several
    // options. "--p" matches private, port and players, giving 3 and the "ambiguous" message; no
    // match gives "unknown".
    int matches = 0;
    for (const struct option* known = longOptions; known->name; known++)
        matches += strncmp(known->name, name.c_str(), name.size()) == 0;
    return usageError(matches > 1 ? "ambiguous option --%s" : "unknown option --%s", name.c_str());
}

// Returns -1 when the options are good, otherwise the exit status.
static int parseArguments(int argc, char** argv, QUERY_OPTIONS* options) {
    *options = QUERY_OPTIONS{};
    options->timeoutMs = 5000;
    options->maxPlayers = 16;
    options->version = "";
    options->count = 1;
    options->intervalS = 5;
    int status = -1;
    opterr = 0;  // the messages are ours, one line each
    int id, index = -1;
    while ((id = getopt_long(argc, argv, ":h", longOptions, &index)) != -1) {
        switch (id) {
        case 'h':
        case OPT_HELP: fputs(helpText, stdout); return 0;
        case OPT_VERSION:
            // It once set the announced game version: a leftover use must
            // not pass for a request to print this.
            if (argc != 2) return usageError("%s", "--version stands alone; the announced version is --game-version");
            printf("qrquery %s\n", QRSERVE_VERSION);
            return 0;
        case OPT_PRIVATE: options->flags |= 1; break;
        case OPT_QUIET: options->quiet = true; break;
        case OPT_JSON: options->json = true; break;
        case ':': return longOptionError(argv[optind - 1], optopt, true);
        case '?':
            // A long option always ends its argument, so it is the one before optind.
            if (optopt > 0 && optopt < OPT_HELP) {
                char flag[2] = {static_cast<char>(optopt), '\0'};
                return usageError("unknown option -%s", flag);
            }
            return longOptionError(argv[optind - 1], optopt, false);
        default:
            if (!takeValueOption(options, id, longOptions[index].name, optarg, &status)) return status;
        }
    }
    std::vector<const char*> positional(argv + optind, argv + argc);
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
    if (announce && options->count > 1) {
        // The last name is the longest: N-K.
        std::string last = std::string(options->name) + "-" + std::to_string(options->count);
        if (last.size() > size_t{ANNOUNCE_NAME_MAX})
            return usageError("name \"%s\" is longer than 32 bytes, the most an announcement carries whole",
                              last.c_str());
    }
    return -1;
}

// Zero means that no port was chosen, so the command's usual one applies.
static uint16_t portFor(const QUERY_OPTIONS* options, uint16_t usual) {
    return options->servicePort ? options->servicePort : usual;
}

bool fetchReply(const QUERY_OPTIONS* options, uint16_t port, size_t limit, std::string* data) {
    CLIENT_ERROR error{};
    int fd = connectWithin(options->ip, port, options->timeoutMs, &error);
    if (fd < 0) {
        reportError("%s", error.text);
        return false;
    }
    bool done = readToEnd(fd, options->timeoutMs, limit, data, &error);
    close(fd);
    if (!done) reportError("%s:%u: %s", dottedAddress(options->ip).c_str(), port, error.text);
    return done;
}

// Names come from any game server: control bytes are shown escaped.
std::string printableName(const std::string& name) {
    std::string text;
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, fall below
    // 0x20 and be escaped.
    for (unsigned char byte : name) {
        // The backslash is escaped too, so a name that contains the text \x0A differs from one
        // with a real line feed: the first prints as \x5Cx0A, the second as \x0A.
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

// Written by the signal handler and read by normal code, which is why it has this type and is
// volatile.
volatile sig_atomic_t stopRequested = 0;

// Does nothing but set the flag, as little else is allowed in a signal handler; the waiting loop
// does the clean-up.
static void onStopSignal(int) { stopRequested = 1; }

// Call this before the first wait and pass the resulting mask to ppoll, which swaps it in and
// starts waiting as one step. With a separate check and wait, a signal landing between the two
// would set the flag while the wait went on.
void installStopSignals(sigset_t* waitMask) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // Writing to a closed pipe or socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The signals are held except while waiting in ppoll, so none is lost.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    // Stores the mask that was in force before the block, so other signals keep their state during
    // the wait.
    sigprocmask(SIG_BLOCK, &blocked, waitMask);
    // The three are removed explicitly because the process may have been started with them already
    // blocked, and ppoll would then never let them through.
    sigdelset(waitMask, SIGINT);
    sigdelset(waitMask, SIGTERM);
    sigdelset(waitMask, SIGHUP);
}

static int runList(const QUERY_OPTIONS* options) {
    std::string packet;
    if (!fetchReply(options, portFor(options, PORT_LIST), LIST_PACKET_MAX, &packet)) return EXIT_FAILED;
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
    if (!fetchReply(options, portFor(options, PORT_ASCII), ASCII_DUMP_MAX, &text)) return EXIT_FAILED;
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
    if (!fetchReply(options, portFor(options, PORT_STATUS), STATUS_PAGE_MAX, &text)) return EXIT_FAILED;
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
    // A status of -1 means go on. Zero, after --help or --version, also ends the program here,
    // before any network use.
    if (status >= 0) return status;
    CLIENT_ERROR error{};
    // Resolved once for the whole run, so commands that connect repeatedly keep using the same
    // address.
    if (!resolveHost(options.host, &options.ip, &error)) {
        reportError("%s", error.text);
        return EXIT_FAILED;
    }
    if (strcmp(options.command, "list") == 0) return runList(&options);
    if (strcmp(options.command, "ascii") == 0) return runAscii(&options);
    if (strcmp(options.command, "status") == 0) return runStatus(&options);
    // Uses the same port as the ascii command, since it compares successive dumps.
    if (strcmp(options.command, "watch") == 0) return runWatch(&options, portFor(&options, PORT_ASCII));
    // Needs no test of its own: parseArguments admits five commands, and the other four have been
    // handled above.
    return runAnnounce(&options);
}
