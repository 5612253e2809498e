// The abuse benchmark: replays cheap attacks and bad luck against the real
// qrserve, headless in scratch directories, and prints for each how long a
// fresh list request and a new game server's listing take while it runs,
// the longest pause between ticks, and what else the attack shows
// (resident memory, log growth, what the operator is told). The directory
// holds 8064 announced game servers from 126 loopback addresses, leaving
// 128 slots for the attacks to fight over. The web side's probes time a
// genuine client's requests beside their targets: /healthz through a
// slowloris, a gzip /servers.json through one address's flood of the plain
// one (as root behind a 100 Mbit/s loopback in a namespace of its own).
//
//   bench-abuse [--seconds S] [--flood-seconds S] [--vanish-wait S]
//               [--probes NAME,NAME...] [--qrserve PATH] [--host-buffers]
//
// Loopback addresses 127.0.9.x, 127.0.10.x and 127.0.11.x only, plus, as
// root, network namespaces and a mount namespace that the benchmark makes
// and removes.
#include <sys/mount.h>
#include <sys/resource.h>

#include <cmath>
#include <functional>

#include "abuse_kit.h"
#include "web/web.h"

namespace {

// Addresses: qrserve itself, the benchmark as its configured peer, the
// attacker, the client that measures, and the bases of the sources that
// fill the table and register during the probes.
const char* const SERVER_IP = "127.0.9.1";
const char* const PEER_IP = "127.0.9.2";
const char* const ATTACKER_IP = "127.0.9.3";
const char* const CLIENT_IP = "127.0.9.4";
const char* const STARTUP_SERVER_IP = "127.0.9.5";
const char* const SILENT_PEER_IP = "127.0.9.6";
const char* const DISK_SERVER_IP = "127.0.9.7";
const char* const FLOOD_SERVER_IP = "127.0.9.8";
// The update flood's senders: 127.0.10.200 and the 15 after it.
const char* const FLOOD_PREFIX = "127.0.10.";
constexpr int FLOOD_FIRST = 200;
const char* const FILL_PREFIX = "127.0.10.";
const char* const NEWCOMER_PREFIX = "127.0.9.";
constexpr int NEWCOMER_FIRST = 100;
constexpr int FILL_SOURCES = 126;
constexpr int FILL_PER_SOURCE = 64;
constexpr int FILL_SERVERS = FILL_SOURCES * FILL_PER_SOURCE;
constexpr int SLOW_READER_BUFFER = 4096;

// The namespaces of the vanishing game server: qrserve on one side of a
// veth pair, the game server on the other.
const char* const VANISH_SERVER_IP = "10.254.9.1";
const char* const VANISH_GAME_IP = "10.254.9.2";

// The send buffer limit of a stock Debian kernel. A tuned host's larger one
// hides a peer that stops reading behind a megabyte of kernel buffer, so as
// root the benchmark lowers it for its run and puts it back.
const char* const SEND_BUFFER_LIMIT = "/proc/sys/net/core/wmem_max";
const char* const STOCK_SEND_BUFFER_LIMIT = "212992";
std::string savedSendBufferLimit;

void restoreSendBufferLimit() {
    if (!savedSendBufferLimit.empty()) writeFile(SEND_BUFFER_LIMIT, savedSendBufferLimit);
    savedSendBufferLimit.clear();
}

// The kernel's TCP memory limits (pages), lowered by the pressure probe for
// its run and put back after it, at exit and on SIGINT or SIGTERM.
const char* const TCP_MEMORY_LIMITS = "/proc/sys/net/ipv4/tcp_mem";
std::string savedTcpMemoryLimits;

void restoreTcpMemoryLimits() {
    if (!savedTcpMemoryLimits.empty()) writeFile(TCP_MEMORY_LIMITS, savedTcpMemoryLimits);
    savedTcpMemoryLimits.clear();
}

void restoreAndExit(int) {
    restoreSendBufferLimit();
    restoreTcpMemoryLimits();
    _exit(130);
}

void useStockSendBufferLimit() {
    std::string current = readFile(SEND_BUFFER_LIMIT);
    if (current.empty() || atol(current.c_str()) <= atol(STOCK_SEND_BUFFER_LIMIT)) return;
    savedSendBufferLimit = current;
    atexit(restoreSendBufferLimit);
    signal(SIGINT, restoreAndExit);
    signal(SIGTERM, restoreAndExit);
    if (writeFile(SEND_BUFFER_LIMIT, std::string(STOCK_SEND_BUFFER_LIMIT) + "\n"))
        printf("net.core.wmem_max lowered from %ld to the stock %s for this run\n", atol(current.c_str()),
               STOCK_SEND_BUFFER_LIMIT);
}

struct OPTIONS {
    double seconds = 6;
    double floodSeconds = 60;
    double vanishWait = 200;
    std::string probes;  // empty: all
    std::string qrserve = QRSERVE_BIN;
    bool hostBuffers = false;
};

struct INSTANCE {
    pid_t pid = -1;
    std::string dir;
    std::string ip;
};

struct BENCH {
    OPTIONS options;
    bool root = false;
    INSTANCE main;
    std::vector<int> table;
    int newcomers = 0;
};

// What one probe showed. Times in ms; below 0 when nothing came in time.
struct PROBE_RESULT {
    std::string name;
    bool skipped = false;
    double listMs = -1;
    int lists = 0;
    double listedMs = -1;
    double gapMs = -1;
    bool gapLowerBound = false;
    double windowMs = 0;
    bool unanswered = false;  // still not answering a minute after the probe
    long listStuckBytes = -1;  // what the list request that timed out had got
    std::string notes;
};

PROBE_RESULT namedResult(const std::string& name) {
    PROBE_RESULT result;
    result.name = name;
    return result;
}

bool wanted(const BENCH& bench, const char* probe) {
    if (bench.options.probes.empty()) return true;
    std::string list = "," + bench.options.probes + ",";
    return list.find(std::string(",") + probe + ",") != std::string::npos;
}

// ---- instances ----------------------------------------------------------------------

// The directory's fill comes from few networks: their limit is lifted.
std::string instanceSettings(const std::string& ip) {
    return settingsWithHostName(ip) + settingsKey("Limits", {"\"Servers Per Network\"=dword:00002000"});
}

// qrserve headless in a fresh scratch directory bound to ip, with the given
// Servers.txt (none when empty). Waits for its list port unless told not to.
bool startInstance(BENCH* bench, INSTANCE* instance, const std::string& ip, const std::string& servers,
                   bool wait = true) {
    instance->ip = ip;
    instance->dir = makeScratchDir("abuse");
    if (instance->dir.empty() || !writeFile(instance->dir + "/qrserve.reg", instanceSettings(ip))) return false;
    if (!servers.empty() && !writeFile(instance->dir + "/Servers.txt", servers)) return false;
    instance->pid = spawnIn(instance->dir, {bench->options.qrserve});
    if (instance->pid < 0) return false;
    return !wait || waitForListener(instance->pid, ip, PORT_LIST, 20000);
}

void stopInstance(INSTANCE* instance) {
    if (instance->pid > 0) stopProcess(instance->pid, 20000);
    instance->pid = -1;
    removeScratchDir(instance->dir);
}

std::string nextNewcomer(BENCH* bench) {
    return NEWCOMER_PREFIX + std::to_string(NEWCOMER_FIRST + bench->newcomers++ % 150);
}

// 8064 announced game servers, 64 from each of 126 addresses, so that a
// limit per address does not stop the filling.
bool fillTable(const std::string& ip, std::vector<int>* table, bool report = true) {
    uint64_t start = monotonicNs();
    for (int i = 0; i < FILL_SERVERS; i++) {
        std::string source = FILL_PREFIX + std::to_string(1 + i / FILL_PER_SOURCE);
        int fd = connectWithin(source, ip, PORT_REGISTER, 5000);
        if (fd < 0) return false;
        table->push_back(fd);
        std::string bytes = announcementBytes(static_cast<uint16_t>(20000 + i), gameServerName(i, SERVER_NAME_MAX));
        if (!sendAll(fd, bytes)) return false;
    }
    std::string packet = waitForListPacket(ip, listPacketBytes(FILL_SERVERS, SERVER_NAME_MAX), 60000);
    if (packet.empty()) return false;
    if (report)
        printf("table: %d game servers announced and listed in %.1f s (list packet %zu bytes)\n", FILL_SERVERS,
               msSince(start) / 1000, packet.size());
    return true;
}

constexpr double RECOVERY_LIMIT_MS = 60000;

bool restartMain(BENCH* bench) {
    closeFds(&bench->table);
    stopInstance(&bench->main);
    return startInstance(bench, &bench->main, SERVER_IP, std::string(PEER_IP) + "\n") &&
           fillTable(SERVER_IP, &bench->table);
}

// After a probe: waits until a list request is answered within 500 ms
// again, up to a minute; the ms waited.
double waitForRecovery(const INSTANCE& instance) {
    uint64_t start = monotonicNs();
    while (msSince(start) < RECOVERY_LIMIT_MS) {
        uint64_t begin = monotonicNs();
        double ms = timedFetch(CLIENT_IP, instance.ip, PORT_LIST, begin, deadlineAfterMs(5000), nullptr);
        if (ms >= 0 && ms < 500) break;
        sleepMs(100);
    }
    return msSince(start);
}

// A note on the recovery after a probe; a main instance that never
// recovers is replaced.
std::string recover(BENCH* bench) {
    double waited = waitForRecovery(bench->main);
    char text[120] = "";
    if (waited >= RECOVERY_LIMIT_MS)
        snprintf(text, sizeof text, "; not answering %.0f s after the probe, restarted %s", waited / 1000,
                 restartMain(bench) ? "" : "(failed)");
    else if (waited >= 1000)
        snprintf(text, sizeof text, "; answered again %.1f s after the probe", waited / 1000);
    return text;
}

// ---- measuring while a probe runs ------------------------------------------------

// The figures of one window: a tick sampler throughout, a new game server
// from an address of its own, and fresh list requests one after the other
// (the worst counts). startNs, when given, is when the clock of the first
// request and of the registration starts (an instance's spawn).
void measureWindow(BENCH* bench, const INSTANCE& instance, double seconds, PROBE_RESULT* result,
                   uint64_t startNs = 0) {
    uint64_t windowStart = monotonicNs();
    uint64_t deadline = deadlineAfterMs(seconds * 1000);
    TICK_SAMPLER sampler;
    startTickSampler(&sampler, CLIENT_IP, instance.ip);
    std::string newcomer = nextNewcomer(bench);
    int registration = -1;
    std::thread registering([&] {
        result->listedMs = timeToListed(newcomer, instance.ip, static_cast<uint16_t>(40000 + bench->newcomers),
                                        startNs ? startNs : monotonicNs(), deadline, &registration);
    });
    std::string packet;
    for (bool first = true; msUntil(deadline) > 0; first = false) {
        uint64_t begin = first && startNs ? startNs : monotonicNs();
        double ms = timedFetch(CLIENT_IP, instance.ip, PORT_LIST, begin, deadline, &packet);
        result->lists++;
        if (ms < 0) {
            result->listMs = -1;
            result->listStuckBytes = static_cast<long>(packet.size());
            break;
        }
        result->listMs = std::max(result->listMs, ms);
        sleepMs(200);
    }
    registering.join();
    if (registration >= 0) close(registration);
    result->gapMs = stopTickSampler(&sampler, &result->gapLowerBound);
    result->windowMs = msSince(windowStart);
}

// ---- the probes ---------------------------------------------------------------------

PROBE_RESULT probeIdle(BENCH* bench) {
    PROBE_RESULT result = namedResult("idle, nothing attacks");
    measureWindow(bench, bench->main, bench->options.seconds, &result);
    return result;
}

// Dump clients with a 4 KB receive buffer that never read: the dump of the
// whole table does not fit, so every write to them waits.
PROBE_RESULT probeDumpReaders(BENCH* bench, int count) {
    PROBE_RESULT result = namedResult("dump clients x" + std::to_string(count) + ", 4 KB buffer, never read");
    long rssBefore = processStatusKb(bench->main.pid, "VmRSS:");
    std::vector<int> readers;
    for (int i = 0; i < count; i++) {
        int fd = connectWithin(ATTACKER_IP, SERVER_IP, PORT_ASCII, 5000, SLOW_READER_BUFFER);
        if (fd >= 0) readers.push_back(fd);
    }
    measureWindow(bench, bench->main, bench->options.seconds, &result);
    long rssDuring = processStatusKb(bench->main.pid, "VmRSS:");
    char notes[160];
    snprintf(notes, sizeof notes, "%zu connected; qrserve VmRSS %.1f MB (%.1f MB before)", readers.size(),
             rssDuring / 1024.0, rssBefore / 1024.0);
    result.notes = notes;
    closeFds(&readers, true);
    result.notes += recover(bench);
    return result;
}

// Registration connections from one address that never announce.
PROBE_RESULT probeSilentRegistrations(BENCH* bench) {
    PROBE_RESULT result = namedResult("registrations x8192 from one address, never announce");
    std::vector<int> silent;
    for (int i = 0; i < MAX_SERVERS; i++) {
        int fd = connectWithin(ATTACKER_IP, SERVER_IP, PORT_REGISTER, 5000);
        if (fd >= 0) silent.push_back(fd);
    }
    measureWindow(bench, bench->main, bench->options.seconds, &result);
    int full = 0;
    for (int fd : silent) full += gotServerFull(fd);
    char notes[160];
    snprintf(notes, sizeof notes, "%zu connected, %d of them got \"Server full\"", silent.size(), full);
    result.notes = notes;
    closeFds(&silent);
    result.notes += recover(bench);
    return result;
}

// The milliseconds from startNs until the list, the status page and the
// dump all show none of the update flood's registrations (the flood's name
// and sources), or -1 when they still did at the deadline; *listMs the
// same for the list alone.
double timeUntilFloodGone(const std::string& ip, uint64_t startNs, uint64_t deadlineNs, double* listMs) {
    std::string list, status, dump;
    *listMs = -1;
    while (msUntil(deadlineNs) > 0) {
        bool fetched = timedFetch(CLIENT_IP, ip, PORT_LIST, startNs, deadlineNs, &list) >= 0 &&
                       timedFetch(CLIENT_IP, ip, PORT_STATUS, startNs, deadlineNs, &status) >= 0 &&
                       timedFetch(CLIENT_IP, ip, PORT_ASCII, startNs, deadlineNs, &dump) >= 0;
        bool listed = false;
        for (int i = 0; i < 1024 && fetched && !listed; i++)
            listed = listHolds(list, hostOrderAddress(FLOOD_PREFIX + std::to_string(FLOOD_FIRST + i % 16)),
                               static_cast<uint16_t>(30000 + i));
        if (fetched && !listed && *listMs < 0) *listMs = msSince(startNs);
        size_t field = status.find("Servers in list");
        size_t colon = status.find(':', field);
        // At most the genuine registration.
        bool counted = field == std::string::npos || colon == std::string::npos || atoi(status.c_str() + colon + 1) > 1;
        if (fetched && !listed && !counted && dump.find("update flood") == std::string::npos) return msSince(startNs);
        sleepMs(10);
    }
    return -1;
}

// Registration connections from 16 addresses, 64 each, that send player
// updates as fast as the socket takes them, against an instance of their
// own (the main one's table is full).
PROBE_RESULT probeUpdateFlood(BENCH* bench) {
    PROBE_RESULT result = namedResult("update flood: 1024 registrations from 16 addresses");
    INSTANCE flood;
    if (!startInstance(bench, &flood, FLOOD_SERVER_IP, "")) {
        result.skipped = true;
        return result;
    }
    std::vector<int> senders;
    for (int i = 0; i < 1024; i++) {
        std::string source = FLOOD_PREFIX + std::to_string(FLOOD_FIRST + i % 16);
        int fd = connectWithin(source, FLOOD_SERVER_IP, PORT_REGISTER, 5000);
        if (fd < 0) continue;
        senders.push_back(fd);
        sendAll(fd, makeAnnouncement(static_cast<uint16_t>(30000 + i), "update flood", 1, 32, 2, "1.0"));
    }
    std::string updates;
    for (int i = 0; i < 2048; i++) updates += std::string{'\0', static_cast<char>(i % 32)};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            while (!stop.load())
                for (size_t i = static_cast<size_t>(t); i < senders.size(); i += 4)
                    send(senders[i], updates.data(), updates.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        });
    measureWindow(bench, flood, bench->options.seconds, &result);
    long rss = processStatusKb(flood.pid, "VmRSS:");
    int genuine = -1;
    double genuineMs = timeToListed(CLIENT_IP, flood.ip, 45000, monotonicNs(), deadlineAfterMs(5000), &genuine);
    stop = true;
    for (std::thread& thread : threads) thread.join();
    // Their ends go out behind all they sent that qrserve has not read.
    size_t sending = senders.size();
    closeFds(&senders);
    uint64_t closedAt = monotonicNs();
    double listGoneMs = -1;
    double goneMs = timeUntilFloodGone(flood.ip, closedAt, deadlineAfterMs(60000), &listGoneMs);
    bool refusedAfter = gotServerFull(genuine);
    if (genuine >= 0) close(genuine);
    char notes[400];
    snprintf(notes, sizeof notes,
             "%zu sending; qrserve VmRSS %.1f MB; a genuine registration %s; closed at once, gone from the list "
             "%.0f ms after, from the list, status and dump %s%.0f ms after (target <= 1000 ms); targets: gap <= "
             "100 ms, list <= 100 ms, listed <= 300 ms, VmRSS < 100 MB",
             sending, rss / 1024.0,
             genuineMs == REFUSED_FULL || refusedAfter ? "got \"Server full\""
             : genuineMs < 0                           ? "was not listed in 5 s"
                                                       : "was listed",
             listGoneMs, goneMs < 0 ? "not within " : "", goneMs < 0 ? 60000.0 : goneMs);
    result.notes = notes;
    stopInstance(&flood);
    return result;
}

