// A network whose faults the test controls: each host is a network
// namespace holding one tap device, and one thread of this process is the
// Ethernet switch between them. Per direction between two hosts a link
// passes, drops every frame (a cut: no FIN, no RST, no ICMP reaches either
// side, as when a cable or a router dies), loses frames at random, holds
// every frame for a fixed delay, or stalls (holds frames until the stall
// ends, then delivers them in order). The kernel needs neither netem nor
// packet filters for it, only /dev/net/tun; it needs root.
//
// Addresses are 198.18.0.0/15 (the benchmarking range), one /24 picked from
// the pid; namespaces are "qrtap-<pid>-<host>", so runs side by side never
// meet, and those of runs whose process has gone are removed at the next
// make. Every host knows every other's MAC address (permanent neighbour
// entries), so a cut link never turns into a local "host unreachable".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int TAP_MAX_HOSTS = 8;

struct TAP_LINK {
    bool cut = false;
    bool stalled = false;
    double loss = 0;  // probability, 0 to 1, that a frame is dropped
    int delayMs = 0;
};

struct TAP_HOST {
    std::string ns;  // the namespace's name, for "ip -n" and /run/netns
    std::string ip;  // tap0's address
};

struct TAP_SWITCH;

struct TAP_NET {
    std::vector<TAP_HOST> hosts;
    TAP_SWITCH* fabric = nullptr;
};

// Empty when this process can make tap hosts, else why not (not root, no
// /dev/net/tun, no ip command).
std::string tapUnsupported();
// Makes count hosts (at most TAP_MAX_HOSTS) and starts the switch with every
// link passing. False, with the step that failed in why, after undoing what
// was made.
bool tapNetMake(TAP_NET* net, int count, std::string* why);
// Stops the switch and removes the namespaces; safe on a half-made or
// already removed net.
void tapNetRemove(TAP_NET* net);

// The link from one host to another (one direction).
void tapSetLink(TAP_NET* net, int from, int to, const TAP_LINK& link);
// Both directions between a and b.
void tapSetPair(TAP_NET* net, int a, int b, const TAP_LINK& link);
// Both directions between host and each of others.
void tapSetHostLinks(TAP_NET* net, int host, const std::vector<int>& others, const TAP_LINK& link);
// Every link passing again.
void tapHealAll(TAP_NET* net);

// Moves the calling thread into a host's namespace: sockets it makes from
// then on live there (a child forked from it starts there too).
bool tapEnterHost(const TAP_NET* net, int host);
// Opens /run/netns/<ns>; -1 on failure. For a child to setns into.
int tapOpenHostNs(const TAP_NET* net, int host);
// A blocking TCP connection made from inside a host, whatever namespace the
// caller is in (the socket stays in the host's); -1 on failure.
int tapConnectFrom(const TAP_NET* net, int host, const std::string& ip, uint16_t port, int timeoutMs);

// Frames the switch has dropped on purpose (cut, loss, full queue) and
// delivered, since the start.
uint64_t tapFramesDropped(const TAP_NET* net);
uint64_t tapFramesDelivered(const TAP_NET* net);
