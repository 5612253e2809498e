// The bans of Banned.txt: reading and checking the file, putting a ban
// list in force (the network layer's copy, the registrations and mirrored
// entries it hits), and telling the journal of the connections refused.
// All of it runs on the main thread but a reload's read, which runs on a
// thread of its own and only hands its list over when it has ended.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "list/list.h"

// Turns ban lines into sorted address ranges and puts them in force. Reading fills a list of its
// own line by line, and the first bad line rejects the whole file, leaving the caller's list as it
// was. Applying a list replaces this one, hands its ranges to the network layer, and then drops
// the mirrored entries and removes the local registrations they hit. Refused connections are
// collected by the network layer and told separately, when logBanHits takes them.
BAN_LIST bansInForce;

// ---- reading ----------------------------------------------------------------------

static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
static bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal, at most highest, no leading zero (010 reads as 8 to some tools
// and as 10 to others, so neither is guessed); advances *at past it.
static bool takeNumber(const char** at, const char* end, uint32_t highest, uint32_t* value) {
    // Works on a copy, so a refused number leaves both *at and *value untouched.
    const char* p = *at;
    if (p == end || !isDigit(*p)) return false;
    // A lone 0 passes; only a 0 with another digit behind it is refused.
    if (*p == '0' && p + 1 < end && isDigit(p[1])) return false;
    uint32_t number = 0;
    for (; p < end && isDigit(*p); p++) {
        number = number * 10 + static_cast<uint32_t>(*p - '0');
        // Tested after each digit, so number cannot overflow however long the digits run: with
        // highest 255, "256" goes 2, 25, 256 and stops there.
        if (number > highest) return false;
    }
    *value = number;
    *at = p;
    return true;
}

// The entry as a message may quote it: bytes that do not print become '?',
// and a long one is cut.
static std::string quoted(const char* text, size_t length) {
    constexpr size_t SHOWN = 48;
    std::string out = "\"";
    for (size_t i = 0; i < length && i < SHOWN; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    if (length > SHOWN) out += "...";
    return out + "\"";
}

// Takes exactly four parts and stops behind the last, leaving the caller to judge what follows. On
// failure *at may already have moved, but *ip is not set.
static bool takeAddress(const char** at, const char* end, uint32_t* ip) {
    uint32_t address = 0;
    for (int part = 0; part < 4; part++) {
        uint32_t value = 0;
        if (part > 0) {
            if (*at == end || **at != '.') return false;
            (*at)++;
        }
        if (!takeNumber(at, end, 255, &value)) return false;
        address = address << 8 | value;
    }
    *ip = address;
    return true;
}

// Returns 1 with *range and *single set, 0 for a line that is blank or only a comment, and -1 with
// the reason in *why. The line is bounded by length and needs no closing zero.
int parseBanLine(const char* line, size_t length, ADDRESS_RANGE* range, bool* single, std::string* why) {
    const char* end = line + length;
    if (const void* comment = memchr(line, ';', length)) end = static_cast<const char*>(comment);
    while (line < end && isBlank(*line)) line++;
    while (end > line && isBlank(end[-1])) end--;
    if (line == end) return 0;
    const char* at = line;
    uint32_t ip = 0, prefix = 32;
    bool address = takeAddress(&at, end, &ip);
    bool slash = address && at < end && *at == '/';
    if (slash) at++;
    if (!address || (at < end && !slash)) {
        *why = quoted(line, static_cast<size_t>(end - line)) +
               " is not an address or a range (a.b.c.d or a.b.c.d/n, decimal, no leading zeros)";
        return -1;
    }
    // A bare "/" fails for want of a digit, and "/24x" because text is left over.
    if (slash && (!takeNumber(&at, end, 32, &prefix) || at != end)) {
        *why = quoted(line, static_cast<size_t>(end - line)) + ": the prefix after / must be 0 to 32";
        return -1;
    }
    *range = prefixRange(ip, prefix);
    if (range->first != ip) {
        *why = quoted(line, static_cast<size_t>(end - line)) + " has bits set beyond its /" + std::to_string(prefix) +
               " prefix (the network is " + dottedIp(range->first).text + "/" + std::to_string(prefix) + ")";
        return -1;
    }
    *single = prefix == 32;
    return 1;
}

bool readBannedStream(FILE* file, const char* name, BAN_LIST* out, std::string* problem) {
    BAN_LIST read{};
    char* line = nullptr;
    size_t capacity = 0;
    unsigned lineNumber = 0;
    bool good = true;
    for (;;) {
        errno = 0;
        ssize_t got = getline(&line, &capacity, file);
        if (got < 0) break;
        lineNumber++;
        size_t length = static_cast<size_t>(got);
        if (length > 0 && line[length - 1] == '\n') length--;
        ADDRESS_RANGE range{};
        bool single = false;
        std::string why;
        if (length > BANNED_LINE_MAX) {
            why = "longer than " + std::to_string(BANNED_LINE_MAX) + " characters";
        } else {
            int parsed = parseBanLine(line, length, &range, &single, &why);
            if (parsed == 0) continue;
            if (parsed > 0) {
                (single ? read.exact : read.ranges).push_back(range);
                read.entries++;
                continue;
            }
        }
        *problem = std::string(name) + " line " + std::to_string(lineNumber) + ": " + why;
        good = false;
        break;
    }
    int err = errno;
    free(line);
    if (good && ferror(file)) {
        *problem = std::string(name) + ": cannot be read: " + strerror(err ? err : EIO);
        good = false;
    }
    if (!good) return false;
    mergeRanges(&read.ranges);
    mergeRanges(&read.exact);
    // Kept for as long as the list is in force: no room to spare.
    read.ranges.shrink_to_fit();
    read.exact.shrink_to_fit();
    *out = std::move(read);
    return true;
}

bool readBannedFile(const char* path, BAN_LIST* out, std::string* problem) {
    FILE* file = fopen(path, "r");
    // A file that does not exist means no bans and is a success; any other failure to open leaves
    // *out alone.
    if (!file && errno == ENOENT) {
        *out = BAN_LIST{};
        return true;
    }
    if (!file) {
        *problem = std::string(path) + ": cannot be read: " + strerror(errno);
        return false;
    }
    bool read = readBannedStream(file, path, out, problem);
    fclose(file);
    return read;
}

// ---- reading in the background ----------------------------------------------------

// One read's state, made for it and freed by the main thread once it has
// taken the outcome. The reader thread owns the fields below ended until it
// sets it. A read still running at exit is left to end with the process:
// nothing destroys its state under it.
struct BANNED_READ {
    pthread_t thread;
    std::atomic<bool> ended;
    std::string path;
    bool read;
    BAN_LIST bans;
    std::string problem;
};
static BANNED_READ* bannedRead;

static void* readBannedInBackground(void* argument) {
    BANNED_READ* reading = static_cast<BANNED_READ*>(argument);
    reading->read = readBannedFile(reading->path.c_str(), &reading->bans, &reading->problem);
    reading->ended.store(true, std::memory_order_release);
    return nullptr;
}

bool startBannedRead(const char* path) {
    if (bannedRead) return false;
    BANNED_READ* reading = new BANNED_READ{};
    reading->path = path;
    if (startThread(&reading->thread, readBannedInBackground, reading, false) != 0) {
        delete reading;
        return false;
    }
    bannedRead = reading;
    return true;
}

bool bannedReadRunning() { return bannedRead != nullptr; }

bool takeBannedRead(bool* read, BAN_LIST* bans, std::string* problem) {
    if (!bannedRead || !bannedRead->ended.load(std::memory_order_acquire)) return false;
    pthread_join(bannedRead->thread, nullptr);
    *read = bannedRead->read;
    if (*read)
        *bans = std::move(bannedRead->bans);
    else
        *problem = std::move(bannedRead->problem);
    delete bannedRead;
    bannedRead = nullptr;
    return true;
}

static bool sameRanges(const std::vector<ADDRESS_RANGE>& a, const std::vector<ADDRESS_RANGE>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].first != b[i].first || a[i].last != b[i].last) return false;
    return true;
}