// The kernel's TCP memory in use now, in pages (-1: unknown).
long tcpMemoryPages() {
    std::string stat = readFile("/proc/net/sockstat");
    size_t at = stat.find("TCP:");
    at = at == std::string::npos ? at : stat.find(" mem ", at);
    return at == std::string::npos ? -1 : atol(stat.c_str() + at + 5);
}

// A genuine client's answers while the kernel is short of TCP memory: as
// root, tcp_mem is lowered to what is in use, so every socket's memory is
// past its limits, and the client fetches the list, the dump and the status
// page, two at a time, with a small receive window; each answer is checked
// whole against the one fetched before. Without root: skipped.
// The list must be the one fetched before; the dump (its ages move on) as
// many lines, and the status page its last line.
bool answerWhole(int which, const std::string& got, const std::string& before) {
    if (which == 0) return got == before;
    auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    bool ended = got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0;
    return ended && (which == 2 || lines(got) == lines(before));
}

PROBE_RESULT probeTcpPressure(BENCH* bench) {
    PROBE_RESULT result = namedResult("the kernel short of TCP memory (tcp_mem lowered)");
    if (!bench->root || readFile(TCP_MEMORY_LIMITS).empty()) {
        result.skipped = true;
        return result;
    }
    const uint16_t ports[] = {PORT_LIST, PORT_ASCII, PORT_STATUS};
    std::string whole[3];
    for (int i = 0; i < 3; i++) timedFetch(CLIENT_IP, SERVER_IP, ports[i], monotonicNs(), deadlineAfterMs(5000), &whole[i]);
    savedTcpMemoryLimits = readFile(TCP_MEMORY_LIMITS);
    atexit(restoreTcpMemoryLimits);
    signal(SIGINT, restoreAndExit);
    signal(SIGTERM, restoreAndExit);
    long pages = std::max(tcpMemoryPages(), 64L);
    writeFile(TCP_MEMORY_LIMITS, std::to_string(pages / 2) + " " + std::to_string(pages / 2) + " " +
                                     std::to_string(pages) + "\n");
    std::atomic<int> fetched{0}, resets{0}, cut{0}, late{0};
    auto client = [&](int first) {
        for (int round = 0; round < 10; round++) {
            int which = (first + round) % 3;
            int fd = connectWithin(CLIENT_IP, SERVER_IP, ports[which], 5000, 4096);
            if (fd < 0) continue;
            std::string got;
            char buffer[65536];
            ssize_t n = 1;
            uint64_t deadline = deadlineAfterMs(20000);
            while (n > 0 && msUntil(deadline) > 0) {
                pollfd waiter{fd, POLLIN, 0};
                if (poll(&waiter, 1, 50) != 1) continue;
                n = recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) got.append(buffer, static_cast<size_t>(n));
            }
            close(fd);
            fetched++;
            if (n < 0)
                resets++;
            else if (n > 0)
                late++;
            else if (!answerWhole(which, got, whole[which]))
                cut++;
        }
    };
    uint64_t start = monotonicNs();
    std::thread one(client, 0), two(client, 1);
    one.join();
    two.join();
    double seconds = msSince(start) / 1000;
    restoreTcpMemoryLimits();
    char notes[300];
    snprintf(notes, sizeof notes,
             "tcp_mem lowered to %ld pages in use; %d answers in %.1f s: %d reset, %d cut, %d not done in 20 s "
             "(target: 0 reset, 0 cut); tcp_mem put back",
             pages, fetched.load(), seconds, resets.load(), cut.load(), late.load());
    result.notes = notes;
    return result;
}

