// The command line of the real qrserve: --version, --help, --check on good
// and bad files (the first problem with its file and line, exit status 1;
// "ok", 0; nothing written, not even the log), and anything else refused
// with the usage and exit status 2.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/qrtest.h"

namespace {

// Runs the built qrserve as a child process in a temporary directory and judges it from outside:
// by its exit status, by what it printed on each stream, and by the files it left. A test writes
// its input files first, then calls runQrserveWith, which sends the two streams to out.txt and
// err.txt in that directory and reads them back, and removes the directory at the end. Those two
// names therefore belong to each expected set of files. Status 0 means done, 1 a failed check and
// 2 a usage error.
struct RUN_RESULT {
    int status = -1;
    std::string out;
    std::string err;
};

// Both streams are read back before the function returns, so several runs can share one directory
// although they use the same two file names.
RUN_RESULT runQrserveWith(const std::string& dir, const std::vector<std::string>& args) {
    SPAWN_SPEC spec;
    spec.argv = {QRSERVE_BIN};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir;
    spec.outPath = "out.txt";
    spec.errPath = "err.txt";
    RUN_RESULT result;
    pid_t pid = spawnProgram(spec);
    // A program that could not be started keeps status -1, which no test expects, so its empty
    // output cannot pass for a quiet success.
    if (pid < 0) return result;
    result.status = waitExit(pid, 10000);
    result.out = readFile(dir + "/out.txt");
    result.err = readFile(dir + "/err.txt");
    return result;
}

// A set, because a directory is listed in no fixed order. It holds names alone, so a file
// rewritten in place does not show here.
std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// The help text must begin with this line and a usage error must end with it, so a new option has
// to be added here as well.
const std::string USAGE = "Usage: qrserve [--check [--strict] [--verbose] | --upgrade | --version | --help]\n";

}  // namespace

TEST(CommandLine, VersionAndHelp) {
    std::string dir = makeTempDir();
    RUN_RESULT version = runQrserveWith(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "qrserve " QRSERVE_VERSION "\n");
    EXPECT_EQ(version.err, "");
    RUN_RESULT help = runQrserveWith(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // text begins with the usage; more may follow.
    EXPECT_EQ(help.out.rfind(USAGE, 0), 0u) << help.out;
    // SIGHUP is no option, but the help has to mention it too.
    for (const char* option : {"--check", "--strict", "--verbose", "--upgrade", "--version", "--help", "SIGHUP"}) EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.err, "");
    // Neither run may leave a log or a settings file behind.
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"out.txt", "err.txt"}));
    std::filesystem::remove_all(dir);
}

TEST(CommandLine, AnythingElseIsAUsageError) {
    struct BAD_CASE {
        std::vector<std::string> args;
        std::string message;
    };
    // The wording depends on the first character: an argument with a dash is "unknown or extra",
    // one without is "unknown". "--version" is good alone but extra after "--check". "--strict"
    // and "--verbose" need "--check" beside them, and "--version" does not make up for it. Just
    // one message is expected per row, followed by the usage.
    const std::vector<BAD_CASE> cases = {
        {{"--bogus"}, "qrserve: unknown or extra argument \"--bogus\"\n"},
        {{"-c"}, "qrserve: unknown or extra argument \"-c\"\n"},
        {{"--version=2"}, "qrserve: unknown or extra argument \"--version=2\"\n"},
        {{"--check", "--version"}, "qrserve: unknown or extra argument \"--version\"\n"},
        {{"start"}, "qrserve: unknown argument \"start\"\n"},
        {{"--check", "now"}, "qrserve: unknown argument \"now\"\n"},
        {{"--strict"}, "qrserve: --strict and --verbose go with --check\n"},
        {{"--verbose", "--version"}, "qrserve: --strict and --verbose go with --check\n"},
    };
    for (const BAD_CASE& row : cases) {
        SCOPED_TRACE(row.args.back());
        std::string dir = makeTempDir();
        RUN_RESULT result = runQrserveWith(dir, row.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, row.message + USAGE);
        // The refusal must come before anything is opened or written, so the directory holds
        // nothing but the two captured streams.
        EXPECT_EQ(filesIn(dir), (std::set<std::string>{"out.txt", "err.txt"})) << "it ran";
        std::filesystem::remove_all(dir);
    }
}

