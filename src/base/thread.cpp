// Starting threads that never take the program's signals, and catching a
// signal the way every part of the program does. Any thread may start
// one; signals are caught on the main thread at start.
#include <csignal>

#include "base/base.h"

int startThread(pthread_t* thread, void* (*body)(void*), void* argument, bool detached) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int result = pthread_create(thread, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return result;
}

bool catchSignal(int signalNumber, void (*handler)(int), bool unlessIgnored) {
    struct sigaction action {};
    if (unlessIgnored && sigaction(signalNumber, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
        return false;
    action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    return true;
}
