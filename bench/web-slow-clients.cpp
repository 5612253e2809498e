// Hostile HTTP clients against the service: a headless qrserve with game
// servers announced, its list port driven by blocking clients for a few
// seconds, alone and while 200 HTTP connections sit idle and 200 more read
// their answer one byte a second, in alternating rounds. Prints list
// requests per second and the main loop's ticks (from /metrics) side by
// side, and their medians. Loopback only (127.0.9.x), bounded in time.
//
//   bench-web-slow-clients [--seconds S] [--threads N] [--servers N] [--rounds N]
#include <algorithm>
#include <atomic>
#include <thread>

#include "benchkit.h"

namespace {

const char* const QRSERVE_IP = "127.0.9.85";
const uint16_t LIST_PORT = 10053;
const uint16_t WEB_PORT = 10058;
const int LIST_SOURCE_BASE = 120;  // one source address a list client thread
// As many from each address as the web side takes from one.
const int PER_ADDRESS = 16;
const int IDLE_SOURCE_BASE = 200;  // idle clients, 13 addresses
const int SLOW_SOURCE_BASE = 220;  // slow readers, 13 addresses
const int HOSTILE_EACH = 200;

struct OPTIONS {
    double seconds = 5.0;
    int threads = 4;
    int servers = 1000;
    int rounds = 3;
};

struct TICKS {
    double count = 0, sumSeconds = 0;
};

// A list request's connection from source. The port is chosen at connect
// time, so it never meets one of the server's own TIME_WAIT entries (the
// server closes first), which would cost a SYN retry of a second.
int connectListClient(const std::string& source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local = loopbackAddress(source, 0);
    sockaddr_in remote = loopbackAddress(QRSERVE_IP, LIST_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The tick histogram's count and sum from /metrics.
TICKS readTicks() {
    TICKS ticks;
    std::string text = fetchOnce(QRSERVE_IP, WEB_PORT, "GET /metrics HTTP/1.0\r\n\r\n", 5000);
    size_t at = text.find("\nqrserve_tick_duration_seconds_sum ");
    if (at != std::string::npos) ticks.sumSeconds = atof(text.c_str() + at + 35);
    at = text.find("\nqrserve_tick_duration_seconds_count ");
    if (at != std::string::npos) ticks.count = atof(text.c_str() + at + 37);
    return ticks;
}

void listClient(int index, size_t expected, std::atomic<bool>* stop, std::atomic<uint64_t>* done,
                std::atomic<uint64_t>* failed) {
    std::string source = "127.0.9." + std::to_string(LIST_SOURCE_BASE + index);
    std::vector<char> buffer(expected + 1);
    while (!stop->load()) {
        int fd = connectListClient(source);
        size_t have = 0;
        if (fd >= 0) {
            for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;) have += static_cast<size_t>(got);
            close(fd);
        }
        (have == expected ? done : failed)->fetch_add(1);
    }
}

struct PHASE {
    double requestsPerSecond, failures, ticksPerSecond, meanTickMs;
};

PHASE measureList(const OPTIONS& options, size_t expected) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0}, failed{0};
    TICKS before = readTicks();
    uint64_t start = monotonicNs();
    std::vector<std::thread> threads;
    for (int i = 0; i < options.threads; i++) threads.emplace_back(listClient, i, expected, &stop, &done, &failed);
    sleepMs(static_cast<int>(options.seconds * 1000));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    double seconds = (monotonicNs() - start) / 1e9;
    TICKS after = readTicks();
    double ticks = after.count - before.count;
    return {done / seconds, static_cast<double>(failed), ticks / seconds,
            ticks > 0 ? (after.sumSeconds - before.sumSeconds) * 1000 / ticks : 0};
}

// Idle clients connect and send nothing; slow ones send a request and then
// read one byte a second from each, all from one thread.
struct HOSTILE {
    std::vector<int> idle, slow;
    std::atomic<bool> stop{false};
    std::thread reader;
};

void startHostile(HOSTILE* hostile) {
    for (int i = 0; i < HOSTILE_EACH; i++) {
        std::string source = "127.0.9." + std::to_string(IDLE_SOURCE_BASE + i / PER_ADDRESS);
        int fd = connectFrom(source, QRSERVE_IP, WEB_PORT);
        if (fd >= 0) hostile->idle.push_back(fd);
    }
    const std::string request = "GET /servers.json HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < HOSTILE_EACH; i++) {
        std::string source = "127.0.9." + std::to_string(SLOW_SOURCE_BASE + i / PER_ADDRESS);
        int fd = connectFrom(source, QRSERVE_IP, WEB_PORT);
        if (fd < 0) continue;
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sendAll(fd, request);
        hostile->slow.push_back(fd);
    }
    hostile->reader = std::thread([hostile] {
        while (!hostile->stop.load()) {
            for (int fd : hostile->slow) {
                char byte;
                if (recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno != EAGAIN) continue;
            }
            sleepMs(1000);
        }
    });
}

