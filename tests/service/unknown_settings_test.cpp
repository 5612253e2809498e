// The settings' table as the service reads it (the defaults an empty file
// gives are those the service starts with), and the real qrserve naming
// what qrserve.reg holds that it does not read: at start and at every
// reload, in the log, on standard error and as an event, each with its
// line and the nearest name it reads; neither stops it, and the file keeps
// them. Each test has its own 127.0.88.x address.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "proto/proto.h"
#include "service/service.h"
#include "support/qrtest.h"
#include "support/scratch_dir.h"

namespace {

const std::string OURS = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\";
const std::string OLD = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5\\";

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

using SettingsTableTest = ScratchDirTest;

}  // namespace

TEST_F(SettingsTableTest, AnEmptyFileGivesTheDefaultsTheServiceStartsWith) {
    SERVICE_SETTINGS settings{};
    std::string problem;
    ASSERT_TRUE(readServiceSettings(&settings, &problem)) << problem;
    EXPECT_EQ(memcmp(&settings.limits, &DEFAULT_REGISTRATION_LIMITS, sizeof settings.limits), 0);
    EXPECT_EQ(settings.logSizeLimit, LOG_SIZE_DEFAULT);
    EXPECT_STREQ(settings.hostName, "localhost");
    EXPECT_EQ(knownSetting("Limits", "Servers Per Address").highest, uint32_t{MAX_SERVERS});
    EXPECT_EQ(knownSetting("Limits", "Servers Per Network").highest, uint32_t{MAX_SERVERS});
}

TEST(UnknownSettings, NamedAtStartAndAtReloadInTheLogOnStandardErrorAndAsEvents) {
    const std::string ip = "127.0.88.10";
    std::string dir = makeTempDir();
    const std::string first = settingsWithHostName(ip) + OLD + "Web]\r\n\"Listen\"=\"\"\r\n\r\n";
    writeFile(dir + "/qrserve.reg", first);
    QRSERVE_PROCESS server{-1, dir, ip};
    server.pid = spawnQrserveToJournal(dir);
    ASSERT_GT(server.pid, 0);
    ASSERT_TRUE(waitUntil([&] { return isListening(ip, PORT_ASCII); }, 10000)) << readFile(dir + "/stderr.txt");

    const std::string atStart =
        OLD + "Web] (line 6): not a settings key; did you mean " + OURS + "Web]?";
    std::string log = readFile(dir + "/qrserve.log");
    EXPECT_NE(log.find("qrserve.reg: " + atStart + "\r\n"), std::string::npos) << log;
    std::string errors = readFile(dir + "/stderr.txt");
    EXPECT_NE(errors.find("<4>qrserve: qrserve.reg: " + atStart + "\n"), std::string::npos) << errors;
    auto quoted = [](const std::string& text) {
        std::string out;
        for (char c : text) out += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
        return "\"" + out + "\"";
    };
    EXPECT_NE(errors.find("<4>event=setting-unknown line=6 name=" + quoted(OLD + "Web]") + " nearest=" +
                          quoted(OURS + "Web]") + "\n"),
              std::string::npos)
        << errors;

    const std::string second = settingsWithHostName(ip) + "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List "
                                                          "Server\\0.5b\\Limits]\r\n\"Servers Per Adress\"=dword:00000002\r\n";
    writeFile(dir + "/qrserve.reg", second);
    kill(server.pid, SIGHUP);
    const std::string atReload = "\"Servers Per Adress\" (line 7): not a setting; did you mean \"Servers Per Address\"?";
    ASSERT_TRUE(waitUntil([&] { return countOf(readFile(dir + "/qrserve.log"), "Reloaded (changed: nothing)") == 1; }, 10000))
        << readFile(dir + "/qrserve.log");
    log = readFile(dir + "/qrserve.log");
    EXPECT_NE(log.find("qrserve.reg: " + atReload + "\r\n"), std::string::npos) << log;
    errors = readFile(dir + "/stderr.txt");
    EXPECT_NE(errors.find("<4>qrserve: qrserve.reg: " + atReload + "\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("<4>event=setting-unknown line=7 name=\"\\\"Servers Per Adress\\\"\" nearest=\"\\\"Servers Per "
                          "Address\\\"\"\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(countOf(log, atStart), 1u) << "the first file's key named again";
    EXPECT_EQ(stopQrserve(&server), 0);
    // Kept for whatever wrote it.
    EXPECT_NE(readFile(dir + "/qrserve.reg").find("\"Servers Per Adress\"=dword:00000002"), std::string::npos);
    std::filesystem::remove_all(dir);
}
