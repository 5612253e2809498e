// Test support: processes, scratch directories and blocking sockets.
#include "support/qrtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Runs the server as a child process and talks to it over blocking loopback sockets. startQrserve
// writes a settings file if there is none, forks through spawnQrserve and spawnProgram, and
// watches the kernel's socket table until both ports listen; stopQrserve signals and reaps.
// spawnProgram records its children in spawnedChildren, so reapSpawnedChildren can end those that
// a failed test left. Client connections go through connectWithin, and waitUntil bounds the
// polling waits. makeTempDir returns an empty string on failure, which callers have to check.
std::string makeTempDir() {
    char pattern[] = "/tmp/qrtest.XXXXXX";
    char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Closing flushes the buffer, so a write that fails only then, on a full disk say, still shows
    // in fail().
    out.close();
    return !out.fail();
}

std::string settingsWithHostName(const std::string& hostName) {
    // The blank line at the end closes the section, so the result of settingsKey can be appended
    // directly.
    return "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\Server]\r\n"
           "\"Host Name\"=\"" + hostName + "\"\r\n\r\n";
}

std::string settingsKey(const std::string& subkey, const std::vector<std::string>& values) {
    std::string text = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\" + subkey + "]\r\n";
    for (const std::string& value : values) text += value + "\r\n";
    return text + "\r\n";
}

// A DNS label may have at most 63 characters; this one has 70.
std::string unresolvableName() { return std::string(70, 'q') + ".invalid"; }

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a time-out of
    // 0. The time is not checked while the condition runs, so one that blocks can overrun it.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

static bool listensInTable(const std::string& table, const std::string& ip, uint16_t port) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
    char wanted[32];
    // The table prints the address as the in-memory 32-bit word in hex.
    snprintf(wanted, sizeof wanted, "%08X:%04X", address.s_addr, port);
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

bool isListening(const std::string& ip, uint16_t port) { return listensInTable("/proc/net/tcp", ip, port); }

bool listensInProcessNet(pid_t pid, const std::string& ip, uint16_t port) {
    return listensInTable("/proc/" + std::to_string(pid) + "/net/tcp", ip, port);
}

int waitExit(pid_t pid, int waitMs) {
    int status = 0;
    bool done = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, waitMs);
    // After a time-out the child is not reaped, so the caller can still kill it, as stopQrserve
    // does. A pid that is not a child of this process never matches and uses up the whole wait.
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int openOutput(const std::string& path) {
    if (path.empty()) return open("/dev/null", O_WRONLY);
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// Children still running, so that a test that fails midway leaves none.
static std::vector<pid_t> spawnedChildren;

void reapSpawnedChildren() {
    for (pid_t pid : spawnedChildren) {
        // Only 0 means still running. A child that has ended is reaped by this call, and one
        // waited for elsewhere gives -1; skipping both keeps SIGKILL from a pid that may by now
        // belong to another process.
        if (waitpid(pid, nullptr, WNOHANG) != 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    spawnedChildren.clear();
}

void trackSpawnedChild(pid_t pid) { spawnedChildren.push_back(pid); }

pid_t spawnProgram(const SPAWN_SPEC& spec) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid > 0) spawnedChildren.push_back(pid);
    if (pid != 0) return pid;
    // A test process that dies takes its children with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, its death signal was missed. The child then has a
    // new parent, which the pid taken before the fork reveals.
    if (getppid() != parent) _exit(126);
    if (spec.enterChild && !spec.enterChild()) _exit(126);
    // Comes before the outputs are opened and the program is run, so relative paths for either are
    // taken from dir.
    if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) _exit(127);
    int in = spec.input >= 0 ? spec.input : open("/dev/null", O_RDONLY);
    int out = openOutput(spec.outPath);
    int err = openOutput(spec.errPath);
    // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 stay open in the new
    // program.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Has to follow the dup2 calls, as the descriptors they copy from are usually 3 or above and
    // are closed here.
    if (spec.closeOtherFds) close_range(3, ~0u, 0);
    std::vector<char*> argv;
    for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // the child copied from the test process.
    _exit(127);
}

pid_t spawnQrserve(const std::string& dir, const std::function<bool()>& enterChild) {
    SPAWN_SPEC spec;
    spec.argv = {QRSERVE_BIN};
    spec.dir = dir;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    spec.enterChild = enterChild;
    return spawnProgram(spec);
}

pid_t spawnQrserveToJournal(const std::string& dir) {
    // The file has to exist before the child starts, because JOURNAL_STREAM names it by device and
    // inode. openOutput later truncates it without replacing it, so both numbers stay valid.
    writeFile(dir + "/stderr.txt", "");
    struct stat status {};
    if (stat((dir + "/stderr.txt").c_str(), &status) != 0) return -1;
    std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    return spawnQrserve(dir, [stream] { return setenv("JOURNAL_STREAM", stream.c_str(), 1) == 0; });
}

