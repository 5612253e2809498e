// One qrserve a directory: the lock file qrserve.lock, flock'ed for the
// life of the process and holding its PID as decimal text and a newline.
// The lock belongs to the open file, not to the process, so a program
// that replaces this one in place and inherits the descriptor holds it
// on without a moment free; it then writes its own PID. Main thread, at
// start, before any other file of the directory is touched.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/base.h"

static int lockFd = -1;

// The PID a running instance wrote; it writes it right after it took the
// lock, so an empty file is given a moment.
static long readLockPid(int fd) {
    for (int tries = 0; tries < 20; tries++) {
        char text[32] = {};
        ssize_t got = pread(fd, text, sizeof text - 1, 0);
        long pid = 0;
        if (got > 0 && sscanf(text, "%ld", &pid) == 1 && pid > 0) return pid;
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

bool writeInstancePid(int fd, pid_t pid) {
    char text[32];
    int length = snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
    return ftruncate(fd, 0) == 0 && pwrite(fd, text, static_cast<size_t>(length), 0) == length;
}

// Above standard error: a process started with 0 to 2 closed must not
// have its messages written into the lock file.
static int openLockFile() {
    int fd = open(LOCK_FILE_NAME, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

bool takeInstanceLock(std::string* problem) {
    int fd = openLockFile();
    char message[160];
    if (fd < 0) {
        snprintf(message, sizeof message, "Cannot open the lock file %s: %s", LOCK_FILE_NAME, strerror(errno));
        *problem = message;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            long pid = readLockPid(fd);
            if (pid > 0)
                snprintf(message, sizeof message, "qrserve already runs in this directory (pid %ld)", pid);
            else
                snprintf(message, sizeof message, "qrserve already runs in this directory");
        } else {
            snprintf(message, sizeof message, "Cannot lock the lock file %s: %s", LOCK_FILE_NAME, strerror(err));
        }
        close(fd);
        *problem = message;
        return false;
    }
    if (!writeInstancePid(fd, getpid())) {
        snprintf(message, sizeof message, "Cannot write the lock file %s: %s", LOCK_FILE_NAME, strerror(errno));
        close(fd);
        *problem = message;
        return false;
    }
    lockFd = fd;
    return true;
}

bool adoptInstanceLock(int fd, std::string* problem) {
    // On the open file that holds the lock this succeeds at once; on any
    // other it is the lock of someone else.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeInstancePid(fd, getpid())) {
        *problem = std::string("Cannot take over the lock file ") + LOCK_FILE_NAME + ": " + strerror(errno);
        return false;
    }
    lockFd = fd;
    setInstanceLockInherited(false);
    return true;
}

int instanceLockFd() { return lockFd; }

bool setInstanceLockInherited(bool inherited) {
    if (lockFd < 0) return false;
    int flags = fcntl(lockFd, F_GETFD);
    if (flags < 0) return false;
    flags = inherited ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
    return fcntl(lockFd, F_SETFD, flags) == 0;
}

void releaseInstanceLock() {
    if (lockFd < 0) return;
    close(lockFd);
    lockFd = -1;
}
