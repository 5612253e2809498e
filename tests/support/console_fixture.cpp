// The tmux side of the console tests.
#include "support/console_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "support/qrtest.h"

// Runs the qrserve program in a detached tmux session and lets a test type, click, resize and read
// its screen. A start function writes the settings, launches the program through a shell line and
// waits for its ports. That shell line leaves pid.txt and exit.txt in the run's directory, where
// consolePid and waitConsoleExit look for them later. Everything done to the terminal is a tmux
// command passed to runCommand, whose captured output is the only result, so a failing tmux shows
// up as missing text or a timeout. The last functions play a game server over TCP and compare
// screen lines without regard to padding.
static std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}

// Single quotes for sh.
static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Each run has a tmux server of its own, so kill-server in closeTerminal ends just that run.
static std::string tmux(const CONSOLE_RUN& run) { return "tmux -L " + run.socketName + " "; }

bool startConsoleRun(CONSOLE_RUN* run, const std::string& ip, int columns, int rows,
                     const std::string& dir, const std::string& redirect,
                     const std::string& environment) {
    static std::atomic<int> sessions{0};
    run->socketName = "qrui" + std::to_string(getpid()) + "_" + std::to_string(sessions++);
    run->dir = dir.empty() ? makeTempDir() : dir;
    run->ip = ip;
    // Settings already in a directory the caller passed are kept; they must make the program
    // listen on ip, or the wait below times out.
    if (access((run->dir + "/qrserve.reg").c_str(), F_OK) != 0)
        writeFile(run->dir + "/qrserve.reg", settingsWithHostName(ip));
    // The inner sh writes its own pid and then execs, so pid.txt holds the pid of the program
    // itself. The exit code goes to exit.tmp and is renamed after stty has written its file, so
    // once exit.txt appears both are complete. The sleep keeps the pane open for captures after
    // the exit. environment and redirect land inside sh's single quotes and must not contain one.
    std::string inner = "cd " + quoted(run->dir) + " && sh -c 'echo $$ > pid.txt; exec env " +
                        environment + " " + std::string(QRSERVE_BIN) + " 2> stderr.txt" + redirect + "'; echo $? > exit.tmp; " +
                        "stty -a > stty.txt; mv exit.tmp exit.txt; sleep 120";
    // The empty configuration keeps a user's own tmux settings out of the test.
    std::string command = "TERM=xterm " + tmux(*run) + "-f /dev/null new-session -d -x " +
                          std::to_string(columns) + " -y " + std::to_string(rows) + " " +
                          quoted(inner) + " 2>&1";
    runCommand(command);
    return waitUntil([&] { return isListening(ip, 10053) && isListening(ip, 10057); }, 10000);
}

bool startConsoleInShell(CONSOLE_RUN* run, const std::string& ip, int columns, int rows) {
    static std::atomic<int> sessions{0};
    // The counter is separate from the one in startConsoleRun, and both start at 0; the differing
    // prefix keeps the socket names apart.
    run->socketName = "qrsh" + std::to_string(getpid()) + "_" + std::to_string(sessions++);
    run->dir = makeTempDir();
    run->ip = ip;
    writeFile(run->dir + "/qrserve.reg", settingsWithHostName(ip));
    std::string command = "TERM=xterm " + tmux(*run) + "-f /dev/null new-session -d -x " +
                          std::to_string(columns) + " -y " + std::to_string(rows) + " " +
                          quoted("cd " + quoted(run->dir) + " && exec bash --norc --noprofile -i") +
                          " 2>&1";
    runCommand(command);
    // The line is typed into an interactive shell, which is still there after the program ends.
    // printf first sets a known pane title.
    std::string line = "printf '\\033]2;" + std::string(SHELL_TITLE) + "\\007'; sh -c 'echo $$ > pid.txt; exec " + std::string(QRSERVE_BIN) +
                       " 2> stderr.txt'; echo $? > exit.txt";
    // With -l the text is sent literally, so Enter has to follow in a call without it to be taken
    // as a key.
    sendKeys(*run, {"-l", line});
    sendKeys(*run, {"Enter"});
    return waitUntil([&] { return isListening(ip, 10053) && isListening(ip, 10057); }, 10000);
}

void closeTerminal(CONSOLE_RUN* run) {
    // An empty socket name marks a closed run, which makes a second close or stop do nothing.
    if (run->socketName.empty()) return;
    runCommand(tmux(*run) + "kill-server 2>/dev/null");
    unlink(("/tmp/tmux-" + std::to_string(getuid()) + "/" + run->socketName).c_str());
    run->socketName.clear();
}

void stopConsoleRun(CONSOLE_RUN* run) {
    if (run->socketName.empty()) return;
    int pid = consolePid(*run);
    // Only a program without an exit code yet is killed; after its exit the pid could belong to
    // another process.
    if (pid > 0 && waitConsoleExit(*run, 0) < 0) kill(pid, SIGKILL);
    closeTerminal(run);
}

void sendKeys(const CONSOLE_RUN& run, const std::vector<std::string>& keys) {
    std::string command = tmux(run) + "send-keys";
    for (const std::string& key : keys) {
        command += ' ';
        command += quoted(key);
    }
    runCommand(command + " 2>&1");
}

