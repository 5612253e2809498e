// The handed state's one format: writing it, and reading it back with every
// length and value checked, so that a state a successor cannot trust is
// refused whole before anything of it is used. Little-endian throughout.
// Pure functions of their arguments; the main thread runs them.
#include <cstring>
#include <set>

#include "net/net.h"
#include "upgrade/upgrade.h"

// Turns a state into one string of bytes and back. The string is a header followed by records,
// each with a type, a length and a body, and these numbers are part of the format. On the way in,
// a failed check clears the reader's ok flag and later reads yield zeros, so the field functions
// run straight through and readUpgradeState judges each record once at its end. One SEEN spans all
// records to catch repeats. Each put function has a get function that must match it field for
// field.
enum RECORD_TYPE : uint16_t {
    RECORD_LISTENER = 1,
    RECORD_LOCAL = 2,
    RECORD_PEER = 3,
    RECORD_MIRROR = 4,
    RECORD_COUNTERS = 5,
    RECORD_PERIOD = 6,
    RECORD_HISTORY = 7,
    RECORD_LOCK = 8,
    RECORD_WAITING = 9,
};

// The counters in the order the record holds them.
static uint32_t SERVICE_STATS::* const COUNTERS32[] = {
    &SERVICE_STATS::listConnections,  &SERVICE_STATS::dynamicConnections, &SERVICE_STATS::openConnections,
    &SERVICE_STATS::droppedConnections, &SERVICE_STATS::mirroredServers, &SERVICE_STATS::pingsReceived,
    &SERVICE_STATS::pingsSent,        &SERVICE_STATS::statusConnections,  &SERVICE_STATS::asciiConnections,
    &SERVICE_STATS::listPacketSize,   &SERVICE_STATS::totalErrors,        &SERVICE_STATS::serversInList,
    &SERVICE_STATS::gamesUnknown,     &SERVICE_STATS::gamesBattle,        &SERVICE_STATS::gamesTreasure,
    &SERVICE_STATS::gamesCtf,         &SERVICE_STATS::peerLost,           &SERVICE_STATS::peerAttempts,
    &SERVICE_STATS::peerSuccesses,    &SERVICE_STATS::peerUptimeCount,    &SERVICE_STATS::announceTimeouts,
    &SERVICE_STATS::addressLimitRefusals, &SERVICE_STATS::networkLimitRefusals,
};
// Writer and reader both walk these lists, so one new entry serves both sides. A changed number of
// entries is noticed on reading, but a changed order is not: the values would land in the wrong
// fields unless the version changes too.
static uint64_t SERVICE_STATS::* const COUNTERS64[] = {
    &SERVICE_STATS::peerUptimeTotal, &SERVICE_STATS::startTime, &SERVICE_STATS::upTime,
    &SERVICE_STATS::bytesIn,         &SERVICE_STATS::bytesOut,
};
static uint32_t PERIOD_STATS::* const PERIOD32[] = {
    &PERIOD_STATS::periodListRequests, &PERIOD_STATS::periodJoins,     &PERIOD_STATS::periodLeaves,
    &PERIOD_STATS::periodServerJoins,  &PERIOD_STATS::periodServerLeaves, &PERIOD_STATS::periodSamples,
    &PERIOD_STATS::periodPlayerSum,    &PERIOD_STATS::periodServerSum,
};
constexpr uint32_t COUNT32 = sizeof COUNTERS32 / sizeof COUNTERS32[0];
constexpr uint32_t COUNT64 = sizeof COUNTERS64 / sizeof COUNTERS64[0];
constexpr uint32_t PERIOD_COUNT = sizeof PERIOD32 / sizeof PERIOD32[0];

// ---- writing ----------------------------------------------------------------------

struct WRITER {
    std::string bytes;
};

static void put8(WRITER* w, uint8_t value) { w->bytes.push_back(static_cast<char>(value)); }
static void put16(WRITER* w, uint16_t value) {
    uint8_t out[2];
    putU16(out, value);
    w->bytes.append(reinterpret_cast<char*>(out), 2);
}
static void put32(WRITER* w, uint32_t value) {
    uint8_t out[4];
    putU32(out, value);
    w->bytes.append(reinterpret_cast<char*>(out), 4);
}
// The low half goes first, and get64 relies on that: 0x0000000100000002 is written as 2 and then
// 1.
static void put64(WRITER* w, uint64_t value) {
    put32(w, static_cast<uint32_t>(value));
    put32(w, static_cast<uint32_t>(value >> 32));
}
static void putText(WRITER* w, const std::string& text) {
    put32(w, static_cast<uint32_t>(text.size()));
    w->bytes += text;
}

