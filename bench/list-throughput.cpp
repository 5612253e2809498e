// List request throughput: fills a headless qrserve's directory with 100 and
// with 8192 announced game servers, then drives its list port with a load
// client of its own and, in the same run and with the same client, a
// trivial accept-write-close server (to show the client is not the limit)
// and nginx serving the same bytes. Prints requests per second, server CPU
// per 1000 requests, p50 and p99 latency and the qrserve/nginx ratios.
// Loopback only; every phase is bounded in time.
#include <sys/epoll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "benchkit.h"

namespace {

// The measured servers have loopback addresses of their own, apart from the 127.9.x.x sources of
// the load client, so the trivial server and nginx can use the same port number without meeting.
const char* const QRSERVE_IP = "127.0.9.1";
const uint16_t WEB_PORT = 10058;
const char* const NGINX_IP = "127.0.9.2";
const char* const TRIVIAL_IP = "127.0.9.3";
// Each connection slot has a source address of its own (127.9.<thread>.<n>),
// as the clients of a real list server do: a server that answers one
// address only so many at a time is measured as it serves many, and no
// address runs short of ephemeral ports.
const int CLIENT_ADDRESSES_PER_THREAD = 250;
const uint16_t HTTP_PORT = 10053;
// Checked by scanSlots about every 100 ms, not by a timer per request, so a stuck request can live
// slightly longer than this.
const int REQUEST_TIMEOUT_MS = 5000;
// As long as the request timeout: a request still open at the end of the window gets about its
// full time before PHASE_STOP cuts it off.
const int DRAIN_MS = 5000;

// The defaults hold unless parseOptions overwrites them. It also replaces threads 0 by a real
// count, which makeClientThreads needs because it divides by it.
struct OPTIONS {
    int concurrency = 1024;
    double seconds = 3.0;
    double warmupSeconds = 0.5;
    int threads = 0;  // 0: from the core count
    std::vector<int> serverCounts{100, 8192};
    std::string nginx = "/usr/sbin/nginx";
    bool withNginx = true;
    bool withTrivial = true;
    bool withQrserve = true;
    const char* qrserve = QRSERVE_BIN;
};

// One directory size to measure. With 20-character names an entry takes 27 bytes, with
// 40-character names 47, so 100 and 8192 servers give about 2.7 kB and 385 kB of entries.
struct CASE {
    int servers;
    size_t nameLength;
};

// What one load run aims at and what a complete answer looks like.
struct LOAD_TARGET {
    std::string ip;
    uint16_t port;
    std::string request;   // sent once connected; empty: send nothing
    size_t expectedBytes;  // a complete answer, to end of stream
    // The processes whose CPU time is summed before and after the window; for nginx that is the
    // master and its worker.
    std::vector<pid_t> serverPids;
    bool qrserve = false;  // its ticks are read from /metrics, a registration is timed
    int servers = 0;       // listed now (for the registration made during the load)
    size_t nameLength = 0;
};

// The list with the game server that registers during the load is whole too.
bool answeredInFull(const LOAD_TARGET& target, size_t received) {
    // Only the byte count is compared, not the contents. For 100 servers with 20-character names,
    // an answer exactly 27 bytes longer is also accepted from qrserve, because timeRegistration
    // adds one entry during the window.
    if (received == target.expectedBytes) return true;
    return target.qrserve && received == listPacketBytes(target.servers + 1, target.nameLength);
}

// How a request ended.
enum OUTCOME : int { OUTCOME_COMPLETE, OUTCOME_CONNECT, OUTCOME_RESET, OUTCOME_SHORT, OUTCOME_TIMEOUT, OUTCOME_COUNT };

// A result left at its defaults stands for a server that did not run: the rate helpers turn its
// zeros into 0, and runNginx keeps the scratch directory when completed is 0. Negative values in
// the last three fields are markers, not measurements.
struct LOAD_RESULT {
    uint64_t completed = 0;
    uint64_t failed[OUTCOME_COUNT] = {};  // by outcome; [OUTCOME_COMPLETE] unused
    double seconds = 0;
    double serverCpuMs = 0;
    double clientCpuMs = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    double maxMs = 0;
    double ticksPerSecond = -1;  // -1: not counted
    double longestGapMs = -1;
    double registrationListedMs = -1;  // -1: not measured; -2: never listed
};

// The order of the values matters, since running() compares with less-than. The phase is one
// global shared by the client threads, the gap watcher and runLoad, so two loads cannot run at the
// same time.
enum PHASE : int { PHASE_WARMUP, PHASE_MEASURE, PHASE_DRAIN, PHASE_STOP };
std::atomic<int> phase{PHASE_WARMUP};

// One of the concurrent connections; fd -1 marks it as empty. openSlot fills it by position, so a
// change to the order of the fields must be made there too.
struct CLIENT_SLOT {
    int fd = -1;
    uint64_t startNs = 0;
    size_t received = 0;
    bool requestSent = false;
    bool startedInWindow = false;  // its latency counts even if it ends in the drain
};

// Belongs to one worker thread while the load runs, which is why the counters need no lock.
// runLoad adds them up after joining the workers.
struct CLIENT_THREAD {
    int epoll = -1;
    std::vector<sockaddr_in> sources;  // by slot
    const LOAD_TARGET* target = nullptr;
    std::vector<CLIENT_SLOT> slots;
    int open = 0;
    uint64_t completed = 0;
    uint64_t failed[OUTCOME_COUNT] = {};
    // Microseconds in 32 bits reach over 4000 seconds, far beyond the request timeout.
    std::vector<uint32_t> latenciesUs;
};

// ---- the load client ------------------------------------------------------------

bool running() { return phase.load(std::memory_order_relaxed) < PHASE_DRAIN; }
// Relaxed loads are enough here: the phase only steers counting and refilling, and results are
// handed over by joining the threads.
bool measuring() { return phase.load(std::memory_order_relaxed) == PHASE_MEASURE; }

// Leaves startNs and startedInWindow as they were; endRequest has to take what it needs from the
// slot before openSlot overwrites it.
void closeSlot(CLIENT_THREAD* thread, CLIENT_SLOT* slot) {
    close(slot->fd);  // also leaves the epoll set
    slot->fd = -1;
    thread->open--;
}

// Starts a request on the slot; false if no socket could be had (tried
// again at the next scan).
bool openSlot(CLIENT_THREAD* thread, uint32_t index) {
    CLIENT_SLOT* slot = &thread->slots[index];
    // A connect that waits for a SYN to be retried is part of the latency.
    uint64_t start = monotonicNs();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Running out of descriptors is a limit of the client, so it is not counted as a failed
    // request.
    if (fd < 0) return false;
    int one = 1;
    // Without this, bind with port 0 would reserve an ephemeral port at once. With it the kernel
    // picks the port at connect, when the destination is known, and can reuse a port number for
    // different connections.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in server = loopbackAddress(thread->target->ip, thread->target->port);
    const sockaddr_in& source = thread->sources[index];
    // The bind sets only the source address. EINPROGRESS is the normal result of a non-blocking
    // connect; its real outcome shows up later in sendRequest or readAnswer.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
        close(fd);
        // The slot stays empty until scanSlots retries it. Retrying right here would spin when the
        // server refuses every connect.
        if (measuring()) thread->failed[OUTCOME_CONNECT]++;
        return false;
    }
    epoll_event event{};
    // With no request to send, the server speaks first and the slot waits for data, its
    // requestSent already true. Otherwise writability tells that the connect has ended, well or
    // badly.
    event.events = thread->target->request.empty() ? EPOLLIN : EPOLLOUT;
    // The event carries the slot index rather than the descriptor, so the event loop finds the
    // slot without a search.
    event.data.u32 = index;
    epoll_ctl(thread->epoll, EPOLL_CTL_ADD, fd, &event);
    *slot = CLIENT_SLOT{fd, start, 0, thread->target->request.empty(), measuring()};
    thread->open++;
    return true;
}

