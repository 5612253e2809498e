// Runs the real qrserve on a terminal of its own (a detached tmux session
// with its own server socket) and reads the screen back; plus a game server
// on a raw loopback socket. After qrserve ends, the pane's shell records
// its exit status and the terminal modes it left behind.
#pragma once

#include <string>
#include <vector>

struct CONSOLE_RUN {
    std::string socketName;
    std::string dir;
    std::string ip;
};

// Starts qrserve under the host name ip in a fresh scratch directory (or
// dir, when given) on a terminal of columns by rows.
// redirect is shell text added to qrserve's command line (" > out.txt"),
// environment settings put before it ("TERM=dumb").
bool startConsoleRun(CONSOLE_RUN* run, const std::string& ip, int columns = 120, int rows = 40,
                     const std::string& dir = "", const std::string& redirect = "",
                     const std::string& environment = "");
// As startConsoleRun, but typed at an interactive shell with job control,
// so Ctrl-Z stops qrserve and "fg" continues it. The shell sets the
// terminal's title to SHELL_TITLE first.
constexpr const char* SHELL_TITLE = "shell before qrserve";
bool startConsoleInShell(CONSOLE_RUN* run, const std::string& ip, int columns = 120, int rows = 40);
// Ends qrserve if it still runs, then the terminal.
void stopConsoleRun(CONSOLE_RUN* run);
// Ends only the terminal, as closing its window would (a hang-up).
void closeTerminal(CONSOLE_RUN* run);
// tmux send-keys with each argument as one key name or literal text.
void sendKeys(const CONSOLE_RUN& run, const std::vector<std::string>& keys);
// A click of the left button at a 0-based cell, as the terminal reports it.
void clickAt(const CONSOLE_RUN& run, int x, int y, int clicks = 1);
// One step of the mouse wheel at a 0-based cell.
void wheelAt(const CONSOLE_RUN& run, int x, int y, bool down);
// The 0-based cell where text first shows on the screen; false if nowhere.
bool findOnScreen(const CONSOLE_RUN& run, const std::string& text, int* x, int* y);
std::vector<std::string> screenLines(const CONSOLE_RUN& run);
std::string screenText(const CONSOLE_RUN& run);
std::string paneTitle(const CONSOLE_RUN& run);
// What the terminal was told to do: mouse reports on, the alternate screen
// in use (the full-screen program's own).
bool mouseReportsOn(const CONSOLE_RUN& run);
bool alternateScreenOn(const CONSOLE_RUN& run);
void resizeTerminal(const CONSOLE_RUN& run, int columns, int rows);
bool waitForScreen(const CONSOLE_RUN& run, const std::string& text, int timeoutMs = 5000);
bool waitForNoScreen(const CONSOLE_RUN& run, const std::string& text, int timeoutMs = 5000);
// The line of the screen holding text, or "".
std::string lineWith(const CONSOLE_RUN& run, const std::string& text);
// The line with runs of spaces cut to one.
std::string squeezed(const std::string& line);
// True when the line holding label holds text once its spaces are squeezed.
bool lineHas(const CONSOLE_RUN& run, const std::string& label, const std::string& text);
// qrserve's pid, and its exit status once the pane's shell wrote it (-1
// until then).
int consolePid(const CONSOLE_RUN& run);
int waitConsoleExit(const CONSOLE_RUN& run, int timeoutMs = 8000);
// `stty -a` as the shell found the terminal after qrserve ended.
std::string terminalModesAfterExit(const CONSOLE_RUN& run);

// A game server: connects from source (0.0.0.0: the kernel's choice,
// 127.0.0.1 for loopback) and announces itself. -1 on failure.
int registerGameServer(const std::string& listServerIp, uint16_t port, const std::string& name,
                       uint8_t players, uint8_t maxPlayers, uint8_t flags = 2,
                       const std::string& source = "0.0.0.0");
bool sendPlayerCount(int fd, uint8_t players);
