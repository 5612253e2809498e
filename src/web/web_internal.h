// What the HTTP listener's files share and nobody else needs: the gate, a
// thread that accepts every connection and holds it until its request head
// is in, then hands it to the library (gate.cpp), and the library's word
// that it is done with one. Tests lower the head deadline here.
#pragma once

#include <cstddef>
#include <cstdint>

struct MHD_Daemon;

// Starts the gate on a bound, listening, non-blocking socket; it hands
// the connections whose heads passed to daemon (one started with
// MHD_USE_NO_LISTEN_SOCKET). False with the reason in error.
bool startWebGate(int listener, MHD_Daemon* daemon, char* error, size_t errorSize);
// Ends the gate's thread and closes every connection it still holds; the
// library keeps those it was handed. Before the daemon stops.
void stopWebGate();
// The library's thread tells that it is about to close fd, a connection
// the gate handed it.
void webGateClosed(int fd);

// Lowers the request head deadline of gates started from now on; 0
// restores WEB_HEAD_SECONDS.
void webSetHeadDeadlineMs(uint32_t ms);