// What a start would stop at, --check tells, and writes nothing. The host
// names resolve without a name server (the check looks them up).
TEST(CommandLine, CheckTellsTheFirstProblemWithItsFileAndLine) {
    // The text ends in a backslash, so a row adds the subkey and the closing bracket, as in key +
    // "Server]".
    const std::string key = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\";
    // An empty string stands for a file that is not there, so a file of no bytes cannot be given
    // as a case. The banned text comes last and has a default, which lets the rows without it stop
    // at the problem.
    struct CHECK_CASE {
        const char* what;
        std::string settings;  // empty: no qrserve.reg
        std::string servers;   // empty: no Servers.txt
        std::string problem;   // empty: "ok"
        std::string banned = "";  // empty: no Banned.txt
    };
    const std::vector<CHECK_CASE> cases = {
        {"no files at all", "", "", ""},
        {"every setting used", settingsWithHostName("127.0.0.1") +
                                   settingsKey("Limits", {"\"Servers Per Address\"=dword:00000002",
                                                          "\"Announcement Deadline\"=hex:0a,00,00,00"}) +
                                   settingsKey("Log", {"\"Size Limit\"=dword:00100000"}) +
                                   settingsKey("Network", {"\"Listen Address\"=\"0.0.0.0\""}) +
                                   settingsKey("Web", {"\"Listen\"=\"127.0.0.1:10058\""}),
         "peer-one.example ; the first\nPEER-TWO.example\n", ""},
        {"settings line not understood", "REGEDIT4\n\n" + key + "Server]\n\"Host Name\"=list.example\n", "",
         "Cannot read settings file \"qrserve.reg\": line 4 is not understood"},
        {"no REGEDIT4 header", "[" + key.substr(1) + "Server]\n", "",
         "Cannot read settings file \"qrserve.reg\": line 1 is not understood"},
        {"limit out of range", settingsWithHostName("localhost") + settingsKey("Limits", {"\"Servers Per Network\"=dword:00000000"}),
         "", "Cannot use setting \"Servers Per Network\" of key \"Limits\" in qrserve.reg, line 7; It must be a dword: from 1 to 8192 (servers)"},
        {"listen address of the wrong type", settingsWithHostName("localhost") + settingsKey("Network", {"\"Listen Address\"=dword:7f000001"}),
         "", "Cannot use setting \"Listen Address\" of key \"Network\" in qrserve.reg, line 7; It must be a text: a dotted IPv4 address "
             "a.b.c.d, or 0.0.0.0 for all"},
        {"web listen address without a port", settingsWithHostName("localhost") + settingsKey("Web", {"\"Listen\"=\"127.0.0.1\""}),
         "", "Bad web listen address \"127.0.0.1\" in Web\\Listen (qrserve.reg, line 7); (a.b.c.d:port, or empty to turn the web side off)"},
        {"blank line in Servers.txt", "", "a.example\n\nb.example\n", "Servers.txt line 2: No hostname found on line 2"},
        {"name of 65 characters", "", "a\n" + std::string(65, 'n') + "\n",
         "Servers.txt line 2: Hostname of server \"" + std::string(65, 'n') + "\" too long"},
        {"settings before Servers.txt", "REGEDIT4\nnonsense\n", "\n",
         "Cannot read settings file \"qrserve.reg\": line 2 is not understood"},
        {"address map and bans used", settingsWithHostName("localhost") + settingsKey("Address Map", {"\"10.0.0.0/8\"=\"192.0.2.7\""}),
         "", "", "; flood\n10.1.2.3\n10.2.0.0/16\n"},
        {"address map value that is no address", settingsWithHostName("localhost") + settingsKey("Address Map", {"\"10.0.0.0/8\"=\"192.0.2\""}),
         "", "Cannot use value \"10.0.0.0/8\" of key \"Address Map\" in qrserve.reg: \"192.0.2\" is not an address w.x.y.z to "
             "list its game servers under"},
        {"address map range with host bits", settingsWithHostName("localhost") + settingsKey("Address Map", {"\"10.0.0.1/8\"=\"192.0.2.7\""}),
         "", "Cannot use value \"10.0.0.1/8\" of key \"Address Map\" in qrserve.reg: the range has address bits past its prefix "
             "(its network is 10.0.0.0/8)"},
        {"banned line not understood", "", "", "Banned.txt line 2: \"10.0.0.1/33\": the prefix after / must be 0 to 32",
         "10.0.0.0/8\n10.0.0.1/33 ; too wide\n"},
        {"Servers.txt before Banned.txt", "", "\n", "Servers.txt line 1: No hostname found on line 1", "nonsense\n"},
    };
    for (const CHECK_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        std::string dir = makeTempDir();
        // The expected set starts with the captured streams and grows by each input the row
        // provides; anything beyond that was made by the program.
        std::set<std::string> files = {"out.txt", "err.txt"};
        if (!row.settings.empty()) {
            writeFile(dir + "/qrserve.reg", row.settings);
            files.insert("qrserve.reg");
        }
        if (!row.servers.empty()) {
            writeFile(dir + "/Servers.txt", row.servers);
            files.insert("Servers.txt");
        }
        if (!row.banned.empty()) {
            writeFile(dir + "/Banned.txt", row.banned);
            files.insert("Banned.txt");
        }
        RUN_RESULT result = runQrserveWith(dir, {"--check"});
        if (row.problem.empty()) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, "ok\n");
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            // The whole stream is compared, so a second problem, or a warning beside the first,
            // would fail the row.
            EXPECT_EQ(result.err, row.problem + "\n");
        }
        EXPECT_EQ(filesIn(dir), files) << "a file was written";
        if (!row.settings.empty()) {
            // The set of names cannot tell a rewrite in place, so the text itself is compared.
            EXPECT_EQ(readFile(dir + "/qrserve.reg"), row.settings);
        }
        std::filesystem::remove_all(dir);
    }
}