// How many of the hostile connections the server still holds open.
int stillOpen(const std::vector<int>& fds) {
    int open = 0;
    for (int fd : fds) {
        char byte;
        ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (got > 0 || (got < 0 && errno == EAGAIN)) open++;
    }
    return open;
}

void stopHostile(HOSTILE* hostile) {
    hostile->stop = true;
    if (hostile->reader.joinable()) hostile->reader.join();
    closeAllFds(&hostile->idle);
    closeAllFds(&hostile->slow);
}

// Each figure's median over the rounds.
PHASE median(std::vector<PHASE> phases) {
    auto middle = [&](double PHASE::*field) {
        std::sort(phases.begin(), phases.end(), [&](const PHASE& a, const PHASE& b) { return a.*field < b.*field; });
        return phases[phases.size() / 2].*field;
    };
    return {middle(&PHASE::requestsPerSecond), middle(&PHASE::failures), middle(&PHASE::ticksPerSecond),
            middle(&PHASE::meanTickMs)};
}

void printPhase(const char* label, const PHASE& phase) {
    printf("  %-34s %9.0f list requests/s (%4.0f failed)   %5.1f ticks/s, tick work %.3f ms\n", label,
           phase.requestsPerSecond, phase.failures, phase.ticksPerSecond, phase.meanTickMs);
}

bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--seconds")
            options->seconds = atof(argv[i + 1]);
        else if (flag == "--threads")
            options->threads = atoi(argv[i + 1]);
        else if (flag == "--servers")
            options->servers = atoi(argv[i + 1]);
        else if (flag == "--rounds")
            options->rounds = atoi(argv[i + 1]);
        else
            return false;
    }
    return argc % 2 == 1 && options->seconds > 0 && options->threads > 0 && options->threads <= 64 &&
           options->servers >= 0 && options->servers <= 8192 && options->rounds > 0 && options->rounds <= 20;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS options;
    if (!parseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: bench-web-slow-clients [--seconds S] [--threads N (1..64)] [--servers N (0..8192)] [--rounds N]\n");
        return 2;
    }
    raiseFileLimit();
    std::string dir;
    pid_t server = startHeadlessQrserve(QRSERVE_IP, QRSERVE_BIN, &dir);
    if (server < 0 || !waitForListener(server, QRSERVE_IP, WEB_PORT, 10000)) {
        fprintf(stderr, "qrserve did not start on %s (its web side on port %u)\n", QRSERVE_IP, WEB_PORT);
        if (server > 0) stopProcess(server);
        return 1;
    }
    std::vector<int> games;
    const size_t nameLength = 20;
    if (!announceServers(QRSERVE_IP, options.servers, nameLength, &games)) fprintf(stderr, "some announcements failed\n");
    size_t expected = listPacketBytes(options.servers, nameLength);
    if (waitForListPacket(QRSERVE_IP, expected, 10000).empty()) {
        fprintf(stderr, "the list packet never reached %zu bytes\n", expected);
        stopProcess(server);
        return 1;
    }
    printf("list port of a qrserve with %d game servers (%zu-byte packet), %d client threads, %.0f s a phase\n",
           options.servers, expected, options.threads, options.seconds);
    // Alternating rounds, so that a change in the machine's load shows as
    // noise in both columns rather than as an effect of the clients.
    std::vector<PHASE> alone, busy;
    for (int round = 0; round < options.rounds; round++) {
        alone.push_back(measureList(options, expected));
        printPhase("alone:", alone.back());
        HOSTILE hostile;
        startHostile(&hostile);
        sleepMs(500);
        busy.push_back(measureList(options, expected));
        char label[64];
        snprintf(label, sizeof label, "with %zu idle + %zu slow HTTP:", hostile.idle.size(), hostile.slow.size());
        printPhase(label, busy.back());
        printf("  (held open by the server at the end: %d idle, %d slow)\n", stillOpen(hostile.idle),
               stillOpen(hostile.slow));
        stopHostile(&hostile);
        sleepMs(500);
    }
    printPhase("median alone:", median(alone));
    printPhase("median with the HTTP clients:", median(busy));
    closeAllFds(&games);
    stopProcess(server);
    removeScratchDir(dir);
    return 0;
}
