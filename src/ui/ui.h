// The operator console: the tray line, the status window, the server list
// window and the host name dialog, drawn with ncurses when standard input
// and output are terminals; headless otherwise, where every call here is
// cheap and shows nothing.
#pragma once

#include <cstdint>

// True once startOperatorInterface chose the interactive console.
extern bool consoleActive;

void startOperatorInterface();
void refreshStatus();
void endOperatorInterface();

// Server list window rows; nothing while the window is closed.
void notifyRowAdded(int slot);
void notifyRowUpdated(int slot);
void notifyRowDeleted(int slot);

// Console input, terminal resize and finished look-ups; called by
// pumpMessages. Never blocks.
void pumpConsole();
// The fatal message box: shows the message, waits for OK, restores the
// terminal.
void showFatalBox(const char* message);
// Restores the terminal if the console is up (every way out calls it).
void restoreTerminal();

// Ctrl-C in the console: the close request with its question.
void requestClose();
