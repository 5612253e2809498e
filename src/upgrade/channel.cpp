// Messages on the socket pair between a program and its successor.
// Main thread.
#include "upgrade/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/base.h"

bool sendChannelFds(int channel, uint32_t kind, uint32_t number, const int* fds, size_t count) {
    uint8_t words[8];
    putU32(words, kind);
    putU32(words + 4, number);
    iovec part{words, sizeof words};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * count));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
    ssize_t sent;
    do sent = sendmsg(channel, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof words);
}

static void closeReceived(msghdr* message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(message); header; header = CMSG_NXTHDR(message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            close(fd);
        }
    }
}

bool receiveChannelFds(int channel, uint32_t kind, uint32_t* number, int* fds, size_t maximum, size_t* count) {
    uint8_t words[8];
    iovec part{words, sizeof words};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * maximum));
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t got;
    do got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    bool fits = got == sizeof words && getU32(words) == kind && !(message.msg_flags & MSG_CTRUNC) && header &&
                header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                !CMSG_NXTHDR(&message, header);
    if (!fits) {
        closeReceived(&message);
        return false;
    }
    *count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    memcpy(fds, CMSG_DATA(header), sizeof(int) * *count);
    *number = getU32(words + 4);
    return true;
}

bool sendChannelText(int channel, const std::string& text) {
    ssize_t sent;
    do sent = send(channel, text.data(), text.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(text.size());
}

bool receiveChannelText(int channel, std::string* text) {
    char buffer[512];
    ssize_t got;
    do got = recv(channel, buffer, sizeof buffer, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    text->assign(buffer, static_cast<size_t>(got));
    return true;
}