// Connects to port and resets at once, again and again (pauseMs apart),
// until *stop.
void resetLoop(const std::string& ip, uint16_t port, int pauseMs, const std::atomic<bool>* stop,
               std::atomic<long>* rounds) {
    while (!stop->load()) {
        int fd = connectWithin(ATTACKER_IP, ip, port, 1000);
        if (fd >= 0) closeWithReset(fd);
        (*rounds)++;
        if (pauseMs > 0) sleepMs(pauseMs);
    }
}

long logBytes(const std::string& dir) { return fileSize(dir + "/qrserve.log") + fileSize(dir + "/qrserve.log.1"); }

// A client that connects and resets in a loop on the status and the dump
// port; the log's growth over the flood, and what 60 s of it would write.
PROBE_RESULT probeResetLoop(BENCH* bench, const INSTANCE& instance, double seconds, PROBE_RESULT result,
                            int pauseMs = 0) {
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    long logBefore = logBytes(instance.dir);
    std::thread status(resetLoop, instance.ip, PORT_STATUS, pauseMs, &stop, &rounds);
    std::thread dump(resetLoop, instance.ip, PORT_ASCII, pauseMs, &stop, &rounds);
    measureWindow(bench, instance, seconds, &result);
    stop.store(true);
    status.join();
    dump.join();
    double floodKb = static_cast<double>(logBytes(instance.dir) - logBefore) / 1024;
    double waited = waitForRecovery(instance);
    result.unanswered = waited >= RECOVERY_LIMIT_MS;
    double afterKb = static_cast<double>(logBytes(instance.dir) - logBefore) / 1024;
    char notes[320];
    int written = snprintf(notes, sizeof notes, "%ld resets; log +%.1f KB in the %.0f s flood", rounds.load(),
                           floodKb, seconds);
    if (seconds < 60)
        written += snprintf(notes + written, sizeof notes - written, " (60 s at that rate: %.0f KB, a linear guess)",
                            floodKb * 60 / seconds);
    snprintf(notes + written, sizeof notes - written, ", +%.1f KB by %s", afterKb,
             result.unanswered ? "a minute after it (still not answering)" : "the time it answered again");
    result.notes = notes;
    return result;
}

