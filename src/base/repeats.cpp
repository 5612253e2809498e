// Lines that repeat: a line written less than a minute ago is counted
// instead, and once its minute is over the count is written as one line.
// A small table of the lines seen last; under more distinct lines than it
// holds, the one written longest ago gives way (its count written first).
// A table that keeps order (the journal's) also writes its open counts
// before each new line and together, by when their lines last came. On the main thread, for the log
// and the events.
#include <cstdio>
#include <cstring>

#include "base/repeats.h"

static void writeCountOf(REPEATS* repeats, REPEAT_SLOT* slot, uint32_t now) {
    repeats->writeCount(slot->text, slot->count);
    slot->count = 0;
    slot->sinceMs = now;
    slot->serial = ++repeats->serial;
}

// The open counts, the line that came longest ago first.
static void writeCountsInOrder(REPEATS* repeats, uint32_t now) {
    for (;;) {
        REPEAT_SLOT* first = nullptr;
        for (int i = 0; i < repeats->slotCount; i++) {
            REPEAT_SLOT& slot = repeats->slots[i];
            if (slot.inUse && slot.count > 0 && (!first || slot.seen < first->seen)) first = &slot;
        }
        if (!first) return;
        writeCountOf(repeats, first, now);
    }
}

static bool countsDue(const REPEATS* repeats, uint32_t now, bool everything) {
    for (int i = 0; i < repeats->slotCount; i++) {
        const REPEAT_SLOT& slot = repeats->slots[i];
        if (slot.inUse && slot.count > 0 && (everything || now - slot.sinceMs >= REPEAT_WINDOW_MS)) return true;
    }
    return false;
}

void flushRepeats(REPEATS* repeats, uint32_t now, bool everything) {
    if (repeats->inOrder && countsDue(repeats, now, everything)) writeCountsInOrder(repeats, now);
    for (int i = 0; i < repeats->slotCount; i++) {
        REPEAT_SLOT& slot = repeats->slots[i];
        if (!slot.inUse || (!everything && now - slot.sinceMs < REPEAT_WINDOW_MS)) continue;
        bool stillComing = slot.count > 0;
        if (stillComing) writeCountOf(repeats, &slot, now);
        if (everything || !stillComing) slot.inUse = false;
    }
}

bool countRepeat(REPEATS* repeats, const char* text, uint32_t now) {
    REPEAT_SLOT* free = nullptr;
    REPEAT_SLOT* oldest = &repeats->slots[0];
    for (int i = 0; i < repeats->slotCount; i++) {
        REPEAT_SLOT& slot = repeats->slots[i];
        if (slot.inUse && strcmp(slot.text, text) == 0) {
            slot.count++;
            slot.seen = ++repeats->serial;
            return true;
        }
        if (!slot.inUse && !free) free = &slot;
        if (slot.inUse && slot.serial < oldest->serial) oldest = &slot;
    }
    if (repeats->inOrder) writeCountsInOrder(repeats, now);
    if (!free) {
        if (oldest->count > 0) writeCountOf(repeats, oldest, now);
        free = oldest;
    }
    free->inUse = true;
    free->sinceMs = now;
    free->count = 0;
    free->serial = ++repeats->serial;
    free->seen = free->serial;
    snprintf(free->text, sizeof free->text, "%s", text);
    return false;
}

void writeCountsBeforeLine(REPEATS* repeats, uint32_t now) {
    if (repeats->inOrder) writeCountsInOrder(repeats, now);
}

void forgetAllRepeats(REPEATS* repeats) {
    memset(static_cast<void*>(repeats->slots), 0, sizeof(REPEAT_SLOT) * static_cast<size_t>(repeats->slotCount));
}
