// The bans benchmark: how long reading a Banned.txt of N lines takes, and
// what one look-up of an address costs at accept (the network layer's,
// lock included), for lists of a thousand to a million entries. Prints
// one line per size; touches no network.
//
//   bench-bans [--lookups N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "benchkit.h"
#include "list/list.h"

int main(int argc, char** argv) {
    long lookups = 2000000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "--lookups") == 0) lookups = atol(argv[i + 1]);
    std::string dir = makeTempDir();
    std::mt19937 random(42);
    printf("%10s %12s %10s %14s\n", "lines", "read (ms)", "ranges", "look-up (ns)");
    for (int lines : {1000, 10000, 100000, 1000000}) {
        std::string text;
        for (int i = 0; i < lines; i++) {
            uint32_t bits = 16 + random() % 17;
            ADDRESS_RANGE range = prefixRange(static_cast<uint32_t>(random()), bits);
            text += std::string(dottedIp(range.first).text) + (bits == 32 ? "" : "/" + std::to_string(bits)) + "\n";
        }
        std::string path = dir + "/Banned.txt";
        writeFile(path, text);
        BAN_LIST bans;
        std::string problem;
        uint64_t start = monotonicNs();
        if (!readBannedFile(path.c_str(), &bans, &problem)) {
            fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        double readMs = (monotonicNs() - start) / 1e6;
        netSetBans(bans.ranges, bans.exact);
        uint32_t probe = 12345;
        long hits = 0;
        start = monotonicNs();
        for (long i = 0; i < lookups; i++) {
            probe = probe * 1664525u + 1013904223u;
            hits += netAddressBanned(probe);
        }
        double lookupNs = static_cast<double>(monotonicNs() - start) / static_cast<double>(lookups);
        printf("%10d %12.1f %10zu %14.1f   (%ld of %ld banned)\n", lines, readMs, bans.ranges.size(), lookupNs, hits,
               lookups);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
