// The socket pair between a program and its successor: a few words and
// descriptor batches, one message each (SOCK_SEQPACKET keeps their bounds).
// Main thread; the module's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What a descriptor message carries: the state's memory file (its number
// field: how many sockets follow), or a batch of sockets (the place of the
// first among them).
constexpr uint32_t CHANNEL_STATE = 0x53485251;    // "QRHS"
constexpr uint32_t CHANNEL_SOCKETS = 0x4b535251;  // "QRSK"
// Below the kernel's bound of descriptors in one message (SCM_MAX_FD).
constexpr size_t CHANNEL_FDS_MAX = 200;
constexpr const char* CHANNEL_READY = "READY";
constexpr const char* CHANNEL_GO = "GO";
// A refusal is any other text, told as the reason.

bool sendChannelFds(int channel, uint32_t kind, uint32_t number, const int* fds, size_t count);
// False when the message is no descriptor message of that kind or its
// descriptors did not all come (those that came are closed then).
bool receiveChannelFds(int channel, uint32_t kind, uint32_t* number, int* fds, size_t maximum, size_t* count);
bool sendChannelText(int channel, const std::string& text);
// False at the channel's end or on an error.
bool receiveChannelText(int channel, std::string* text);
