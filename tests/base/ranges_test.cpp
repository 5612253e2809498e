// Sorted address ranges: prefixes, merging overlapping and touching
// ranges, and the binary search at the edges of each, up to a list of
// many thousands checked against a plain walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/base.h"

namespace {

// Packs four octets with the first one highest, so ip(10, 1, 2, 3) is 0x0A010203 and numeric order
// is the order of the dotted addresses. Nothing masks the octets: each must be 0 to 255, or it
// spills into its neighbour.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The reference for rangesContain: both ends count as inside, and the list needs no order or
// merging, so it can judge the raw list.
bool walkContains(const std::vector<ADDRESS_RANGE>& ranges, uint32_t address) {
    for (const ADDRESS_RANGE& range : ranges)
        if (range.first <= address && address <= range.last) return true;
    return false;
}

// std::pair brings its own equality and gtest can print it, so a whole list compares in one
// EXPECT_EQ.
std::vector<std::pair<uint32_t, uint32_t>> pairsOf(const std::vector<ADDRESS_RANGE>& ranges) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const ADDRESS_RANGE& range : ranges) pairs.emplace_back(range.first, range.last);
    return pairs;
}

}  // namespace

TEST(AddressRanges, PrefixesCoverTheirNetwork) {
    struct ROW {
        uint32_t ip;
        uint32_t bits;
        uint32_t first;
        uint32_t last;
    };
    // The ends of the scale matter most: /32 leaves no host bits, and for /0 a mask made by one
    // plain shift would shift 32 bits by 32, which C++ leaves undefined.
    const ROW rows[] = {
        {ip(10, 1, 2, 3), 32, ip(10, 1, 2, 3), ip(10, 1, 2, 3)},
        {ip(10, 1, 2, 0), 24, ip(10, 1, 2, 0), ip(10, 1, 2, 255)},
        {ip(10, 1, 2, 77), 24, ip(10, 1, 2, 0), ip(10, 1, 2, 255)},  // host bits ignored
        {ip(192, 168, 0, 0), 16, ip(192, 168, 0, 0), ip(192, 168, 255, 255)},
        {ip(128, 0, 0, 0), 1, ip(128, 0, 0, 0), UINT32_MAX},
        {ip(1, 2, 3, 4), 0, 0, UINT32_MAX},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(std::string(dottedIp(row.ip).text) + "/" + std::to_string(row.bits));
        ADDRESS_RANGE range = prefixRange(row.ip, row.bits);
        EXPECT_EQ(range.first, row.first);
        EXPECT_EQ(range.last, row.last);
    }
}

TEST(AddressRanges, MergeJoinsOverlappingAndTouchingOnly) {
    // Out of order on purpose, with {0, 0} last, so mergeRanges has to put the list in order
    // itself.
    std::vector<ADDRESS_RANGE> ranges = {
        {ip(10, 0, 1, 0), ip(10, 0, 1, 255)},      // touches the next: joined
        {ip(10, 0, 0, 0), ip(10, 0, 0, 255)},
        {ip(10, 0, 0, 10), ip(10, 0, 0, 20)},      // inside: swallowed
        {ip(10, 0, 3, 0), ip(10, 0, 3, 255)},      // a gap of one /24 before it: kept apart
        {ip(10, 0, 3, 128), ip(10, 0, 4, 5)},      // overlaps its end: extends it
        {ip(10, 0, 3, 0), ip(10, 0, 3, 255)},      // twice
        {ip(200, 0, 0, 1), ip(200, 0, 0, 1)},
        {ip(200, 0, 0, 2), ip(200, 0, 0, 2)},      // adjacent single addresses
        {ip(255, 255, 255, 0), UINT32_MAX},        // at the top: no wrap
        {0, 0},
    };
    mergeRanges(&ranges);
    std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 0},
        {ip(10, 0, 0, 0), ip(10, 0, 1, 255)},
        {ip(10, 0, 3, 0), ip(10, 0, 4, 5)},
        {ip(200, 0, 0, 1), ip(200, 0, 0, 2)},
        {ip(255, 255, 255, 0), UINT32_MAX},
    };
    EXPECT_EQ(pairsOf(ranges), expected);
}

