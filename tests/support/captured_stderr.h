// Standard error of this process, into a file, while a test runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/qrtest.h"

// Points descriptor 2 at the file while the object lives, so whatever writes to it is captured,
// until text() or the destructor puts the old descriptor back.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        return readFile(path_);
    }

private:
    void restore() {
        // Already restored: text() may run before the destructor, or twice.
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};
