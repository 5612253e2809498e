// The gate of the HTTP listener: a thread of its own accepts every
// connection and holds it, reading nothing, until its request head has
// come in whole, at most WEB_HEAD_SECONDS after the connect however slowly
// its bytes come (a byte now and then never buys more time). It looks at
// the head with MSG_PEEK and refuses, itself, the ones checkRequestHead
// refuses, so the library parses only heads it reads as everyone does;
// the rest go to the library in the order their heads came in, at most
// WEB_SERVING_PER_ADDRESS of one source address at a time, so the replies
// of one address queue behind each other and a flood from one address
// takes no more of the HTTP thread and the uplink than one client does.
// Every response closes its connection, so each connection carries one
// request and every request passes here. A connection from a banned
// address is closed as it is accepted, as on the other ports.
//
// Everything below belongs to the gate's thread, except the closed list,
// which the library's thread fills under its lock.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "web/web.h"
#include "web/web_internal.h"

namespace {

// How long accepting rests when the process is out of descriptors, and
// how many connections one round of the loop accepts at most.
constexpr uint64_t ACCEPT_REST_MS = 100;
constexpr int ACCEPT_BATCH = 64;

struct READY {
    int fd;
    sockaddr_in peer;
};

// One source address's connections: held, waiting and served.
struct ADDRESS_SHARE {
    unsigned connections = 0;
    unsigned serving = 0;
    std::deque<READY> ready;  // heads in, waiting their turn, oldest first
};

// A connection whose head is still coming.
struct HEAD_WAIT {
    uint64_t serial;
    sockaddr_in peer;
};

struct DEADLINE {
    uint64_t atMs;
    int fd;
    uint64_t serial;
};

// A refused connection whose answer went out: what the client still sends
// is read and dropped until it closes, so the close resets no answer.
struct DRAIN {
    uint64_t serial;
    uint32_t ip;
    size_t bytes;
};
// How long and how much a refused client's rest is read at most.
constexpr uint64_t DRAIN_MS = 2000;
constexpr size_t DRAIN_BYTES = 1024 * 1024;

struct GATE {
    pthread_t thread{};
    bool running = false;
    std::atomic<bool> stopping{false};
    int listener = -1;
    uint16_t port = 0;  // the listener's, which the bans count refusals by
    int epoll = -1;
    MHD_Daemon* daemon = nullptr;
    uint64_t headMs = 0;
    uint64_t nextSerial = 1;
    unsigned connections = 0;
    std::unordered_map<int, HEAD_WAIT> heads;
    std::deque<DEADLINE> deadlines;  // in accept order, so in deadline order
    std::unordered_map<int, DRAIN> drains;
    std::deque<DEADLINE> drainDeadlines;  // in refusal order, so in deadline order
    std::unordered_map<uint32_t, ADDRESS_SHARE> addresses;
    std::unordered_map<int, uint32_t> served;  // handed to the library: fd and address
    uint64_t acceptRestsUntil = 0;  // 0: accepting
    std::mutex closedLock;
    int wake = -1;  // eventfd, closedLock: stop, or the library closed some
    std::vector<int> closed;  // closedLock
};

GATE gate;
std::atomic<uint32_t> headDeadlineMs{0};
char peekBuffer[WEB_HEAD_BYTES + 1];

uint64_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

std::string dateText() {
    char date[64];
    time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return date;
}

// The whole answer to a refused head, headers as the library's answers have them.
std::string refusalText(int status) {
    std::string date = dateText();
    std::string body = std::string(reasonPhrase(status)) + "\n";
    char head[512];
    snprintf(head, sizeof head,
             "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Length: %zu\r\n\r\n",
             status, reasonPhrase(status), date.c_str(), body.size());
    return head + body;
}

// A 304 as the library's would be; the JSON documents are public.
std::string notModifiedText(const std::string& tag) {
    return "HTTP/1.1 304 Not Modified\r\nDate: " + dateText() + "\r\nConnection: close\r\nETag: " + tag +
           "\r\nCache-Control: no-cache\r\nVary: Accept-Encoding\r\nAccess-Control-Allow-Origin: *\r\n"
           "X-Content-Type-Options: nosniff\r\n\r\n";
}

void forgetAddressIfEmpty(uint32_t ip) {
    auto share = gate.addresses.find(ip);
    if (share != gate.addresses.end() && share->second.connections == 0) gate.addresses.erase(share);
}

void releaseConnection(uint32_t ip) {
    gate.connections--;
    gate.addresses[ip].connections--;
}

// Hands the address's oldest waiting connections to the library while it
// serves fewer than its share. The library closes a socket it refuses.
void serveNext(uint32_t ip) {
    ADDRESS_SHARE& share = gate.addresses[ip];
    while (share.serving < WEB_SERVING_PER_ADDRESS && !share.ready.empty()) {
        READY next = share.ready.front();
        share.ready.pop_front();
        gate.served[next.fd] = ip;
        share.serving++;
        if (MHD_add_connection(gate.daemon, next.fd, reinterpret_cast<const sockaddr*>(&next.peer),
                               sizeof next.peer) != MHD_YES) {
            gate.served.erase(next.fd);
            share.serving--;
            releaseConnection(ip);
        }
    }
    forgetAddressIfEmpty(ip);
}

// The library is done with a connection it was handed: its address's turn
// passes to the next waiting one.
void endTurn(int fd) {
    auto served = gate.served.find(fd);
    if (served == gate.served.end()) return;
    uint32_t ip = served->second;
    gate.served.erase(served);
    gate.addresses[ip].serving--;
    releaseConnection(ip);
    serveNext(ip);
}

void takeClosed() {
    std::vector<int> closed;
    {
        std::lock_guard<std::mutex> hold(gate.closedLock);
        closed.swap(gate.closed);
    }
    for (int fd : closed) endTurn(fd);
}

// A socket number that accept hands out again was closed: when the gate
// still counts it as served, the library's word is on the closed list, or
// the library closed it without one (it does, when it fails to take a
// connection on); either way its turn is over.
void forgetServed(int fd) {
    if (gate.served.count(fd) == 0) return;
    takeClosed();
    endTurn(fd);
}

void dropHead(int fd) {
    auto wait = gate.heads.find(fd);
    uint32_t ip = ntohl(wait->second.peer.sin_addr.s_addr);
    gate.heads.erase(wait);
    releaseConnection(ip);
    forgetAddressIfEmpty(ip);
    close(fd);
}

void endDrain(int fd) {
    auto drain = gate.drains.find(fd);
    if (drain == gate.drains.end()) return;
    uint32_t ip = drain->second.ip;
    gate.drains.erase(drain);
    close(fd);
    releaseConnection(ip);
    forgetAddressIfEmpty(ip);
}

// Drops what a refused client sends; true while it may send more.
bool drainSome(int fd, DRAIN* drain) {
    for (;;) {
        ssize_t got = recv(fd, peekBuffer, sizeof peekBuffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN;
        if (got == 0) return false;
        drain->bytes += static_cast<size_t>(got);
        if (drain->bytes > DRAIN_BYTES) return false;
    }
}

// Sends the whole answer, ends the sending side and keeps reading what
// the client sends for a while, so the answer is not lost to a reset.
void answerHead(int fd, const std::string& answer) {
    auto wait = gate.heads.find(fd);
    DRAIN drain{wait->second.serial, ntohl(wait->second.peer.sin_addr.s_addr), 0};
    gate.heads.erase(wait);
    bool sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    if (sent) shutdown(fd, SHUT_WR);
    gate.drains[fd] = drain;
    if (!sent || !drainSome(fd, &gate.drains[fd])) return endDrain(fd);
    gate.drainDeadlines.push_back(DEADLINE{nowMs() + DRAIN_MS, fd, drain.serial});
}

void refuseHead(int fd, int status) { answerHead(fd, refusalText(status)); }

// A client revalidating a JSON document it holds unchanged is answered
// here: a 304 needs no more than the head and the newest snapshot's tag,
// and costs the library's hand-over more than itself.
bool answeredUnchanged(int fd, const char* head, size_t size) {
    WEB_REVALIDATION asked;
    readRevalidation(head, size, &asked);
    if (!asked.getOrHead || asked.ifNoneMatch.empty()) return false;
    WEB_BODY_KIND kind;
    if (asked.target == "/servers.json") kind = WEB_BODY_SERVERS;
    else if (asked.target == "/status.json") kind = WEB_BODY_STATUS;
    else if (asked.target == "/status.json?history=0") kind = WEB_BODY_FIGURES;
    else return false;
    std::shared_ptr<const WEB_SNAPSHOT> snapshot = currentWebSnapshot();
    if (!snapshot) return false;
    std::string tag = webBodyTag(*snapshot, kind, asked.gzip);
    if (!etagMatches(asked.ifNoneMatch.c_str(), tag)) return false;
    answerHead(fd, notModifiedText(tag));
    return true;
}

void readHead(int fd, uint32_t events) {
    auto drain = gate.drains.find(fd);
    if (drain != gate.drains.end()) {
        if (!drainSome(fd, &drain->second) || (events & (EPOLLHUP | EPOLLERR))) endDrain(fd);
        return;
    }
    auto wait = gate.heads.find(fd);
    if (wait == gate.heads.end()) return;
    ssize_t got = recv(fd, peekBuffer, sizeof peekBuffer, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) got = 0;
    else if (got <= 0) return dropHead(fd);
    size_t have = static_cast<size_t>(got) < WEB_HEAD_BYTES ? static_cast<size_t>(got) : WEB_HEAD_BYTES;
    size_t end = requestHeadEnd(peekBuffer, have);
    if (end == 0) {
        // A request line that fills the buffer alone is a target too long.
        if (static_cast<size_t>(got) > WEB_HEAD_BYTES)
            return refuseHead(fd, memchr(peekBuffer, '\n', have) ? 431 : 414);
        // The client ended its side before its head was whole.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) dropHead(fd);
        return;
    }
    if (int status = checkRequestHead(peekBuffer, end)) return refuseHead(fd, status);
    if (answeredUnchanged(fd, peekBuffer, end)) return;
    epoll_ctl(gate.epoll, EPOLL_CTL_DEL, fd, nullptr);
    uint32_t ip = ntohl(wait->second.peer.sin_addr.s_addr);
    gate.addresses[ip].ready.push_back(READY{fd, wait->second.peer});
    gate.heads.erase(wait);
    serveNext(ip);
}

void restAccepting(bool rest) {
    epoll_event event{};
    event.events = rest ? 0u : static_cast<uint32_t>(EPOLLIN);
    event.data.fd = gate.listener;
    epoll_ctl(gate.epoll, EPOLL_CTL_MOD, gate.listener, &event);
    gate.acceptRestsUntil = rest ? nowMs() + ACCEPT_REST_MS : 0;
}

// Accepts what is waiting, at most a batch a round, so that a flood of
// connects never keeps the gate from the heads.
void acceptSome() {
    for (int i = 0; i < ACCEPT_BATCH; i++) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(gate.listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) restAccepting(true);
            return;
        }
        forgetServed(fd);
        uint32_t ip = ntohl(peer.sin_addr.s_addr);
        if (netRefuseBanned(gate.port, ip)) {
            close(fd);
            continue;
        }
        ADDRESS_SHARE& share = gate.addresses[ip];
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = fd;
        if (gate.connections >= WEB_MAX_CONNECTIONS || share.connections >= WEB_MAX_PER_ADDRESS ||
            epoll_ctl(gate.epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            forgetAddressIfEmpty(ip);
            continue;
        }
        share.connections++;
        gate.connections++;
        uint64_t serial = gate.nextSerial++;
        gate.heads[fd] = HEAD_WAIT{serial, peer};
        gate.deadlines.push_back(DEADLINE{nowMs() + gate.headMs, fd, serial});
    }
}

void expireHeads() {
    uint64_t now = nowMs();
    while (!gate.deadlines.empty() && gate.deadlines.front().atMs <= now) {
        DEADLINE due = gate.deadlines.front();
        gate.deadlines.pop_front();
        auto wait = gate.heads.find(due.fd);
        if (wait != gate.heads.end() && wait->second.serial == due.serial) refuseHead(due.fd, 408);
    }
    while (!gate.drainDeadlines.empty() && gate.drainDeadlines.front().atMs <= now) {
        DEADLINE due = gate.drainDeadlines.front();
        gate.drainDeadlines.pop_front();
        auto drain = gate.drains.find(due.fd);
        if (drain != gate.drains.end() && drain->second.serial == due.serial) endDrain(due.fd);
    }
}

int nextWaitMs() {
    uint64_t now = nowMs();
    uint64_t until = UINT64_MAX;
    if (!gate.deadlines.empty()) until = gate.deadlines.front().atMs;
    if (!gate.drainDeadlines.empty() && gate.drainDeadlines.front().atMs < until)
        until = gate.drainDeadlines.front().atMs;
    if (gate.acceptRestsUntil && gate.acceptRestsUntil < until) until = gate.acceptRestsUntil;
    if (until == UINT64_MAX) return -1;
    return until <= now ? 0 : static_cast<int>(until - now);
}

void* runGate(void*) {
    epoll_event events[64];
    while (!gate.stopping.load()) {
        int count = epoll_wait(gate.epoll, events, 64, nextWaitMs());
        for (int i = 0; i < count; i++) {
            int fd = events[i].data.fd;
            if (fd == gate.listener) {
                acceptSome();
            } else if (fd == gate.wake) {
                uint64_t wakes = 0;
                if (read(gate.wake, &wakes, sizeof wakes) < 0) {
                    // Already taken: the closed list is read all the same.
                }
                takeClosed();
            } else {
                readHead(fd, events[i].events);
            }
        }
        expireHeads();
        if (gate.acceptRestsUntil && nowMs() >= gate.acceptRestsUntil) restAccepting(false);
    }
    return nullptr;
}

void closeHeld() {
    for (const auto& [fd, wait] : gate.heads) close(fd);
    for (const auto& [fd, drain] : gate.drains) close(fd);
    gate.drains.clear();
    gate.drainDeadlines.clear();
    for (auto& [ip, share] : gate.addresses)
        for (const READY& ready : share.ready) close(ready.fd);
    gate.heads.clear();
    gate.deadlines.clear();
    gate.addresses.clear();
    gate.served.clear();
    gate.connections = 0;
}

}  // namespace