// Compares merged ranges, not the entry count, so reordered or doubled lines make no difference.
bool sameBans(const BAN_LIST& a, const BAN_LIST& b) {
    return sameRanges(a.ranges, b.ranges) && sameRanges(a.exact, b.exact);
}

// ---- in force -------------------------------------------------------------------

void applyBans(BAN_LIST bans) {
    bool changed = !sameBans(bans, bansInForce);
    netSetBans(bans.ranges, bans.exact);
    bansInForce = std::move(bans);
    // The mirrored entries first: a local one removed below would let a
    // peer's waiting copy of it in, banned or not.
    int dropped = dropBannedMirrors();
    int closed = 0;
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!isLocal(slot) || !netAddressBanned(serverTable.sourceIp[slot])) continue;
        removeServer(slot);
        closed++;
    }
    // No bans at a start, or the same ones again, are no event.
    if (changed || closed || dropped)
        logEvent(EVENT_NOTICE, "bans", "entries=%zu closed=%d dropped=%d", bansInForce.entries, closed, dropped);
}

// Hits with the same port and address give the same line, which logEvent counts within a minute
// instead of writing again.
void logBanHits() {
    NET_BAN_HIT hits[NET_BAN_HITS_KEPT];
    uint64_t missed = 0;
    int count = netTakeBanHits(hits, NET_BAN_HITS_KEPT, &missed);
    for (int i = 0; i < count; i++)
        logEvent(EVENT_WARNING, "ban-hit", "port=%u address=%s", hits[i].port, dottedIp(hits[i].ip).text);
    if (missed) logEvent(EVENT_WARNING, "ban-hit", "unlogged=%llu", static_cast<unsigned long long>(missed));
}
