// What an operator installs: the manual pages render without a warning and
// name every command and option of qrquery and every port, file and setting
// of qrserve, the systemd units pass systemd-analyze and their time limits
// outlast the loop's longest planned wait, cmake --install writes the units
// for its prefix and needs no more built than the programs, the logrotate
// file moves every log and reloads the units, a run's files are ignored by
// git, and the Debian packages hold the right files and depends,
// pass lintian, keep the debug symbols apart, purge what they leave behind,
// and their programs run from the unpacked tree. The packages are made from
// this build tree into a scratch directory, so a parallel ctest is not
// disturbed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/net.h"
#include "servernet/servernet.h"
#include "web/web.h"
#include "support/qrtest.h"
#include "upgrade/upgrade.h"
#include "net/net_testing.h"

namespace {

const std::string SOURCE_DIR = QRSERVE_SOURCE_DIR;
const std::string BUILD_DIR = QRSERVE_BUILD_DIR;
const std::string BUILD_TYPE = QRSERVE_BUILD_TYPE;

// A status of -1 means that the pipe could not be opened or that the shell did not exit normally.
// Exit codes are never negative, so it cannot be taken for one.
struct SHELL_RESULT {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Nothing is special to the shell inside single quotes except the quote itself, which has to close
// the string, stand escaped and open it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the command through sh and waits for it. The redirection is added at the end, so in a list
// such as "cd x && cpack" it applies to the last command only. Callers quote paths with
// shellQuoted themselves.
SHELL_RESULT runShell(const std::string& command) {
    SHELL_RESULT result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    // Comes after the output is read to its end: closing earlier could cut off a command that is
    // still writing. pclose returns a wait status, not an exit code, so it has to be unpacked.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// command -v is part of the shell and exits with 0 only when it finds the name, so no other tool
// is needed to ask.
bool haveCommand(const std::string& name) { return runShell("command -v " + shellQuoted(name)).status == 0; }

// The line breaks are dropped, and a final one adds no empty line: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines at all.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The value of the first "Key=" line of a unit file, or "".
std::string unitSetting(const std::string& unit, const std::string& key) {
    for (const std::string& line : linesOf(unit)) {
        // rfind with position 0 tests the start of the line only. The "=" belongs to the match, so
        // ExecStart does not pick up an ExecStartPre line.
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    // A missing key and a key with an empty value look the same to the caller.
    return "";
}

// Replaces each line that sets the key and leaves the rest as they are. A key that is absent is
// not added, and the result always ends each line with a line break, even if the text did not.
std::string withUnitSetting(const std::string& unit, const std::string& key, const std::string& value) {
    std::string out;
    for (const std::string& line : linesOf(unit)) out += (line.rfind(key + "=", 0) == 0 ? key + "=" + value : line) + "\n";
    return out;
}

// The words made of [a-z-] that follow each place where prefix stands.
std::set<std::string> wordsAfter(const std::string& text, const std::string& prefix) {
    std::set<std::string> words;
    // Looks for every occurrence, so "--help --version" with the prefix "--" gives "help" and
    // "version"; the set drops repeats.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t start = at + prefix.size();
        size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", start);
        // Nothing is added where the prefix is followed by some other character, such as a
        // bracket. If the word runs to the end of the text, end is npos and substr simply takes
        // the rest.
        if (end != start) words.insert(text.substr(start, end - start));
    }
    return words;
}

TEST(ManPages, RenderWithoutWarnings) {
    if (!haveCommand("groff")) GTEST_SKIP() << "groff is not installed";
    for (const char* page : {"docs/qrserve.8", "docs/qrquery.1"}) {
        SCOPED_TRACE(page);
        for (const char* device : {"-Tutf8", "-Tps"}) {
            SCOPED_TRACE(device);
            // -ww turns on all warnings and -z suppresses the formatted page, so whatever is still
            // printed is a complaint.
            SHELL_RESULT render = runShell("groff -ww -z -man " + std::string(device) + " " + shellQuoted(SOURCE_DIR + "/" + page));
            EXPECT_EQ(render.status, 0);
            // groff can warn and still exit with 0, so the status alone would not do.
            EXPECT_EQ(render.output, "");
        }
    }
}

// Every option and command that qrquery --help shows has its entry in the
// page, so the two cannot drift apart.
TEST(ManPages, QrqueryPageCoversEveryCommandAndOption) {
    SHELL_RESULT help = runShell(shellQuoted(QRQUERY_BIN) + " --help");
    ASSERT_EQ(help.status, 0);
    std::string page = readFile(SOURCE_DIR + "/docs/qrquery.1");
    std::set<std::string> options = wordsAfter(help.output, "--");
    // Takes the word after each "qrquery " in the help. The set is compared exactly below, so a
    // sentence there that puts another lower-case word after the name fails the test too.
    std::set<std::string> commands = wordsAfter(help.output, "qrquery ");
    // A lower bound, so options can be added freely. It also catches a search that finds nothing,
    // which would let the loop below pass without a check.
    EXPECT_GE(options.size(), 14u);
    EXPECT_EQ(commands, (std::set<std::string>{"announce", "ascii", "list", "status", "watch"}));
    for (const std::string& option : options) {
        SCOPED_TRACE(option);
        std::string source = "\\-\\-";
        // The page's source writes each hyphen of an option as \-, so an option a-b is looked for
        // as \-\-a\-b.
        for (char c : option) source += c == '-' ? std::string("\\-") : std::string(1, c);
        // An entry may be set with an argument (.BI), alone (.B) or with roman text after it
        // (.BR). The space or line break at the end keeps a longer option from passing for a
        // shorter one that it begins with.
        EXPECT_TRUE(page.find(".BI " + source + " ") != std::string::npos ||
                    page.find(".B " + source + "\n") != std::string::npos ||
                    page.find(".BR " + source + " ") != std::string::npos);
    }
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // The trailing space inside the quotes is part of the bold text, so the entry for status
        // reads .BI "status " host.
        EXPECT_NE(page.find(".BI \"" + command + " \" host"), std::string::npos);
    }
}

// qrserve(8) has an entry for every port, file, setting and signal, and
// both pages carry the program's version.
TEST(ManPages, QrservePageCoversEveryPortFileKeyAndSignal) {
    std::string page = readFile(SOURCE_DIR + "/docs/qrserve.8");
    for (uint16_t port : {PORT_LIST, PORT_REGISTER, PORT_STATUS, PORT_SERVERNET, PORT_ASCII, PORT_WEB}) {
        SCOPED_TRACE(port);
        // The line break makes the number the macro's whole argument, so a port merely mentioned
        // in a sentence does not count as an entry.
        EXPECT_NE(page.find(".B " + std::to_string(port) + "\n"), std::string::npos);
    }
    for (const char* file : {"qrserve.reg", "qrserve.log", "qrserve.log.1", "qrstats.txt", "Servers.txt", "Banned.txt"}) {
        SCOPED_TRACE(file);
        EXPECT_NE(page.find(".I " + std::string(file) + "\n"), std::string::npos);
    }
    // Pairs of section and key. The key is looked for with its quotes.
    const char* const keys[][2] = {{"Server", "Host Name"},
                                   {"Limits", "Announcement Deadline"},
                                   {"Limits", "Servers Per Address"},
                                   {"Log", "Size Limit"},
                                   {"Network", "Listen Address"},
                                   {"Web", "Listen"}};
    for (const auto& key : keys) {
        SCOPED_TRACE(key[1]);
        // \(dq is roff's double quote. With one at either end, the entry for "Listen Address"
        // cannot stand in for "Listen".
        EXPECT_NE(page.find(".B \\(dq" + std::string(key[1]) + "\\(dq\n"), std::string::npos);
        // The Server section is exempt from needing a heading line of its own.
        if (std::string(key[0]) != "Server") {
            EXPECT_NE(page.find(".B " + std::string(key[0]) + "\n"), std::string::npos);
        }
    }
    EXPECT_NE(page.find(".B Stats\n"), std::string::npos);
    for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP", "SIGPIPE"}) {
        SCOPED_TRACE(signal);
        EXPECT_NE(page.find(signal), std::string::npos);
    }
    for (const char* option : {"--check", "--version", "--help"}) {
        SCOPED_TRACE(option);
        // Only the two leading hyphens are turned into roff's \-, so --check is looked for as
        // \-\-check. An option with a hyphen further in would need more.
        EXPECT_NE(page.find(".B " + std::string(option).replace(0, 2, "\\-\\-") + "\n"), std::string::npos);
    }
    for (const char* name : {"docs/qrserve.8", "docs/qrquery.1"}) {
        SCOPED_TRACE(name);
        // The version has to stand on the very first line. at(0) throws on an empty page, which
        // fails the test instead of reading past the end.
        std::string heading = linesOf(readFile(SOURCE_DIR + "/" + name)).at(0);
        // The literals and the macro join at compile time, with the quotes included, so the quoted
        // text must be exactly the name and version. Both pages say qrserve here, qrquery's too.
        EXPECT_NE(heading.find("\"qrserve " QRSERVE_VERSION "\""), std::string::npos) << heading;
    }
}

// Ties the unit's limits to the look-up time the program itself uses, so raising nameLookupMs
// without raising the unit's limits fails here.
TEST(Unit, NotifiesAndItsTimeLimitsOutlastThePlannedWaits) {
    std::string unit = readFile(SOURCE_DIR + "/contrib/qrserve.service");
    EXPECT_EQ(unitSetting(unit, "Type"), "notify");
    EXPECT_EQ(unitSetting(unit, "ExecStart"), "/usr/sbin/qrserve");
    // systemctl reload sends the hang-up that reloads qrserve.
    EXPECT_EQ(unitSetting(unit, "ExecReload"), "/bin/kill -HUP $MAINPID");
    const NET_FAMILY& ip = netFamilies[NET_FAMILY_IP];
    // Peers are looked up and connected without waiting; the longest hold
    // is the restart's own look-ups of the new host name (the servernet's
    // and the ports'). The ping comes every half interval, and one that
    // falls due as the hold begins comes that much later.
    unsigned longestHoldS = 2 * ip.nameLookupMs / 1000;
    // With an interval W, a ping delayed by the whole hold comes after W / 2 + hold, which is
    // below W only if W is more than twice the hold: a 10 s hold needs over 20. The leading "0"
    // turns a missing setting into 0, which fails the comparison, where stoul would throw on empty
    // text. stoul also stops at the first non-digit, so the setting has to be given in seconds.
    EXPECT_GT(std::stoul("0" + unitSetting(unit, "WatchdogSec")), 2 * longestHoldS);
    // The start looks up its own name twice before it is ready.
    unsigned longestStartS = 2 * ip.nameLookupMs / 1000;
    // No half interval comes into it here, so the limit only has to exceed the wait itself.
    EXPECT_GT(std::stoul("0" + unitSetting(unit, "TimeoutStartSec")), longestStartS);
    // sd_notify speaks over a local socket.
    EXPECT_NE(unitSetting(unit, "RestrictAddressFamilies").find("AF_UNIX"), std::string::npos);
}

// The store holds a full table with every peer, the listeners and the
// state file; the restart that is handed them has room for its clients.
TEST(Unit, TheDescriptorStoreHoldsAFullTable) {
    std::string unit = readFile(SOURCE_DIR + "/contrib/qrserve.service");
    unsigned long store = std::stoul("0" + unitSetting(unit, "FileDescriptorStoreMax"));
    EXPECT_GE(store, STORE_PLACES + 1u);
    EXPECT_GT(std::stoul("0" + unitSetting(unit, "LimitNOFILE")), store + 1024);
    EXPECT_EQ(unitSetting(unit, "NotifyAccess"), "all");
}

// The template is the unit, but for its name and its own state directory.
TEST(Unit, TemplateRunsEachInstanceInAStateDirectoryOfItsOwn) {
    // Puts the template's values for the three settings that may differ into the plain unit, then
    // demands that the two texts are equal.
    std::string unit = readFile(SOURCE_DIR + "/contrib/qrserve.service");
    std::string templ = readFile(SOURCE_DIR + "/contrib/qrserve@.service");
    EXPECT_EQ(unitSetting(unit, "Documentation"), "man:qrserve(8)");
    EXPECT_EQ(unitSetting(templ, "StateDirectory"), "qrserve-%i");
    EXPECT_EQ(unitSetting(templ, "WorkingDirectory"), "/var/lib/qrserve-%i");
    EXPECT_EQ(unitSetting(templ, "Description"), unitSetting(unit, "Description") + " %i");
    // Compared from [Unit] on, so the comments above it may differ. If the heading is missing,
    // substr throws and the test fails.
    std::string settings = unit.substr(unit.find("[Unit]"));
    for (const char* key : {"Description", "StateDirectory", "WorkingDirectory"})
        settings = withUnitSetting(settings, key, unitSetting(templ, key));
    // Exact text: a setting, comment or blank line changed in one file below [Unit] has to be
    // changed in the other as well.
    EXPECT_EQ(templ.substr(templ.find("[Unit]")), settings);
}

TEST(Unit, BothPassSystemdAnalyzeVerify) {
    if (!haveCommand("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    std::string dir = makeTempDir();
    // Documentation= must name a page that man finds: this one.
    std::filesystem::create_directories(dir + "/man/man8");
    // Laid out as man expects, with section 8 in man8, so that the MANPATH given below leads to
    // it.
    std::filesystem::copy_file(SOURCE_DIR + "/docs/qrserve.8", dir + "/man/man8/qrserve.8");
    for (const char* name : {"qrserve.service", "qrserve@.service"}) {
        SCOPED_TRACE(name);
        std::string unit = readFile(SOURCE_DIR + "/contrib/" + name);
        // verify wants an executable that exists.
        writeFile(dir + "/" + name, withUnitSetting(unit, "ExecStart", QRSERVE_BIN));
        // The copies keep their own file names, since systemd tells a template from a plain unit
        // by the "@" in the name.
        SHELL_RESULT verify = runShell("MANPATH=" + shellQuoted(dir + "/man") + " systemd-analyze verify " +
                                       shellQuoted(dir + "/" + name));
        // A failure that does not mention qrserve is taken as the tool being unable to run on this
        // machine, not as a complaint about the unit, so the test is skipped.
        if (verify.status != 0 && verify.output.find("qrserve") == std::string::npos)
            GTEST_SKIP() << "systemd-analyze cannot run here: " << verify.output;
        EXPECT_EQ(verify.status, 0) << verify.output;
        // verify can print a warning and still succeed, so the output must be empty too.
        EXPECT_EQ(verify.output, "");
    }
    std::filesystem::remove_all(dir);
}

// Installs to a scratch prefix; the unit names the program there.
TEST(Install, PutsEveryFileUnderThePrefix) {
    std::string prefix = makeTempDir();
    SHELL_RESULT install = runShell("cmake --install " + shellQuoted(BUILD_DIR) + " --prefix " + shellQuoted(prefix));
    ASSERT_EQ(install.status, 0) << install.output;
    const char* const files[] = {
        "sbin/qrserve",
        "bin/qrquery",
        "lib/systemd/system/qrserve.service",
        "lib/systemd/system/qrserve@.service",
        "share/man/man8/qrserve.8.gz",
        "share/man/man1/qrquery.1.gz",
        "share/doc/qrserve/Servers.txt",
        "share/doc/qrserve/Banned.txt",
        "share/doc/qrserve/copyright",
        "etc/logrotate.d/qrserve",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(std::filesystem::exists(prefix + "/" + file));
    }
    // What only the Debian packages carry.
    for (const char* file : {"share/doc/qrserve/changelog.Debian.gz", "share/lintian", "lib/debug"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(std::filesystem::exists(prefix + "/" + file));
    }
    for (const char* name : {"qrserve.service", "qrserve@.service"}) {
        SCOPED_TRACE(name);
        std::string unit = readFile(prefix + "/lib/systemd/system/" + name);
        EXPECT_EQ(unitSetting(unit, "ExecStart"), prefix + "/sbin/qrserve");
    }
    EXPECT_EQ(access((prefix + "/sbin/qrserve").c_str(), X_OK), 0);
    std::filesystem::remove_all(prefix);
}

// What scripts/run leaves: the two programs built and nothing else, not
// even the manual pages. A tree configured afresh, given this tree's
// programs, installs all the same.
TEST(Install, NeedsNoMoreBuiltThanThePrograms) {
    std::string dir = makeTempDir();
    std::string tree = dir + "/build", prefix = dir + "/prefix";
    SHELL_RESULT configure = runShell("cmake -S " + shellQuoted(SOURCE_DIR) + " -B " + shellQuoted(tree) +
                                      " -DCMAKE_BUILD_TYPE=Release -DQRSERVE_TESTS=OFF -DQRSERVE_BENCH=OFF");
    ASSERT_EQ(configure.status, 0) << configure.output;
    for (const char* program : {"qrserve", "qrquery"})
        std::filesystem::copy_file(BUILD_DIR + "/" + program, tree + "/" + program);
    SHELL_RESULT install = runShell("cmake --install " + shellQuoted(tree) + " --prefix " + shellQuoted(prefix));
    ASSERT_EQ(install.status, 0) << install.output;
    for (const char* page : {"man8/qrserve.8", "man1/qrquery.1"}) {
        SCOPED_TRACE(page);
        std::string source = std::string("docs/") + (std::strrchr(page, '/') + 1);
        SHELL_RESULT unpacked = runShell("zcat " + shellQuoted(prefix + "/share/man/" + page + ".gz"));
        EXPECT_EQ(unpacked.status, 0);
        EXPECT_EQ(unpacked.output, readFile(SOURCE_DIR + "/" + source));
    }
    std::filesystem::remove_all(dir);
}

// logrotate moves the logs of the service and of every instance, then has
// systemd reload the units that run, so each opens its log anew; here on
// logs in a scratch directory, with a systemctl that notes its arguments.
TEST(Logrotate, MovesEachLogAndReloadsTheRunningUnitsOnce) {
    if (!haveCommand("logrotate")) GTEST_SKIP() << "logrotate is not installed (scripts/deps test)";
    if (geteuid() != 0) GTEST_SKIP() << "logrotate reads only a configuration that root owns";
    std::string dir = makeTempDir();
    std::string config = readFile(SOURCE_DIR + "/contrib/qrserve.logrotate");
    size_t at;
    while ((at = config.find("/var/lib/qrserve")) != std::string::npos) config.replace(at, 16, dir + "/lib/qrserve");
    writeFile(dir + "/qrserve.logrotate", config);
    chmod((dir + "/qrserve.logrotate").c_str(), 0644);
    for (const char* state : {"qrserve", "qrserve-eu", "qrserve-us"}) {
        std::filesystem::create_directories(dir + "/lib/" + std::string(state));
        writeFile(dir + "/lib/" + std::string(state) + "/qrserve.log", std::string("NET: started ") + state + "\r\n");
    }
    std::filesystem::create_directory(dir + "/bin");
    writeFile(dir + "/bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + shellQuoted(dir + "/systemctl-calls") + "\n");
    std::filesystem::permissions(dir + "/bin/systemctl", std::filesystem::perms::owner_all);
    SHELL_RESULT rotate = runShell("PATH=" + shellQuoted(dir + "/bin") + ":\"$PATH\" logrotate -f -s " +
                                   shellQuoted(dir + "/state") + " " + shellQuoted(dir + "/qrserve.logrotate"));
    EXPECT_EQ(rotate.status, 0) << rotate.output;
    for (const char* state : {"qrserve", "qrserve-eu", "qrserve-us"}) {
        SCOPED_TRACE(state);
        std::string log = dir + "/lib/" + std::string(state) + "/qrserve.log";
        EXPECT_FALSE(std::filesystem::exists(log)) << "qrserve makes it anew when it opens it again";
        EXPECT_EQ(readFile(log + ".1"), std::string("NET: started ") + state + "\r\n");
    }
    EXPECT_EQ(readFile(dir + "/systemctl-calls"), "try-reload-or-restart qrserve.service qrserve@*.service\n");
    std::filesystem::remove_all(dir);
}

// A run in the source tree (scripts/run) leaves its files there: none of
// them is for git.
TEST(SourceTree, GitIgnoresWhatARunLeaves) {
    if (!haveCommand("git")) GTEST_SKIP() << "git is not installed";
    if (runShell("git -C " + shellQuoted(SOURCE_DIR) + " rev-parse --is-inside-work-tree").status != 0)
        GTEST_SKIP() << "the source is not a git work tree";
    for (const char* file :
         {"qrserve.log", "qrserve.reg", "qrstats.txt", "qrhistory.txt", "qrserve.lock", "qrserve.upgrade"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(runShell("git -C " + shellQuoted(SOURCE_DIR) + " check-ignore -q " + file).status, 0);
    }
}

// Debian names its files name_version_architecture.deb. Matching up to the underscore keeps
// "qrserve" from finding the qrserve-dbgsym package. Returns "" if there is none, and throws if
// the directory does not exist.
std::string findPackage(const std::string& dir, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string file = entry.path().filename();
        if (file.rfind(name + "_", 0) == 0 && file.ends_with(".deb")) return entry.path();
    }
    return "";
}

// Makes both packages, qrserve and qrserve-dbgsym, from this build tree.
class PackageTest : public ::testing::Test {
protected:
    // Runs before each test, so each one packs afresh and may change its own directory freely.
    void SetUp() override {
        for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "cpack", "objcopy", "readelf"}) {
            // Skipping here also skips the test body, but gtest still calls TearDown, with dir
            // empty.
            if (!haveCommand(tool)) GTEST_SKIP() << tool << " is not installed (Debian dpkg-dev, binutils, cmake)";
        }
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        // cpack starts inside the scratch directory and -B sends the packages to out below it,
        // where findPackage looks.
        SHELL_RESULT pack = runShell("cd " + shellQuoted(dir) + " && cpack -G DEB --config " +
                                     shellQuoted(BUILD_DIR + "/CPackConfig.cmake") + " -B " + shellQuoted(dir + "/out"));
        ASSERT_EQ(pack.status, 0) << pack.output;
        package = findPackage(dir + "/out", "qrserve");
        dbgsym = findPackage(dir + "/out", "qrserve-dbgsym");
        ASSERT_FALSE(package.empty()) << pack.output;
        ASSERT_FALSE(dbgsym.empty()) << pack.output;
    }
    void TearDown() override {
        // dir is still empty when SetUp skipped for a missing tool, and then there is nothing to
        // remove.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Asked for one field, dpkg-deb prints the bare value. Only its first line is kept, which also
    // drops the final line break.
    std::string field(const std::string& deb, const std::string& name) {
        SHELL_RESULT value = runShell("dpkg-deb -f " + shellQuoted(deb) + " " + name);
        EXPECT_EQ(value.status, 0) << value.output;
        return value.output.substr(0, value.output.find('\n'));
    }
    // Unpacks a package below dir; returns where.
    std::string unpack(const std::string& deb, const std::string& name) {
        std::string root = dir + "/" + name;
        // -x only extracts the files; no maintainer script runs and nothing is registered with
        // dpkg. A failure is recorded but the path is returned all the same, so the caller goes
        // on.
        EXPECT_EQ(runShell("dpkg-deb -x " + shellQuoted(deb) + " " + shellQuoted(root)).status, 0);
        return root;
    }
    std::string dir, package, dbgsym;
};

// -W keeps each section on a single line. Callers search with a space on both sides of the name,
// so that only the whole name matches.
std::string sectionsOf(const std::string& elf) { return runShell("readelf -SW " + shellQuoted(elf)).output; }

// The build ID of an ELF file as hex, or "".
std::string buildIdOf(const std::string& elf) {
    std::string notes = runShell("readelf -n " + shellQuoted(elf)).output;
    size_t at = notes.find("Build ID: ");
    if (at == std::string::npos) return "";
    // The length of "Build ID: ", so at now stands on the first hex digit.
    at += 10;
    // Ends at the first character that is not a lower-case hex digit, normally the line break.
    return notes.substr(at, notes.find_first_not_of("0123456789abcdef", at) - at);
}

TEST_F(PackageTest, HoldsItsFilesAndDependsAndItsProgramsRun) {
    SHELL_RESULT contents = runShell("dpkg-deb -c " + shellQuoted(package));
    ASSERT_EQ(contents.status, 0) << contents.output;
    struct EXPECTED_ENTRY {
        const char* path;
        const char* mode;
    };
    const EXPECTED_ENTRY entries[] = {
        {"./usr/sbin/qrserve", "-rwxr-xr-x"},
        {"./usr/bin/qrquery", "-rwxr-xr-x"},
        {"./usr/lib/systemd/system/qrserve.service", "-rw-r--r--"},
        {"./usr/lib/systemd/system/qrserve@.service", "-rw-r--r--"},
        {"./usr/share/man/man8/qrserve.8.gz", "-rw-r--r--"},
        {"./usr/share/man/man1/qrquery.1.gz", "-rw-r--r--"},
        {"./usr/share/doc/qrserve/Servers.txt", "-rw-r--r--"},
        {"./usr/share/doc/qrserve/Banned.txt", "-rw-r--r--"},
        {"./usr/share/doc/qrserve/copyright", "-rw-r--r--"},
        {"./usr/share/doc/qrserve/changelog.Debian.gz", "-rw-r--r--"},
        {"./usr/share/lintian/overrides/qrserve", "-rw-r--r--"},
        {"./etc/logrotate.d/qrserve", "-rw-r--r--"},
    };
    // Each line: mode, owner, size, date, time, path.
    std::vector<std::string> modes, paths;
    for (const std::string& line : linesOf(contents.output)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        modes.push_back(mode);
        paths.push_back(path);
    }
    for (const EXPECTED_ENTRY& entry : entries) {
        SCOPED_TRACE(entry.path);
        size_t at = 0;
        while (at < paths.size() && paths[at] != entry.path) at++;
        ASSERT_LT(at, paths.size()) << contents.output;
        EXPECT_EQ(modes[at], entry.mode);
    }
    // Nothing outside /usr but the logrotate file, nothing of /usr/local,
    // no test programs and no debug symbols.
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        bool rotation = path == "./etc/" || path == "./etc/logrotate.d/" || path == "./etc/logrotate.d/qrserve";
        EXPECT_TRUE(path.rfind("./usr/", 0) == 0 || rotation);
        EXPECT_EQ(path.find("/usr/local"), std::string::npos);
        EXPECT_EQ(path.find("test_"), std::string::npos);
        EXPECT_EQ(path.find("/usr/lib/debug"), std::string::npos);
    }

    // dpkg keeps an operator's edit of it through an upgrade.
    SHELL_RESULT conffiles = runShell("dpkg-deb -I " + shellQuoted(package) + " conffiles");
    EXPECT_EQ(conffiles.output, "/etc/logrotate.d/qrserve\n");
    SHELL_RESULT depends = runShell("dpkg-deb -f " + shellQuoted(package) + " Depends");
    ASSERT_EQ(depends.status, 0);
    for (const char* library : {"libc6", "libncursesw6", "libsystemd0", "libstdc++6"}) {
        SCOPED_TRACE(library);
        EXPECT_NE(depends.output.find(library), std::string::npos) << depends.output;
    }

    std::string root = unpack(package, "root");
    for (const char* name : {"qrserve.service", "qrserve@.service"}) {
        SCOPED_TRACE(name);
        std::string unit = readFile(root + "/usr/lib/systemd/system/" + name);
        EXPECT_EQ(unitSetting(unit, "ExecStart"), "/usr/sbin/qrserve");
    }
    // The version is the changelog's latest, the project's with a Debian
    // revision.
    std::string version = field(package, "Version");
    EXPECT_EQ(version.rfind(QRSERVE_VERSION "-", 0), 0u) << version;
    SHELL_RESULT changelog = runShell("zcat " + shellQuoted(root + "/usr/share/doc/qrserve/changelog.Debian.gz"));
    EXPECT_EQ(changelog.output.rfind("qrserve (" + version + ") ", 0), 0u) << changelog.output;
    EXPECT_EQ(readFile(root + "/usr/share/doc/qrserve/copyright").rfind("Format: https://www.debian.org/doc/", 0), 0u);
    for (const char* program : {"/usr/sbin/qrserve", "/usr/bin/qrquery"}) {
        SCOPED_TRACE(program);
        std::string sections = sectionsOf(root + program);
        EXPECT_EQ(sections.find(" .symtab "), std::string::npos);
        EXPECT_EQ(sections.find(" .debug_info "), std::string::npos);
        EXPECT_NE(buildIdOf(root + program), "");
    }
    SHELL_RESULT help = runShell(shellQuoted(root + "/usr/bin/qrquery") + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: qrquery", 0), 0u) << help.output;

    const std::string ip = "127.0.12.30";
    std::string work = dir + "/work";
    std::filesystem::create_directory(work);
    writeFile(work + "/qrserve.reg", settingsWithHostName(ip));
    SPAWN_SPEC spec;
    spec.argv = {root + "/usr/sbin/qrserve"};
    spec.dir = work;
    spec.outPath = "stdout.txt";
    spec.errPath = "stderr.txt";
    pid_t pid = spawnProgram(spec);
    ASSERT_GT(pid, 0);
    bool listening = waitUntil([&] { return isListening(ip, 10053) && isListening(ip, 10057); }, 10000);
    EXPECT_TRUE(listening) << readFile(work + "/stderr.txt");
    if (listening) {
        SHELL_RESULT status = runShell(shellQuoted(root + "/usr/bin/qrquery") + " status " + ip);
        EXPECT_EQ(status.status, 0) << status.output;
        EXPECT_NE(status.output.find("Host name" + std::string(24, ' ') + ": " + ip), std::string::npos) << status.output;
    }
    kill(pid, SIGTERM);
    int exitStatus = waitExit(pid, 10000);
    EXPECT_EQ(exitStatus, 0);
    if (exitStatus == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_NE(readFile(work + "/qrserve.reg").find("\"List Connections\""), std::string::npos);
}

// The symbols of each program, under its build ID where gdb looks for it;
// the documentation is qrserve's, which the exact version depends on.
TEST_F(PackageTest, KeepsTheDebugSymbolsInTheDbgsymPackage) {
    // The package is built as scripts/package builds it, with -g; a
    // Release tree (no -g) has no symbols to keep.
    if (sectionsOf(BUILD_DIR + "/qrserve").find(" .debug_info ") == std::string::npos)
        GTEST_SKIP() << "this build has no debug information to package (CMAKE_BUILD_TYPE " << BUILD_TYPE
                     << "); scripts/package and RelWithDebInfo builds have it";
    std::string version = field(package, "Version");
    EXPECT_EQ(field(dbgsym, "Depends"), "qrserve (= " + version + ")");
    EXPECT_EQ(field(dbgsym, "Section"), "debug");
    EXPECT_EQ(field(dbgsym, "Version"), version);
    std::string root = unpack(package, "root");
    std::string symbols = unpack(dbgsym, "dbgsym");
    EXPECT_TRUE(std::filesystem::is_symlink(symbols + "/usr/share/doc/qrserve-dbgsym"));
    EXPECT_EQ(std::filesystem::read_symlink(symbols + "/usr/share/doc/qrserve-dbgsym"), "qrserve");
    std::set<std::string> expected, found;
    for (const char* program : {"/usr/sbin/qrserve", "/usr/bin/qrquery"}) {
        std::string id = buildIdOf(root + program);
        ASSERT_GT(id.size(), 2u) << program;
        expected.insert("/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug");
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(symbols + "/usr/lib")) {
        if (entry.is_regular_file()) found.insert(entry.path().string().substr(symbols.size()));
    }
    EXPECT_EQ(found, expected);
    for (const std::string& file : found) {
        SCOPED_TRACE(file);
        EXPECT_NE(sectionsOf(symbols + file).find(" .debug_info "), std::string::npos);
    }
}

TEST_F(PackageTest, LintianFindsNoError) {
    if (!haveCommand("lintian")) GTEST_SKIP() << "lintian is not installed (scripts/deps test)";
    SHELL_RESULT lint = runShell("lintian " + shellQuoted(package) + " " + shellQuoted(dbgsym));
    EXPECT_EQ(lint.status, 0) << lint.output;
    // Lintian marks errors with "E: " and warnings with "W: ". Looking at each line makes the
    // failure name the error itself.
    for (const std::string& line : linesOf(lint.output)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
}

// The maintainer scripts run as dpkg runs them, on a scratch root
// (DPKG_ROOT), with a systemctl that only notes that it was called: they
// enable nothing, and a purge removes the links an operator made to enable
// the unit and instances of the template, and every state directory.
TEST_F(PackageTest, PurgeRemovesTheEnablingLinksAndTheState) {
    if (!haveCommand("deb-systemd-helper")) GTEST_SKIP() << "deb-systemd-helper is not installed (init-system-helpers)";
    std::string root = unpack(package, "root");
    std::string control = dir + "/control";
    ASSERT_EQ(runShell("dpkg-deb -e " + shellQuoted(package) + " " + shellQuoted(control)).status, 0);
    std::filesystem::create_directory(dir + "/bin");
    writeFile(dir + "/bin/systemctl", "#!/bin/sh\necho \"$*\" >> " + shellQuoted(dir + "/systemctl-calls") + "\n");
    std::filesystem::permissions(dir + "/bin/systemctl", std::filesystem::perms::owner_all);
    auto maintainerScript = [&](const std::string& script, const std::string& args) {
        return runShell("PATH=" + shellQuoted(dir + "/bin") + ":\"$PATH\" DPKG_ROOT=" + shellQuoted(root) +
                        " DPKG_MAINTSCRIPT_PACKAGE=qrserve DPKG_MAINTSCRIPT_NAME=" + script + " sh -e " +
                        shellQuoted(control + "/" + script) + " " + args);
    };

    SHELL_RESULT configure = maintainerScript("postinst", "configure");
    ASSERT_EQ(configure.status, 0) << configure.output;
    std::string wants = root + "/etc/systemd/system/multi-user.target.wants";
    EXPECT_FALSE(std::filesystem::exists(wants));

    // What "systemctl enable qrserve qrserve@eu" and two runs leave.
    std::filesystem::create_directories(wants);
    std::filesystem::create_symlink("/usr/lib/systemd/system/qrserve.service", wants + "/qrserve.service");
    std::filesystem::create_symlink("/usr/lib/systemd/system/qrserve@.service", wants + "/qrserve@eu.service");
    for (const char* state : {"qrserve", "qrserve-eu"}) {
        std::filesystem::create_directories(root + "/var/lib/private/" + state);
        writeFile(root + "/var/lib/private/" + state + "/qrserve.reg", "REGEDIT4\n");
        std::filesystem::create_symlink(std::string("private/") + state, root + "/var/lib/" + state);
    }

    EXPECT_EQ(maintainerScript("prerm", "remove").status, 0);
    std::filesystem::remove_all(root + "/usr");
    EXPECT_EQ(maintainerScript("postrm", "remove").status, 0);
    EXPECT_TRUE(std::filesystem::exists(root + "/var/lib/private/qrserve/qrserve.reg"));
    EXPECT_TRUE(std::filesystem::is_symlink(wants + "/qrserve.service"));

    // dpkg removes the conffiles at a purge, before postrm runs.
    std::filesystem::remove_all(root + "/etc/logrotate.d");
    SHELL_RESULT purge = maintainerScript("postrm", "purge");
    EXPECT_EQ(purge.status, 0) << purge.output;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink()) left.push_back(entry.path().string().substr(root.size()));
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(root + "/var/lib/private/qrserve"));
    EXPECT_FALSE(std::filesystem::exists(root + "/var/lib/private/qrserve-eu"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/systemctl-calls")) << readFile(dir + "/systemctl-calls");
}

}  // namespace