// Takes 38 bytes and the name field, with no lengths or tags between. The order here is the
// format, and getSlot repeats it line by line.
static void putSlot(WRITER* w, const SLOT_STATE& s) {
    put16(w, s.slot);
    put8(w, s.announcementTaken);
    put8(w, s.players);
    put8(w, s.maxPlayers);
    put8(w, s.flags);
    put64(w, s.joinTime);
    w->bytes.append(s.name, SERVER_NAME_FIELD);
    put32(w, s.ip);
    put16(w, s.port);
    put16(w, s.waitingPort);
    w->bytes.append(s.version, 4);
    put32(w, s.originIp);
    put32(w, s.sourceIp);
    put32(w, s.acceptedMs);
}

static void putLink(WRITER* w, const PEER_LINK_STATE& l) {
    w->bytes.append(l.host, sizeof l.host);
    put32(w, l.ip);
    put16(w, l.port);
    put8(w, l.openedHere);
    put8(w, l.heardFrom);
    put8(w, l.everUp);
    put8(w, l.rxLength);
    put8(w, l.rxType);
    put64(w, l.connectedSince);
    put64(w, l.reconnects);
}

static void putWaiting(WRITER* w, const WAITING_STATE& c) {
    put32(w, c.peerIp);
    put64(w, c.joinTime);
    put32(w, c.server.ip);
    put16(w, c.server.port);
    put8(w, c.server.flags);
    w->bytes.append(c.server.version, 4);
    put8(w, c.server.players);
    put8(w, c.server.maxPlayers);
    w->bytes.append(c.server.name, sizeof c.server.name);
}

// Each record: its type, then its body's length, filled in once known.
static void record(WRITER* out, uint32_t* count, RECORD_TYPE type, const WRITER& body) {
    // The body is built apart because its length stands before it. A listener comes to 10 bytes: 2
    // of type, 4 of length and 4 of place.
    put16(out, type);
    put32(out, static_cast<uint32_t>(body.bytes.size()));
    out->bytes += body.bytes;
    (*count)++;
}

static void writeCounters(WRITER* out, uint32_t* count, const UPGRADE_STATE& state) {
    WRITER body;
    // The counts let a reader with other lists refuse the record. With 23 and 5 fields the body is
    // 4 + 92 + 4 + 40 = 140 bytes.
    put32(&body, COUNT32);
    for (auto field : COUNTERS32) put32(&body, state.stats.*field);
    put32(&body, COUNT64);
    for (auto field : COUNTERS64) put64(&body, state.stats.*field);
    record(out, count, RECORD_COUNTERS, body);
    // The period carries no count. Its body is 40 bytes, 8 for the slot and 8 fields of 4, so a
    // reader with another number of fields runs short or has bytes left over, and both are
    // refused.
    WRITER period;
    put64(&period, state.period.periodSlot);
    for (auto field : PERIOD32) put32(&period, state.period.*field);
    record(out, count, RECORD_PERIOD, period);
    WRITER history;
    // An empty history still gets its record with a count of 0, since the reader requires one.
    put32(&history, static_cast<uint32_t>(state.history.size()));
    for (const HISTORY_SAMPLE& sample : state.history) {
        put64(&history, sample.time);
        put32(&history, sample.servers);
        put32(&history, sample.players);
    }
    record(out, count, RECORD_HISTORY, history);
}

static void writeConnections(WRITER* out, uint32_t* count, const UPGRADE_STATE& state) {
    for (uint32_t socket : state.listeners) {
        WRITER body;
        put32(&body, socket);
        record(out, count, RECORD_LISTENER, body);
    }
    for (const HANDED_LOCAL& local : state.locals) {
        WRITER body;
        put32(&body, local.socket);
        putSlot(&body, local.slot);
        putText(&body, local.unread);
        putText(&body, local.unsent);
        record(out, count, RECORD_LOCAL, body);
    }
    for (const HANDED_PEER& peer : state.peers) {
        WRITER body;
        put32(&body, peer.socket);
        putLink(&body, peer.link);
        putText(&body, peer.unread);
        putText(&body, peer.unsent);
        record(out, count, RECORD_PEER, body);
    }
    for (const SLOT_STATE& mirror : state.mirrors) {
        WRITER body;
        putSlot(&body, mirror);
        record(out, count, RECORD_MIRROR, body);
    }
    for (const WAITING_STATE& copy : state.waiting) {
        WRITER body;
        putWaiting(&body, copy);
        record(out, count, RECORD_WAITING, body);
    }
    // No lock means no record, and the reader then leaves its lock at -1.
    if (state.lock >= 0) {
        WRITER body;
        put32(&body, static_cast<uint32_t>(state.lock));
        record(out, count, RECORD_LOCK, body);
    }
}

