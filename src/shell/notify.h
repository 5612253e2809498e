// Notices to the service manager that started us (systemd's NOTIFY_SOCKET):
// readiness, reload and stop, a one-line status and the watchdog ping.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC); called once
// before the service starts.
void startNotify();
bool notifyActive();
// Half the watchdog interval in ms, the period of the ping; 0 without one.
uint32_t notifyWatchdogPeriodMs();

void notifyReady();
// Before a restart under a new host name; notifyReady ends it.
void notifyReloading();
void notifyStopping();
// From every tick: the status line when it changed, the watchdog ping when
// it is due.
void notifyTick();

// "N servers, M mirrored, P of Q peers up": announced game servers
// connected here, entries mirrored from peers, and the peers other than
// this list server itself that have a connection. Returns the length.
int formatNotifyStatus(char* buffer, size_t size);
