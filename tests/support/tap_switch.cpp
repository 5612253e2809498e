// The tap switch: namespaces with a tap device each, and the thread that
// forwards frames between the taps by learned MAC address (flooding what it
// has not learned), applying each directed link's faults on the way.
#include "support/tap_switch.h"

#include "support/qrtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace {

// Builds small networks out of namespaces and switches Ethernet frames between their tap devices
// in one thread. A frame read from a tap teaches the switch its sender's port, then goes to one
// port or to all others; on each directed link it is dropped, written at once or queued until due.
// Tests change links under the lock and wake the thread, which works from its own copy of them.
// The queues and learned addresses belong to the thread alone. A net must be made before its links
// are set, and removing it joins the thread before the descriptors are closed.
constexpr size_t FRAME_MAX = 65536;
// Frames held on one directed link at most (a stall, a long delay); more
// are dropped, as a router's full queue would.
constexpr size_t LINK_QUEUE_MAX = 20000;
// The longest sleep when no frame is due. Link changes and the stop do not wait for it, as both
// write to the wake descriptor.
constexpr int IDLE_WAIT_MS = 200;

// Owns a copy of the frame, because the switch reads the next one into the same buffer. dueNs is
// on the clock of nowNs.
struct HELD_FRAME {
    uint64_t dueNs;
    std::vector<uint8_t> bytes;
};

// Monotonic, so setting the system clock neither releases held frames early nor keeps them back.
uint64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs the lines through "ip -n ns -batch -".
bool runIpBatch(const std::string& ns, const std::string& lines) {
    FILE* pipe = popen(("ip -n " + ns + " -batch - >/dev/null 2>&1").c_str(), "w");
    if (!pipe) return false;
    fputs(lines.c_str(), pipe);
    // pclose waits for ip and returns its exit status, which is the only sign that a line was
    // refused.
    return pclose(pipe) == 0;
}

// Host 0 gets 02:71:72:00:00:01. The leading 02 marks a locally administered unicast address, so
// portOf does not take it for multicast.
std::string macOf(int host) {
    char text[32];
    snprintf(text, sizeof text, "02:71:72:00:00:%02x", host + 1);
    return text;
}

std::string ipOf(int host) {
    // One of 512 blocks: pid 1000 gives 488, so 18 + 1 and 232, and host 0 becomes 198.19.232.1.
    int block = getpid() % 512;
    return "198." + std::to_string(18 + block / 256) + "." + std::to_string(block % 256) + "." +
           std::to_string(host + 1);
}

void removeStaleNamespaces() {
    DIR* dir = opendir("/run/netns");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        int pid = 0;
        int host = 0;
        if (sscanf(entry->d_name, "qrtap-%d-%d", &pid, &host) != 2) continue;
        // Signal 0 only tests whether the process exists. ESRCH alone counts as gone; a refusal
        // for lack of permission means it is still running.
        if (kill(pid, 0) != 0 && errno == ESRCH) run(std::string("ip netns del ") + entry->d_name);
    }
    closedir(dir);
}

// Opens tap0 inside the namespace, from a thread of its own so that the
// caller's namespace never changes. The fd, or -1.
int openTapIn(const std::string& ns) {
    int tap = -1;
    std::thread opener([&] {
        int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0) return;
        bool entered = setns(nsFd, CLONE_NEWNET) == 0;
        close(nsFd);
        if (!entered) return;
        // Opened after setns because the device is created in the namespace its descriptor was
        // opened from. Non-blocking lets the switch read until the tap is empty.
        int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        ifreq request{};
        // IFF_NO_PI leaves out the packet information prefix, so each read starts at the Ethernet
        // header, as switchFrame expects.
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        strncpy(request.ifr_name, "tap0", IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &request) != 0) {
            close(fd);
            return;
        }
        tap = fd;
    });
    opener.join();
    return tap;
}

}  // namespace

// Shared by the tests and the switch thread. taps and wake are set before the thread starts and
// stay unchanged until it is joined, so they need no lock; the flag and the counters are atomic.
// In links and held the first index is the sending host, the second the receiving one.
struct TAP_SWITCH {
    std::vector<int> taps;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex lock;
    TAP_LINK links[TAP_MAX_HOSTS][TAP_MAX_HOSTS];  // guarded by lock
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> delivered{0};
    // The switch thread's own state.
    std::deque<HELD_FRAME> held[TAP_MAX_HOSTS][TAP_MAX_HOSTS];
    uint8_t macs[TAP_MAX_HOSTS][6] = {};
    bool learned[TAP_MAX_HOSTS] = {};
};

