// Measuring a qrserve under attack: connections from a chosen loopback
// source address (a list server tells its peers, and one client's slots,
// apart by it), timed fetches, the time a new game server takes to be
// listed, a sampler that finds the longest pause between ticks, and the
// network namespaces that the root-only probes make. Every figure is taken
// from outside, as a client sees it.
#pragma once

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "benchkit.h"

inline double msSince(uint64_t startNs) { return static_cast<double>(monotonicNs() - startNs) / 1e6; }

inline uint64_t deadlineAfterMs(double ms) { return monotonicNs() + static_cast<uint64_t>(ms * 1e6); }

inline int msUntil(uint64_t deadlineNs) {
    uint64_t now = monotonicNs();
    return now >= deadlineNs ? 0 : static_cast<int>((deadlineNs - now) / 1000000ull) + 1;
}

// Closes with a reset instead of a FIN.
inline void closeWithReset(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

inline void closeFds(std::vector<int>* fds, bool reset = false) {
    for (int fd : *fds) reset ? closeWithReset(fd) : (void)close(fd);
    fds->clear();
}

// Reads to end of stream; false when the deadline or *stop came first.
inline bool readUntilEnd(int fd, uint64_t deadlineNs, std::string* data,
                         const std::atomic<bool>* stop = nullptr) {
    static thread_local char buffer[65536];
    while (!(stop && stop->load())) {
        int wait = msUntil(deadlineNs);
        if (wait == 0) return false;
        pollfd waiter{fd, POLLIN, 0};
        if (poll(&waiter, 1, std::min(wait, 50)) != 1) continue;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) return true;
        if (got < 0) return false;
        if (data) data->append(buffer, static_cast<size_t>(got));
    }
    return false;
}

// One request (connect, read to end of stream) from source; the
// milliseconds from startNs to its end, or -1 when no end came before the
// deadline. A refused connect is tried again every 10 ms, so a port that is
// not open yet counts as a slow answer.
inline double timedFetch(const std::string& source, const std::string& ip, uint16_t port, uint64_t startNs,
                         uint64_t deadlineNs, std::string* data, const std::atomic<bool>* stop = nullptr) {
    if (data) data->clear();
    for (;;) {
        if (stop && stop->load()) return -1;
        int wait = msUntil(deadlineNs);
        if (wait == 0) return -1;
        int fd = connectWithin(source, ip, port, wait);
        if (fd < 0) {
            sleepMs(10);
            continue;
        }
        bool ended = readUntilEnd(fd, deadlineNs, data, stop);
        close(fd);
        return ended ? msSince(startNs) : -1;
    }
}

// True when the list packet holds ip:port.
inline bool listHolds(const std::string& packet, uint32_t ip, uint16_t port) {
    static thread_local std::vector<LIST_RECORD> records(MAX_SERVERS + 64);
    int count = decodeListPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), records.data(),
                                 static_cast<int>(records.size()));
    for (int i = 0; i < count && i < static_cast<int>(records.size()); i++)
        if (records[i].ip == ip && records[i].port == port) return true;
    return false;
}

inline uint32_t hostOrderAddress(const std::string& ip) { return ntohl(loopbackAddress(ip, 0).sin_addr.s_addr); }

// True when "Server full" has come in on a registration connection.
inline bool gotServerFull(int fd) {
    char reply[sizeof SERVER_FULL_REPLY];
    ssize_t got = recv(fd, reply, sizeof reply, MSG_DONTWAIT | MSG_PEEK);
    return got == static_cast<ssize_t>(sizeof reply) && memcmp(reply, SERVER_FULL_REPLY, sizeof reply) == 0;
}

constexpr double REFUSED_FULL = -2;

// A new game server from source announces itself (port gamePort) and the
// list is fetched again and again until it holds it. The milliseconds from
// startNs to the first list that holds it, -1 when none did before the
// deadline, REFUSED_FULL when it got "Server full". Its connection stays
// open in *fd for the caller to close.
inline double timeToListed(const std::string& source, const std::string& ip, uint16_t gamePort, uint64_t startNs,
                           uint64_t deadlineNs, int* fd, const std::atomic<bool>* stop = nullptr) {
    *fd = -1;
    while (*fd < 0) {
        if (msUntil(deadlineNs) == 0 || (stop && stop->load())) return -1;
        *fd = connectWithin(source, ip, PORT_REGISTER, msUntil(deadlineNs));
        if (*fd < 0) sleepMs(10);
    }
    std::string bytes = announcementBytes(gamePort, gameServerName(gamePort, 24));
    if (!sendAll(*fd, bytes)) return -1;
    uint32_t address = hostOrderAddress(source);
    std::string packet;
    for (;;) {
        if (gotServerFull(*fd)) return REFUSED_FULL;
        if (timedFetch(source, ip, PORT_LIST, startNs, deadlineNs, &packet, stop) < 0) return -1;
        if (listHolds(packet, address, gamePort)) return msSince(startNs);
    }
}

// ---- the longest pause between ticks --------------------------------------------

// A client that always has one status request waiting: qrserve answers
// accepted connections once per tick, so the answers come one tick apart
// and the longest time between two answers is the longest tick (plus the
// time of one answer). Nothing else tells a tick from outside.
struct TICK_SAMPLER {
    std::atomic<bool> stop{false};
    std::vector<uint64_t> answers;
    uint64_t startNs = 0;
    uint64_t endNs = 0;
    std::thread thread;
};

inline void startTickSampler(TICK_SAMPLER* sampler, const std::string& source, const std::string& ip) {
    sampler->startNs = monotonicNs();
    sampler->thread = std::thread([sampler, source, ip] {
        while (!sampler->stop.load()) {
            uint64_t deadline = deadlineAfterMs(600000);
            if (timedFetch(source, ip, PORT_STATUS, monotonicNs(), deadline, nullptr, &sampler->stop) >= 0)
                sampler->answers.push_back(monotonicNs());
        }
    });
}

// Stops the sampler; the longest gap in ms. *lowerBound is set when that gap
// reaches the start or the end of the sampling, so the pause may have been
// longer.
inline double stopTickSampler(TICK_SAMPLER* sampler, bool* lowerBound) {
    sampler->stop.store(true);
    sampler->thread.join();
    sampler->endNs = monotonicNs();
    std::vector<uint64_t> points{sampler->startNs};
    points.insert(points.end(), sampler->answers.begin(), sampler->answers.end());
    points.push_back(sampler->endNs);
    uint64_t longest = 0;
    *lowerBound = false;
    for (size_t i = 1; i < points.size(); i++) {
        uint64_t gap = points[i] - points[i - 1];
        if (gap <= longest) continue;
        longest = gap;
        *lowerBound = i == 1 || i + 1 == points.size();
    }
    // An edge gap no longer than a tick is an ordinary one.
    if (longest < 100000000ull) *lowerBound = false;
    return static_cast<double>(longest) / 1e6;
}

// ---- root-only helpers -------------------------------------------------------------

inline bool runCommand(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread (and what it starts later) into a named network
// namespace made by "ip netns add".
inline bool enterNetns(const std::string& name) {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

inline long fileSize(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : 0;
}
