// The real qrserve with standard error as the journal: JOURNAL_STREAM
// names the file its standard error goes to, and each event is one line
// there with its syslog priority: refused registrations (a flood counted,
// not written a hundred times), announcement time-outs, a peer's link up
// and down (each time it happens), a save that fails, a log on a full disk and its recovery, a
// fatal message; and no event line when standard error is not the journal.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/qrtest.h"

namespace {

const std::string SERVER_FULL(std::string("Server full") + '\0');

// The device and inode of a file as JOURNAL_STREAM gives them.
std::string streamOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return "";
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Starts qrserve headless in dir (its qrserve.reg already there) on ip,
// with JOURNAL_STREAM naming dir's file journalName: stderr.txt, its
// standard error, makes that the journal. Empty: JOURNAL_STREAM unset.
bool startJournaled(QRSERVE_PROCESS* server, const std::string& ip, const std::string& dir,
                    const std::string& journalName = "stderr.txt") {
    server->dir = dir;
    server->ip = ip;
    // Made first so the name keeps its inode when the child opens it.
    writeFile(dir + "/stderr.txt", "");
    std::string stream;
    if (!journalName.empty()) {
        if (journalName != "stderr.txt") writeFile(dir + "/" + journalName, "");
        stream = streamOf(dir + "/" + journalName);
    }
    pid_t pid = spawnQrserve(dir, [stream] {
        if (stream.empty()) return unsetenv("JOURNAL_STREAM") == 0;
        return setenv("JOURNAL_STREAM", stream.c_str(), 1) == 0;
    });
    if (pid < 0) return false;
    server->pid = pid;
    bool up = waitUntil([&] {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            server->pid = -1;
            return true;
        }
        return isListening(ip, 10053) && isListening(ip, 10057);
    });
    return up && server->pid > 0;
}

std::vector<std::string> eventLines(const std::string& dir) {
    std::string text = readFile(dir + "/stderr.txt");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] == '<') lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool hasEvent(const std::string& dir, const std::string& line) {
    for (const std::string& seen : eventLines(dir))
        if (seen == line) return true;
    return false;
}

std::string startLine(const std::string& ip) {
    return "<6>event=start version=" QRSERVE_VERSION " host=" + ip + " address=" + ip;
}

std::string limits(const std::string& ip, const std::vector<std::string>& values) {
    return settingsWithHostName(ip) + settingsKey("Limits", values);
}

// One registration from source holds the only slot it may; it shows in
// the dump once qrserve has taken it.
int holdTheOnlySlot(const std::string& source, const std::string& ip) {
    int holder = connectFrom(source, ip, 10054);
    if (holder < 0 || !sendAll(holder, makeAnnouncement(7777, "holder", 1, 8, 0, "0.5b"))) return -1;
    waitUntil([&] { return fetch(ip, 10057).find("holder") != std::string::npos; });
    return holder;
}

TEST(JournalProcess, AFloodOfRefusedRegistrationsIsOneLineAndACount) {
    const std::string ip = "127.0.21.1", source = "127.0.21.2";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", limits(ip, {"\"Servers Per Address\"=dword:00000001"}));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startJournaled(&server, ip, dir));
    int holder = holdTheOnlySlot(source, ip);
    ASSERT_GE(holder, 0);
    for (int i = 0; i < 100; i++) {
        int fd = connectFrom(source, ip, 10054);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(readAll(fd), SERVER_FULL) << i;
        close(fd);
    }
    const std::string refused = "<4>event=registration-refused reason=address_limit address=" + source;
    EXPECT_EQ(eventLines(dir), (std::vector<std::string>{startLine(ip), refused}));
    // The count follows before the next line.
    EXPECT_EQ(stopQrserve(&server), 0);
    close(holder);
    EXPECT_EQ(eventLines(dir), (std::vector<std::string>{startLine(ip), refused, refused + " repeats=99",
                                                         "<6>event=stop"}));
}

