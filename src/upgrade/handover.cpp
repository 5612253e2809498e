// The old program's side of an upgrade in place: the service's state and
// sockets gathered, the successor started from the program file's path
// with one end of a socket pair, the state sent over it (a memory file)
// with the sockets in bounded batches, and the successor's answer awaited.
// Main thread; the event thread is paused meanwhile (the shell sees to it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "service/service.h"
#include "upgrade/upgrade.h"
#include "upgrade/channel.h"

// Hands a running service to a newly started copy of its program and keeps it here if that copy
// fails. Gathering fills a state and one flat list of descriptors; the state names a socket by its
// place in that list, so the list must keep its order until sent. The calls run
// gatherUpgradeState, startSuccessor, sendUpgradeState, awaitSuccessor, and then either
// releaseToSuccessor or abandonSuccessor. Until the release the peer and server tables keep their
// entries, so the old program can carry on.
extern char** environ;

static char startPath[PATH_MAX];

// Must run before the program file is replaced: afterwards the kernel's link names the old,
// deleted file and the new one would be missed. readlink writes no terminator, hence the byte held
// back; a failed call leaves an empty path.
void rememberProgramPath() {
    ssize_t length = readlink("/proc/self/exe", startPath, sizeof startPath - 1);
    startPath[length > 0 ? length : 0] = 0;
}

const char* programPath() { return startPath; }

// ---- gathering ------------------------------------------------------------------------

static uint32_t addSocket(std::vector<int>* sockets, int fd) {
    sockets->push_back(fd);
    return static_cast<uint32_t>(sockets->size() - 1);
}

static void gatherListeners(UPGRADE_STATE* state, std::vector<int>* sockets) {
    for (NET_HANDLE* listener : listeners) {
        int fd = listener ? netListenerSocket(listener) : -1;
        if (fd >= 0) state->listeners.push_back(addSocket(sockets, fd));
    }
    if (webListenSocket() >= 0) state->listeners.push_back(addSocket(sockets, webListenSocket()));
}

// A connection whose end has come already is left to close here.
static void gatherTable(UPGRADE_STATE* state, std::vector<int>* sockets) {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        if (!serverTable.inUse[slot]) continue;
        NET_HANDLE* connection = serverTable.connection[slot];
        // A used slot without a connection is a mirrored entry. It travels without a socket, and
        // its origin must be a known peer, since the reader refuses a mirrored entry whose link is
        // missing.
        if (!connection) {
            SLOT_STATE mirror;
            exportSlot(slot, &mirror);
            if (peerByAddress(mirror.originIp) >= 0) state->mirrors.push_back(mirror);
            continue;
        }
        NET_EXPORT exported;
        if (netIsClosed(connection) || !netExportHandle(connection, &exported)) continue;
        HANDED_LOCAL local{};
        exportSlot(slot, &local.slot);
        local.socket = addSocket(sockets, exported.sock);
        // Passing a descriptor carries just what the kernel holds, so the bytes kept in the handle
        // travel in the state; without them the stream would have a gap.
        local.unread = std::move(exported.unread);
        local.unsent = std::move(exported.unsent);
        state->locals.push_back(std::move(local));
    }
}

void gatherWaiting(UPGRADE_STATE* state) {
    for (const WAITING_STATE& copy : exportWaitingCopies())
        if (peerByAddress(copy.peerIp) >= 0) state->waiting.push_back(copy);
}

static void gatherPeers(UPGRADE_STATE* state, std::vector<int>* sockets) {
    for (int peer = 0; peer < peerCount; peer++) {
        NET_HANDLE* connection = peerTable[peer].connection;
        NET_EXPORT exported;
        if (!connection || netIsClosed(connection) || !netExportHandle(connection, &exported)) continue;
        HANDED_PEER handed{};
        exportPeerLink(peer, &handed.link);
        handed.socket = addSocket(sockets, exported.sock);
        handed.unread = std::move(exported.unread);
        handed.unsent = std::move(exported.unsent);
        state->peers.push_back(std::move(handed));
    }
}

void gatherFigures(UPGRADE_STATE* state) {
    state->stats = serviceStats;
    state->stats.lastError = nullptr;
    state->period = periodStats;
    // The ring is unrolled oldest first, the order readHistory insists on. In a ring of 10 with
    // next at 3 and 5 samples held, the start is (3 - 5 + 10) % 10 = 8, and the copy takes 8, 9,
    // 0, 1, 2.
    int start = (usageHistoryNext - usageHistoryCount + USAGE_HISTORY_MAX) % USAGE_HISTORY_MAX;
    for (int i = 0; i < usageHistoryCount; i++) state->history.push_back(usageHistory[(start + i) % USAGE_HISTORY_MAX]);
}