namespace {

// The port a destination MAC was last seen coming from; -1 to flood.
int portOf(const TAP_SWITCH* fabric, const uint8_t* mac) {
    if (mac[0] & 1) return -1;  // broadcast and multicast
    for (size_t i = 0; i < fabric->taps.size(); i++)
        if (fabric->learned[i] && memcmp(fabric->macs[i], mac, 6) == 0) return static_cast<int>(i);
    return -1;
}

void deliver(TAP_SWITCH* fabric, int to, const uint8_t* bytes, size_t length) {
    // A write the tap refuses or cuts short counts as dropped and is not retried, so one full tap
    // does not hold up the others.
    if (write(fabric->taps[to], bytes, length) == static_cast<ssize_t>(length))
        fabric->delivered++;
    else
        fabric->dropped++;
}

void forwardOne(TAP_SWITCH* fabric, const TAP_LINK (&links)[TAP_MAX_HOSTS][TAP_MAX_HOSTS], std::mt19937* random,
                int from, int to, const uint8_t* bytes, size_t length) {
    const TAP_LINK& link = links[from][to];
    std::deque<HELD_FRAME>& queue = fabric->held[from][to];
    // The draw lies in 0 up to but not including 1: a loss of 0.25 drops about one frame in four,
    // and a loss of 1 drops them all.
    if (link.cut || (link.loss > 0 && std::uniform_real_distribution<double>(0, 1)(*random) < link.loss) ||
        queue.size() >= LINK_QUEUE_MAX) {
        fabric->dropped++;
        return;
    }
    // The queue must also be empty: after a stall ends or a delay is set back to 0, a new frame
    // would otherwise overtake those still held.
    if (link.delayMs == 0 && !link.stalled && queue.empty()) {
        deliver(fabric, to, bytes, length);
        return;
    }
    // The due time is fixed on arrival, so a later change of delay leaves held frames as they are.
    // A stalled link without delay gives a frame due at once, which only the stalled check in
    // deliverDue keeps back.
    uint64_t due = nowNs() + static_cast<uint64_t>(link.delayMs) * 1000000ull;
    queue.push_back(HELD_FRAME{due, std::vector<uint8_t>(bytes, bytes + length)});
}

void switchFrame(TAP_SWITCH* fabric, const TAP_LINK (&links)[TAP_MAX_HOSTS][TAP_MAX_HOSTS], std::mt19937* random,
                 int from, const uint8_t* bytes, size_t length) {
    // An Ethernet header is 14 bytes: destination in 0 to 5, source in 6 to 11, type in 12 and 13.
    // Anything shorter has no addresses to switch by.
    if (length < 14) return;
    memcpy(fabric->macs[from], bytes + 6, 6);
    fabric->learned[from] = true;
    int to = portOf(fabric, bytes);
    int ports = static_cast<int>(fabric->taps.size());
    // A frame never goes back out of the port it came from, so one addressed to a MAC learned on
    // its own port goes nowhere.
    for (int port = 0; port < ports; port++)
        if (port != from && (to < 0 || port == to)) forwardOne(fabric, links, random, from, port, bytes, length);
}

// Delivers what is due; the milliseconds until the next held frame is due
// (IDLE_WAIT_MS when none is).
int deliverDue(TAP_SWITCH* fabric, const TAP_LINK (&links)[TAP_MAX_HOSTS][TAP_MAX_HOSTS]) {
    uint64_t now = nowNs();
    uint64_t next = now + IDLE_WAIT_MS * 1000000ull;
    int ports = static_cast<int>(fabric->taps.size());
    for (int from = 0; from < ports; from++)
        for (int to = 0; to < ports; to++) {
            std::deque<HELD_FRAME>& queue = fabric->held[from][to];
            // Also leaves the link out of the wait: its frames may be long overdue, and next would
            // fall before now.
            if (links[from][to].stalled) continue;
            // Only the front is looked at, which keeps the order: after a delay is shortened, a
            // newer frame with an earlier due time still waits behind older ones.
            while (!queue.empty() && queue.front().dueNs <= now) {
                deliver(fabric, to, queue.front().bytes.data(), queue.front().bytes.size());
                queue.pop_front();
            }
            if (!queue.empty() && queue.front().dueNs < next) next = queue.front().dueNs;
        }
    // Rounded up, so 1.2 ms becomes 2. Rounding down would wake the thread too early and have it
    // spin with a wait of 0. next is never before now, as frames already due were sent above.
    return static_cast<int>((next - now + 999999) / 1000000);
}

void runSwitch(TAP_SWITCH* fabric) {
    std::mt19937 random(static_cast<uint32_t>(nowNs() ^ static_cast<uint64_t>(getpid())));
    std::vector<uint8_t> frame(FRAME_MAX);
    std::vector<pollfd> waiters;
    for (int tap : fabric->taps) waiters.push_back(pollfd{tap, POLLIN, 0});
    // The wake descriptor must stay last: the loop below finds it with back() and takes every
    // index before it as a port number.
    waiters.push_back(pollfd{fabric->wake, POLLIN, 0});
    TAP_LINK links[TAP_MAX_HOSTS][TAP_MAX_HOSTS];
    int wait = 0;
    while (!fabric->stop.load()) {
        poll(waiters.data(), waiters.size(), wait);
        {
            std::lock_guard<std::mutex> guard(fabric->lock);
            // Copied once per pass, so frames are switched without the lock and a test setting a
            // link does not wait for tap reads and writes. TAP_LINK holds only plain values, which
            // makes memcpy valid.
            memcpy(static_cast<void*>(links), fabric->links, sizeof links);
        }
        if (waiters.back().revents & POLLIN) {
            uint64_t count = 0;
            // Reading sets the eventfd's counter back to 0; otherwise it would stay readable and
            // poll would never sleep. Several wakes before one read count as one.
            if (read(fabric->wake, &count, sizeof count) < 0) {
            }
        }
        for (size_t port = 0; port + 1 < waiters.size(); port++) {
            if (!(waiters[port].revents & POLLIN)) continue;
            // A bounded batch per port, so one busy host cannot starve the rest.
            for (int batch = 0; batch < 256; batch++) {
                ssize_t got = read(waiters[port].fd, frame.data(), frame.size());
                if (got <= 0) break;
                switchFrame(fabric, links, &random, static_cast<int>(port), frame.data(), static_cast<size_t>(got));
            }
        }
        // Runs after the reads, so frames queued in this pass already shorten the next wait.
        wait = deliverDue(fabric, links);
    }
}

void wakeSwitch(TAP_SWITCH* fabric) {
    uint64_t one = 1;
    if (write(fabric->wake, &one, sizeof one) < 0) {
    }
}

// The namespace of host i with tap0 configured, its neighbours known.
bool makeHost(TAP_NET* net, int host, int count, std::vector<int>* taps, std::string* why) {
    TAP_HOST made{"qrtap-" + std::to_string(getpid()) + "-" + std::to_string(host), ipOf(host)};
    if (!run("ip netns add " + made.ns)) {
        *why = "ip netns add " + made.ns;
        return false;
    }
    // Recorded as soon as the namespace exists, so that tapNetRemove deletes it when a later step
    // fails.
    net->hosts.push_back(made);
    int tap = openTapIn(made.ns);
    if (tap < 0) {
        *why = "cannot open a tap device in " + made.ns;
        return false;
    }
    taps->push_back(tap);
    std::string lines = "link set lo up\nlink set tap0 address " + macOf(host) + "\naddr add " + made.ip +
                        "/24 dev tap0\nlink set tap0 up\n";
    // Addresses follow from the host number alone, so hosts that are not made yet can be entered
    // too.
    for (int other = 0; other < count; other++)
        if (other != host)
            lines += "neigh replace " + ipOf(other) + " lladdr " + macOf(other) + " dev tap0 nud permanent\n";
    if (!runIpBatch(made.ns, lines)) {
        *why = "cannot configure tap0 in " + made.ns;
        return false;
    }
    return true;
}

}  // namespace