// The network limit's refusal names the network too.
TEST(JournalProcess, ARefusalByTheNetworkLimitNamesTheNetwork) {
    const std::string ip = "127.0.21.3";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", limits(ip, {"\"Servers Per Network\"=dword:00000001",
                                                "\"Network Prefix\"=dword:00000014"}));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startJournaled(&server, ip, dir));
    int holder = holdTheOnlySlot("127.0.23.4", ip);
    ASSERT_GE(holder, 0);
    int fd = connectFrom("127.0.31.200", ip, 10054);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readAll(fd), SERVER_FULL);
    close(fd);
    EXPECT_TRUE(waitUntil([&] {
        return hasEvent(dir, "<4>event=registration-refused reason=network_limit address=127.0.31.200 "
                             "network=127.0.16.0/20");
    })) << readFile(dir + "/stderr.txt");
    EXPECT_EQ(stopQrserve(&server), 0);
    close(holder);
}

TEST(JournalProcess, ARegistrationThatNeverAnnouncesTimesOut) {
    const std::string ip = "127.0.21.5", source = "127.0.21.6";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", limits(ip, {"\"Announcement Deadline\"=dword:00000001"}));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startJournaled(&server, ip, dir));
    int fd = connectFrom(source, ip, 10054);
    ASSERT_GE(fd, 0);
    STREAM_READ got = readToTheEnd(fd, 10000);
    close(fd);
    EXPECT_TRUE(got.clean) << got.end;
    EXPECT_TRUE(waitUntil([&] { return hasEvent(dir, "<5>event=announcement-timeout address=" + source); }));
    EXPECT_EQ(stopQrserve(&server), 0);
}

// A fake peer on a loopback address of its own, named in Servers.txt:
// qrserve connects to it, and it hangs up.
TEST(JournalProcess, APeerLinkUpAndDown) {
    const std::string ip = "127.0.21.10", peer = "127.0.21.11";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName(ip));
    writeFile(dir + "/Servers.txt", ip + "\n" + peer + "\n");
    int listener = listenOn(peer, 10056);
    ASSERT_GE(listener, 0);
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startJournaled(&server, ip, dir));
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);
    int link = accept(listener, nullptr, nullptr);
    ASSERT_GE(link, 0);
    close(listener);  // tried again, it is not reached
    const std::string up = "<5>event=peer-up peer=" + peer + " address=" + peer + " reason=\"connected to it\"";
    EXPECT_TRUE(waitUntil([&] { return hasEvent(dir, up); }));
    // An orderly end, whatever qrserve has sent meanwhile (a close with
    // bytes unread would be a reset).
    shutdown(link, SHUT_WR);
    const std::string down = "<4>event=peer-down peer=" + peer + " address=" + peer + " reason=closed";
    EXPECT_TRUE(waitUntil([&] { return hasEvent(dir, down); }, 10000));
    close(link);
    EXPECT_TRUE(waitUntil(
        [&] {
            return hasEvent(dir, "<4>event=peer-not-reached peer=" + peer + " address=" + peer +
                                     " reason=\"connect failed\"");
        },
        30000));
    EXPECT_EQ(stopQrserve(&server), 0);
    // The log keeps its own lines.
    std::string log = readFile(dir + "/qrserve.log");
    EXPECT_NE(log.find("SNET: Peer " + peer + " up (connected to it)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SNET: Peer " + peer + " down (closed)\r\n"), std::string::npos) << log;
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

size_t eventsSeen(const std::string& dir, const std::string& line) {
    size_t count = 0;
    for (const std::string& seen : eventLines(dir)) count += seen == line;
    return count;
}