// Requests that end in the window count towards throughput; those that
// started in it and end in the drain count only for latency and failures,
// so slow requests are not left out of the percentiles.
void endRequest(CLIENT_THREAD* thread, uint32_t index, OUTCOME outcome) {
    CLIENT_SLOT* slot = &thread->slots[index];
    // Taken before the socket is closed, so the cost of closing is not part of the latency.
    uint64_t elapsedNs = monotonicNs() - slot->startNs;
    // Also true for a request that began in the warm-up and ends in the window. It must be worked
    // out before openSlot resets startedInWindow for the next request.
    bool counted = measuring() || slot->startedInWindow;
    closeSlot(thread, slot);
    if (counted) {
        if (outcome == OUTCOME_COMPLETE) {
            if (measuring()) thread->completed++;
            thread->latenciesUs.push_back(static_cast<uint32_t>(elapsedNs / 1000));
        } else {
            thread->failed[outcome]++;
        }
    }
    // A finished request is replaced at once, which keeps the number of open connections near the
    // chosen concurrency. From the drain on nothing is reopened, so the open count can fall to
    // zero.
    if (running()) openSlot(thread, index);
}

// Runs at the first event of a connection that has a request to send, and moves the slot on to
// reading.
void sendRequest(CLIENT_THREAD* thread, uint32_t index) {
    CLIENT_SLOT* slot = &thread->slots[index];
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR yields the result of the non-blocking connect; 0 means that it succeeded.
    getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &error, &length);
    const std::string& request = thread->target->request;
    // The request is a few dozen bytes and goes into an empty send buffer, so a partial send is
    // treated as a failure instead of being resumed.
    if (error != 0 || send(slot->fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(request.size())) {
        endRequest(thread, index, error == ECONNREFUSED ? OUTCOME_CONNECT : OUTCOME_RESET);
        return;
    }
    slot->requestSent = true;
    // From here only readable data matters. Left on EPOLLOUT, the level-triggered set would report
    // the writable socket at every wait and keep the thread busy.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = index;
    epoll_ctl(thread->epoll, EPOLL_CTL_MOD, slot->fd, &event);
}

// Reads until the socket has no more data or the stream ends. The bytes are only counted, so one
// buffer serves all slots of the thread.
void readAnswer(CLIENT_THREAD* thread, uint32_t index, char* buffer, size_t size) {
    CLIENT_SLOT* slot = &thread->slots[index];
    for (;;) {
        ssize_t got = recv(slot->fd, buffer, size, 0);
        if (got > 0) {
            slot->received += static_cast<size_t>(got);
            continue;
        }
        // Nothing is lost by leaving on EINTR: the epoll set is level-triggered and reports the
        // socket again while data is waiting.
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // When no request is sent, nobody asks for SO_ERROR, so a refused connect first appears
        // here as a failed recv with no bytes received.
        if (got < 0)
            endRequest(thread, index, errno == ECONNREFUSED && slot->received == 0 ? OUTCOME_CONNECT : OUTCOME_RESET);
        else
            endRequest(thread, index, answeredInFull(*thread->target, slot->received) ? OUTCOME_COMPLETE : OUTCOME_SHORT);
        // The loop must not go on after endRequest, because the slot may already hold a new
        // connection.
        return;
    }
}

