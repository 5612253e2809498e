// The operator console: the tray line, the status window, the server list
// window and the host name dialog, drawn with ncurses when standard input
// and output are terminals; headless otherwise, where every call here is
// cheap and shows nothing. What the shell needs; the console's own parts
// are in ui/console.h.
#pragma once

#include <csignal>
#include <cstdint>

#include "list/list.h"

// True once startOperatorInterface chose the interactive console.
extern bool consoleActive;

// What the operator asked of the main loop; the console sets them and the
// shell takes them (and clears them) at each pump.
struct UI_REQUESTS {
    bool quit;
    bool restart;
    char hostName[256];  // the name to restart under, zero-terminated
};
extern UI_REQUESTS uiRequests;

void startOperatorInterface();
void refreshStatus();
void endOperatorInterface();

// The table's entry events: the server list window's rows follow them.
void uiOnEntryEvent(const ENTRY_EVENT& event);

// Console input, terminal resize and finished look-ups; called by the
// shell's pump. Never blocks.
void pumpConsole();
// The fatal message box: shows the message, waits for OK (or for the quit
// signal's flag), restores the terminal.
void showFatalBox(const char* message, const volatile sig_atomic_t* quitSignal);
// Restores the terminal if the console is up (every way out calls it).
void restoreTerminal();

// Ctrl-C in the console: the close request with its question.
void requestClose();
