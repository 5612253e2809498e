// Reading Servers.txt: how each line becomes a peer's host name, and the
// lines that stop the start. Text is fed through a scratch stream, and
// nothing here is resolved.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "servernet/servernet.h"

namespace {

// Feeds text to readServersFile and checks the peer table and the error message that come out.
// readText empties the table, runs the reader over a temporary stream with no self address, and
// copies the outcome into a READ_RESULT. The first test drives it with a table of LINE_CASE rows;
// the second inspects peerTable directly, which still holds the entries of the last readText call.
struct READ_RESULT {
    bool ok;
    std::string error;
    std::vector<std::string> hosts;
};

READ_RESULT readText(const std::string& text) {
    // The peer table is global, so hosts left by the previous row would otherwise be counted
    // again.
    clearPeers();
    READ_RESULT result{};
    FILE* file = tmpfile();
    fwrite(text.data(), 1, text.size(), file);
    // The stream was just written and stands at its end; reading must start from the top.
    rewind(file);
    char error[512] = "";
    result.ok = readServersFile(file, nullptr, error, sizeof error);
    fclose(file);
    result.error = error;
    // Collected after a failure as well: names accepted before the bad line stay in the table, so
    // failing rows list them too.
    for (int i = 0; i < peerCount; i++) result.hosts.push_back(peerTable[i].host);
    return result;
}

struct LINE_CASE {
    const char* what;
    std::string text;
    bool ok;
    std::vector<std::string> hosts;
    std::string error;
};

}  // namespace

TEST(ServersFile, LinesBecomeHostNames) {
    const std::string name64(64, 'h');
    const std::string name65(65, 'h');
    const std::vector<LINE_CASE> cases = {
        {"empty file", "", true, {}, ""},
        {"capitals, blanks and a comment", "Peer-One.EXAMPLE   \t; the main peer\r\n", true,
         {"peer-one.example"}, ""},
        {"leading blanks stay", "  lead.example\n", true, {"  lead.example"}, ""},
        {"CR LF and LF lines", "a.example\r\nb.example\n", true, {"a.example", "b.example"}, ""},
        {"last line without a line break", "a.example\nb.example", true,
         {"a.example", "b.example"}, ""},
        {"exactly 64 characters", name64 + "\n", true, {name64}, ""},
        {"65 characters", "x\n" + name65 + "\n", false, {"x"},
         "Hostname of server \"" + name65 + "\" too long"},
        {"length counted after the comment is cut", name64 + " ;" + name65 + "\n", true,
         {name64}, ""},
        {"blank line", "a.example\n\nb.example\n", false, {"a.example"},
         "No hostname found on line 2"},
        {"blank line at the end", "a.example\nb.example\n\n", false, {"a.example", "b.example"},
         "No hostname found on line 3"},
        {"line of blanks", " \t \r\n", false, {}, "No hostname found on line 1"},
        {"comment only", "a.example\n; peers of the east\n", false, {"a.example"},
         "No hostname found on line 2"},
        {"a long line comes in 511-character pieces", "h.example" + std::string(600, ' ') + "\n",
         false, {"h.example"}, "No hostname found on line 2"},
        {"two lines with the same name", "a.example\na.example\n", true,
         {"a.example", "a.example"}, ""},
        {"eight names", "1\n2\n3\n4\n5\n6\n7\n8\n", true, {"1", "2", "3", "4", "5", "6", "7", "8"},
         ""},
        {"nine names", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", false,
         {"1", "2", "3", "4", "5", "6", "7", "8"}, "Too many servers in Servers.txt (at most 8)"},
        {"eight names and a blank line", "1\n2\n3\n4\n5\n6\n7\n8\n\n", false,
         {"1", "2", "3", "4", "5", "6", "7", "8"}, "No hostname found on line 9"},
    };
    for (const LINE_CASE& row : cases) {
        // Names the row in any failure, as the EXPECT checks let the remaining rows run.
        SCOPED_TRACE(row.what);
        READ_RESULT result = readText(row.text);
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.hosts, row.hosts);
        if (!row.ok) {
            EXPECT_EQ(result.error, row.error);
        }
    }
}

TEST(ServersFile, UnresolvedEntriesAreZeroAndDown) {
    READ_RESULT result = readText("A.example\nb.example\n");
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(peerCount, 2);
    // Reading without a self address stores just the host names, so even the port stays 0.
    for (int i = 0; i < peerCount; i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(peerTable[i].isSelf);
        EXPECT_EQ(peerTable[i].address.family, 0);
        EXPECT_EQ(peerTable[i].address.ip, 0u);
        EXPECT_EQ(peerTable[i].address.port, 0);
        EXPECT_EQ(peerTable[i].connection, nullptr);
        EXPECT_EQ(peerTable[i].connectedSince, 0u);
    }
}