// Gives up on requests that take too long and refills slots left empty.
void scanSlots(CLIENT_THREAD* thread) {
    // One reading serves the whole scan. That is sound because endRequest reopens only the slot
    // just visited, so no slot still to be checked started after now and the unsigned subtraction
    // cannot wrap.
    uint64_t now = monotonicNs();
    for (uint32_t index = 0; index < thread->slots.size(); index++) {
        CLIENT_SLOT* slot = &thread->slots[index];
        // A timed-out slot is refilled by endRequest itself; the other branch is for slots whose
        // last open failed.
        if (slot->fd >= 0 && now - slot->startNs > REQUEST_TIMEOUT_MS * 1000000ull)
            endRequest(thread, index, OUTCOME_TIMEOUT);
        else if (slot->fd < 0 && running())
            openSlot(thread, index);
    }
}

// A worker's whole life: it opens its slots, serves events and scans until the phase ends it. The
// CLIENT_THREAD must outlive it and stay at the same address.
void runClientThread(CLIENT_THREAD* thread) {
    thread->epoll = epoll_create1(EPOLL_CLOEXEC);
    for (uint32_t index = 0; index < thread->slots.size(); index++) openSlot(thread, index);
    std::vector<char> buffer(256 * 1024);
    epoll_event events[256];
    uint64_t nextScan = monotonicNs() + 100000000ull;
    for (;;) {
        int current = phase.load();
        // In the drain a thread leaves as soon as its last connection is closed; PHASE_STOP ends
        // it even with connections still open.
        if (current == PHASE_STOP || (current == PHASE_DRAIN && thread->open == 0)) break;
        // The 20 ms limit lets the thread notice a change of phase, and do its scan, when no
        // socket has an event.
        int count = epoll_wait(thread->epoll, events, 256, 20);
        for (int i = 0; i < count; i++) {
            uint32_t index = events[i].data.u32;
            if (thread->slots[index].fd < 0) continue;
            if (!thread->slots[index].requestSent)
                sendRequest(thread, index);
            else
                readAnswer(thread, index, buffer.data(), buffer.size());
        }
        if (monotonicNs() >= nextScan) {
            scanSlots(thread);
            nextScan = monotonicNs() + 100000000ull;
        }
    }
    // What is still open at PHASE_STOP is recorded as timed out if it began in the window. Nothing
    // is reopened, since running() is false by now.
    for (uint32_t index = 0; index < thread->slots.size(); index++)
        if (thread->slots[index].fd >= 0) endRequest(thread, index, OUTCOME_TIMEOUT);
    close(thread->epoll);
}

// processCpuMs gives -1 for a process that has gone; the clamp counts it as 0, so it does not
// lower the sum of the others.
double serverCpuMs(const std::vector<pid_t>& pids) {
    double total = 0;
    for (pid_t pid : pids) total += std::max(0.0, processCpuMs(pid));
    return total;
}

// Picks an element by rank, without interpolation: 200 values and 0.5 give index 100, the 101st
// smallest. The values are partly reordered, and the result is converted from microseconds to
// milliseconds. No values give 0.
double percentileMs(std::vector<uint32_t>* values, double fraction) {
    if (values->empty()) return 0;
    // The minimum keeps the index inside the vector when the fraction is 1 or close to it.
    size_t at = std::min(values->size() - 1, static_cast<size_t>(fraction * static_cast<double>(values->size())));
    std::nth_element(values->begin(), values->begin() + static_cast<long>(at), values->end());
    return (*values)[at] / 1000.0;
}

std::vector<CLIENT_THREAD> makeClientThreads(const LOAD_TARGET& target, const OPTIONS& options) {
    // Sized once and not grown afterwards, because each worker is given a pointer to its element.
    std::vector<CLIENT_THREAD> threads(static_cast<size_t>(options.threads));
    for (int t = 0; t < options.threads; t++) {
        CLIENT_THREAD& thread = threads[static_cast<size_t>(t)];
        // Only a pointer is stored, so the target has to live until the workers are joined.
        thread.target = &target;
        // The remainder goes to the first threads, one slot each: 10 connections over 4 threads
        // become 3, 3, 2 and 2.
        int share = options.concurrency / options.threads + (t < options.concurrency % options.threads ? 1 : 0);
        thread.slots.resize(static_cast<size_t>(share));
        for (int i = 0; i < share; i++)
            thread.sources.push_back(loopbackAddress(
                "127.9." + std::to_string(t + 1) + "." + std::to_string(1 + i % CLIENT_ADDRESSES_PER_THREAD), 0));
        // Room for about a million latencies, so that growing the vector does not disturb the
        // measurement before then.
        thread.latenciesUs.reserve(1 << 20);
    }
    return threads;
}

// The ticks started so far and the longest gap between two ticks in the
// last 10 s, from qrserve's /metrics; both counted at the scrape, not taken
// from the once-a-second snapshot.
struct TICK_READING {
    // -1 means that the value was not read, either because the fetch failed or because the line is
    // absent.
    double count = -1;
    double longestGapSeconds = -1;
};

TICK_READING readTicks(const std::string& ip) {
    TICK_READING reading;
    std::string text = fetchOnce(ip, WEB_PORT, "GET /metrics HTTP/1.0\r\n\r\n", 5000);
    // The leading newline ties the match to the start of a line, which passes over comment lines
    // that mention the metric; the trailing space rules out longer metric names.
    const char* const countLine = "\nqrserve_ticks_total ";
    const char* const gapLine = "\nqrserve_tick_gap_max_seconds ";
    size_t at = text.find(countLine);
    if (at != std::string::npos) reading.count = atof(text.c_str() + at + strlen(countLine));
    at = text.find(gapLine);
    if (at != std::string::npos) reading.longestGapSeconds = atof(text.c_str() + at + strlen(gapLine));
    return reading;
}