// The terminal's SGR mouse reports, press and release, all in one write
// (as a quick double click may well arrive): ESC [ < 0 ; column ; row M
// and the same ending in m, 1-based.
void clickAt(const CONSOLE_RUN& run, int x, int y, int clicks) {
    // -H takes one hex code per byte, so the escape sequences reach the program unchanged. Cell x
    // 4, y 2 is sent as ESC [<0;5;3M and then the same with m.
    std::string command = tmux(run) + "send-keys -H";
    for (int click = 0; click < clicks; click++) {
        for (char final : {'M', 'm'}) {
            char report[32];
            snprintf(report, sizeof report, "\033[<0;%d;%d%c", x + 1, y + 1, final);
            for (const char* at = report; *at; at++) {
                char hex[8];
                snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(*at));
                command += hex;
            }
        }
    }
    runCommand(command + " 2>&1");
}

void wheelAt(const CONSOLE_RUN& run, int x, int y, bool down) {
    char report[32];
    // A wheel step is a single report, 64 for up and 65 for down, with no release after it.
    snprintf(report, sizeof report, "\033[<%d;%d;%dM", down ? 65 : 64, x + 1, y + 1);
    sendKeys(run, {"-l", report});
}

// Gives the first match from the top, 0-based as clickAt expects; x and y stay untouched when
// nothing is found.
bool findOnScreen(const CONSOLE_RUN& run, const std::string& text, int* x, int* y) {
    std::vector<std::string> lines = screenLines(run);
    for (size_t row = 0; row < lines.size(); row++) {
        size_t at = lines[row].find(text);
        if (at == std::string::npos) continue;
        *x = static_cast<int>(at);
        *y = static_cast<int>(row);
        return true;
    }
    return false;
}

std::string screenText(const CONSOLE_RUN& run) { return runCommand(tmux(run) + "capture-pane -p"); }

std::vector<std::string> screenLines(const CONSOLE_RUN& run) {
    std::vector<std::string> lines;
    std::istringstream in(screenText(run));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string paneTitle(const CONSOLE_RUN& run) {
    std::string title = runCommand(tmux(run) + "display-message -p '#{pane_title}'");
    while (!title.empty() && title.back() == '\n') title.pop_back();
    return title;
}

// tmux expands the flag to 1 or 0; empty output counts as off.
static bool paneFlag(const CONSOLE_RUN& run, const char* flag) {
    std::string value = runCommand(tmux(run) + "display-message -p '#{" + flag + "}'");
    return !value.empty() && value[0] == '1';
}

bool mouseReportsOn(const CONSOLE_RUN& run) { return paneFlag(run, "mouse_standard_flag"); }
bool alternateScreenOn(const CONSOLE_RUN& run) { return paneFlag(run, "alternate_on"); }

void resizeTerminal(const CONSOLE_RUN& run, int columns, int rows) {
    runCommand(tmux(run) + "resize-window -x " + std::to_string(columns) + " -y " +
               std::to_string(rows) + " 2>&1");
}

bool waitForScreen(const CONSOLE_RUN& run, const std::string& text, int timeoutMs) {
    return waitUntil([&] { return screenText(run).find(text) != std::string::npos; }, timeoutMs);
}

bool waitForNoScreen(const CONSOLE_RUN& run, const std::string& text, int timeoutMs) {
    // An empty capture also counts as the text being gone, so this tells something only while the
    // session lives.
    return waitUntil([&] { return screenText(run).find(text) == std::string::npos; }, timeoutMs);
}

std::string lineWith(const CONSOLE_RUN& run, const std::string& text) {
    for (const std::string& line : screenLines(run))
        if (line.find(text) != std::string::npos) return line;
    return "";
}

int consolePid(const CONSOLE_RUN& run) {
    std::string text = readFile(run.dir + "/pid.txt");
    return text.empty() ? -1 : atoi(text.c_str());
}

// Returns -1 if the program has not ended in time, otherwise the shell's status, which is 128 plus
// the signal number after a kill: 137 for SIGKILL.
int waitConsoleExit(const CONSOLE_RUN& run, int timeoutMs) {
    std::string path = run.dir + "/exit.txt";
    if (!waitUntil([&] { return access(path.c_str(), F_OK) == 0; }, timeoutMs)) return -1;
    return atoi(readFile(path).c_str());
}

std::string terminalModesAfterExit(const CONSOLE_RUN& run) { return readFile(run.dir + "/stty.txt"); }

// The caller owns the returned socket and closes it; -1 means that connecting or announcing
// failed.
int registerGameServer(const std::string& listServerIp, uint16_t port, const std::string& name,
                       uint8_t players, uint8_t maxPlayers, uint8_t flags,
                       const std::string& source) {
    int fd = connectFrom(source, listServerIp, 10054);
    if (fd < 0) return -1;
    if (!sendAll(fd, makeAnnouncement(port, name, players, maxPlayers, flags, "abcd"))) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendPlayerCount(int fd, uint8_t players) {
    const uint8_t message[2] = {0, players};
    return sendAll(fd, message, sizeof message);
}

std::string squeezed(const std::string& line) {
    std::string out;
    for (char c : line) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

// The label is looked up in the raw line, but text is compared after runs of spaces shrink to one,
// so text must itself use single spaces.
bool lineHas(const CONSOLE_RUN& run, const std::string& label, const std::string& text) {
    return squeezed(lineWith(run, label)).find(text) != std::string::npos;
}