void gatherUpgradeState(UPGRADE_STATE* state, std::vector<int>* sockets) {
    *state = UPGRADE_STATE{};
    state->lock = -1;
    sockets->clear();
    // The links first: a mirrored entry goes only with its link.
    gatherPeers(state, sockets);
    gatherListeners(state, sockets);
    gatherTable(state, sockets);
    gatherWaiting(state);
    gatherFigures(state);
    // The lock belongs to the open file: handed on, it stays held throughout.
    if (instanceLockFd() >= 0) state->lock = addSocket(sockets, instanceLockFd());
}

// ---- the successor --------------------------------------------------------------------

static bool isVariable(const char* entry, const char* name) {
    size_t length = strlen(name);
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

constexpr const char* WATCHDOG_PID_VARIABLE = "WATCHDOG_PID";
constexpr size_t PID_DIGITS = 20;

// Built before the fork: the child may only call what is safe after one.
// A watchdog the manager set for this process goes to the successor, so
// its PID is left to fill in there (fillWatchdogPid).
static std::vector<std::string> successorEnvironment(int channel, bool* watchdog) {
    std::vector<std::string> env;
    *watchdog = false;
    for (char** at = environ; *at; at++) {
        if (isVariable(*at, UPGRADE_CHANNEL_VARIABLE)) continue;
        if (isVariable(*at, WATCHDOG_PID_VARIABLE)) {
            *watchdog = atol(*at + strlen(WATCHDOG_PID_VARIABLE) + 1) == getpid();
            if (*watchdog) continue;
        }
        env.push_back(*at);
    }
    env.push_back(std::string(UPGRADE_CHANNEL_VARIABLE) + "=" + std::to_string(channel));
    // This entry has to stay the last one, as startSuccessor finds it with envp.back().
    if (*watchdog) env.push_back(std::string(WATCHDOG_PID_VARIABLE) + "=" + std::string(PID_DIGITS, ' '));
    return env;
}

// In the child: no allocation, only stores.
static void fillWatchdogPid(char* entry) {
    char* digits = entry + strlen(WATCHDOG_PID_VARIABLE) + 1;
    char reversed[PID_DIGITS];
    int count = 0;
    // The digits come out lowest first: 4711 gives 1, 1, 7, 4, which the next loop turns round.
    for (long pid = getpid(); pid > 0 && count < static_cast<int>(PID_DIGITS); pid /= 10)
        reversed[count++] = static_cast<char>('0' + pid % 10);
    for (int i = 0; i < count; i++) digits[i] = reversed[count - 1 - i];
    digits[count] = 0;
}

bool startSuccessor(const char* path, SUCCESSOR* successor, std::string* why) {
    *successor = SUCCESSOR{-1, -1};
    int pair[2];
    // Both ends close on exec. The child clears that flag on its own end alone, so the successor
    // does not inherit the parent's end.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        *why = std::string("no channel to a new program: ") + strerror(errno);
        return false;
    }
    bool watchdog = false;
    std::vector<std::string> env = successorEnvironment(pair[1], &watchdog);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    char* watchdogEntry = watchdog ? envp.back() : nullptr;
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path), nullptr};
    sigset_t none;
    // The signal mask passes through fork and execve, so without an empty one signals blocked here
    // would stay blocked in the successor.
    sigemptyset(&none);
    pid_t pid = fork();
    if (pid == 0) {
        fcntl(pair[1], F_SETFD, 0);
        // This waits for the fork because getpid then gives the child's PID, which execve keeps.
        if (watchdogEntry) fillWatchdogPid(watchdogEntry);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path, argv, envp.data());
        // Reached when execve has failed. _exit leaves the parent's exit handlers and buffered
        // output alone, and successorEnded reads 127 as a failed start.
        _exit(127);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        *why = std::string("cannot start a new program: ") + strerror(errno);
        return false;
    }
    *successor = SUCCESSOR{pid, pair[0]};
    return true;
}