// The longest tick gap of the whole measurement: the metric covers the
// last 10 s, so it is read every 5 s while the measurement runs.
double watchLongestGap(const std::string& ip) {
    double longest = -1;
    while (measuring()) {
        // Starting from -1, the maximum stays -1 if no scrape delivers the metric, and printTicks
        // then reports it as absent.
        longest = std::max(longest, readTicks(ip).longestGapSeconds);
        // The 5 s pause is cut into 50 ms steps so that the watcher ends soon after the window
        // closes; runLoad waits for it.
        for (int i = 0; i < 100 && measuring(); i++) sleepMs(50);
    }
    return longest;
}

// A game server that registers during the load: ms from its connect until
// a list request shows it, -2 if not within 5 s. The list's own request
// time under the load is part of it.
double timeRegistration(const LOAD_TARGET& target) {
    uint64_t start = monotonicNs();
    int fd = connectTo(target.ip, PORT_REGISTER, 3000);
    if (fd < 0) return -2;
    double listedMs = -2;
    // The existing servers use indices 0 to servers - 1, so this index gives a port and a name not
    // yet taken. The announcement goes out on a connection that stays open until the search for it
    // is over.
    if (sendAll(fd, announcementBytes(static_cast<uint16_t>(20000 + target.servers),
                                      gameServerName(target.servers, target.nameLength)))) {
        size_t expected = listPacketBytes(target.servers + 1, target.nameLength);
        while (monotonicNs() - start < 5000000000ull) {
            // The listing is recognised by size alone: one more entry with the same name length.
            if (fetchOnce(target.ip, PORT_LIST, "", 2000).size() == expected) {
                listedMs = static_cast<double>(monotonicNs() - start) / 1e6;
                break;
            }
            sleepMs(2);
        }
    }
    close(fd);
    return listedMs;
}

// Call it after the workers are joined. The latencies are merged first, because percentiles of the
// single threads could not be combined into one for the whole run.
void addUpThreads(std::vector<CLIENT_THREAD>* threads, LOAD_RESULT* result) {
    std::vector<uint32_t> latencies;
    for (CLIENT_THREAD& thread : *threads) {
        result->completed += thread.completed;
        for (int outcome = 0; outcome < OUTCOME_COUNT; outcome++) result->failed[outcome] += thread.failed[outcome];
        latencies.insert(latencies.end(), thread.latenciesUs.begin(), thread.latenciesUs.end());
    }
    result->p50Ms = percentileMs(&latencies, 0.50);
    result->p99Ms = percentileMs(&latencies, 0.99);
    if (!latencies.empty()) result->maxMs = *std::max_element(latencies.begin(), latencies.end()) / 1000.0;
}

// Warm-up, then the measured window (CPU read at both ends), then a bounded
// drain of the requests still open.
LOAD_RESULT runLoad(const LOAD_TARGET& target, const OPTIONS& options) {
    std::vector<CLIENT_THREAD> threads = makeClientThreads(target, options);
    // The previous run left the phase at PHASE_STOP; it must be reset before the workers start, or
    // they would leave at once.
    phase = PHASE_WARMUP;
    std::vector<std::thread> workers;
    for (CLIENT_THREAD& thread : threads) workers.emplace_back(runClientThread, &thread);
    sleepMs(static_cast<int>(options.warmupSeconds * 1000));

    // The CPU counters are cumulative since each process started, so they are read here and
    // subtracted later to leave out the setup and warm-up.
    double serverStart = serverCpuMs(target.serverPids);
    double clientStart = processCpuMs(getpid());
    TICK_READING ticksBefore = target.qrserve ? readTicks(target.ip) : TICK_READING{};
    uint64_t start = monotonicNs();
    phase = PHASE_MEASURE;
    double longestGapSeconds = -1;
    std::thread gapWatcher;
    // Started after the switch to PHASE_MEASURE, because watchLongestGap returns as soon as
    // measuring() is false.
    if (target.qrserve) gapWatcher = std::thread([&] { longestGapSeconds = watchLongestGap(target.ip); });
    uint64_t deadline = start + static_cast<uint64_t>(options.seconds * 1e9);
    double registrationMs = -1;
    // A full directory has no room for another entry, so the registration is skipped and stays at
    // -1.
    if (target.qrserve && target.servers < MAX_SERVERS) {
        // Waits a quarter of the window in milliseconds, 750 ms for 3 s, so the registration meets
        // a load that is well under way.
        sleepMs(static_cast<int>(options.seconds * 250));
        registrationMs = timeRegistration(target);
    }
    while (monotonicNs() < deadline) sleepMs(5);
    // Read before the drain begins, while the load still presses on the server.
    TICK_READING ticksAfter = target.qrserve ? readTicks(target.ip) : TICK_READING{};
    phase = PHASE_DRAIN;
    // The join also makes longestGapSeconds, written by the watcher, readable here without a lock.
    if (gapWatcher.joinable()) gapWatcher.join();
    uint64_t end = monotonicNs();
    LOAD_RESULT result;
    result.serverCpuMs = serverCpuMs(target.serverPids) - serverStart;
    result.clientCpuMs = processCpuMs(getpid()) - clientStart;
    result.seconds = static_cast<double>(end - start) / 1e9;
    // Without both readings there is no difference to form, and the results keep their -1. With
    // them, 60 ticks in 3 s give 20 per second.
    if (ticksBefore.count >= 0 && ticksAfter.count >= 0) {
        result.ticksPerSecond = (ticksAfter.count - ticksBefore.count) / result.seconds;
        // The last scrape covers the time since the watcher's latest reading, so the larger of the
        // two stands for the window.
        result.longestGapMs = std::max(longestGapSeconds, ticksAfter.longestGapSeconds) * 1000;
    }
    result.registrationListedMs = registrationMs;

    std::atomic<bool> drained{false};
    // Bounds the drain from outside: the workers end by themselves when their connections are
    // done, or by PHASE_STOP after DRAIN_MS. The main thread blocks in join meanwhile and could
    // not watch the clock itself.
    std::thread stopper([&] {
        uint64_t deadline = monotonicNs() + DRAIN_MS * 1000000ull;
        while (!drained && monotonicNs() < deadline) sleepMs(10);
        phase = PHASE_STOP;
    });
    for (std::thread& worker : workers) worker.join();
    // Set after the last worker has ended, so the stopper need not wait out the rest of its
    // deadline.
    drained = true;
    stopper.join();
    addUpThreads(&threads, &result);
    return result;
}