std::string tapUnsupported() {
    if (geteuid() != 0) return "tap hosts need root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (!run("ip -V")) return "iproute2 (ip) is not installed";
    return "";
}

bool tapNetMake(TAP_NET* net, int count, std::string* why) {
    if (count < 1 || count > TAP_MAX_HOSTS) {
        *why = "between 1 and " + std::to_string(TAP_MAX_HOSTS) + " hosts";
        return false;
    }
    removeStaleNamespaces();
    std::vector<int> taps;
    for (int host = 0; host < count; host++)
        if (!makeHost(net, host, count, &taps, why)) {
            // There is no switch yet to own the taps, and tapNetRemove closes only those of a
            // switch.
            for (int tap : taps) close(tap);
            tapNetRemove(net);
            return false;
        }
    TAP_SWITCH* fabric = new TAP_SWITCH;
    fabric->taps = taps;
    fabric->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    net->fabric = fabric;
    // Started last, since the thread reads taps and wake without a lock.
    fabric->thread = std::thread(runSwitch, fabric);
    return true;
}

void tapNetRemove(TAP_NET* net) {
    if (TAP_SWITCH* fabric = net->fabric) {
        // Set before the wake, so the woken thread finds it on its next check instead of going
        // back to sleep.
        fabric->stop = true;
        wakeSwitch(fabric);
        // The thread uses the taps, the wake descriptor and the switch itself until it returns, so
        // closing and deleting have to follow the join.
        fabric->thread.join();
        for (int tap : fabric->taps) close(tap);
        close(fabric->wake);
        delete fabric;
        net->fabric = nullptr;
    }
    for (const TAP_HOST& host : net->hosts) run("ip netns del " + host.ns);
    net->hosts.clear();
}