TEST(AddressRanges, ContainsAtEveryEdge) {
    std::vector<ADDRESS_RANGE> ranges = {prefixRange(ip(10, 0, 0, 0), 24), prefixRange(ip(10, 0, 2, 7), 32),
                                         prefixRange(ip(172, 16, 0, 0), 12)};
    mergeRanges(&ranges);
    struct ROW {
        uint32_t address;
        bool in;
    };
    const ROW rows[] = {
        {ip(9, 255, 255, 255), false}, {ip(10, 0, 0, 0), true},    {ip(10, 0, 0, 255), true},
        {ip(10, 0, 1, 0), false},      {ip(10, 0, 2, 6), false},   {ip(10, 0, 2, 7), true},
        {ip(10, 0, 2, 8), false},      {ip(172, 15, 255, 255), false}, {ip(172, 16, 0, 0), true},
        {ip(172, 31, 255, 255), true}, {ip(172, 32, 0, 0), false}, {0, false},
        {UINT32_MAX, false},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(dottedIp(row.address).text);
        EXPECT_EQ(rangesContain(ranges, row.address), row.in);
    }
    // With no ranges there is no first or last element for the search to start from, and the
    // answer must still be no.
    EXPECT_FALSE(rangesContain(std::vector<ADDRESS_RANGE>{}, ip(10, 0, 0, 1)));
}

TEST(AddressRanges, SlashZeroHoldsEverything) {
    std::vector<ADDRESS_RANGE> ranges = {prefixRange(ip(10, 0, 0, 0), 8), prefixRange(0, 0)};
    mergeRanges(&ranges);
    ASSERT_EQ(ranges.size(), 1u);
    // The values in the braces must share one type for the loop to compile, hence 0u and not 0.
    for (uint32_t address : {0u, ip(10, 1, 1, 1), ip(127, 0, 0, 1), UINT32_MAX}) {
        SCOPED_TRACE(dottedIp(address).text);
        EXPECT_TRUE(rangesContain(ranges, address));
    }
}

// Thousands of /32s and small networks, overlapping at random, agree with
// a plain walk of the unmerged list, in and around every range.
TEST(AddressRanges, ThousandsOfEntriesAgreeWithAWalk) {
    // A fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(18);
    std::vector<ADDRESS_RANGE> raw;
    for (int i = 0; i < 5000; i++) {
        uint32_t bits = 20 + random() % 13;  // /20 to /32
        raw.push_back(prefixRange(static_cast<uint32_t>(random()) & 0x0FFFFFFF, bits));  // crowded: they overlap
    }
    std::vector<ADDRESS_RANGE> merged = raw;
    mergeRanges(&merged);
    ASSERT_LT(merged.size(), raw.size());
    // Equality would mean two touching ranges left unjoined: after a last of 9, a first of 10
    // fails and 11 passes. The + 1 cannot wrap, as the addresses made above stay below 0x10000000.
    for (size_t i = 1; i < merged.size(); i++) ASSERT_GT(merged[i].first, merged[i - 1].last + 1);
    // Each probe walks up to 5000 ranges, so only every seventh range is tried, at both ends and
    // one step outside them.
    for (size_t i = 0; i < raw.size(); i += 7) {
        // A first of 0 makes first - 1 wrap to UINT32_MAX, still a valid probe as both sides get
        // the same address.
        for (uint32_t address : {raw[i].first - 1, raw[i].first, raw[i].last, raw[i].last + 1}) {
            ASSERT_EQ(rangesContain(merged, address), walkContains(raw, address)) << dottedIp(address).text;
        }
    }
    for (int i = 0; i < 2000; i++) {
        // Not masked this time, so about 15 in 16 of these lie above every range.
        uint32_t address = static_cast<uint32_t>(random());
        ASSERT_EQ(rangesContain(merged, address), walkContains(raw, address)) << dottedIp(address).text;
    }
}