// A peer that hangs up three times in well under a minute: each outage and
// each return is in the log and the journal as it happens, in order, not
// held back as a count.
TEST(JournalProcess, EveryOutageOfAPeerIsToldWhenItHappens) {
    const std::string ip = "127.0.21.12", peer = "127.0.21.13";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName(ip));
    writeFile(dir + "/Servers.txt", ip + "\n" + peer + "\n");
    int listener = listenOn(peer, 10056);
    ASSERT_GE(listener, 0);
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startJournaled(&server, ip, dir));
    const std::string upLine = "SNET: Peer " + peer + " up (connected to it)\r\n";
    const std::string downLine = "SNET: Peer " + peer + " down (closed)\r\n";
    const std::string up = "<5>event=peer-up peer=" + peer + " address=" + peer + " reason=\"connected to it\"";
    const std::string down = "<4>event=peer-down peer=" + peer + " address=" + peer + " reason=closed";
    for (size_t outage = 1; outage <= 3; outage++) {
        SCOPED_TRACE(outage);
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(poll(&waiting, 1, 20000), 1);
        int link = accept(listener, nullptr, nullptr);
        ASSERT_GE(link, 0);
        EXPECT_TRUE(waitUntil([&] { return countOf(readFile(dir + "/qrserve.log"), upLine) == outage; }, 10000));
        EXPECT_TRUE(waitUntil([&] { return eventsSeen(dir, up) == outage; }, 10000));
        shutdown(link, SHUT_WR);
        EXPECT_TRUE(waitUntil([&] { return countOf(readFile(dir + "/qrserve.log"), downLine) == outage; }, 10000))
            << readFile(dir + "/qrserve.log");
        EXPECT_TRUE(waitUntil([&] { return eventsSeen(dir, down) == outage; }, 10000));
        close(link);
        std::string log = readFile(dir + "/qrserve.log");
        EXPECT_EQ(log.rfind(downLine), log.size() - downLine.size()) << "the last word is not the state: " << log;
    }
    close(listener);
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_EQ(countOf(readFile(dir + "/qrserve.log"), "times in the last minute"), 0u);
    std::filesystem::remove_all(dir);
}

// The save at shutdown cannot make its temporary file while a directory
// holds its name (root included); the journal gets an error event in
// place of the plain line.
TEST(JournalProcess, ASaveThatFailsIsAnError) {
    const std::string ip = "127.0.21.15";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName(ip));
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startJournaled(&server, ip, dir));
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/qrserve.reg.tmp"));
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_TRUE(hasEvent(dir, "<3>event=failure what=\"save the counters to qrserve.reg\" error=\"File exists\""))
        << readFile(dir + "/stderr.txt");
    EXPECT_EQ(readFile(dir + "/stderr.txt").find("qrserve: cannot"), std::string::npos);
}

// A small file system of the child's own (a tmpfs in a mount namespace of
// its own) on path; false when this host cannot make one.
bool mountSmallDisk(const std::string& path) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") == 0;
}

bool smallDisksAvailable(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) _exit(mountSmallDisk(path) ? 0 : 1);
    return waitExit(pid, 5000) == 0;
}

// Fills the file system that holds path until it has no room left.
bool fillDisk(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
}

// A stranger on the servernet port is one log line; from a new address
// each time, so the line is written, not counted.
bool oneLogLine(const std::string& ip, int n) {
    int fd = connectFrom("127.0.22." + std::to_string(n), ip, 10056);
    if (fd < 0) return false;
    readAll(fd);
    close(fd);
    return true;
}

