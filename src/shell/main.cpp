// Process entry: the command line, then the log, the signals, the network
// layer and the main loop. Without arguments qrserve simply runs; the
// options answer and exit without opening a port or writing a file.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "net/net.h"
#include "service/service.h"
#include "shell/shell.h"
#include "upgrade/upgrade.h"

static const char USAGE[] = "Usage: qrserve [--check | --upgrade | --version | --help]\n";

static const char HELP[] =
    "Runs the Quillrun list server in the current directory (qrserve.reg,\n"
    "Servers.txt, qrserve.log, qrstats.txt). SIGHUP reloads the files,\n"
    "SIGUSR2 upgrades it in place, SIGTERM stops it.\n"
    "\n"
    "  --check    read the files of the current directory as a start would;\n"
    "             print the first problem (exit status 1) or \"ok\" (0)\n"
    "  --upgrade  hand the qrserve running in the current directory over to\n"
    "             this program file's present version without a connection\n"
    "             lost; exit status 1 when it refused, 3 when it cannot\n"
    "  --version  print the version\n"
    "  --help     print this help\n";

enum COMMAND { RUN, CHECK, UPGRADE, VERSION, HELP_TEXT, BAD };

static COMMAND parseCommand(int argc, char** argv) {
    static const option options[] = {
        {"check", no_argument, nullptr, CHECK},
        {"upgrade", no_argument, nullptr, UPGRADE},
        {"version", no_argument, nullptr, VERSION},
        {"help", no_argument, nullptr, HELP_TEXT},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // the message is ours
    COMMAND command = RUN;
    int found;
    while ((found = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        if (found == '?' || command != RUN) {
            fprintf(stderr, "qrserve: unknown or extra argument \"%s\"\n", argv[optind - 1]);
            return BAD;
        }
        command = static_cast<COMMAND>(found);
    }
    if (optind < argc) {
        fprintf(stderr, "qrserve: unknown argument \"%s\"\n", argv[optind]);
        return BAD;
    }
    return command;
}

// Reads what a start reads and stops there: nothing is resolved, bound or
// written, and no thread is started.
static int checkCurrentDirectory() {
    std::string problem;
    if (!checkFiles(&problem)) {
        std::string line;
        for (char c : problem) line += c == '\n' ? std::string("; ") : std::string(1, c);
        fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    printf("ok\n");
    return 0;
}

int main(int argc, char** argv) {
    switch (parseCommand(argc, argv)) {
    case RUN:
        break;
    case CHECK:
        return checkCurrentDirectory();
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
    // A successor goes on with its predecessor's log.
    if (startedAsSuccessor())
        reopenLogFile();
    else
        openLogFile();
    installSignalHandlers();
    netInit();
    mainLoop();
    programExit(0);
}