std::string writeUpgradeState(const UPGRADE_STATE& state, uint32_t version) {
    WRITER records;
    uint32_t count = 0;
    // The records are written first, as the header before them holds their number and total
    // length.
    writeConnections(&records, &count, state);
    writeCounters(&records, &count, state);
    WRITER out;
    out.bytes.append(UPGRADE_MAGIC, sizeof UPGRADE_MAGIC);
    put32(&out, version);
    put32(&out, count);
    put32(&out, static_cast<uint32_t>(records.bytes.size()));
    return out.bytes + records.bytes;
}

// ---- reading ----------------------------------------------------------------------

// A short read leaves ok false and yields zeros from then on.
struct READER {
    const uint8_t* at;
    size_t left;
    bool ok;
};

static const uint8_t* take(READER* r, size_t count) {
    // The array covers the longest fixed field, so a caller that copies after a failed read stays
    // within it. A record's body may be longer than this, but its reader then starts with ok false
    // and does not follow the pointer.
    static const uint8_t zeros[SERVER_NAME_FIELD + PEER_HOST_MAX + 1] = {};
    if (!r->ok || r->left < count) {
        r->ok = false;
        return zeros;
    }
    const uint8_t* here = r->at;
    r->at += count;
    r->left -= count;
    return here;
}
static uint8_t get8(READER* r) { return *take(r, 1); }
static uint16_t get16(READER* r) { return getU16(take(r, 2)); }
static uint32_t get32(READER* r) { return getU32(take(r, 4)); }
static uint64_t get64(READER* r) {
    uint64_t low = get32(r);
    return low | static_cast<uint64_t>(get32(r)) << 32;
}
static bool getBool(READER* r) {
    uint8_t value = get8(r);
    // Anything but 0 or 1 is refused rather than taken as true.
    if (value > 1) r->ok = false;
    return value == 1;
}
static void getText(READER* r, size_t maximum, std::string* out) {
    uint32_t length = get32(r);
    // The limit is tested before any copy, so a false length cannot bring a huge allocation. Once
    // ok is false, take is asked for 0 bytes and the text stays as it was.
    if (length > maximum) r->ok = false;
    const uint8_t* bytes = take(r, r->ok ? length : 0);
    if (r->ok) out->assign(reinterpret_cast<const char*>(bytes), length);
}
// A fixed text field must end within itself.
static void getField(READER* r, char* out, size_t size) {
    memcpy(out, take(r, size), size);
    // Later code treats these fields as C strings, as readPeer does with strcmp, so one without a
    // zero would be read past its end.
    if (!memchr(out, 0, size)) r->ok = false;
}

// Only an announced slot is listed, and a waiting one is not.
static void getSlot(READER* r, SLOT_STATE* s) {
    s->slot = get16(r);
    s->announcementTaken = getBool(r);
    s->players = get8(r);
    s->maxPlayers = get8(r);
    s->flags = get8(r);
    s->joinTime = get64(r);
    getField(r, s->name, SERVER_NAME_FIELD);
    s->ip = get32(r);
    s->port = get16(r);
    s->waitingPort = get16(r);
    memcpy(s->version, take(r, 4), 4);
    s->originIp = get32(r);
    s->sourceIp = get32(r);
    s->acceptedMs = get32(r);
    // Either port may be set, or neither, but not both. The slot number must also fit the table.
    if (s->slot >= MAX_SERVERS || (s->port != 0 && s->waitingPort != 0)) r->ok = false;
}

static void getLink(READER* r, PEER_LINK_STATE* l) {
    getField(r, l->host, sizeof l->host);
    l->ip = get32(r);
    l->port = get16(r);
    l->openedHere = getBool(r);
    l->heardFrom = getBool(r);
    l->everUp = getBool(r);
    l->rxLength = get8(r);
    l->rxType = get8(r);
    l->connectedSince = get64(r);
    l->reconnects = get64(r);
    // A link needs a host, an address and a port; after a short read these are zero and fail here
    // as well.
    if (l->host[0] == 0 || l->ip == 0 || l->port == 0) r->ok = false;
}

// What the reader has seen so far, to refuse repeats and dangling places.
struct SEEN {
    size_t socketCount;
    std::set<uint32_t> sockets;
    std::set<uint16_t> slots;
    bool counters, period, history;
};

