// The program shell: the 50 ms main loop and its request flags, the pump
// that runs each tick and during the network layer's waits (signals, and
// console input when interactive), the fatal message sink, and the exit
// routine. The one place that wires the modules' seams together.
#pragma once

#include <csignal>
#include <cstdint>

// ---- main loop ----------------------------------------------------------------

extern bool quitRequested;
extern bool restartRequested;
extern char newHostName[256];
// Ticks run since the main loop started; the tick benchmarks read it.
extern uint64_t tickCount;
// Set by the signal handlers, turned into requests by pumpMessages.
extern volatile sig_atomic_t signalQuit;

constexpr int SAMPLE_TICKS = 1200;
constexpr int KEEPALIVE_TICKS = 6000;
constexpr int PING_TICKS = 3600;
constexpr int TICK_MS = 50;

// Wires the seams (the fatal sink, the network layer's wait hook, the entry
// event subscribers), starts, runs the ticks until a quit, and shuts down.
int mainLoop();
[[noreturn]] void programExit(int status);
// Never blocks; the network layer's wait hook.
void pumpMessages();
// Installs the quit signals (headless: SIGTERM, SIGINT, SIGHUP).
void installSignalHandlers();
// Clears every request and signal flag: nothing asked for yet (tests).
void clearRequests();
