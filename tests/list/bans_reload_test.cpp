// A reload reads Banned.txt on a thread of its own: a real qrserve whose
// Banned.txt is a named pipe keeps answering while the pipe gives nothing,
// and a SIGHUP that comes during the read puts the latest file in force.
// Each test has its own 127.0.66.x addresses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "proto/proto.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"

namespace {

const std::string EMPTY_LIST("\x07LIST\x01\x01", 7);

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

// The write end of the pipe, once the server's read has opened the other;
// -1 when no read opens it within waitMs.
int openForTheReader(const std::string& path, int waitMs = 5000) {
    int fd = -1;
    waitUntil([&] {
        fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || errno != ENXIO;
    }, waitMs);
    return fd;
}

// A registration from source: true when it is taken (not closed at once).
bool registrationKept(const std::string& source, const std::string& ip, uint16_t port) {
    int fd = connectFrom(source, ip, PORT_REGISTER);
    if (fd < 0) return false;
    sendAll(fd, makeAnnouncement(port, "g" + std::to_string(port), 1, 8, 0, "1"));
    STREAM_READ answer = readToTheEnd(fd, 300);
    close(fd);
    return !answer.clean && answer.end == "no end in time";
}

}  // namespace

TEST(ReloadBans, TheLoopServesWhileBannedTxtIsReadAndASecondHangUpReadsAgain) {
    const std::string ip = "127.0.66.1";
    const std::string first = "127.0.66.5", second = "127.0.66.6";
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    const std::string pipe = dir + "/Banned.txt";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    kill(server.pid, SIGHUP);
    int writer = openForTheReader(pipe);
    ASSERT_GE(writer, 0) << "the reload did not open Banned.txt";
    // The read has the file open and nothing to read yet.
    EXPECT_EQ(fetch(ip, PORT_LIST), EMPTY_LIST) << "the list port waited for Banned.txt";
    // The file may change after the read opened it: a SIGHUP now must bring
    // a read that sees the latest text, whether it comes during this one
    // or after it.
    kill(server.pid, SIGHUP);
    writeFile(dir + "/Banned.txt.new", "; the latest\n" + second + "\n");
    std::filesystem::rename(dir + "/Banned.txt.new", pipe);
    fcntl(writer, F_SETFL, 0);
    EXPECT_EQ(write(writer, (first + "\n").data(), first.size() + 1), static_cast<ssize_t>(first.size() + 1));
    close(writer);

    EXPECT_TRUE(waitUntil([&] { return !registrationKept(second, ip, 7200); }, 10000))
        << "the latest Banned.txt is not in force";
    EXPECT_TRUE(registrationKept(first, ip, 7201)) << "an older read is in force";
    std::string log = readFile(dir + "/qrserve.log");
    EXPECT_GE(countOf(log, "Reloaded (changed: bans)"), 1u) << log;
    EXPECT_EQ(countOf(log, "Reload refused"), 0u) << log;
    EXPECT_EQ(stopQrserve(&server), 0);
}

// A server that stops while its Banned.txt gives nothing stops all the
// same, at once.
TEST(ReloadBans, AStopDoesNotWaitForTheRead) {
    const std::string ip = "127.0.66.2";
    SCRATCH_DIR scratch;
    const std::string& dir = scratch.path;
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir)) << readFile(dir + "/stderr.txt");
    ASSERT_EQ(mkfifo((dir + "/Banned.txt").c_str(), 0600), 0);
    kill(server.pid, SIGHUP);
    int writer = openForTheReader(dir + "/Banned.txt");
    ASSERT_GE(writer, 0);
    EXPECT_EQ(stopQrserve(&server, SIGTERM, 5000), 0);
    close(writer);
}
