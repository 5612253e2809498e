// The web side while files cannot be written: saves of qrserve.reg failing
// on a full disk (through the store's write hooks), the log on /dev/full,
// the usage file shut out. /healthz answers 503 with the reason while any
// of them fails and 200 again once it works; /status.json lists the failing
// files and /metrics counts the failed saves. The snapshots are the main
// loop's own, built from the service's state; and a real qrserve whose
// file system fills up (a small tmpfs, as root) and is freed again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "stats/stats.h"
#include "support/captured_stderr.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"
#include "support/service_fixture.h"
#include "web/web.h"
#include "support/web_fixture.h"

using nlohmann::json;

namespace {

const std::string WEB_IP = "127.0.7.90";

ssize_t fullDiskWrite(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

const FILE_WRITE_HOOKS FULL_DISK{fullDiskWrite, nullptr, nullptr};

class WebFileHealth : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        resetStats();
        resetSaveFaults();
        resetUsageFile();
        char error[128] = "";
        ASSERT_TRUE(startWebServer(0x7F00075A, 0, error, sizeof error)) << error;
        port = webServerPort();
        captured = std::make_unique<CapturedStderr>(dir + "/stderr.txt");
    }
    void TearDown() override {
        captured.reset();
        setFileWriteHooks(nullptr);
        finishSaves();
        stopWebServer();
        publishWebSnapshot(nullptr);
        resetSaveFaults();
        resetUsageFile();
        ScratchDirTest::TearDown();
    }
    // What the main loop does at a save and at the end of its tick.
    void save() {
        storeCounters();
        queueSave();
        finishSaves();
    }
    void publish() {
        publishWebSnapshot(buildWebSnapshot(WEB_SERVICE{"list.test", 0x7F00075A, true}));
        noteWebTick(monotonicMs());
    }
    HTTP_REPLY get(const char* path) { return httpGet(WEB_IP, port, path); }
    uint16_t port = 0;
    std::unique_ptr<CapturedStderr> captured;
};

TEST_F(WebFileHealth, FailingSavesTurnHealthTo503UntilASaveWorks) {
    setFileWriteHooks(&FULL_DISK);
    save();
    publish();
    HTTP_REPLY health = get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body,
              "cannot save qrserve.reg: No space left on device; cannot save qrhistory.txt: No space left on "
              "device\n");
    std::string metrics = get("/metrics").body;
    EXPECT_NE(metrics.find("# TYPE qrserve_save_failures_total counter\n"), std::string::npos);
    EXPECT_NE(metrics.find("qrserve_save_failures_total{file=\"qrserve.reg\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("qrserve_save_failures_total{file=\"qrstats.txt\"} 0\n"), std::string::npos);
    EXPECT_EQ(metrics.find("file=\"qrserve.log\""), std::string::npos);
    json status = json::parse(get("/status.json").body);
    ASSERT_EQ(status["failingFiles"].size(), 2u) << status["failingFiles"];
    const json& failing = status["failingFiles"][0];
    EXPECT_EQ(failing["file"], "qrserve.reg");
    EXPECT_EQ(failing["action"], "save");
    EXPECT_EQ(failing["error"], "No space left on device");
    EXPECT_EQ(failing["failures"], 1);
    EXPECT_EQ(failing["since"].get<std::string>().size(), 20u);

    save();
    setFileWriteHooks(nullptr);
    save();
    publish();
    health = get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok: 0 servers in list\n");
    EXPECT_EQ(json::parse(get("/status.json").body)["failingFiles"], json::array());
    EXPECT_NE(get("/metrics").body.find("qrserve_save_failures_total{file=\"qrserve.reg\"} 2\n"), std::string::npos);
}

