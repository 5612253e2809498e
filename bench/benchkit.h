// Helpers shared by the benchmark programs: scratch directories, the real
// qrserve started headless on a loopback address of its own, the CPU time
// and memory of a process from /proc, registration connections that the
// benchmark holds open, and a one-shot fetch. Each benchmark is its own
// program linking only qrcore, so these live in a header. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/proto.h"
#include "support/qrtest.h"

inline uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

inline void sleepMs(int ms) {
    timespec rest{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// Soft limit of open files up to the hard limit; the new soft limit.
inline uint64_t raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// A fresh directory under /tmp that other users may read (nginx's worker
// may run as another user); empty on failure.
inline std::string makeScratchDir(const char* tag) {
    std::string pattern = std::string("/tmp/qrbench-") + tag + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return "";
    chmod(buffer.data(), 0755);
    return buffer.data();
}

// Scratch directories go once their run is over; a failed run keeps its
// own for a look at the logs.
inline void removeScratchDir(const std::string& dir) {
    if (dir.rfind("/tmp/qrbench-", 0) != 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

inline sockaddr_in loopbackAddress(const std::string& ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    return address;
}

// Connects, sends the request (if any), reads to end of stream; empty on failure.
inline std::string fetchOnce(const std::string& ip, uint16_t port, const std::string& request = "",
                             int timeoutMs = 5000) {
    int fd = connectTo(ip, port, timeoutMs);
    if (fd < 0) return "";
    std::string data;
    if (request.empty() || sendAll(fd, request)) data = readAll(fd, timeoutMs);
    close(fd);
    return data;
}

// ---- processes --------------------------------------------------------------

// CPU time of a process, all its threads, user plus system, in ms; -1 if gone.
inline double processCpuMs(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // After "pid (comm)": field 3 is the state; utime and stime are 14 and 15.
    const char* at = stat.c_str() + end + 2;
    unsigned long long utime = 0, stime = 0;
    if (sscanf(at, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" figure of /proc/<pid>/status in kB; -1 if absent.
inline long processStatusKb(pid_t pid, const char* label) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(label);
    if (at == std::string::npos) return -1;
    return strtol(status.c_str() + at + strlen(label), nullptr, 10);
}

// A program in dir with standard input from /dev/null and its output in
// dir/stdout.txt and dir/stderr.txt; -1 on failure.
inline pid_t spawnIn(const std::string& dir, const std::vector<std::string>& argv) {
    SPAWN_SPEC spec;
    spec.argv = argv;
    spec.dir = dir;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    return spawnProgram(spec);
}

// True once the process has ended (and is reaped).
inline bool hasExited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, up to waitMs for the end, then SIGKILL.
inline void stopProcess(pid_t pid, int waitMs = 5000) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    uint64_t deadline = monotonicNs() + static_cast<uint64_t>(waitMs) * 1000000ull;
    while (monotonicNs() < deadline) {
        if (hasExited(pid)) return;
        sleepMs(10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Polls until something accepts connections on ip:port, or the process has
// ended, or waitMs has passed.
inline bool waitForListener(pid_t pid, const std::string& ip, uint16_t port, int waitMs) {
    uint64_t deadline = monotonicNs() + static_cast<uint64_t>(waitMs) * 1000000ull;
    while (monotonicNs() < deadline) {
        if (kill(pid, 0) != 0) return false;
        int fd = connectTo(ip, port, 200);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        sleepMs(20);
    }
    return false;
}

// qrserve headless in a fresh scratch directory, bound to ip; -1 on failure.
inline pid_t startHeadlessQrserve(const std::string& ip, const char* binary, std::string* dirOut) {
    if (access(binary, X_OK) != 0) {
        fprintf(stderr, "no qrserve at %s: build the qrserve target first\n", binary);
        return -1;
    }
    std::string dir = makeScratchDir("qrserve");
    if (dir.empty()) return -1;
    *dirOut = dir;
    // Every game server the benchmarks announce comes from one address.
    std::string settings = settingsWithHostName(ip) +
                           settingsKey("Limits", {"\"Servers Per Address\"=dword:00002000",
                                                  "\"Servers Per Network\"=dword:00002000"});
    if (!writeFile(dir + "/qrserve.reg", settings)) return -1;
    pid_t pid = spawnIn(dir, {binary});
    if (pid < 0) return -1;
    if (!waitForListener(pid, ip, PORT_LIST, 10000)) {
        stopProcess(pid);
        return -1;
    }
    return pid;
}

// ---- game servers -------------------------------------------------------------

// The 42-byte announcement. A name of more than 33 characters runs on into
// the players, maxPlayers, flags and version bytes, which is how a listed
// name reaches 40 characters.
inline std::string announcementBytes(uint16_t port, const std::string& name) {
    std::string bytes(SERVER_ANNOUNCEMENT_SIZE, '\0');
    bytes[0] = static_cast<char>(port & 0xFF);
    bytes[1] = static_cast<char>(port >> 8);
    bytes[35] = 4;    // players
    bytes[36] = 16;   // maxPlayers
    bytes[37] = 2;    // public, battle
    memcpy(&bytes[38], "1.05", 4);
    memcpy(&bytes[2], name.data(), std::min<size_t>(name.size(), 40));
    return bytes;
}

// A name of exactly length characters (at most 40), unique by index, with no
// zero byte.
inline std::string gameServerName(int index, size_t length) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "Bench server %05d ", index);
    std::string name = prefix;
    while (name.size() < length) name += static_cast<char>('a' + name.size() % 26);
    name.resize(length);
    return name;
}

// Opens count registration connections to ip and announces each (port
// 20000 + index, a name of nameLength characters). The sockets stay open in
// fds; false if any connect or send failed.
inline bool announceServers(const std::string& ip, int count, size_t nameLength, std::vector<int>* fds) {
    for (int i = 0; i < count; i++) {
        int fd = connectTo(ip, PORT_REGISTER, 3000);
        if (fd < 0) return false;
        fds->push_back(fd);
        std::string bytes = announcementBytes(static_cast<uint16_t>(20000 + i), gameServerName(i, nameLength));
        if (!sendAll(fd, bytes)) return false;
    }
    return true;
}

inline void closeAllFds(std::vector<int>* fds) {
    for (int fd : *fds) close(fd);
    fds->clear();
}

// The size of the list packet for count servers with names of nameLength.
inline size_t listPacketBytes(int count, size_t nameLength) {
    return LIST_HEADER_SIZE + static_cast<size_t>(count) * (7 + nameLength);
}

// Fetches the list packet until it has the expected size; the packet, or
// empty when it never got there within waitMs.
inline std::string waitForListPacket(const std::string& ip, size_t expected, int waitMs) {
    uint64_t deadline = monotonicNs() + static_cast<uint64_t>(waitMs) * 1000000ull;
    while (monotonicNs() < deadline) {
        std::string packet = fetchOnce(ip, PORT_LIST);
        if (packet.size() == expected) return packet;
        sleepMs(50);
    }
    return "";
}

// Registrations the list server has closed (a keep-alive byte is all it sends).
inline int closedRegistrations(const std::vector<int>& games) {
    int closed = 0;
    for (int fd : games) {
        char byte;
        pollfd waiter{fd, POLLIN, 0};
        if (poll(&waiter, 1, 0) > 0 && recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) closed++;
    }
    return closed;
}

// nginx's configuration for one worker serving the files of dir/www at
// listen (address:port and any listen parameters) without keep-alive;
// types holds the http block's own lines (default type, gzip).
inline std::string nginxConfig(const std::string& dir, const std::string& listen, const std::string& types) {
    return "worker_processes 1;\n"
           "daemon off;\n"
           "master_process on;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log warn;\n"
           "worker_rlimit_nofile 16384;\n"
           "events { worker_connections 8192; }\n"
           "http {\n"
           "  access_log off;\n"
           "  sendfile on;\n"
           "  keepalive_timeout 0;\n" + types +
           "  client_body_temp_path " + dir + "/body;\n"
           "  server {\n"
           "    listen " + listen + ";\n"
           "    root " + dir + "/www;\n"
           "  }\n"
           "}\n";
}