static uint32_t getSocket(READER* r, SEEN* seen) {
    uint32_t socket = get32(r);
    // With 5 sockets handed over the places are 0 to 4, so 5 is refused. A place named twice is
    // refused because two entries would then own one descriptor. The set is shared by listeners,
    // locals, peers and the lock.
    if (socket >= seen->socketCount || !seen->sockets.insert(socket).second) r->ok = false;
    return socket;
}

static void noteSlot(READER* r, SEEN* seen, uint16_t slot) {
    // Local and mirrored entries share one table, so they share this set: a slot used by one
    // cannot come again in the other.
    if (!seen->slots.insert(slot).second) r->ok = false;
}

static void readCounters(READER* r, UPGRADE_STATE* out) {
    // On a mismatch the loop below still runs, but it takes no bytes and stores zeros; the record
    // is refused as a whole at its end.
    if (get32(r) != COUNT32) r->ok = false;
    for (auto field : COUNTERS32) out->stats.*field = get32(r);
    if (get32(r) != COUNT64) r->ok = false;
    for (auto field : COUNTERS64) out->stats.*field = get64(r);
}

static void readPeriod(READER* r, UPGRADE_STATE* out) {
    // One slot ahead of the present is let through: with the current slot at 100, 101 passes and
    // 102 is refused.
    out->period.periodSlot = get64(r);
    for (auto field : PERIOD32) out->period.*field = get32(r);
    // A period from the future is no period under way.
    if (out->period.periodSlot > usageSlot() + 1) r->ok = false;
}

static void readHistory(READER* r, UPGRADE_STATE* out) {
    uint32_t count = get32(r);
    if (count > USAGE_HISTORY_MAX) r->ok = false;
    for (uint32_t i = 0; i < count && r->ok; i++) {
        // The braces matter: they evaluate from left to right, so the time is read before the two
        // counts. Function arguments would have no such order.
        HISTORY_SAMPLE sample{get64(r), get32(r), get32(r)};
        // Equal times pass and a step back does not: 10, 10, 20 is accepted, 10, 20, 15 is
        // refused.
        if (!out->history.empty() && sample.time < out->history.back().time) r->ok = false;
        out->history.push_back(sample);
    }
}

static bool once(READER* r, bool* seen) {
    if (*seen) r->ok = false;
    *seen = true;
    return r->ok;
}

static void readLocal(READER* r, SEEN* seen, UPGRADE_STATE* out) {
    HANDED_LOCAL local{};
    local.socket = getSocket(r, seen);
    getSlot(r, &local.slot);
    noteSlot(r, seen, local.slot.slot);
    // Only a local slot's announcement lists it.
    if (!local.slot.announcementTaken && (local.slot.port != 0 || local.slot.waitingPort != 0)) r->ok = false;
    getText(r, UPGRADE_UNREAD_MAX, &local.unread);
    getText(r, NET_SEND_QUEUE_MAX, &local.unsent);
    out->locals.push_back(std::move(local));
}

static void readPeer(READER* r, SEEN* seen, UPGRADE_STATE* out) {
    HANDED_PEER peer{};
    peer.socket = getSocket(r, seen);
    getLink(r, &peer.link);
    getText(r, UPGRADE_UNREAD_MAX, &peer.unread);
    getText(r, NET_PEER_SEND_QUEUE_MAX, &peer.unsent);
    // Mirrored and waiting entries find their link by its address, so two links with one address
    // would leave the owner unclear.
    for (const HANDED_PEER& other : out->peers)
        if (strcmp(other.link.host, peer.link.host) == 0 || other.link.ip == peer.link.ip) r->ok = false;
    if (out->peers.size() >= MAX_PEERS) r->ok = false;
    out->peers.push_back(std::move(peer));
}

static void readMirror(READER* r, SEEN* seen, UPGRADE_STATE* out) {
    SLOT_STATE mirror{};
    getSlot(r, &mirror);
    noteSlot(r, seen, mirror.slot);
    // A mirrored entry must say where it came from. One that waits has a record type of its own,
    // without a slot.
    if (mirror.waitingPort != 0 || mirror.originIp == 0) r->ok = false;
    out->mirrors.push_back(mirror);
}

static void readWaiting(READER* r, UPGRADE_STATE* out) {
    WAITING_STATE c{};
    c.peerIp = get32(r);
    c.joinTime = get64(r);
    c.server.ip = get32(r);
    c.server.port = get16(r);
    c.server.flags = get8(r);
    memcpy(c.server.version, take(r, 4), 4);
    c.server.players = get8(r);
    c.server.maxPlayers = get8(r);
    getField(r, c.server.name, sizeof c.server.name);
    if (c.peerIp == 0 || c.server.port == 0) r->ok = false;
    out->waiting.push_back(c);
}

