// The tests' service manager (see store_manager.h).
#include "support/store_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "support/qrtest.h"

// Receives datagrams on a Unix socket, keeps the file descriptors that arrive with them under
// names, and passes them on to programs started later. A background thread turns each notice into
// a change of the store, and the lock guards the store between that thread and the tests. Draining
// stops the thread, empties the socket on the caller's thread and starts the thread again, so
// there is one reader at a time. The manager must be opened before programs are started under it
// and closed last.
static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// All lines are read before anything is changed, so FDNAME= counts wherever it stands in the
// notice. The descriptors in fds already belong to this process: each is either stored or closed
// here.
static void applyNotice(STORE_MANAGER* manager, const std::string& text, const std::vector<int>& fds) {
    std::string name = "stored";
    bool add = false, remove = false;
    for (const std::string& line : lines(text)) {
        if (line == "FDSTORE=1") add = true;
        if (line == "FDSTOREREMOVE=1") remove = true;
        if (line.rfind("FDNAME=", 0) == 0) name = line.substr(7);
    }
    std::lock_guard<std::mutex> guard(manager->lock);
    // STORED does not close its descriptor, so that happens before the entries go. Removal runs
    // before adding, so a notice asking for both replaces what the name held.
    if (remove) {
        for (const STORED& stored : manager->store)
            if (stored.name == name) close(stored.fd);
        std::erase_if(manager->store, [&](const STORED& stored) { return stored.name == name; });
    }
    for (int fd : fds) {
        if (add)
            manager->store.push_back({name, fd});
        else
            close(fd);
    }
}

// One notice; false when none was waiting.
static bool receiveNotice(STORE_MANAGER* manager, int waitMs) {
    pollfd waiter{manager->socket, POLLIN, 0};
    if (poll(&waiter, 1, waitMs) <= 0) return false;
    char text[4096];
    // Room for 64 descriptors in one notice, aligned because the control headers are read in
    // place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
    iovec part{text, sizeof text - 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The received descriptors are close-on-exec from the start, so a program started meanwhile by
    // another thread does not inherit them.
    ssize_t got = recvmsg(manager->socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0) return false;
    std::vector<int> fds;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too: with two descriptors 8 bytes remain after the
        // subtraction, and 8 / 4 gives 2.
        size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* at = reinterpret_cast<const int*>(CMSG_DATA(header));
        fds.insert(fds.end(), at, at + count);
    }
    applyNotice(manager, std::string(text, static_cast<size_t>(got)), fds);
    return true;
}

static void serve(STORE_MANAGER* manager) {
    // Reset before the thread exists; after a drain the flag is still true and the new thread
    // would end at once.
    manager->stop = false;
    manager->thread = std::thread([manager] {
        while (!manager->stop) receiveNotice(manager, 20);
    });
}

bool openStoreManager(STORE_MANAGER* manager) {
    manager->path = makeTempDir() + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, manager->path.c_str(), sizeof address.sun_path - 1);
    manager->socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(manager->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    serve(manager);
    return true;
}

void closeStoreManager(STORE_MANAGER* manager) {
    manager->stop = true;
    // The thread was never started when opening failed at bind.
    if (manager->thread.joinable()) manager->thread.join();
    // No lock is needed once the thread has been joined.
    for (const STORED& stored : manager->store) close(stored.fd);
    manager->store.clear();
    if (manager->socket >= 0) close(manager->socket);
    std::filesystem::remove_all(std::filesystem::path(manager->path).parent_path());
}

// What a crash leaves: every notice sent before it taken in.
void drainStoreManager(STORE_MANAGER* manager) {
    manager->stop = true;
    manager->thread.join();
    // With a wait of 0 the loop ends as soon as nothing is queued. Datagrams already sent stay in
    // the socket after their sender dies.
    while (receiveNotice(manager, 0)) {
    }
    serve(manager);
}

size_t storedCount(STORE_MANAGER* manager, const std::string& prefix) {
    std::lock_guard<std::mutex> guard(manager->lock);
    return static_cast<size_t>(std::count_if(manager->store.begin(), manager->store.end(),
                                             [&](const STORED& s) { return s.name.rfind(prefix, 0) == 0; }));
}

std::string newestStateName(STORE_MANAGER* manager) {
    std::lock_guard<std::mutex> guard(manager->lock);
    std::string newest;
    // Entries are appended as they arrive, so the last match is the newest.
    for (const STORED& stored : manager->store)
        if (stored.name.rfind("state-", 0) == 0) newest = stored.name;
    return newest.empty() ? "none" : newest;
}


pid_t spawnUnderManager(STORE_MANAGER* manager, const std::string& program, const std::string& dir, bool handStore) {
    std::vector<int> fds;
    std::string names;
    if (handStore) {
        std::lock_guard<std::mutex> guard(manager->lock);
        for (const STORED& stored : manager->store) {
            fds.push_back(stored.fd);
            // Names are joined in the order of fds, since the receiver pairs them by position.
            names += (names.empty() ? "" : ":") + stored.name;
        }
    }
    std::string notify = manager->path;
    SPAWN_SPEC spec;
    spec.argv = {program};
    spec.dir = dir;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    int top = 2;
    for (int fd : fds) top = std::max(top, fd);
    // Indexed by descriptor number and never shorter than 3, so the closing in the child leaves 0
    // to 2 alone.
    std::vector<bool> stored(static_cast<size_t>(top) + 1, false);
    for (int fd : fds) stored[static_cast<size_t>(fd)] = true;
    // After the fork only closes and moves into memory made before it:
    // first whatever is not stored, so the moves need no room beyond it.
    spec.enterChild = [fds, stored, names, notify]() mutable {
        int count = static_cast<int>(fds.size());
        for (int fd = 3; fd < static_cast<int>(stored.size()); fd++)
            if (!stored[static_cast<size_t>(fd)]) close(fd);
        close_range(static_cast<unsigned>(stored.size()), ~0u, 0);
        // Sources inside the target range move above it first, or a dup2 could overwrite one still
        // to be copied. Stored as {4, 3}, both are below 5 and move to 5 and 6; then 5 goes to 3
        // and 6 to 4.
        for (int& fd : fds) {
            if (fd >= 3 + count) continue;
            int moved = fcntl(fd, F_DUPFD, 3 + count);
            close(fd);
            fd = moved;
        }
        // dup2 leaves close-on-exec off on the copy, so descriptors 3 and up survive the exec
        // although they were received with it on.
        for (int i = 0; i < count; i++) dup2(fds[static_cast<size_t>(i)], 3 + i);
        close_range(3 + static_cast<unsigned>(count), ~0u, 0);
        setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        setenv("FDSTORE", "8300", 1);
        if (!fds.empty()) {
            setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
            setenv("LISTEN_FDNAMES", names.c_str(), 1);
            // Set in the child because its pid is not known before the fork.
            setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        }
        return true;
    };
    return spawnProgram(spec);
}

void crashUnderManager(STORE_MANAGER* manager, pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Comes after the wait: a dead process can send nothing more, so the drain cannot miss a late
    // notice.
    drainStoreManager(manager);
}
