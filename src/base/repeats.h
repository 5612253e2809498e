// Inside base only: the table that turns a line that comes again within a
// minute into a count, shared by the log and the journal's events, and the
// seam by which the log's per-tick flush also flushes the events.
#pragma once

#include <cstdint>

constexpr uint32_t REPEAT_WINDOW_MS = 60000;
constexpr int REPEAT_TEXT_MAX = 2048;

struct REPEAT_SLOT {
    bool inUse;
    uint32_t sinceMs;  // when the line was last written
    uint32_t count;    // times it came again since then
    uint64_t serial;   // of the last write: the lowest gives way first
    uint64_t seen;     // serial of the last time it came
    char text[REPEAT_TEXT_MAX];
};

struct REPEATS {
    REPEAT_SLOT* slots;
    int slotCount;
    // Writes the line once more with its count.
    void (*writeCount)(const char* text, uint32_t count);
    // Keeps the order in which lines last came: every count open is
    // written before a new line, and the counts go out together, the line
    // that came last written last. So the last line told of a thing that
    // changes state (a link up, then down) is its state now.
    bool inOrder;
    uint64_t serial;
};

// True when the line was written less than a minute ago: then only
// counted. False when it is to be written now (it is watched from now on);
// a full table first writes the count of its oldest line and forgets it.
bool countRepeat(REPEATS* repeats, const char* text, uint32_t now);
// Writes the counts whose minute is over (all of them with everything);
// a line still coming is watched for another minute, unless everything.
void flushRepeats(REPEATS* repeats, uint32_t now, bool everything);
void forgetAllRepeats(REPEATS* repeats);
// Before a line that is never counted: a table that keeps order writes
// every open count first; another does nothing.
void writeCountsBeforeLine(REPEATS* repeats, uint32_t now);

// The events' share of flushLogRepeats and finishLog.
void flushEventRepeats(uint32_t now, bool everything);