static int stateFile(const std::string& bytes) {
    int fd = memfd_create("qrserve-state", MFD_CLOEXEC);
    if (fd < 0) return -1;
    // A short write counts as a failure. A full one leaves the file offset at the end, and a
    // passed descriptor shares that offset, so the receiver has to read from position 0.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendUpgradeState(const SUCCESSOR& successor, const std::string& bytes, const std::vector<int>& sockets,
                      std::string* why) {
    int file = stateFile(bytes);
    if (file < 0) {
        *why = std::string("cannot hold the state in memory: ") + strerror(errno);
        return false;
    }
    bool sent = sendChannelFds(successor.channel, CHANNEL_STATE, static_cast<uint32_t>(sockets.size()), &file, 1);
    close(file);
    // 450 sockets go as 200 from place 0, 200 from place 200 and 50 from place 400; the first
    // failure ends the loop.
    for (size_t at = 0; sent && at < sockets.size(); at += CHANNEL_FDS_MAX) {
        size_t count = std::min(sockets.size() - at, static_cast<size_t>(CHANNEL_FDS_MAX));
        sent = sendChannelFds(successor.channel, CHANNEL_SOCKETS, static_cast<uint32_t>(at), sockets.data() + at,
                              count);
    }
    if (!sent) *why = std::string("the new program did not take the state: ") + strerror(errno);
    return sent;
}

static bool successorEnded(const SUCCESSOR& successor, std::string* why) {
    int status = 0;
    // Zero means that the child still runs. A match also reaps it, so a later waitpid in
    // abandonSuccessor gets -1, which counts as ended there.
    if (waitpid(successor.pid, &status, WNOHANG) != successor.pid) return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        *why = "the new program could not be started";
    else if (WIFEXITED(status))
        *why = "the new program ended with status " + std::to_string(WEXITSTATUS(status));
    else
        *why = "the new program ended by signal " + std::to_string(WTERMSIG(status));
    return true;
}

// The refusal's text, or the ready word.
bool awaitSuccessor(const SUCCESSOR& successor, std::string* why) {
    uint32_t start = monotonicMs();
    bool channelOpen = true;
    while (monotonicMs() - start < UPGRADE_READY_MS) {
        pollfd wait{successor.channel, POLLIN, 0};
        // A closed channel wakes poll too. The receive then fails, and the loop goes on without
        // the channel to learn from the exit status why the successor ended. The 50 ms bound lets
        // that status be checked while nothing arrives.
        if (channelOpen && poll(&wait, 1, 50) > 0) {
            std::string answer;
            if (receiveChannelText(successor.channel, &answer)) {
                if (answer == CHANNEL_READY) return true;
                *why = answer.empty() ? "the new program refused the state" : answer;
                return false;
            }
            channelOpen = false;
        } else if (!channelOpen) {
            usleep(20 * 1000);
        }
        if (successorEnded(successor, why)) return false;
    }
    *why = "the new program did not get ready within " + std::to_string(UPGRADE_READY_MS / 1000) + " s";
    return false;
}

// One that refused ends by itself; one that hangs is ended.
void abandonSuccessor(SUCCESSOR* successor) {
    if (successor->channel >= 0) close(successor->channel);
    successor->channel = -1;
    // Zero or -1 must not reach kill, which takes them for a process group or for every process it
    // may signal.
    if (successor->pid <= 0) return;
    // A hundred tries 10 ms apart give about a second before the kill; the waitpid after it reaps
    // the child.
    for (int i = 0; i < 100; i++) {
        if (waitpid(successor->pid, nullptr, WNOHANG) != 0) {
            successor->pid = -1;
            return;
        }
        usleep(10 * 1000);
    }
    kill(successor->pid, SIGKILL);
    waitpid(successor->pid, nullptr, 0);
    successor->pid = -1;
}

void releaseToSuccessor(SUCCESSOR* successor) {
    for (int peer = 0; peer < peerCount; peer++) {
        if (peerTable[peer].connection) netForsake(peerTable[peer].connection);
        peerTable[peer].connection = nullptr;
    }
    for (int slot = 0; slot < MAX_SERVERS; slot++)
        if (serverTable.inUse[slot] && serverTable.connection[slot]) netForsake(serverTable.connection[slot]);
    for (NET_HANDLE*& listener : listeners) {
        if (listener) netForsake(listener);
        listener = nullptr;
    }
    // The go word follows the last netForsake, so the successor is not told to start while this
    // side still holds its handles.
    sendChannelText(successor->channel, CHANNEL_GO);
    close(successor->channel);
    successor->channel = -1;
}
