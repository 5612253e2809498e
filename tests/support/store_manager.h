// A service manager of the tests' own with a file descriptor store, as
// sd_notify(3) describes it: a datagram socket named in NOTIFY_SOCKET that
// keeps the fds of FDSTORE=1 under their FDNAME= and lets go of a name at
// FDSTOREREMOVE=1; and a start that hands the store back as sd_listen_fds(3)
// describes it (fds 3.., LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID the child's
// own). A thread of its own takes the notices as they come.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct STORED {
    std::string name;
    int fd;
};

struct STORE_MANAGER {
    std::string path;
    int socket = -1;
    std::mutex lock;
    std::vector<STORED> store;
    std::atomic<bool> stop{false};
    std::thread thread;
};

bool openStoreManager(STORE_MANAGER* manager);
// Closes whatever the store still holds.
void closeStoreManager(STORE_MANAGER* manager);
// Every notice already sent taken in (after the sender died).
void drainStoreManager(STORE_MANAGER* manager);
// How many stored fds have a name that starts so.
size_t storedCount(STORE_MANAGER* manager, const std::string& prefix);
// The name of the last state file stored, "none" without one.
std::string newestStateName(STORE_MANAGER* manager);
// program started in dir (output to stdout.txt, stderr.txt) under the
// manager, handed the store when handStore; its pid, reaped by the
// support's reaper.
pid_t spawnUnderManager(STORE_MANAGER* manager, const std::string& program, const std::string& dir, bool handStore);
// SIGKILL, reaped, its notices taken in.
void crashUnderManager(STORE_MANAGER* manager, pid_t pid);