// ---- the trivial server -----------------------------------------------------------

volatile sig_atomic_t trivialStop = 0;
// Does no more than set the flag, which is safe in a signal handler; the loop in serveTrivial acts
// on it.
void onTrivialStop(int) { trivialStop = 1; }

// Kept by descriptor number. written is the offset in the shared packet from which the next send
// continues.
struct TRIVIAL_CONNECTION {
    size_t written = 0;
    bool active = false;
};

// Writes what the send buffer takes; true when the connection is finished
// (all written, or failed) and has been closed.
bool writeTrivial(int fd, TRIVIAL_CONNECTION* connection, const std::string& packet) {
    while (connection->written < packet.size()) {
        ssize_t sent = send(fd, packet.data() + connection->written, packet.size() - connection->written,
                            MSG_NOSIGNAL);
        if (sent > 0) {
            connection->written += static_cast<size_t>(sent);
            continue;
        }
        // The send buffer is full. The socket stays open and the offset is kept, so the next
        // EPOLLOUT continues from there.
        if (sent < 0 && errno == EAGAIN) return false;
        break;
    }
    // Reached both when the packet is fully sent and when send failed. Closing tells the client
    // that the answer has ended and takes the socket out of the epoll set.
    close(fd);
    connection->active = false;
    return true;
}

// Takes every waiting connection at one event and tries to answer each straight away.
void acceptTrivial(int listener, int epoll, std::vector<TRIVIAL_CONNECTION>* connections, const std::string& packet) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // An empty queue and an error both end the round; the level-triggered listener is reported
        // again if connections are still waiting.
        if (fd < 0) return;
        // Asks for more than the largest list packet, about 385 kB, so that one send may take it
        // whole. The kernel may grant less, and then EPOLLOUT does the rest.
        int sendBuffer = 512 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        // Grow before taking the pointer below, since a resize may move the elements.
        if (static_cast<size_t>(fd) >= connections->size()) connections->resize(static_cast<size_t>(fd) + 1);
        TRIVIAL_CONNECTION* connection = &(*connections)[static_cast<size_t>(fd)];
        *connection = TRIVIAL_CONNECTION{0, true};
        // A packet written in one go never enters the epoll set, which spares two system calls'
        // worth of waiting and waking.
        if (writeTrivial(fd, connection, packet)) continue;
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
}

// The child's whole life: one thread, one epoll loop, accept, write, close.
[[noreturn]] void serveTrivial(const std::string& ip, uint16_t port, const std::string& packet) {
    signal(SIGTERM, onTrivialStop);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // The server closes first, so connections of an earlier case may linger in TIME_WAIT on this
    // port; without the option they could make the bind fail.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopbackAddress(ip, port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0)
        _exit(1);
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::vector<TRIVIAL_CONNECTION> connections(65536);
    epoll_event events[256];
    while (!trivialStop) {
        // A signal makes epoll_wait return -1, the inner loop then does nothing, and the flag is
        // checked. The 100 ms limit covers a signal that arrives just before the wait.
        int count = epoll_wait(epoll, events, 256, 100);
        for (int i = 0; i < count; i++) {
            int fd = events[i].data.fd;
            if (fd == listener)
                acceptTrivial(listener, epoll, &connections, packet);
            else
                writeTrivial(fd, &connections[static_cast<size_t>(fd)], packet);
        }
    }
    // _exit, unlike exit, does not flush the stdio buffers copied by fork, so the parent's pending
    // output is not printed twice.
    _exit(0);
}

pid_t startTrivialServer(const std::string& ip, uint16_t port, const std::string& packet) {
    // Called while no load threads run, as runLoad joins its own before returning. The parent gets
    // the child's pid, or -1 if the fork failed; the child does not return.
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Inherited registration sockets would keep game servers listed.
    close_range(3, ~0u, 0);
    serveTrivial(ip, port, packet);
}

// ---- nginx ----------------------------------------------------------------------

std::vector<pid_t> childrenOf(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::vector<pid_t> children;
    std::string text = readFile(path);
    const char* at = text.c_str();
    char* end = nullptr;
    for (long child = strtol(at, &end, 10); end != at; child = strtol(at, &end, 10)) {
        children.push_back(static_cast<pid_t>(child));
        at = end;
    }
    return children;
}

