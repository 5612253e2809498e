// Fuzz target: arbitrary text as Banned.txt. A list read is sorted and
// merged, its single addresses kept apart from its ranges, and holds an entry
// for every line that had one; a problem is one line naming the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "list/list.h"

static bool sortedAndMerged(const std::vector<ADDRESS_RANGE>& ranges) {
    for (size_t i = 0; i < ranges.size(); i++) {
        if (ranges[i].first > ranges[i].last) return false;
        if (i > 0 && ranges[i].first <= ranges[i - 1].last + 1ull) return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen takes no empty buffer
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!file) return 0;
    BAN_LIST bans{};
    std::string problem;
    bool ok = readBannedStream(file, BANNED_FILE_NAME, &bans, &problem);
    fclose(file);
    if (!ok) {
        if (problem.rfind("Banned.txt", 0) != 0 || problem.find('\n') != std::string::npos) __builtin_trap();
        return 0;
    }
    if (!sortedAndMerged(bans.ranges) || !sortedAndMerged(bans.exact)) __builtin_trap();
    if (bans.exact.size() > bans.entries || (bans.entries > 0 && bans.ranges.empty() && bans.exact.empty()))
        __builtin_trap();
    return 0;
}
