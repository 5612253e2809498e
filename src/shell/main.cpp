// Process entry: the command line, then the directory's lock, the log,
// the signals, the network layer and the main loop. Without arguments
// qrserve simply runs; the options answer and exit without opening a port
// or writing a file. Main thread.
#include <getopt.h>

#include <cstdio>
#include <string>

#include <vector>

#include "net/net.h"
#include "service/service.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "upgrade/upgrade.h"

static const char USAGE[] = "Usage: qrserve [--check [--strict] [--verbose] | --upgrade | --version | --help]\n";

static const char HELP[] =
    "Runs the Quillrun list server in the current directory (qrserve.reg,\n"
    "Servers.txt, qrserve.log, qrstats.txt). SIGHUP reloads the files,\n"
    "SIGUSR2 upgrades it in place, SIGTERM stops it.\n"
    "\n"
    "  --check    read the files of the current directory as a start would\n"
    "             and look up the host name; print the first problem (exit\n"
    "             status 1) or \"ok\" (0), and a warning for each key and\n"
    "             value of qrserve.reg that qrserve does not read\n"
    "  --strict   with --check: such a warning makes the exit status 1\n"
    "  --verbose  with --check: print each setting's value and whether it\n"
    "             came from qrserve.reg or is the default\n"
    "  --upgrade  hand the qrserve running in the current directory over to\n"
    "             this program file's present version without a connection\n"
    "             lost; exit status 1 when it refused, 3 when it cannot\n"
    "  --version  print the version\n"
    "  --help     print this help\n";

enum COMMAND { RUN, CHECK, UPGRADE, VERSION, HELP_TEXT, BAD };
// Options that go with --check.
enum CHECK_FLAG { STRICT = 100, VERBOSE };

struct CHECK_OPTIONS {
    bool strict;
    bool verbose;
};

static COMMAND parseCommand(int argc, char** argv, CHECK_OPTIONS* check) {
    static const option options[] = {
        {"check", no_argument, nullptr, CHECK},     {"upgrade", no_argument, nullptr, UPGRADE},
        {"version", no_argument, nullptr, VERSION},
        {"help", no_argument, nullptr, HELP_TEXT},  {"strict", no_argument, nullptr, STRICT},
        {"verbose", no_argument, nullptr, VERBOSE}, {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the message is ours
    COMMAND command = RUN;
    bool flagged = false;
    int found;
    while ((found = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        bool flag = found == STRICT || found == VERBOSE;
        if (found == '?' || (!flag && command != RUN)) {
            fprintf(stderr, "qrserve: unknown or extra argument \"%s\"\n", argv[optind - 1]);
            return BAD;
        }
        if (found == STRICT) check->strict = true;
        if (found == VERBOSE) check->verbose = true;
        flagged |= flag;
        if (!flag) command = static_cast<COMMAND>(found);
    }
    if (optind < argc) {
        fprintf(stderr, "qrserve: unknown argument \"%s\"\n", argv[optind]);
        return BAD;
    }
    if (flagged && command != CHECK) {
        fprintf(stderr, "qrserve: --strict and --verbose go with --check\n");
        return BAD;
    }
    return command;
}

static int tellProblem(const std::string& problem) {
    std::string line;
    for (char c : problem) line += c == '\n' ? std::string("; ") : std::string(1, c);
    fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

// Reads what a start reads and looks up the host name, and stops there:
// nothing is bound or written, and no peer is looked up.
static int checkCurrentDirectory(const CHECK_OPTIONS& options) {
    std::string problem;
    if (!regLoad(&problem)) return tellProblem(problem);
    std::vector<SETTING_UNKNOWN> unknown;
    findUnknownSettings(&unknown);
    for (const SETTING_UNKNOWN& setting : unknown)
        fprintf(stderr, "warning: %s: %s\n", REG_FILE_NAME, setting.text.c_str());
    if (!checkFiles(&problem)) return tellProblem(problem);
    if (options.verbose) printf("%s", describeSettingsInForce().c_str());
    fflush(stdout);
    if (!checkHostName(&problem)) return tellProblem(problem);
    if (options.strict && !unknown.empty()) {
        fprintf(stderr, "%s: %zu keys or values that qrserve does not read (--strict)\n", REG_FILE_NAME,
                unknown.size());
        return 1;
    }
    printf("ok\n");
    return 0;
}

int main(int argc, char** argv) {
    CHECK_OPTIONS check{};
    switch (parseCommand(argc, argv, &check)) {
    case RUN:
        break;
    case CHECK:
        return checkCurrentDirectory(check);
    case UPGRADE:
        return askForUpgrade();
    case VERSION:
        printf("qrserve %s\n", QRSERVE_VERSION);
        return 0;
    case HELP_TEXT:
        printf("%s%s", USAGE, HELP);
        return 0;
    case BAD:
        fprintf(stderr, "%s", USAGE);
        return 2;
    }
    rememberProgramPath();
    // A successor is handed its predecessor's lock and goes on with its log.
    bool successor = startedAsSuccessor();
    // Before the log is emptied: a second start in this directory leaves
    // the running one's files as they are.
    std::string problem;
    if (!successor && !takeInstanceLock(&problem)) {
        tellOnStderr(EVENT_ERROR, problem.c_str());
        return 1;
    }
    if (successor)
        reopenLogFile();
    else
        openLogFile();
    loadLogSettings();
    installSignalHandlers();
    netInit();
    mainLoop();
    programExit(0);
}
