// Process entry: the log, the signals, the network layer, then the main loop.
#include "net/net.h"
#include "shell/shell.h"

int main() {
    openLogFile();
    installSignalHandlers();
    netInit();
    mainLoop();
    programExit(0);
}