// qrserve runs in a small disk of its own; standard error stays outside
// it. Once the disk is full the log cannot be written, and once there is
// room again it can.
TEST(JournalProcess, ALogOnAFullDiskFailsAndRecovers) {
    const std::string ip = "127.0.21.40";
    std::string dir = makeTempDir();
    std::string disk = dir + "/disk";
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    if (!smallDisksAvailable(disk)) GTEST_SKIP() << "no mount namespace and tmpfs here (root needed)";
    writeFile(dir + "/stderr.txt", "");
    std::string stream = streamOf(dir + "/stderr.txt"), settings = settingsWithHostName(ip);
    SPAWN_SPEC spec;
    spec.argv = {QRSERVE_BIN};
    spec.dir = disk;
    spec.outPath = dir + "/stdout.txt";
    spec.errPath = dir + "/stderr.txt";
    spec.enterChild = [&] {
        return mountSmallDisk(disk) && writeFile(disk + "/qrserve.reg", settings) &&
               setenv("JOURNAL_STREAM", stream.c_str(), 1) == 0;
    };
    QRSERVE_PROCESS server;
    server.dir = dir;
    server.pid = spawnProgram(spec);
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(waitUntil([&] { return isListening(ip, 10053) && isListening(ip, 10057); }));
    // The child's disk, as the test sees it.
    std::string seen = "/proc/" + std::to_string(server.pid) + "/root" + disk;
    ASSERT_TRUE(fillDisk(seen + "/filler"));
    const std::string failed = "<3>event=failure what=\"write the log qrserve.log\" error=\"No space left on device\"";
    // A line fits as long as the log's last page has room.
    int n = 1;
    for (; n < 250 && !hasEvent(dir, failed); n++) ASSERT_TRUE(oneLogLine(ip, n));
    ASSERT_TRUE(hasEvent(dir, failed)) << readFile(dir + "/stderr.txt");
    ASSERT_TRUE(std::filesystem::remove(seen + "/filler"));
    ASSERT_TRUE(oneLogLine(ip, n));
    EXPECT_TRUE(waitUntil([&] { return hasEvent(dir, "<5>event=recovery what=\"write the log qrserve.log\""); }));
    EXPECT_NE(readFile(seen + "/qrserve.log").find("SNET: Refused 127.0.22." + std::to_string(n) + " as a stranger"),
              std::string::npos);
    EXPECT_EQ(stopQrserve(&server), 0);
    EXPECT_EQ(readFile(dir + "/stderr.txt").find("qrserve: "), std::string::npos);
}

// A fatal message keeps its priority on each of its lines.
TEST(JournalProcess, AFatalMessageIsAnErrorLineByLine) {
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settingsWithHostName("127.0.21.45") + settingsKey("Log", {"\"Size Limit\"=dword:00000010"}));
    writeFile(dir + "/stderr.txt", "");
    std::string stream = streamOf(dir + "/stderr.txt");
    pid_t pid = spawnQrserve(dir, [stream] { return setenv("JOURNAL_STREAM", stream.c_str(), 1) == 0; });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid, 10000), 1);
    EXPECT_EQ(readFile(dir + "/stderr.txt"),
              "<3>Cannot use setting \"Size Limit\" of key \"Log\" in qrserve.reg, line 7\n"
              "<3>It must be a dword: from 65536 to 4294967295 (bytes)\n");
}

// Standard error that is not the journal (JOURNAL_STREAM unset, or naming
// another file) gets no event line, whatever happens.
TEST(JournalProcess, NoEventLineUnlessStandardErrorIsTheJournal) {
    struct CASE {
        const char* journal;
        const char* ip;
    };
    const CASE cases[] = {
        {"", "127.0.21.20"},
        {"elsewhere.txt", "127.0.21.21"},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.journal);
        const std::string ip = row.ip, source = "127.0.21.30";
        std::string dir = makeTempDir();
        writeFile(dir + "/qrserve.reg", limits(ip, {"\"Servers Per Address\"=dword:00000001"}));
        QRSERVE_PROCESS server;
        ASSERT_TRUE(startJournaled(&server, ip, dir, row.journal));
        int holder = holdTheOnlySlot(source, ip);
        ASSERT_GE(holder, 0);
        int fd = connectFrom(source, ip, 10054);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(readAll(fd), SERVER_FULL);
        close(fd);
        EXPECT_EQ(stopQrserve(&server), 0);
        close(holder);
        EXPECT_EQ(readFile(dir + "/stderr.txt"), "");
        if (*row.journal) {
            EXPECT_EQ(readFile(dir + "/" + row.journal), "");
        }
    }
}

}  // namespace