namespace {

// The two prefixes differ in the version at the end, 0.5b against 0.5, which is what makes the
// second a key the program does not read.
const std::string OURS = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5b\\";
const std::string OLD = "[HKEY_CURRENT_USER\\Software\\Tarnwick\\Quillrun List Server\\0.5\\";

}  // namespace

// A key of another version and a misspelt value are warnings, told with
// their lines; --strict makes them fail the check. The file stays as it is.
TEST(CommandLine, CheckWarnsOfWhatQrserveDoesNotReadAndStrictFails) {
    const std::string settings = "REGEDIT4\r\n\r\n" + OLD + "Server]\r\n\"Host Name\"=\"list.example\"\r\n\r\n" + OURS +
                                 "Limits]\r\n\"Servers Per Adress\"=dword:00000002\r\n";
    // The old key gets one warning for itself and none for the Host Name under it, which is why
    // the strict run counts 2 and not 3.
    const std::string warnings =
        "warning: qrserve.reg: " + OLD + "Server] (line 3): not a settings key; did you mean " + OURS + "Server]?\n" +
        "warning: qrserve.reg: \"Servers Per Adress\" (line 7): not a setting; did you mean \"Servers Per Address\"?\n";
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg", settings);
    // Warnings go to the error stream while the answer is still "ok" with status 0, so a script
    // that looks at the status sees a pass.
    RUN_RESULT check = runQrserveWith(dir, {"--check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "ok\n");
    EXPECT_EQ(check.err, warnings);
    // The options come in the other order here than in the run on the clean file, and both orders
    // must work. The same warnings are printed, then the count, and "ok" is left out.
    RUN_RESULT strict = runQrserveWith(dir, {"--strict", "--check"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, "");
    EXPECT_EQ(strict.err, warnings + "qrserve.reg: 2 keys or values that qrserve does not read (--strict)\n");
    EXPECT_EQ(readFile(dir + "/qrserve.reg"), settings);
    EXPECT_EQ(filesIn(dir), (std::set<std::string>{"out.txt", "err.txt", "qrserve.reg"}));
    // The directory is used again with a file that has nothing to warn about: strict alone must
    // not fail a check.
    writeFile(dir + "/qrserve.reg", settingsWithHostName("localhost"));
    RUN_RESULT clean = runQrserveWith(dir, {"--check", "--strict"});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "ok\n");
    EXPECT_EQ(clean.err, "");
    std::filesystem::remove_all(dir);
}

// The host name is looked up as a start would, and its address must be
// this machine's unless a listen address is set; peers are not looked up.
// The name that does not resolve is refused before any name server is
// asked, so no answer can be waited for.
TEST(CommandLine, CheckLooksUpTheHostNameAsAStartWould) {
    struct HOST_CASE {
        const char* what;
        std::string settings;
        std::string problem;  // empty: "ok"
    };
    const std::string far = "192.0.2.1";  // documentation only: no machine's
    // The address of another machine is a problem when the ports would listen on it. With a listen
    // address set, to all or to loopback, the same host name passes. A listen address that is not
    // this machine's is refused even though the host name is. The first row calls unresolvableName
    // twice and needs the same name both times; its message stops at "Error: " because the
    // resolver's own words follow.
    const std::vector<HOST_CASE> cases = {
        {"name that does not resolve", settingsWithHostName(unresolvableName()),
         "Cannot resolve host name for \"" + unresolvableName() + "\"; Error: "},
        {"address of another machine", settingsWithHostName(far),
         "Host name \"192.0.2.1\" is 192.0.2.1, not an address of this machine; The ports cannot listen there; set "
         "\"Listen Address\" of key \"Network\" in qrserve.reg to an address of this machine (or 0.0.0.0 for all)"},
        {"another machine's, listening on all", settingsWithHostName(far) + settingsKey("Network", {"\"Listen Address\"=\"0.0.0.0\""}),
         ""},
        {"another machine's, listening on loopback",
         settingsWithHostName(far) + settingsKey("Network", {"\"Listen Address\"=\"127.0.0.1\""}), ""},
        {"listen address of another machine",
         settingsWithHostName("localhost") + settingsKey("Network", {"\"Listen Address\"=\"192.0.2.2\""}),
         "Setting \"Listen Address\" of key \"Network\" in qrserve.reg is 192.0.2.2, not an address of this machine"},
        {"the default, localhost", "", ""},
    };
    for (const HOST_CASE& row : cases) {
        SCOPED_TRACE(row.what);
        std::string dir = makeTempDir();
        if (!row.settings.empty()) writeFile(dir + "/qrserve.reg", row.settings);
        // Names under .invalid are reserved never to resolve, so a check that looked peers up
        // would trip over this one in the rows that expect "ok".
        writeFile(dir + "/Servers.txt", "peer-never-looked-up.invalid\n");
        RUN_RESULT result = runQrserveWith(dir, {"--check"});
        if (row.problem.empty()) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, "ok\n");
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            // Only the beginning is compared, since the reason given by the resolver differs
            // between systems.
            EXPECT_EQ(result.err.rfind(row.problem, 0), 0u) << result.err;
        }
        std::filesystem::remove_all(dir);
    }
}

TEST(CommandLine, CheckVerboseListsEachSettingAndWhereItCameFrom) {
    std::string dir = makeTempDir();
    writeFile(dir + "/qrserve.reg",
              settingsWithHostName("127.0.0.1") + settingsKey("Limits", {"\"Servers Per Address\"=dword:00000002"}));
    RUN_RESULT result = runQrserveWith(dir, {"--check", "--verbose"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Each entry names key, value and origin, the file with its line or the default. 10485760 is
    // 10 times 1024 times 1024. Address Map has value names of the operator's choosing, so with
    // none given it is told as a whole key.
    for (const char* line : {"Server\\Host Name = \"127.0.0.1\" (file, line 4)\n",
                             "Limits\\Servers Per Address = 2 (file, line 7)\n",
                             "Limits\\Servers Per Network = 256 (default)\n", "Log\\Size Limit = 10485760 (default)\n",
                             "Address Map = no source is mapped (default)\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    // The verdict comes after the listing: the last three characters are "ok" and the line end.
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "ok\n");
    std::filesystem::remove_all(dir);
}