void tapSetLink(TAP_NET* net, int from, int to, const TAP_LINK& link) {
    TAP_SWITCH* fabric = net->fabric;
    // Out-of-range hosts are ignored silently. The bound is the size of the table, not the number
    // of hosts made.
    if (!fabric || from < 0 || to < 0 || from >= TAP_MAX_HOSTS || to >= TAP_MAX_HOSTS) return;
    {
        std::lock_guard<std::mutex> guard(fabric->lock);
        fabric->links[from][to] = link;
    }
    // Makes the change take effect at once: without it, frames held by a stall that has just ended
    // could wait out the current poll.
    wakeSwitch(fabric);
}

void tapSetPair(TAP_NET* net, int a, int b, const TAP_LINK& link) {
    tapSetLink(net, a, b, link);
    tapSetLink(net, b, a, link);
}

void tapSetHostLinks(TAP_NET* net, int host, const std::vector<int>& others, const TAP_LINK& link) {
    for (int other : others) tapSetPair(net, host, other, link);
}

void tapHealAll(TAP_NET* net) {
    int count = static_cast<int>(net->hosts.size());
    // Held frames are not thrown away: those of a stall go out in order, and delayed ones still
    // wait for their due time.
    for (int from = 0; from < count; from++)
        for (int to = 0; to < count; to++) tapSetLink(net, from, to, TAP_LINK{});
}

int tapOpenHostNs(const TAP_NET* net, int host) {
    if (host < 0 || host >= static_cast<int>(net->hosts.size())) return -1;
    return open(("/run/netns/" + net->hosts[host].ns).c_str(), O_RDONLY | O_CLOEXEC);
}

bool tapEnterHost(const TAP_NET* net, int host) {
    int fd = tapOpenHostNs(net, host);
    if (fd < 0) return false;
    // Affects the calling thread only and keeps no way back, which is why tapConnectFrom spends a
    // short-lived thread on it.
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

int tapConnectFrom(const TAP_NET* net, int host, const std::string& ip, uint16_t port, int timeoutMs) {
    int fd = -1;
    std::thread connector([&] {
        if (tapEnterHost(net, host)) fd = connectTo(ip, port, timeoutMs);
    });
    connector.join();
    return fd;
}

// The counters live in the switch, so they must be read before tapNetRemove; afterwards the result
// is 0.
uint64_t tapFramesDropped(const TAP_NET* net) { return net->fabric ? net->fabric->dropped.load() : 0; }

uint64_t tapFramesDelivered(const TAP_NET* net) { return net->fabric ? net->fabric->delivered.load() : 0; }