// Reads and drops everything qrserve sends on fd until *stop.
void drain(int fd, const std::atomic<bool>* stop) {
    char buffer[65536];
    while (!stop->load()) {
        pollfd waiter{fd, POLLIN, 0};
        if (poll(&waiter, 1, 50) == 1 && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

// The benchmark as the configured peer, sending zero-length messages, short
// remove bodies and pings without pause.
PROBE_RESULT probePeerFlood(BENCH* bench) {
    PROBE_RESULT result = namedResult("configured peer floods empty/short messages");
    int fd = connectWithin(PEER_IP, SERVER_IP, PORT_SERVERNET, 5000);
    if (fd < 0) {
        result.notes = "could not connect as the peer";
        return result;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread reader(drain, fd, &stop);
    std::thread writer([&] {
        // Zero-length add, remove and player messages, a 2-byte remove
        // body, a ping: 12 bytes that ask for no work worth the name.
        static const uint8_t pattern[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x02, 0x01, 0xAA, 0xBB, 0x00, 0x80};
        std::vector<uint8_t> block;
        for (int i = 0; i < 4096; i++) block.insert(block.end(), pattern, pattern + sizeof pattern);
        while (!stop.load()) {
            pollfd waiter{fd, POLLOUT, 0};
            if (poll(&waiter, 1, 50) != 1) continue;
            ssize_t done = send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done < 0 && errno != EAGAIN) return;
            if (done > 0) sent += done;
        }
    });
    measureWindow(bench, bench->main, bench->options.seconds, &result);
    stop.store(true);
    writer.join();
    reader.join();
    close(fd);
    char notes[120];
    snprintf(notes, sizeof notes, "%.1f MB of messages sent", static_cast<double>(sent.load()) / 1e6);
    result.notes = notes + recover(bench);
    return result;
}

// A new connection from the peer's address makes qrserve send it every
// local entry; this one has a 4 KB receive buffer and never reads.
PROBE_RESULT probePeerStopsReading(BENCH* bench) {
    PROBE_RESULT result = namedResult("configured peer stops reading (full sync)");
    int fd = connectWithin(PEER_IP, SERVER_IP, PORT_SERVERNET, 5000, SLOW_READER_BUFFER);
    if (fd < 0) {
        result.notes = "could not connect as the peer";
        return result;
    }
    measureWindow(bench, bench->main, bench->options.seconds, &result);
    pollfd waiter{fd, POLLRDHUP, 0};
    bool dropped = poll(&waiter, 1, 0) == 1;
    result.notes = dropped ? "qrserve closed the peer connection" : "the peer connection stayed open";
    closeWithReset(fd);
    result.notes += recover(bench);
    return result;
}

// A listener whose accept queue is full: further SYNs to it are dropped,
// as by a host that has gone or a firewall that drops.
int startSynDropper(const std::string& ip, uint16_t port, int* filler) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopbackAddress(ip, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 0) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *filler = connectWithin(CLIENT_IP, ip, port, 1000);
    return fd;
}

// A fresh qrserve whose Servers.txt names an address that drops SYNs: the
// clock of the first list request and of the registration starts at its
// spawn.
PROBE_RESULT probeSynDroppingPeer(BENCH* bench) {
    PROBE_RESULT result = namedResult("start-up, a peer's address drops SYNs");
    int filler = -1;
    int dropper = startSynDropper(SILENT_PEER_IP, PORT_SERVERNET, &filler);
    if (dropper < 0 || filler < 0) {
        result.skipped = true;
        result.notes = "could not make a listener that drops SYNs";
        return result;
    }
    INSTANCE instance;
    uint64_t spawned = monotonicNs();
    if (startInstance(bench, &instance, STARTUP_SERVER_IP, std::string(SILENT_PEER_IP) + "\n", false))
        measureWindow(bench, instance, std::max(bench->options.seconds, 12.0), &result, spawned);
    result.notes = "times from the spawn; a ping retries the peer every 3 min (not reached here)";
    stopInstance(&instance);
    close(filler);
    close(dropper);
    return result;
}

// A fresh qrserve on a full disk: its own tmpfs of 1 MB, in a mount
// namespace of its own, filled to the last byte once it runs. Resets make
// it log; SIGTERM makes it save its counters; standard error shows what it
// told the operator.
pid_t spawnOnSmallDisk(BENCH* bench, INSTANCE* instance, const std::string& disk) {
    SPAWN_SPEC spec;
    spec.argv = {bench->options.qrserve};
    spec.dir = disk;
    // Outside the small disk, which the child alone sees.
    spec.outPath = instance->dir + "/stdout.txt";
    spec.errPath = instance->dir + "/stderr.txt";
    std::string settings = instanceSettings(instance->ip);
    spec.enterChild = [disk, settings] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0 &&
               writeFile(disk + "/qrserve.reg", settings);
    };
    return spawnProgram(spec);
}

// Fills the file system that path is on; the bytes written.
long fillDisk(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    static const char block[4096] = {};
    long written = 0;
    ssize_t done;
    while ((done = write(fd, block, sizeof block)) > 0) written += done;
    while ((done = write(fd, block, 1)) > 0) written += done;
    close(fd);
    return written;
}

PROBE_RESULT probeFullDisk(BENCH* bench) {
    PROBE_RESULT result = namedResult("full disk (log writes, counter save at stop)");
    if (!bench->root) {
        result.skipped = true;
        result.notes = "needs root (a tmpfs in a mount namespace)";
        return result;
    }
    INSTANCE instance;
    instance.ip = DISK_SERVER_IP;
    instance.dir = makeScratchDir("abuse-disk");
    std::string disk = instance.dir + "/disk";
    mkdir(disk.c_str(), 0755);
    instance.pid = spawnOnSmallDisk(bench, &instance, disk);
    if (instance.pid < 0 || !waitForListener(instance.pid, instance.ip, PORT_LIST, 20000)) {
        result.skipped = true;
        result.notes = "qrserve did not start on the small disk";
        stopInstance(&instance);
        return result;
    }
    std::string seen = "/proc/" + std::to_string(instance.pid) + "/root" + disk;
    long filled = fillDisk(seen + "/filler");
    // A few resets, ten a second, give it something to log.
    result = probeResetLoop(bench, INSTANCE{instance.pid, seen, instance.ip}, bench->options.seconds, result, 100);
    kill(instance.pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !(ended = waitpid(instance.pid, &status, WNOHANG) == instance.pid); i++) sleepMs(50);
    std::string told = readFile(instance.dir + "/stderr.txt");
    while (!told.empty() && (told.back() == '\n' || told.back() == '\r')) told.pop_back();
    for (char& c : told)
        if (c == '\n') c = '|';
    char notes[160];
    snprintf(notes, sizeof notes, "disk filled with %ld KB more; at SIGTERM exit %d; stderr: ", filled / 1024,
             ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    result.notes = notes + (told.empty() ? std::string("nothing") : "\"" + told.substr(0, 300) + "\"");
    if (!ended) stopProcess(instance.pid);
    instance.pid = -1;
    stopInstance(&instance);
    return result;
}

// ---- the vanishing game server --------------------------------------------------

struct VANISH {
    std::string server;  // namespace names
    std::string game;
    std::string gameLink;
    INSTANCE instance;
    std::thread thread;
    std::string outcome;
};

bool makeVanishNamespaces(VANISH* vanish) {
    std::string tag = std::to_string(getpid());
    vanish->server = "qrabuse-srv-" + tag;
    vanish->game = "qrabuse-gs-" + tag;
    vanish->gameLink = "qra" + tag + "g";
    std::string serverLink = "qra" + tag + "s";
    const std::string steps[] = {
        "ip netns add " + vanish->server,
        "ip netns add " + vanish->game,
        "ip link add " + serverLink + " type veth peer name " + vanish->gameLink,
        "ip link set " + serverLink + " netns " + vanish->server,
        "ip link set " + vanish->gameLink + " netns " + vanish->game,
        "ip -n " + vanish->server + " addr add " + VANISH_SERVER_IP + "/24 dev " + serverLink,
        "ip -n " + vanish->game + " addr add " + VANISH_GAME_IP + "/24 dev " + vanish->gameLink,
        "ip -n " + vanish->server + " link set lo up",
        "ip -n " + vanish->game + " link set lo up",
        "ip -n " + vanish->server + " link set " + serverLink + " up",
        "ip -n " + vanish->game + " link set " + vanish->gameLink + " up",
    };
    for (const std::string& step : steps)
        if (!runCommand(step)) return false;
    return true;
}

void removeVanishNamespaces(const VANISH& vanish) {
    runCommand("ip netns del " + vanish.game);
    runCommand("ip netns del " + vanish.server);
}

// In the server's namespace: qrserve, a game server announced from the
// other namespace, then the link cut on the game server's side (no FIN, no
// RST gets through), then the list watched once a second until the entry
// has gone or the wait is over.
std::string watchVanish(BENCH* bench, VANISH* vanish) {
    if (!enterNetns(vanish->server)) return "could not enter the namespace";
    if (!startInstance(bench, &vanish->instance, VANISH_SERVER_IP, "")) return "qrserve did not start";
    if (!enterNetns(vanish->game)) return "could not enter the game server's namespace";
    int game = connectWithin(VANISH_GAME_IP, VANISH_SERVER_IP, PORT_REGISTER, 5000);
    if (!enterNetns(vanish->server) || game < 0) return "the game server could not connect";
    std::string bytes = announcementBytes(27910, "Vanishing game server");
    sendAll(game, bytes);
    uint32_t address = hostOrderAddress(VANISH_GAME_IP);
    std::string packet;
    timedFetch(VANISH_SERVER_IP, VANISH_SERVER_IP, PORT_LIST, monotonicNs(), deadlineAfterMs(5000), &packet);
    for (int i = 0; i < 50 && !listHolds(packet, address, 27910); i++) {
        sleepMs(100);
        timedFetch(VANISH_SERVER_IP, VANISH_SERVER_IP, PORT_LIST, monotonicNs(), deadlineAfterMs(5000), &packet);
    }
    if (!listHolds(packet, address, 27910)) return "the game server was never listed";
    runCommand("ip -n " + vanish->game + " link set " + vanish->gameLink + " down");
    uint64_t cut = monotonicNs();
    char outcome[120];
    while (msSince(cut) < bench->options.vanishWait * 1000) {
        sleepMs(1000);
        if (timedFetch(VANISH_SERVER_IP, VANISH_SERVER_IP, PORT_LIST, monotonicNs(), deadlineAfterMs(5000),
                       &packet) >= 0 &&
            !listHolds(packet, address, 27910)) {
            snprintf(outcome, sizeof outcome, "entry removed %.0f s after the link was cut", msSince(cut) / 1000);
            close(game);
            return outcome;
        }
    }
    snprintf(outcome, sizeof outcome, "entry still listed %.0f s after the link was cut (waited no longer)",
             msSince(cut) / 1000);
    close(game);
    return outcome;
}

bool startVanish(BENCH* bench, VANISH* vanish) {
    if (!makeVanishNamespaces(vanish)) {
        removeVanishNamespaces(*vanish);
        return false;
    }
    vanish->thread = std::thread([bench, vanish] { vanish->outcome = watchVanish(bench, vanish); });
    return true;
}

PROBE_RESULT finishVanish(VANISH* vanish) {
    PROBE_RESULT result = namedResult("game server vanishes (link cut, no FIN/RST)");
    vanish->thread.join();
    result.skipped = true;
    result.notes = vanish->outcome;
    stopInstance(&vanish->instance);
    removeVanishNamespaces(*vanish);
    return result;
}

// ---- descriptor exhaustion ------------------------------------------------------------
// A fresh qrserve allowed 512 open files (as by ulimit -n 512), 100 game
// servers announced, and 700 idle connections to the registration port
// that connect again as soon as they are closed, so the descriptors run out
// for as long as the probe lasts. List requests must still be answered
// within a second and the game servers stay listed.

const char* const FD_SERVER_IP = "127.0.9.8";
const char* const FD_IDLE_PREFIX = "127.0.11.";  // 12 addresses, within 64 each
const char* const FD_GAME_PREFIX = "127.0.12.";
constexpr int FD_LIMIT = 512;
constexpr int FD_IDLE = 700;
constexpr int FD_GAMES = 100;

bool startLimitedInstance(BENCH* bench, INSTANCE* instance) {
    instance->ip = FD_SERVER_IP;
    instance->dir = makeScratchDir("abuse-fds");
    if (instance->dir.empty() || !writeFile(instance->dir + "/qrserve.reg", settingsWithHostName(instance->ip)))
        return false;
    SPAWN_SPEC spec;
    spec.argv = {bench->options.qrserve};
    spec.dir = instance->dir;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    // Soft and hard, as ulimit -n sets them: qrserve raises its soft limit
    // to the hard one.
    spec.enterChild = [] {
        rlimit limit{FD_LIMIT, FD_LIMIT};
        return setrlimit(RLIMIT_NOFILE, &limit) == 0;
    };
    instance->pid = spawnProgram(spec);
    return instance->pid > 0 && waitForListener(instance->pid, instance->ip, PORT_LIST, 20000);
}

// Idle registration connections, each connected again (without waiting
// for the connect to finish) once qrserve closes it, until *stop.
void idleReconnectLoop(const std::atomic<bool>* stop, std::atomic<long>* reconnects) {
    auto open = [](int i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in source = loopbackAddress(FD_IDLE_PREFIX + std::to_string(1 + i % 12), 0);
        sockaddr_in server = loopbackAddress(FD_SERVER_IP, PORT_REGISTER);
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
            close(fd);
            return -1;
        }
        return fd;
    };
    std::vector<pollfd> fds(FD_IDLE);
    for (int i = 0; i < FD_IDLE; i++) fds[i] = pollfd{open(i), POLLIN, 0};
    char buffer[256];
    while (!stop->load()) {
        if (poll(fds.data(), fds.size(), 50) <= 0) {
            for (int i = 0; i < FD_IDLE; i++)
                if (fds[i].fd < 0) fds[i].fd = open(i);
            continue;
        }
        for (int i = 0; i < FD_IDLE; i++) {
            if (fds[i].fd >= 0 && !fds[i].revents) continue;
            if (fds[i].fd >= 0 && recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
            if (fds[i].fd >= 0) close(fds[i].fd);
            fds[i].fd = open(i);
            (*reconnects)++;
        }
    }
    for (pollfd& entry : fds)
        if (entry.fd >= 0) close(entry.fd);
}

PROBE_RESULT probeDescriptorExhaustion(BENCH* bench) {
    PROBE_RESULT result = namedResult("ulimit -n 512, 700 idle registrations reconnect");
    INSTANCE instance;
    if (!startLimitedInstance(bench, &instance)) {
        result.skipped = true;
        result.notes = "qrserve did not start with 512 open files";
        stopInstance(&instance);
        return result;
    }
    std::vector<int> games;
    for (int i = 0; i < FD_GAMES; i++) {
        int fd = connectWithin(FD_GAME_PREFIX + std::to_string(1 + i / 50), FD_SERVER_IP, PORT_REGISTER, 5000);
        if (fd < 0) break;
        games.push_back(fd);
        sendAll(fd, announcementBytes(static_cast<uint16_t>(30000 + i), gameServerName(i, 24)));
    }
    waitForListPacket(FD_SERVER_IP, listPacketBytes(FD_GAMES, 24), 10000);
    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    std::thread idle(idleReconnectLoop, &stop, &reconnects);
    sleepMs(1000);
    measureWindow(bench, instance, bench->options.seconds, &result);
    std::string packet;
    timedFetch(CLIENT_IP, FD_SERVER_IP, PORT_LIST, monotonicNs(), deadlineAfterMs(5000), &packet);
    int listed = 0;
    for (int i = 0; i < FD_GAMES; i++) listed += listHolds(packet, hostOrderAddress(FD_GAME_PREFIX + std::to_string(1 + i / 50)), static_cast<uint16_t>(30000 + i));
    stop.store(true);
    idle.join();
    char notes[200];
    snprintf(notes, sizeof notes, "%ld reconnects; %d of %zu game servers still listed; target: lists <= 1000 ms (%s)",
             reconnects.load(), listed, games.size(), result.listMs >= 0 && result.listMs <= 1000 ? "met" : "MISSED");
    result.notes = notes;
    closeFds(&games);
    stopInstance(&instance);
    return result;
}

// ---- one address floods the uplink ------------------------------------------------
// qrserve with a full directory in a namespace of its own whose side of a
// veth pair sends at 100 Mbit/s (tbf), the clients in another: one address
// holds 64 connections that fetch the list (then the dump) in a loop, and
// another client's whole answer must come within max(0.5 s, 6 times its
// time alone).

const char* const UPLINK_SERVER_IP = "10.254.10.1";
const char* const UPLINK_FLOOD_IP = "10.254.10.2";  // fills the directory, then floods
const char* const UPLINK_CLIENT_IP = "10.254.10.3";
constexpr int UPLINK_FLOOD_CONNECTIONS = 64;

struct UPLINK {
    std::string server;  // namespace names
    std::string client;
    INSTANCE instance;
    std::vector<int> fills;
};

bool makeUplinkNamespaces(UPLINK* uplink) {
    std::string tag = std::to_string(getpid());
    uplink->server = "qrabuse-up-" + tag;
    uplink->client = "qrabuse-uc-" + tag;
    const std::string steps[] = {
        "ip netns add " + uplink->server,
        "ip netns add " + uplink->client,
        "ip -n " + uplink->server + " link add eth0 type veth peer name eth0 netns " + uplink->client,
        "ip -n " + uplink->server + " addr add " + UPLINK_SERVER_IP + "/24 dev eth0",
        "ip -n " + uplink->client + " addr add " + UPLINK_FLOOD_IP + "/24 dev eth0",
        "ip -n " + uplink->client + " addr add " + UPLINK_CLIENT_IP + "/24 dev eth0",
        "ip -n " + uplink->server + " link set lo up",
        "ip -n " + uplink->client + " link set lo up",
        "ip -n " + uplink->server + " link set eth0 up",
        "ip -n " + uplink->client + " link set eth0 up",
        "tc -n " + uplink->server + " qdisc add dev eth0 root tbf rate 100mbit burst 32k latency 50ms",
    };
    for (const std::string& step : steps)
        if (!runCommand(step)) return false;
    return true;
}

void removeUplinkNamespaces(const UPLINK& uplink) {
    runCommand("ip netns del " + uplink.client);
    runCommand("ip netns del " + uplink.server);
}

// qrserve in the server's namespace, one address allowed the whole directory.
bool startUplinkInstance(BENCH* bench, UPLINK* uplink) {
    INSTANCE* instance = &uplink->instance;
    instance->ip = UPLINK_SERVER_IP;
    instance->dir = makeScratchDir("abuse-uplink");
    std::string settings = settingsWithHostName(instance->ip) +
                           settingsKey("Limits", {"\"Servers Per Address\"=dword:00002000",
                                                  "\"Servers Per Network\"=dword:00002000"});
    if (instance->dir.empty() || !writeFile(instance->dir + "/qrserve.reg", settings)) return false;
    int ns = open(("/run/netns/" + uplink->server).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return false;
    SPAWN_SPEC spec;
    spec.argv = {bench->options.qrserve};
    spec.dir = instance->dir;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    spec.enterChild = [ns] { return setns(ns, CLONE_NEWNET) == 0; };
    instance->pid = spawnProgram(spec);
    close(ns);
    return instance->pid > 0 && waitForListener(instance->pid, instance->ip, PORT_LIST, 20000);
}

bool fillUplinkTable(UPLINK* uplink) {
    for (int i = 0; i < MAX_SERVERS; i++) {
        int fd = connectWithin(UPLINK_FLOOD_IP, UPLINK_SERVER_IP, PORT_REGISTER, 5000);
        if (fd < 0) return false;
        uplink->fills.push_back(fd);
        if (!sendAll(fd, announcementBytes(static_cast<uint16_t>(20000 + i), gameServerName(i, SERVER_NAME_MAX))))
            return false;
    }
    return !waitForListPacket(UPLINK_SERVER_IP, listPacketBytes(MAX_SERVERS, SERVER_NAME_MAX), 60000).empty();
}

// One flood connection after the other until *stop; a fetch that still
// waits for its turn is dropped at once then.
void uplinkFloodLoop(uint16_t port, const std::atomic<bool>* stop, std::atomic<long>* fetches) {
    while (!stop->load()) {
        int fd = connectWithin(UPLINK_FLOOD_IP, UPLINK_SERVER_IP, port, 1000);
        if (fd < 0) continue;
        if (readUntilEnd(fd, deadlineAfterMs(60000), nullptr, stop)) (*fetches)++;
        close(fd);
    }
}

// The client's fetches of port, alone and under the flood, beside the target.
std::string uplinkFigures(const char* what, uint16_t port, double seconds) {
    double alone = -1;
    for (int i = 0; i < 3; i++) {
        double ms = timedFetch(UPLINK_CLIENT_IP, UPLINK_SERVER_IP, port, monotonicNs(), deadlineAfterMs(5000), nullptr);
        if (ms >= 0 && (alone < 0 || ms < alone)) alone = ms;
    }
    if (alone < 0) return std::string(what) + ": no answer alone";
    std::atomic<bool> stop{false};
    std::atomic<long> fetches{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < UPLINK_FLOOD_CONNECTIONS; i++) flood.emplace_back(uplinkFloodLoop, port, &stop, &fetches);
    sleepMs(500);
    std::vector<double> times;
    uint64_t start = monotonicNs();
    long fetchesBefore = fetches.load();
    while (msSince(start) < seconds * 1000) {
        double ms = timedFetch(UPLINK_CLIENT_IP, UPLINK_SERVER_IP, port, monotonicNs(), deadlineAfterMs(10000), nullptr);
        times.push_back(ms < 0 ? 10000 : ms);
        sleepMs(100);
    }
    double floodRate = static_cast<double>(fetches.load() - fetchesBefore) / (msSince(start) / 1000);
    stop.store(true);
    for (std::thread& thread : flood) thread.join();
    std::sort(times.begin(), times.end());
    double target = std::max(500.0, 6 * alone);
    double worst = times.back();
    char text[240];
    snprintf(text, sizeof text,
             "%s %.0f ms alone, under the flood %.0f ms median and %.0f ms worst of %zu (target <= %.0f ms: %s), "
             "the flood's %.0f/s",
             what, alone, times[times.size() / 2], worst, times.size(), target, worst <= target ? "met" : "MISSED",
             floodRate);
    return text;
}

std::string watchUplink(BENCH* bench, UPLINK* uplink) {
    if (!enterNetns(uplink->client)) return "could not enter the client's namespace";
    if (!startUplinkInstance(bench, uplink)) return "qrserve did not start in its namespace";
    if (!fillUplinkTable(uplink)) return "the directory was not filled";
    std::string list = uplinkFigures("list", PORT_LIST, bench->options.seconds / 2);
    std::string dump = uplinkFigures("dump", PORT_ASCII, bench->options.seconds / 2);
    return list + "; " + dump;
}

PROBE_RESULT probeUplinkFlood(BENCH* bench) {
    PROBE_RESULT result = namedResult("one address floods list/dump, 100 Mbit/s uplink");
    result.skipped = true;  // its own figures, in the notes
    if (!bench->root) {
        result.notes = "needs root (network namespaces, tbf)";
        return result;
    }
    UPLINK uplink;
    if (!makeUplinkNamespaces(&uplink)) {
        removeUplinkNamespaces(uplink);
        result.notes = "could not make the network namespaces and the tbf link";
        return result;
    }
    // In a thread of its own: the namespace it enters is its own then.
    std::thread worker([&] { result.notes = watchUplink(bench, &uplink); });
    worker.join();
    closeFds(&uplink.fills);
    stopInstance(&uplink.instance);
    removeUplinkNamespaces(uplink);
    return result;
}

// ---- output ---------------------------------------------------------------------------

std::string formatMs(double ms, double windowMs, bool lowerBound = false) {
    char text[32];
    if (ms < 0)
        snprintf(text, sizeof text, "> %.0f ms", windowMs);
    else
        snprintf(text, sizeof text, "%s%.0f ms", lowerBound ? ">= " : "", ms);
    return text;
}

void printHeading() {
    printf("\n%-52s %14s %18s %16s  %s\n", "probe", "list (worst)", "new server listed", "longest tick gap",
           "notes");
}

void printResult(const PROBE_RESULT& result) {
    if (result.skipped) {
        printf("%-52s %14s %18s %16s  %s\n", result.name.c_str(), "-", "-", "-", result.notes.c_str());
    } else {
        std::string listed = result.listedMs == REFUSED_FULL ? "Server full" : formatMs(result.listedMs, result.windowMs);
        std::string notes = result.notes;
        if (result.listStuckBytes >= 0)
            notes += (notes.empty() ? "" : "; ") + std::string("the list request that timed out had ") +
                     std::to_string(result.listStuckBytes) + " bytes";
        printf("%-52s %14s %18s %16s  %s\n", result.name.c_str(), formatMs(result.listMs, result.windowMs).c_str(),
               listed.c_str(), formatMs(result.gapMs, result.windowMs, result.gapLowerBound).c_str(), notes.c_str());
    }
    fflush(stdout);
}

void printLegend(const BENCH& bench) {
    printf("\nlist (worst): the slowest of the list requests made one after the other during the probe, from\n"
           "  the connect to the end of the packet. new server listed: a game server from an address of its\n"
           "  own announces; the time until a list holds it. longest tick gap: a client keeps one status\n"
           "  request waiting at all times; the main loop hands accepted connections over between its work,\n"
           "  so the longest time between two answers is the longest stretch in which it served nobody\n"
           "  (\">=\": that stretch reached the edge of the probe). Probes last %.0f s, the reset flood %.0f s;\n"
           "  \"> N ms\": no answer within the probe. VmRSS from /proc/<pid>/status.\n",
           bench.options.seconds, bench.options.floodSeconds);
}

// ---- the web side -------------------------------------------------------------------

// What one source does to the web side: the eight slowloris addresses,
// the flooder, the genuine client, and the instance of the flood.
const char* const SLOWLORIS_PREFIX = "127.0.11.";  // .1 to .8
const char* const WEB_CLIENT_IP = "127.0.11.20";
const char* const WEB_FLOOD_SERVER_IP = "127.0.11.30";
constexpr int SLOWLORIS_SOURCES = 8;
constexpr int SLOWLORIS_CONNECTIONS = 600;
constexpr int SLOWLORIS_BYTE_MS = 5000;
constexpr int WEB_FLOOD_CONNECTIONS = 64;
constexpr double HEALTHZ_TARGET_MS = 1000;
const char* const HEALTHZ_REQUEST = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
const char* const PLAIN_SERVERS_REQUEST = "GET /servers.json HTTP/1.1\r\nHost: bench\r\n\r\n";
const char* const GZIP_SERVERS_REQUEST = "GET /servers.json HTTP/1.1\r\nHost: bench\r\nAccept-Encoding: gzip\r\n\r\n";

// The size of a whole HTTP answer by its Content-Length; 0 while its head
// is not all there, SIZE_MAX for a head without one.
size_t httpAnswerSize(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t length = answer.find("\r\nContent-Length: ");
    if (length > end) return SIZE_MAX;
    return end + 4 + strtoull(answer.c_str() + length + 18, nullptr, 10);
}

// One HTTP request from source: the ms from the connect to the last byte
// of a whole 200 answer, -1 otherwise or after the deadline.
double timedHttp(const std::string& source, const std::string& ip, const std::string& request,
                 uint64_t deadlineNs, const std::atomic<bool>* stop = nullptr) {
    uint64_t start = monotonicNs();
    int fd = connectWithin(source, ip, PORT_WEB, msUntil(deadlineNs));
    if (fd < 0) return -1;
    static thread_local char buffer[65536];
    std::string answer;
    size_t size = 0;
    bool sent = sendAll(fd, request);
    while (sent && (size == 0 || answer.size() < size) && msUntil(deadlineNs) > 0 && !(stop && stop->load())) {
        pollfd waiter{fd, POLLIN, 0};
        if (poll(&waiter, 1, 50) != 1) continue;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
        size = httpAnswerSize(answer);
    }
    close(fd);
    bool whole = size != 0 && size != SIZE_MAX && answer.size() == size;
    return whole && answer.rfind("HTTP/1.1 200 ", 0) == 0 ? msSince(start) : -1;
}

// Genuine requests one after the other, 200 ms apart, while the window
// lasts (each may take 30 s): the worst time (-1 when one failed) and how
// many were made.
double worstHttp(const std::string& ip, const std::string& request, uint64_t windowEndNs, int* count) {
    double worst = 0;
    *count = 0;
    while (msUntil(windowEndNs) > 0) {
        double ms = timedHttp(WEB_CLIENT_IP, ip, request, deadlineAfterMs(30000));
        (*count)++;
        if (ms < 0) return -1;
        worst = std::max(worst, ms);
        sleepMs(200);
    }
    return worst;
}

// A slowloris connection: a request line and the start of a header, then
// a byte of its value now and then.
int slowlorisConnect(const std::string& source, const std::string& ip) {
    int fd = connectWithin(source, ip, PORT_WEB, 2000);
    if (fd >= 0 && !sendAll(fd, "GET / HTTP/1.1\r\nHost: bench\r\nX-Slow: ")) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Keeps SLOWLORIS_CONNECTIONS going from eight addresses, one byte on each
// every SLOWLORIS_BYTE_MS, each closed one opened again at once, as the
// tools do. Counts the closed ones qrserve ended and the ones it holds.
struct SLOWLORIS {
    std::atomic<bool> stop{false};
    std::atomic<long> closedByServer{0};
    std::atomic<int> held{0};
    std::thread thread;
};

void runSlowloris(SLOWLORIS* attack, const std::string& ip) {
    std::vector<int> fds(SLOWLORIS_CONNECTIONS, -1);
    auto source = [](int i) { return SLOWLORIS_PREFIX + std::to_string(1 + i % SLOWLORIS_SOURCES); };
    while (!attack->stop.load()) {
        uint64_t round = deadlineAfterMs(SLOWLORIS_BYTE_MS);
        int held = 0;
        for (int i = 0; i < SLOWLORIS_CONNECTIONS && !attack->stop.load(); i++) {
            char byte;
            ssize_t peeked = fds[i] < 0 ? 0 : recv(fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            bool open = fds[i] >= 0 && peeked < 0 && errno == EAGAIN;
            if (fds[i] >= 0 && open) open = send(fds[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            if (!open) {
                if (fds[i] >= 0) {
                    attack->closedByServer++;
                    close(fds[i]);
                }
                fds[i] = slowlorisConnect(source(i), ip);
            }
            held += open;
        }
        attack->held = held;
        while (msUntil(round) > 0 && !attack->stop.load()) sleepMs(50);
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
}

// 600 slowloris connections from eight addresses against the main
// instance, long enough for the request head deadline to end the first of
// them; a genuine /healthz is timed throughout.
PROBE_RESULT probeWebSlowloris(BENCH* bench) {
    PROBE_RESULT result = namedResult("web: slowloris x600 from 8 addresses, byte/5 s");
    double seconds = std::max(bench->options.seconds, WEB_HEAD_SECONDS + 5.0);
    SLOWLORIS attack;
    attack.thread = std::thread(runSlowloris, &attack, bench->main.ip);
    sleepMs(1000);
    int count = 0;
    double worst = -1;
    uint64_t windowEnd = deadlineAfterMs(seconds * 1000);
    std::thread genuine([&] { worst = worstHttp(bench->main.ip, HEALTHZ_REQUEST, windowEnd, &count); });
    measureWindow(bench, bench->main, seconds, &result);
    genuine.join();
    attack.stop = true;
    attack.thread.join();
    char notes[240];
    snprintf(notes, sizeof notes,
             "genuine /healthz worst %s of %d (target <= %.0f ms); qrserve held %d of %d at the end, ended %ld",
             formatMs(worst, seconds * 1000).c_str(), count, HEALTHZ_TARGET_MS, attack.held.load(),
             SLOWLORIS_CONNECTIONS, attack.closedByServer.load());
    result.notes = notes;
    result.notes += recover(bench);
    return result;
}

// A fresh network namespace whose loopback is a 100 Mbit/s link (tbf), as
// a list server's uplink is; "" when it cannot be made.
std::string makeShapedLoopback() {
    std::string name = "qrabuse-web-" + std::to_string(getpid());
    const std::string steps[] = {
        "ip netns add " + name,
        "ip -n " + name + " link set lo mtu 1500",
        "ip -n " + name + " link set lo up",
        "ip netns exec " + name + " tc qdisc add dev lo root tbf rate 100mbit burst 64kb latency 50ms",
    };
    for (const std::string& step : steps)
        if (!runCommand(step)) {
            runCommand("ip netns del " + name);
            return "";
        }
    return name;
}

struct WEB_FLOOD {
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> threads;
};

// WEB_FLOOD_CONNECTIONS clients from one address fetching the plain
// /servers.json in a loop; a refused connection is tried again at once.
void startWebFlood(WEB_FLOOD* flood, const std::string& ip) {
    for (int i = 0; i < WEB_FLOOD_CONNECTIONS; i++)
        flood->threads.emplace_back([flood, ip] {
            while (!flood->stop.load())
                if (timedHttp(ATTACKER_IP, ip, PLAIN_SERVERS_REQUEST, deadlineAfterMs(60000), &flood->stop) >= 0)
                    flood->answers++;
        });
}

void stopWebFlood(WEB_FLOOD* flood) {
    flood->stop = true;
    for (std::thread& thread : flood->threads) thread.join();
}

// The median of count genuine gzip /servers.json requests, -1 when one failed.
double medianGzipServers(const std::string& ip, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; i++) {
        double ms = timedHttp(WEB_CLIENT_IP, ip, GZIP_SERVERS_REQUEST, deadlineAfterMs(30000));
        if (ms < 0) return -1;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// In its own instance with a full table (as root behind a 100 Mbit/s
// loopback in a namespace of its own): a genuine gzip /servers.json alone,
// then while one address fetches the plain one over 64 connections.
std::string measureWebFlood(BENCH* bench, PROBE_RESULT* result, const std::string& netns) {
    if (!netns.empty() && !enterNetns(netns)) return "could not enter the namespace";
    INSTANCE instance;
    std::vector<int> table;
    std::string outcome;
    if (!startInstance(bench, &instance, WEB_FLOOD_SERVER_IP, "") || !fillTable(instance.ip, &table, false)) {
        outcome = "qrserve did not start or did not list the table";
    } else {
        double alone = medianGzipServers(instance.ip, 5);
        double target = std::max(500.0, 6 * alone);
        WEB_FLOOD flood;
        startWebFlood(&flood, instance.ip);
        sleepMs(1000);
        long answersBefore = flood.answers.load();
        uint64_t floodStart = monotonicNs();
        int count = 0;
        double worst = -1;
        double seconds = bench->options.seconds;
        std::thread genuine(
            [&] { worst = worstHttp(instance.ip, GZIP_SERVERS_REQUEST, deadlineAfterMs(seconds * 1000), &count); });
        measureWindow(bench, instance, seconds, result);
        genuine.join();
        double floodRate = (flood.answers.load() - answersBefore) / (msSince(floodStart) / 1000);
        stopWebFlood(&flood);
        char notes[240];
        snprintf(notes, sizeof notes,
                 "genuine gzip /servers.json %.0f ms alone, worst %s of %d in the flood (target <= %.0f ms); the "
                 "flood got %.1f plain answers/s",
                 alone, formatMs(worst, seconds * 1000).c_str(), count, target, floodRate);
        outcome = notes;
    }
    closeFds(&table);
    stopInstance(&instance);
    return outcome;
}

PROBE_RESULT probeWebFlood(BENCH* bench) {
    PROBE_RESULT result;
    std::string netns = bench->root ? makeShapedLoopback() : "";
    result.name = netns.empty() ? "web: one address floods /servers.json x64 (lo)"
                                : "web: one address floods /servers.json x64, 100M";
    std::thread probe([&] { result.notes = measureWebFlood(bench, &result, netns); });
    probe.join();
    if (!netns.empty()) runCommand("ip netns del " + netns);
    else result.notes += bench->root ? "; no shaped namespace" : "; plain loopback (shaping needs root)";
    return result;
}

// ---- the run --------------------------------------------------------------------------

bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--host-buffers") {
            options->hostBuffers = true;
            i--;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* value = argv[i + 1];
        if (flag == "--seconds") options->seconds = atof(value);
        else if (flag == "--flood-seconds") options->floodSeconds = atof(value);
        else if (flag == "--vanish-wait") options->vanishWait = atof(value);
        else if (flag == "--probes") options->probes = value;
        else if (flag == "--qrserve") options->qrserve = value;
        else return false;
    }
    return options->seconds >= 1 && options->seconds <= 600 && options->floodSeconds >= 1 &&
           options->floodSeconds <= 600 && options->vanishWait >= 1 && options->vanishWait <= 3600;
}

void runMainProbes(BENCH* bench) {
    printHeading();
    const std::pair<const char*, std::function<PROBE_RESULT()>> probes[] = {
        {"idle", [&] { return probeIdle(bench); }},
        {"dump100", [&] { return probeDumpReaders(bench, 100); }},
        {"dump1000", [&] { return probeDumpReaders(bench, 1000); }},
        {"silent", [&] { return probeSilentRegistrations(bench); }},
        {"resets",
         [&] {
             PROBE_RESULT result = namedResult("connect/reset loop on status and dump ports");
             result = probeResetLoop(bench, bench->main, bench->options.floodSeconds, result);
             if (result.unanswered) result.notes += recover(bench);
             return result;
         }},
        {"peerflood", [&] { return probePeerFlood(bench); }},
        {"peerstall", [&] { return probePeerStopsReading(bench); }},
        {"updateflood", [&] { return probeUpdateFlood(bench); }},
        {"webslow", [&] { return probeWebSlowloris(bench); }},
        {"tcpmem", [&] { return probeTcpPressure(bench); }},
    };
    for (const auto& [name, probe] : probes)
        if (wanted(*bench, name)) printResult(probe());
}

}  // namespace

int main(int argc, char** argv) {
    BENCH bench;
    if (!parseOptions(argc, argv, &bench.options)) {
        fprintf(stderr,
                "usage: %s [--seconds S] [--flood-seconds S] [--vanish-wait S] [--probes idle,dump100,dump1000,"
                "silent,resets,peerflood,peerstall,updateflood,webslow,tcpmem,synpeer,disk,webflood,fds,uplink,vanish] "
                "[--qrserve PATH] [--host-buffers]\n",
                argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    bench.root = geteuid() == 0;
    if (raiseFileLimit() < 2 * MAX_SERVERS + 1200) fprintf(stderr, "warning: the open file limit is low\n");
    printf("qrserve abuse benchmark: %s\n", bench.options.qrserve.c_str());
    if (bench.root && !bench.options.hostBuffers) useStockSendBufferLimit();

    VANISH vanish;
    bool vanishing = false;
    if (wanted(bench, "vanish") && bench.root) vanishing = startVanish(&bench, &vanish);

    bool mainProbes = false;
    for (const char* name : {"idle", "dump100", "dump1000", "silent", "resets", "peerflood", "peerstall", "updateflood", "webslow", "tcpmem"})
        mainProbes = mainProbes || wanted(bench, name);
    if (mainProbes) {
        if (!restartMain(&bench)) {
            fprintf(stderr, "qrserve did not start or did not list the table; its files: %s\n", bench.main.dir.c_str());
            return 1;
        }
        runMainProbes(&bench);
        closeFds(&bench.table);
        stopInstance(&bench.main);
    } else {
        printHeading();
    }
    if (wanted(bench, "synpeer")) printResult(probeSynDroppingPeer(&bench));
    if (wanted(bench, "disk")) printResult(probeFullDisk(&bench));
    if (wanted(bench, "webflood")) printResult(probeWebFlood(&bench));
    if (wanted(bench, "fds")) printResult(probeDescriptorExhaustion(&bench));
    if (wanted(bench, "uplink")) printResult(probeUplinkFlood(&bench));
    if (wanted(bench, "vanish")) {
        PROBE_RESULT result = namedResult("game server vanishes (link cut, no FIN/RST)");
        result.skipped = true;
        result.notes = bench.root ? "could not make the network namespaces" : "needs root (network namespaces)";
        printResult(vanishing ? finishVanish(&vanish) : result);
    }
    printLegend(bench);
    return 0;
}