bool startWebGate(int listener, MHD_Daemon* daemon, char* error, size_t errorSize) {
    gate.listener = listener;
    gate.daemon = daemon;
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    gate.port = getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0
                    ? ntohs(bound.sin_port)
                    : 0;
    netCountBansOn(gate.port);
    uint32_t lowered = headDeadlineMs.load();
    gate.headMs = lowered ? lowered : WEB_HEAD_SECONDS * 1000ull;
    gate.stopping = false;
    gate.epoll = epoll_create1(EPOLL_CLOEXEC);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    {
        std::lock_guard<std::mutex> hold(gate.closedLock);
        gate.wake = wake;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    bool ready = gate.epoll >= 0 && wake >= 0 && epoll_ctl(gate.epoll, EPOLL_CTL_ADD, listener, &event) == 0;
    event.data.fd = wake;
    ready = ready && epoll_ctl(gate.epoll, EPOLL_CTL_ADD, wake, &event) == 0;
    int started = ready ? startThread(&gate.thread, runGate, nullptr, false) : errno;
    if (started == 0) {
        pthread_setname_np(gate.thread, "qrweb-gate");
        gate.running = true;
        return true;
    }
    snprintf(error, errorSize, "%s", strerror(started));
    stopWebGate();
    return false;
}

void stopWebGate() {
    if (gate.running) {
        gate.stopping = true;
        uint64_t one = 1;
        if (write(gate.wake, &one, sizeof one) < 0) {
            // Only when the counter is full, and then a wake is pending.
        }
        pthread_join(gate.thread, nullptr);
        gate.running = false;
    }
    closeHeld();
    {
        std::lock_guard<std::mutex> hold(gate.closedLock);
        if (gate.wake >= 0) close(gate.wake);
        gate.wake = -1;
        gate.closed.clear();
    }
    if (gate.epoll >= 0) close(gate.epoll);
    gate.epoll = -1;
    gate.listener = -1;
    gate.daemon = nullptr;
}

void webGateClosed(int fd) {
    std::lock_guard<std::mutex> hold(gate.closedLock);
    if (gate.wake < 0) return;
    gate.closed.push_back(fd);
    if (gate.closed.size() > 1) return;  // the gate is woken already
    uint64_t one = 1;
    if (write(gate.wake, &one, sizeof one) < 0) {
        // Only when the counter is full, and then a wake is pending.
    }
}

void webSetHeadDeadlineMs(uint32_t ms) { headDeadlineMs = ms; }