// The log and the usage file: each failing one is named, in the order of
// the files, and health comes back once both can be written.
TEST_F(WebFileHealth, TheLogAndTheUsageFileCountToo) {
    FILE* kept = logStream();
    setLogStream(fopen("/dev/full", "wb"));
    ASSERT_NE(logStream(), nullptr);
    logMessage("a line that cannot be written");
    ASSERT_EQ(mkdir(USAGE_FILE_NAME, 0700), 0);
    periodStats.periodSlot = usageSlot() - 1;
    checkUsageFile();
    publish();
    HTTP_REPLY health = get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.body, "cannot write qrstats.txt: Is a directory; cannot write qrserve.log: No space left on "
                           "device\n");

    fclose(logStream());
    setLogStream(fopen("qrserve.log", "wb"));
    logMessage("a line that can");
    publish();
    EXPECT_EQ(get("/healthz").body, "cannot write qrstats.txt: Is a directory\n");
    ASSERT_EQ(rmdir(USAGE_FILE_NAME), 0);
    finishUsageFile();
    publish();
    EXPECT_EQ(get("/healthz").status, 200);
    fclose(logStream());
    setLogStream(kept);
}

// A qrserve in a 64 KiB tmpfs of a mount namespace the test made. The disk
// fills up; strangers on the servernet port make log lines until one
// cannot be written, and /healthz says so; the disk is freed, the next stranger's
// line is written, and /healthz is 200 again.
TEST(WebFileHealthLive, AFullDiskTurnsHealthTo503AndBack) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a tmpfs";
    const std::string ip = "127.0.7.91";
    std::string dir = makeTempDir();
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("qrtest", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    QRSERVE_PROCESS server;
    ASSERT_TRUE(startQrserve(&server, ip, dir));
    auto healthIs = [&](int status) {
        return httpGetUntil(ip, PORT_WEB, "/healthz", [&](const std::string&) { return true; }).status == status;
    };
    ASSERT_TRUE(waitUntil([&] { return healthIs(200); }));

    int filler = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    std::string page(4096, 'f');
    while (write(filler, page.data(), page.size()) > 0) {
    }
    close(filler);
    // The log's last page still has room: strangers come until it is full.
    HTTP_REPLY health;
    for (int i = 1; i < 250 && health.status != 503; i++) {
        std::string source = "127.0.8." + std::to_string(i);
        int stranger = connectFrom(source, ip, PORT_SERVERNET);
        ASSERT_GE(stranger, 0);
        readAll(stranger, 2000);
        close(stranger);
        if (i % 10 == 0) health = httpGet(ip, PORT_WEB, "/healthz");
    }
    ASSERT_TRUE(waitUntil([&] {
        health = httpGet(ip, PORT_WEB, "/healthz");
        return health.status == 503;
    })) << health.body;
    EXPECT_EQ(health.body, "cannot write qrserve.log: No space left on device\n");
    std::string metrics = httpGet(ip, PORT_WEB, "/status.json").body;
    EXPECT_NE(metrics.find("\"failingFiles\":[{\"file\":\"qrserve.log\""), std::string::npos) << metrics;

    ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
    int stranger = connectFrom("127.0.7.93", ip, PORT_SERVERNET);
    ASSERT_GE(stranger, 0);
    readAll(stranger, 2000);
    close(stranger);
    EXPECT_TRUE(waitUntil([&] { return healthIs(200); }));
    EXPECT_EQ(stopQrserve(&server), 0);
    std::string log = readFile(dir + "/qrserve.log");
    // Whole lines only, every one a stranger's or the start's.
    for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string line = log.substr(at, end - at);
        EXPECT_TRUE(line.rfind("NET: ", 0) == 0 || (line.rfind("SNET: Refused 127.0.", 0) == 0 &&
                                                     line.size() > 32 && line.find(" as a stranger") == line.size() - 14))
            << line;
    }
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    EXPECT_NE(log.find("SNET: Refused 127.0.7.93 as a stranger"), std::string::npos) << log;
    EXPECT_NE(readFile(dir + "/qrserve.reg").find("\"Host Name\"=\"127.0.7.91\""), std::string::npos);
    EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