static void readRecord(READER* r, uint16_t type, SEEN* seen, UPGRADE_STATE* out) {
    switch (type) {
    case RECORD_LISTENER: out->listeners.push_back(getSocket(r, seen)); break;
    case RECORD_LOCAL: readLocal(r, seen, out); break;
    case RECORD_PEER: readPeer(r, seen, out); break;
    case RECORD_MIRROR: readMirror(r, seen, out); break;
    case RECORD_WAITING: readWaiting(r, out); break;
    case RECORD_COUNTERS: if (once(r, &seen->counters)) readCounters(r, out); break;
    case RECORD_PERIOD: if (once(r, &seen->period)) readPeriod(r, out); break;
    case RECORD_HISTORY: if (once(r, &seen->history)) readHistory(r, out); break;
    case RECORD_LOCK: if (out->lock < 0) out->lock = getSocket(r, seen); else r->ok = false; break;
    // An unknown type is refused, not skipped, so a new record type needs a new version.
    default: r->ok = false;
    }
}

static bool linkComes(const UPGRADE_STATE& state, uint32_t peerIp) {
    for (const HANDED_PEER& peer : state.peers)
        if (peer.link.ip == peerIp) return true;
    return false;
}

// Every mirrored entry, listed or waiting, belongs to a link that comes
// over with it.
static bool mirrorsOwned(const UPGRADE_STATE& state) {
    for (const SLOT_STATE& mirror : state.mirrors)
        if (!linkComes(state, mirror.originIp)) return false;
    for (const WAITING_STATE& copy : state.waiting)
        if (!linkComes(state, copy.peerIp)) return false;
    return true;
}

static bool readHeader(READER* r, uint32_t* count, std::string* problem) {
    const uint8_t* magic = take(r, sizeof UPGRADE_MAGIC);
    uint32_t version = get32(r);
    *count = get32(r);
    uint32_t length = get32(r);
    // A short header must be caught first, as the values read from it are then zeros. The version
    // is tested before the length, so a state from another version is named as such even if its
    // layout differs.
    if (!r->ok || memcmp(magic, UPGRADE_MAGIC, sizeof UPGRADE_MAGIC) != 0) {
        *problem = "the state is not one of ours";
    } else if (version != UPGRADE_STATE_VERSION) {
        *problem = "state version " + std::to_string(version) + " is not known here (known: " +
                   std::to_string(UPGRADE_STATE_VERSION) + ")";
    } else if (length != r->left) {
        *problem = "the state's length does not match its header";
    } else {
        return true;
    }
    return false;
}

bool readUpgradeState(const std::string& bytes, size_t socketCount, UPGRADE_STATE* out, std::string* problem,
                      bool everyPlaceNamed) {
    *out = UPGRADE_STATE{};
    out->lock = -1;
    READER r{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true};
    uint32_t count = 0;
    if (!readHeader(&r, &count, problem)) return false;
    SEEN seen{socketCount, {}, {}, false, false, false};
    for (uint32_t i = 0; i < count && r.ok; i++) {
        uint16_t type = get16(&r);
        uint32_t length = get32(&r);
        // The braces run take before r.ok is read, so a body longer than what is left gives a
        // reader that has failed already. Each body has its own bounds, and a faulty record cannot
        // read into the next one.
        READER body{take(&r, length), length, r.ok};
        readRecord(&body, type, &seen, out);
        // Bytes left in a body are as wrong as missing ones: a listener of 6 bytes instead of 4 is
        // refused. The failed record may already be in out, so out must not be used after a false
        // return.
        if (!body.ok || body.left != 0) {
            *problem = "record " + std::to_string(i + 1) + " (type " + std::to_string(type) + ") cannot be used";
            return false;
        }
    }
    // These tests need all records read, since their order is free: a mirrored entry may come
    // before its link. With everyPlaceNamed, 5 sockets handed over and 4 named is a refusal, as
    // the fifth would stay open with no owner; a caller whose places may be empty passes false.
    if (!r.ok || r.left != 0) *problem = "the state's records do not fill it";
    else if (!seen.counters || !seen.period || !seen.history) *problem = "the state lacks its counters";
    else if (!mirrorsOwned(*out)) *problem = "a mirrored entry has no peer link";
    else if (everyPlaceNamed && seen.sockets.size() != socketCount) *problem = "a socket was handed that no record names";
    else return true;
    return false;
}