// nginx serving packet as /list.bin on ip:port; its master and worker
// pids in pids (master first). False when it did not come up.
bool startNginx(const OPTIONS& options, const std::string& ip, uint16_t port, const std::string& packet,
                std::vector<pid_t>* pids, std::string* dirOut) {
    std::string dir = makeScratchDir("nginx");
    *dirOut = dir;
    if (dir.empty() || mkdir((dir + "/www").c_str(), 0755) != 0) return false;
    std::string listen = ip + ":" + std::to_string(port) + " backlog=" + std::to_string(SOMAXCONN);
    std::string config = nginxConfig(dir, listen, "  default_type application/octet-stream;\n");
    if (!writeFile(dir + "/www/list.bin", packet) || !writeFile(dir + "/nginx.conf", config)) return false;
    chmod((dir + "/www/list.bin").c_str(), 0644);
    pid_t master = spawnIn(dir, {options.nginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    if (master < 0) return false;
    pids->push_back(master);
    if (!waitForListener(master, ip, port, 10000)) {
        fprintf(stderr, "nginx did not start; see %s/stderr.txt and %s/error.log\n", dir.c_str(), dir.c_str());
        return false;
    }
    // The master listens before it forks its worker.
    std::vector<pid_t> workers;
    for (int tries = 0; tries < 500 && workers.empty(); tries++) {
        workers = childrenOf(master);
        if (workers.empty()) sleepMs(10);
    }
    pids->insert(pids->end(), workers.begin(), workers.end());
    if (workers.empty()) fprintf(stderr, "nginx started no worker\n");
    return !workers.empty();
}

// ---- cases and report -------------------------------------------------------------

void printRow(const char* name, const LOAD_RESULT& result) {
    double rate = result.seconds > 0 ? static_cast<double>(result.completed) / result.seconds : 0;
    // For example, 1500 ms of CPU for 30000 requests is 50 ms per thousand. With nothing completed
    // the figure is 0 rather than a division by zero.
    double perThousand = result.completed ? result.serverCpuMs * 1000.0 / static_cast<double>(result.completed) : 0;
    double clientPerThousand = result.completed ? result.clientCpuMs * 1000.0 / static_cast<double>(result.completed) : 0;
    // Share of one core the server used: at 100% a single-threaded server
    // is the limit, not the client.
    double serverCores = result.seconds > 0 ? result.serverCpuMs / (result.seconds * 10.0) : 0;
    const uint64_t* failed = result.failed;
    printf("  %-8s %9.0f %12.1f %8.0f%% %8.1f %8.1f %8.1f %7llu/%llu/%llu/%llu %12.1f\n", name, rate, perThousand,
           serverCores, result.p50Ms, result.p99Ms, result.maxMs, static_cast<unsigned long long>(failed[OUTCOME_CONNECT]),
           static_cast<unsigned long long>(failed[OUTCOME_RESET]), static_cast<unsigned long long>(failed[OUTCOME_SHORT]),
           static_cast<unsigned long long>(failed[OUTCOME_TIMEOUT]), clientPerThousand);
}

// 0 for a server that did not run; printRatios checks for that before dividing.
double requestRate(const LOAD_RESULT& result) {
    return result.seconds > 0 ? static_cast<double>(result.completed) / result.seconds : 0;
}

double cpuPerRequest(const LOAD_RESULT& result) {
    return result.completed ? result.serverCpuMs / static_cast<double>(result.completed) : 0;
}

// The targets: on the full list at least nginx's throughput at no more CPU
// per request; on the small one a p99 of 50 ms and at least 0.9x the
// trivial loop's throughput at no more than 1.1x its CPU per request (that
// loop is the floor of a single-threaded server).
void printRatios(const CASE& testCase, const LOAD_RESULT& qrserve, const LOAD_RESULT& nginx,
                 const LOAD_RESULT* trivial) {
    double rateRatio = requestRate(nginx) > 0 ? requestRate(qrserve) / requestRate(nginx) : 0;
    double cpuRatio = cpuPerRequest(nginx) > 0 ? cpuPerRequest(qrserve) / cpuPerRequest(nginx) : 0;
    // The same limit of 100 at which main chooses short names.
    bool small = testCase.servers <= 100;
    if (!small) {
        printf("  qrserve/nginx: throughput %.2f x (target >= 1.0: %s), CPU per request %.2f x (target <= 1.0: %s)\n",
               rateRatio, rateRatio >= 1.0 ? "met" : "MISSED", cpuRatio, cpuRatio <= 1.0 ? "met" : "MISSED");
        return;
    }
    printf("  qrserve/nginx: throughput %.2f x, CPU per request %.2f x\n", rateRatio, cpuRatio);
    printf("  qrserve p99 %.1f ms (target <= 50: %s)\n", qrserve.p99Ms, qrserve.p99Ms <= 50 ? "met" : "MISSED");
    // The pointer is null when the trivial server was switched off, and its rates are 0 when it
    // did not start; either way the comparison is left out.
    if (trivial && requestRate(*trivial) > 0 && cpuPerRequest(*trivial) > 0) {
        double trivialRate = requestRate(qrserve) / requestRate(*trivial);
        double trivialCpu = cpuPerRequest(qrserve) / cpuPerRequest(*trivial);
        printf("  qrserve/trivial loop: throughput %.2f x (target >= 0.9: %s), CPU per request %.2f x (target <= 1.1: %s)\n",
               trivialRate, trivialRate >= 0.9 ? "met" : "MISSED", trivialCpu, trivialCpu <= 1.1 ? "met" : "MISSED");
    }
}

void printCaseHeading(const CASE& testCase, size_t packetBytes, const OPTIONS& options) {
    printf("\n%d servers, list packet %zu bytes, %d concurrent connections over %d client threads, %.1f s\n",
           testCase.servers, packetBytes, options.concurrency, options.threads, options.seconds);
    // The letters c/r/s/t stand for connect, reset, short and timeout, in the order in which
    // printRow prints the counters.
    printf("  %-8s %9s %12s %9s %8s %8s %8s %13s %12s\n", "server", "req/s", "CPU ms/1000", "CPU", "p50 ms",
           "p99 ms", "max ms", "failed c/r/s/t", "client/1000");
}

// Returns a default result when the server does not come up. stopProcess is called in every case
// and ignores a pid that is not positive.
LOAD_RESULT runTrivial(const std::string& packet, const OPTIONS& options) {
    LOAD_RESULT result;
    pid_t pid = startTrivialServer(TRIVIAL_IP, HTTP_PORT, packet);
    if (pid > 0 && waitForListener(pid, TRIVIAL_IP, HTTP_PORT, 5000))
        result = runLoad(LOAD_TARGET{TRIVIAL_IP, HTTP_PORT, "", packet.size(), {pid}}, options);
    else
        fprintf(stderr, "the trivial server did not start\n");
    stopProcess(pid);
    return result;
}

LOAD_RESULT runNginx(const std::string& packet, const OPTIONS& options) {
    LOAD_RESULT result;
    std::vector<pid_t> pids;
    std::string dir;
    // HTTP/1.0 without keep-alive makes nginx close the connection after the answer.
    std::string request = "GET /list.bin HTTP/1.0\r\n\r\n";
    if (startNginx(options, NGINX_IP, HTTP_PORT, packet, &pids, &dir)) {
        // A trial fetch proves that the body equals the packet and gives the full size with
        // headers, which each later answer is measured against.
        std::string answer = fetchOnce(NGINX_IP, HTTP_PORT, request);
        size_t bodyAt = answer.find("\r\n\r\n");
        if (bodyAt != std::string::npos && answer.compare(bodyAt + 4, std::string::npos, packet) == 0)
            result = runLoad(LOAD_TARGET{NGINX_IP, HTTP_PORT, request, answer.size(), pids}, options);
        else
            fprintf(stderr, "nginx did not serve the packet\n");
    }
    // Stopping the master is enough, because nginx's master takes its worker down with it.
    if (!pids.empty()) stopProcess(pids[0]);
    // The directory stays when no request completed, so that nginx's logs can be read.
    if (result.completed > 0) removeScratchDir(dir);
    return result;
}

void printTicks(const LOAD_RESULT& listed) {
    // Tested first, because the tick rate and the gap are filled in together: without ticks there
    // is no gap to print.
    if (listed.ticksPerSecond < 0) {
        printf("  qrserve main loop: ticks not read from /metrics\n");
        return;
    }
    printf("  qrserve main loop: %.1f full ticks/s during the load (idle: 20; target >= 18: %s)\n",
           listed.ticksPerSecond, listed.ticksPerSecond >= 18 ? "met" : "MISSED");
    if (listed.longestGapMs < 0)
        printf("  longest gap between two tick starts: not in /metrics\n");
    else
        printf("  longest gap between two tick starts: %.1f ms (target <= 100: %s)\n", listed.longestGapMs,
               listed.longestGapMs <= 100 ? "met" : "MISSED");
    // The exact test for -1 has to come before the test for negative values, which is left with
    // -2, not listed in time.
    if (listed.registrationListedMs == -1)
        printf("  registration during the load: not timed (the directory is full)\n");
    else if (listed.registrationListedMs < 0)
        printf("  registration during the load: not listed within 5 s (target <= 200 ms: MISSED)\n");
    else
        printf("  registration during the load: listed %.1f ms after its connect (target <= 200 ms: %s)\n",
               listed.registrationListedMs, listed.registrationListedMs <= 200 ? "met" : "MISSED");
}

// The packet qrserve would send for the case, built here: for runs that
// leave qrserve out.
std::string syntheticPacket(const CASE& testCase) {
    // Seven header bytes; the entries follow, in the same order and with the same names and ports
    // that announceServers would use.
    std::string packet = {7, 'L', 'I', 'S', 'T', 1, 1};
    for (int i = 0; i < testCase.servers; i++) {
        uint16_t port = static_cast<uint16_t>(20000 + i);
        // The length byte counts itself, four address bytes, two port bytes and the name: 27 for a
        // name of 20 characters.
        packet += static_cast<char>(7 + testCase.nameLength);
        packet += {1, 0, 0, 127, static_cast<char>(port & 0xFF), static_cast<char>(port >> 8)};
        packet += gameServerName(i, testCase.nameLength);
    }
    return packet;
}

// Starts qrserve and fills its directory; the packet it serves, or empty.
std::string startFilledQrserve(const CASE& testCase, const OPTIONS& options, pid_t* pid,
                               std::vector<int>* registrations, std::string* dirOut) {
    // Works directly on the caller's string, so runCase knows the directory even when a later step
    // fails.
    std::string& dir = *dirOut;
    *pid = startHeadlessQrserve(QRSERVE_IP, options.qrserve, &dir);
    if (*pid < 0) {
        fprintf(stderr, "qrserve did not start on %s\n", QRSERVE_IP);
        return "";
    }
    std::string packet;
    size_t expected = listPacketBytes(testCase.servers, testCase.nameLength);
    // The sockets stay in registrations and must remain open during the case, since they keep the
    // game servers listed.
    if (announceServers(QRSERVE_IP, testCase.servers, testCase.nameLength, registrations))
        packet = waitForListPacket(QRSERVE_IP, expected, 20000);
    if (packet.empty())
        fprintf(stderr, "qrserve did not list %d servers in a %zu-byte packet (scratch %s)\n", testCase.servers,
                expected, dir.c_str());
    return packet;
}

// Runs the servers one after another with the same packet, because the loads share the global
// phase and would also compete for the CPU. False means that there was no packet to serve; a
// server that fails to start does not change the result.
bool runCase(const CASE& testCase, const OPTIONS& options) {
    pid_t qrserve = -1;
    std::vector<int> registrations;
    std::string dir;
    std::string packet = options.withQrserve ? startFilledQrserve(testCase, options, &qrserve, &registrations, &dir)
                                             : syntheticPacket(testCase);
    bool ok = !packet.empty();
    if (ok) {
        printCaseHeading(testCase, packet.size(), options);
        LOAD_RESULT trivial;
        if (options.withTrivial) {
            trivial = runTrivial(packet, options);
            printRow("trivial", trivial);
        }
        LOAD_RESULT listed;
        if (options.withQrserve) {
            listed = runLoad(LOAD_TARGET{QRSERVE_IP, PORT_LIST, "", packet.size(), {qrserve}, true,
                                         testCase.servers, testCase.nameLength},
                             options);
            printRow("qrserve", listed);
            printTicks(listed);
        }
        if (options.withNginx) {
            LOAD_RESULT nginx = runNginx(packet, options);
            printRow("nginx", nginx);
            if (options.withQrserve) printRatios(testCase, listed, nginx, options.withTrivial ? &trivial : nullptr);
        }
        // Shows each case as soon as it is done, and leaves nothing in the buffer for the next
        // fork to copy.
        fflush(stdout);
    }
    // Runs for a failed start-up too: startFilledQrserve may have set the pid and opened
    // registrations before it gave up.
    if (qrserve > 0) stopProcess(qrserve);
    closeAllFds(&registrations);
    // A failed case keeps its directory. Without qrserve the name is empty, and removeScratchDir
    // ignores it.
    if (ok) removeScratchDir(dir);
    return ok;
}

// ---- options ---------------------------------------------------------------------

void printUsage() {
    printf("usage: bench-list-throughput [--concurrency N] [--seconds S] [--warmup S] [--threads N]\n"
           "                             [--servers N[,N...]] [--nginx PATH] [--no-nginx] [--no-trivial]\n"
           "                             [--no-qrserve] [--qrserve PATH]\n"
           "Defaults: 1024 connections, 3 s per server after 0.5 s warm-up, servers 100,8192.\n");
}

// "100,8192" gives both numbers and a trailing comma is allowed. A number out of range, a missing
// number or another separator gives an empty list, which parseOptions refuses.
std::vector<int> parseCounts(const char* text) {
    std::vector<int> counts;
    for (const char* at = text; *at;) {
        char* end = nullptr;
        long count = strtol(at, &end, 10);
        if (end == at || count < 1 || count > MAX_SERVERS) return {};
        counts.push_back(static_cast<int>(count));
        at = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return {};
    }
    return counts;
}

bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        // Null for the last argument, so a flag that needs a value and has none falls through to
        // the final return false.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takesValue = true;
        if (flag == "--concurrency" && value) options->concurrency = atoi(value);
        else if (flag == "--seconds" && value) options->seconds = atof(value);
        else if (flag == "--warmup" && value) options->warmupSeconds = atof(value);
        else if (flag == "--threads" && value) options->threads = atoi(value);
        else if (flag == "--servers" && value) options->serverCounts = parseCounts(value);
        else if (flag == "--nginx" && value) options->nginx = value;
        else if (flag == "--qrserve" && value) options->qrserve = value;
        else if (flag == "--no-nginx") options->withNginx = false, takesValue = false;
        else if (flag == "--no-trivial") options->withTrivial = false, takesValue = false;
        else if (flag == "--no-qrserve") options->withQrserve = false, takesValue = false;
        else return false;
        // Skips the value just used, so that it is not read as a flag.
        if (takesValue) i++;
    }
    // Half the cores, leaving the others to the server, but within 2 to 8: 4 cores give 2 threads
    // and 32 give 8. An unknown core count is reported as 0 and gives 2.
    if (options->threads == 0)
        options->threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 8);
    // atoi and atof turn text that is not a number into 0, which most of these ranges refuse.
    // Threads may not outnumber the connections, so that each has at least one slot.
    return options->concurrency >= 1 && options->concurrency <= 16384 && options->seconds > 0 &&
           options->seconds <= 60 && options->warmupSeconds >= 0 && options->warmupSeconds <= 10 &&
           options->threads >= 1 && options->threads <= 64 && options->threads <= options->concurrency &&
           !options->serverCounts.empty();
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS options;
    if (!parseOptions(argc, argv, &options)) {
        printUsage();
        return 2;
    }
    // Writing to a connection that the other side has closed then returns an error instead of
    // ending the program.
    signal(SIGPIPE, SIG_IGN);
    uint64_t files = raiseFileLimit();
    // Room for one registration socket per game server in a full directory, one socket per load
    // connection, and 256 for everything else.
    if (files < static_cast<uint64_t>(MAX_SERVERS + options.concurrency + 256)) {
        fprintf(stderr, "open file limit %llu is too low for this run\n", static_cast<unsigned long long>(files));
        return 1;
    }
    printf("CPU: the server's user plus system time (all threads; nginx master and worker) per 1000 requests\n"
           "and as a share of one core; latency from connect to end of stream; failed: connect refused,\n"
           "reset, short answer, no end within %d ms; client/1000: this program's own CPU ms per 1000.\n",
           REQUEST_TIMEOUT_MS);
    bool ok = true;
    for (int servers : options.serverCounts) {
        // Small directories carry 20-character names, large ones the full 40.
        CASE testCase{servers, servers <= 100 ? size_t{20} : size_t{SERVER_NAME_MAX}};
        // runCase stands on the left of the && so that the remaining sizes are still measured
        // after one has failed.
        ok = runCase(testCase, options) && ok;
    }
    return ok ? 0 : 1;
}