bool startQrserve(QRSERVE_PROCESS* server, const std::string& ip, std::string dir, int waitMs) {
    if (dir.empty()) dir = makeTempDir();
    server->dir = dir;
    server->ip = ip;
    if (access((dir + "/qrserve.reg").c_str(), F_OK) != 0)
        writeFile(dir + "/qrserve.reg", settingsWithHostName(ip));
    pid_t pid = spawnQrserve(dir);
    if (pid < 0) return false;
    server->pid = pid;
    int status = 0;
    // A time-out returns false with the pid still set, so stopQrserve can end the process.
    return waitUntil(
        [&] {
            // An early exit ends the wait at once and is reaped here. The pid of -1 then makes the
            // result false and keeps stopQrserve from signalling it.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                server->pid = -1;
                return true;
            }
            return isListening(ip, 10053) && isListening(ip, 10057);
        },
        waitMs) && server->pid > 0;
}

int stopQrserve(QRSERVE_PROCESS* server, int signal, int waitMs) {
    if (server->pid <= 0) return -1;
    kill(server->pid, signal);
    int status = waitExit(server->pid, waitMs);
    if (status == -1) {
        kill(server->pid, SIGKILL);
        waitpid(server->pid, nullptr, 0);
    }
    server->pid = -1;
    return status;
}

int connectWithin(const std::string& source, const std::string& ip, uint16_t port, int timeoutMs,
                  int receiveBuffer) {
    // Non-blocking, so connect returns at once and poll can apply the time-out.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int result = 0;
    if (!source.empty()) {
        // The port is picked at connect time, so one source can hold more
        // connections than a bare bind has ports for.
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        result = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (result == 0) result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINPROGRESS) {
        result = -1;
        pollfd waiter{fd, POLLOUT, 0};
        if (poll(&waiter, 1, timeoutMs) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            // Being writable only means that the attempt is over; SO_ERROR tells whether it
            // succeeded or, say, was refused.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            result = error == 0 ? 0 : -1;
        }
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    // Goes back to blocking, because sendAll treats a full send buffer on a non-blocking socket as
    // a failure.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int connectTo(const std::string& ip, uint16_t port, int timeoutMs) { return connectWithin("", ip, port, timeoutMs); }

int connectFrom(const std::string& source, const std::string& ip, uint16_t port) {
    return connectWithin(source, ip, port, 30000);
}

bool sendAll(int fd, const void* bytes, size_t count) {
    const char* at = static_cast<const char*>(bytes);
    while (count > 0) {
        // send may take only part of the bytes, so the loop goes on after those taken.
        // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would
        // end the test program.
        ssize_t sent = send(fd, at, count, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) { return sendAll(fd, bytes.data(), bytes.size()); }

static std::string readUpTo(int fd, size_t limit, int timeoutMs) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (data.size() < limit) {
        // The deadline covers the whole read: with 5000 ms allowed and 1200 gone, the next poll
        // waits at most 3800. A slow trickle of bytes cannot extend it.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) break;
        pollfd waiter{fd, POLLIN, 0};
        if (poll(&waiter, 1, left) != 1) break;
        // Asks for no more than is still wanted, so later bytes stay in the socket for the next
        // read: with a limit of 100 and 60 read, it asks for 40.
        size_t want = std::min(sizeof buffer, limit - data.size());
        ssize_t got = recv(fd, buffer, want, 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

std::string readAll(int fd, int timeoutMs) { return readUpTo(fd, SIZE_MAX, timeoutMs); }

std::string readExactly(int fd, size_t count, int timeoutMs) { return readUpTo(fd, count, timeoutMs); }

STREAM_READ readToTheEnd(int fd, int timeoutMs) {
    STREAM_READ got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiter{fd, POLLIN, 0};
        // Waits in steps of 100 ms and then checks the deadline again, so the call can overrun it
        // by about one step.
        if (poll(&waiter, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // 0 is the other side's orderly close. An error such as a reset leaves clean false, and
        // the bytes read before it are kept.
        got.clean = n == 0;
        got.end = n == 0 ? "end of stream" : strerror(errno);
        return got;
    }
    got.end = "no end in time";
    return got;
}

std::string fetch(const std::string& ip, uint16_t port, int timeoutMs) {
    int fd = connectTo(ip, port, timeoutMs);
    if (fd < 0) return "";
    // The time-out applies to the connect and to the read separately, so a fetch can take up to
    // twice as long. A failed connect and a server that sends nothing both give an empty string.
    std::string data = readAll(fd, timeoutMs);
    close(fd);
    return data;
}

std::string makeAnnouncement(uint16_t port, const std::string& name, uint8_t players,
                             uint8_t maxPlayers, uint8_t flags, const std::string& version) {
    // Starts as all zeros, so a short name or version is padded. The port goes low byte first:
    // 10053, 0x2745, is stored as 45 27.
    std::string bytes(42, '\0');
    bytes[0] = static_cast<char>(port & 0xFF);
    bytes[1] = static_cast<char>(port >> 8);
    // The name field runs from offset 2 to 34. A name of 33 characters or more fills it and leaves
    // no terminator, as the player count follows at 35.
    memcpy(&bytes[2], name.data(), std::min<size_t>(name.size(), 33));
    bytes[35] = static_cast<char>(players);
    bytes[36] = static_cast<char>(maxPlayers);
    bytes[37] = static_cast<char>(flags);
    memcpy(&bytes[38], version.data(), std::min<size_t>(version.size(), 4));
    return bytes;
}

int listenOn(const std::string& ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool enterOwnNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    // Opened after unshare, so the socket belongs to the new namespace and the ioctl calls act on
    // its loopback, which starts out down.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // Adds IFF_UP to the flags just read, so the interface's other flags keep their values.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}
