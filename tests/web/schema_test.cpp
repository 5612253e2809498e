// The JSON documents of a real qrserve on 127.0.7.6x and of qrquery against
// it, checked against docs/servers.schema.json and docs/status.schema.json
// with python3-jsonschema, and the names they share: qrquery calls the same
// things by the same names, with the same values, as /servers.json and
// /status.json.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "support/qrtest.h"
#include "support/service_fixture.h"
#include "web/web.h"
#include "web/web_fixture.h"

using nlohmann::json;

// Collects documents from the web pages and from qrquery, then checks them in two ways: by running
// them through a Python validator, and by comparing keys and values directly. validate() joins
// this directory, "/docs/" and a schema file name. The WebSchema fixture fetches servers and
// status once in SetUp, so whatever a test asks qrquery for is slightly newer than those two;
// comparisons of running times have to allow for that.
static const std::string SOURCE_DIR = QRSERVE_SOURCE_DIR;

// Validates each file against the schema, or against its definition named
// by pointer ("#/$defs/server"); the exit status and what was wrong.
static const char* const VALIDATE = R"PY(
import json, sys
from jsonschema import Draft202012Validator, FormatChecker
schema = json.load(open(sys.argv[1]))
Draft202012Validator.check_schema(schema)
if sys.argv[2]:
    schema = {"$ref": sys.argv[2], "$defs": schema["$defs"]}
validator = Draft202012Validator(schema, format_checker=FormatChecker())
failed = False
for path in sys.argv[3:]:
    for error in validator.iter_errors(json.load(open(path))):
        print(path, "/".join(str(p) for p in error.absolute_path), error.message)
        failed = True
sys.exit(1 if failed else 0)
)PY";

// Succeeds only if the import does, so a machine without python3 is treated like one without the
// module, and the tests are skipped instead of failing.
static bool haveJsonSchema() { return system("python3 -c 'import jsonschema' >/dev/null 2>&1") == 0; }

// Returns 0 when the documents fit and 1 when one does not. Python also exits with 1 on an
// uncaught exception, so the text in output is what tells a schema error from a broken script or
// unreadable JSON.
static int validate(const std::string& schema, const std::string& pointer, const std::vector<std::string>& documents,
                    std::string* output) {
    std::string dir = makeTempDir();
    writeFile(dir + "/validate.py", VALIDATE);
    // The quotes around pointer matter. An empty one must still arrive as argument 2, or the first
    // document would be taken for it, and in "#/$defs/server" the shell would otherwise see a
    // comment and a variable.
    std::string command = "python3 " + dir + "/validate.py " + SOURCE_DIR + "/docs/" + schema + " '" + pointer + "'";
    for (size_t i = 0; i < documents.size(); i++) {
        // The script prints the path with each error, so the number tells which element of
        // documents failed.
        std::string path = dir + "/document" + std::to_string(i) + ".json";
        writeFile(path, documents[i]);
        command += " " + path;
    }
    return runWithInput(command, "", output);
}

// Returns a set, so comparing two objects' keys ignores the order in which they were written.
static std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// Takes keys by value, leaving the caller's set alone. Erasing a name that is not there does
// nothing, so this does not prove that the names in left were present.
static std::set<std::string> without(std::set<std::string> keys, const std::set<std::string>& left) {
    for (const std::string& key : left) keys.erase(key);
    return keys;
}

// The files that cannot be written, as /status.json lists them.
TEST(WebSchemaFiles, FailingFilesMatchTheSchema) {
    if (!haveJsonSchema()) GTEST_SKIP() << "python3-jsonschema not installed (scripts/deps test)";
    auto snapshot = makeSnapshot();
    snapshot->fileFaults[FILE_SETTINGS] = OPERATOR_FAULT{true, ENOSPC, SNAPSHOT_NOW - 60, 2};
    snapshot->fileFaults[FILE_LOG] = OPERATOR_FAULT{true, EIO, SNAPSHOT_NOW, 9};
    // The first member is false here, so this entry must not show up in the result although it has
    // an error number and a count.
    snapshot->fileFaults[FILE_USAGE] = OPERATOR_FAULT{false, ENOSPC, 0, 1};
    std::string status = renderStatusJson(*snapshot);
    json files = json::parse(status)["failingFiles"];
    // Compares parsed values, so spacing and key order are free, but the array order is fixed:
    // settings before log. SNAPSHOT_NOW is midnight, so 60 seconds earlier falls on the last day
    // of the year before.
    EXPECT_EQ(files, json::parse(R"([
        {"file":"qrserve.reg","action":"save","error":"No space left on device","since":"2025-12-31T23:59:00Z","failures":2},
        {"file":"qrserve.log","action":"write","error":"Input/output error","since":"2026-01-01T00:00:00Z","failures":9}])"));
    std::string output;
    EXPECT_EQ(validate("status.schema.json", "", {status}, &output), 0) << output;
    // Changes just the file name in an otherwise valid document, so the failure expected below
    // shows that the schema limits which names may appear.
    files[0]["file"] = "elsewhere.txt";
    json wrong = json::parse(status);
    wrong["failingFiles"] = files;
    EXPECT_EQ(validate("status.schema.json", "", {wrong.dump()}, &output), 1) << output;
}

// A qrserve with a local game server and an entry mirrored from a peer;
// each test on addresses of its own, so that they run side by side.
class WebSchema : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, but TearDown still runs; it therefore checks
        // what was really opened.
        if (!haveJsonSchema()) GTEST_SKIP() << "python3-jsonschema not installed (scripts/deps test)";
        // Tells just two tests apart. A third test would share the second address pair and could
        // clash when run in parallel, and renaming the first test without this string would move
        // it to that pair as well.
        bool first = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
                     "EveryDocumentMatchesItsSchema";
        ip = first ? "127.0.7.60" : "127.0.7.62";
        peer = first ? "127.0.7.61" : "127.0.7.63";
        std::string dir = makeTempDir();
        // Names the address that link connects from below as well as the server's own.
        writeFile(dir + "/Servers.txt", peer + "\n" + ip + "\n");
        ASSERT_TRUE(startQrserve(&server, ip, dir));
        game = connectTo(ip, PORT_REGISTER);
        ASSERT_GE(game, 0);
        // The name holds a byte that is not UTF-8 by itself and two quotation marks, so the JSON
        // is only valid if both are converted or escaped.
        sendAll(game, makeAnnouncement(7000, "Caf\xE9 \"one\"", 3, 8, 3, "21"));
        link = connectFrom(peer, ip, PORT_SERVERNET);
        ASSERT_GE(link, 0);
        // The address is 10.0.0.1. Port 9000 differs from the local game's 7000, and the tests use
        // the port to match entries between documents.
        sendAll(link, peerAddMessage(0x0A000001, 9000, 0x05, "30\0\0", 2, 16, "Far away"));
        servers = httpGetUntil(ip, PORT_WEB, "/servers.json", [](const std::string& body) {
                      return body.find("\"count\":2") != std::string::npos;
                  }).body;
        // httpGetUntil returns its last reply even when it gave up waiting, so the condition is
        // checked again before the tests rely on two entries.
        ASSERT_NE(servers.find("\"count\":2"), std::string::npos) << servers;
        // The list packet, and the figures taken from it, follow the table
        // within a second.
        status = httpGetUntil(ip, PORT_WEB, "/status.json", [](const std::string& body) {
                     return body.find("\"serversInList\":2") != std::string::npos;
                 }).body;
    }
    // Runs after a skipped or half-finished SetUp too, hence the guards. The connections are
    // closed before the server is stopped, and its exit status must be 0.
    void TearDown() override {
        if (game >= 0) close(game);
        if (link >= 0) close(link);
        if (server.pid > 0) {
            EXPECT_EQ(stopQrserve(&server), 0);
        }
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failure
    // the caller still gets whatever was printed.
    std::string qrquery(const std::vector<std::string>& args) {
        COMMAND_RESULT result = runQrquery(args);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    std::string ip, peer;
    QRSERVE_PROCESS server;
    // -1 marks a connection that was never made.
    int game = -1, link = -1;
    std::string servers, status;
};

TEST_F(WebSchema, EveryDocumentMatchesItsSchema) {
    std::string list = qrquery({"list", ip, "--json"});
    std::string dump = qrquery({"ascii", ip, "--json"});
    std::string page = qrquery({"status", ip, "--json"});
    RUNNING_COMMAND watch;
    ASSERT_TRUE(startQrquery(&watch, {"watch", ip, "--json", "--interval", "1"}));
    std::string events;
    ASSERT_TRUE(waitUntil([&] {
        events = readFile(watch.outPath);
        return std::count(events.begin(), events.end(), '\n') >= 2;
    }));
    EXPECT_EQ(stopQrquery(&watch, SIGTERM), 0);
    std::vector<std::string> changes;
    for (size_t at = 0, end; (end = events.find('\n', at)) != std::string::npos; at = end + 1) {
        json change = json::parse(events.substr(at, end - at));
        EXPECT_EQ(change["schemaVersion"], 1);
        EXPECT_EQ(change["event"], "added");
        changes.push_back(change["server"].dump());
    }
    ASSERT_EQ(changes.size(), 2u);

    // A delta from the generation before the mirrored entry came, and the
    // figures without the history, as the page asks for them.
    uint64_t generation = json::parse(servers)["generation"];
    std::string delta = httpGet(ip, PORT_WEB, "/servers.json?since=" + std::to_string(generation - 1)).body;
    std::string none = httpGet(ip, PORT_WEB, "/servers.json?since=" + std::to_string(generation)).body;
    std::string figures = httpGet(ip, PORT_WEB, "/status.json?history=0").body;
    EXPECT_TRUE(json::parse(delta).contains("since")) << delta;
    EXPECT_EQ(json::parse(none)["servers"], json::array()) << none;
    EXPECT_FALSE(json::parse(figures).contains("history"));

    std::string output;
    EXPECT_EQ(validate("servers.schema.json", "", {servers, list, dump, delta, none}, &output), 0) << output;
    EXPECT_EQ(validate("servers.schema.json", "#/$defs/server", changes, &output), 0) << output;
    EXPECT_EQ(validate("status.schema.json", "", {status, page, figures}, &output), 0) << output;

    // The schemas hold: an old name, a wrong type or a missing version fails.
    json renamed = json::parse(servers);
    renamed["servers"][0]["ip"] = "10.0.0.1";
    json wrongType = json::parse(status);
    wrongType["upTimeSeconds"] = "5";
    json unversioned = json::parse(status);
    unversioned.erase("schemaVersion");
    EXPECT_EQ(validate("servers.schema.json", "", {renamed.dump()}, &output), 1) << output;
    EXPECT_NE(output.find("'ip' was unexpected"), std::string::npos) << output;
    EXPECT_EQ(validate("status.schema.json", "", {wrongType.dump(), unversioned.dump()}, &output), 1) << output;
    EXPECT_NE(output.find("upTimeSeconds"), std::string::npos) << output;
    EXPECT_NE(output.find("'schemaVersion' is a required property"), std::string::npos) << output;
}

TEST_F(WebSchema, QrqueryUsesTheNamesAndValuesOfTheWebSide) {
    json web = json::parse(servers);
    json list = json::parse(qrquery({"list", ip, "--json"}));
    json dump = json::parse(qrquery({"ascii", ip, "--json"}));
    ASSERT_EQ(list["servers"].size(), 2u);
    ASSERT_EQ(dump["servers"].size(), 2u);
    EXPECT_EQ(list["count"], web["count"]);
    EXPECT_EQ(dump["count"], web["count"]);
    // The generation and the version as announced are the web side's own.
    EXPECT_EQ(keysOf(list), without(keysOf(web), {"generated", "generation"}));
    EXPECT_EQ(keysOf(dump), without(keysOf(web), {"generated", "generation"}));
    // The list packet carries name, address and port; the dump all but the peer.
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const json& entry = web["servers"][i];
        const json* listed = nullptr;
        const json* dumped = nullptr;
        for (const json& other : list["servers"]) listed = other["port"] == entry["port"] ? &other : listed;
        for (const json& other : dump["servers"]) dumped = other["port"] == entry["port"] ? &other : dumped;
        ASSERT_TRUE(listed && dumped);
        EXPECT_EQ(keysOf(*listed), (std::set<std::string>{"name", "address", "port"}));
        EXPECT_EQ(keysOf(*dumped), without(keysOf(entry), {"peer", "rawVersion"}));
        for (const auto& [key, value] : listed->items()) EXPECT_EQ(value, entry[key]) << key;
        for (const auto& [key, value] : dumped->items()) {
            if (key != "listedSeconds") {
                EXPECT_EQ(value, entry[key]) << key;
            }
        }
        EXPECT_LE(std::abs(dumped->at("listedSeconds").get<int>() - entry["listedSeconds"].get<int>()), 2);
    }

    // The status page shows fewer figures; those it shows have the web side's
    // names and values, but for the few it only shows as a share or average.
    json webStatus = json::parse(status);
    json page = json::parse(qrquery({"status", ip, "--json"}));
    EXPECT_FALSE(page.contains("unknownFields")) << page["unknownFields"].dump();
    std::set<std::string> pageOnly = {"title"};
    std::set<std::string> pageOnlyCounters = {"peerSuccessPercent", "peerUpTimeAverageSeconds"};
    for (const std::string& key : without(keysOf(page), pageOnly)) EXPECT_TRUE(webStatus.contains(key)) << key;
    for (const std::string& key : without(keysOf(page["counters"]), pageOnlyCounters))
        EXPECT_TRUE(webStatus["counters"].contains(key)) << key;
    ASSERT_EQ(page["peers"].size(), webStatus["peers"].size());
    for (size_t i = 0; i < page["peers"].size(); i++) {
        for (const auto& [key, value] : page["peers"][i].items()) {
            if (key != "connectedSeconds") {
                EXPECT_EQ(value, webStatus["peers"][i][key]) << key;
            }
        }
    }
    for (const char* key : {"hostName", "hostAddress", "lastError"}) EXPECT_EQ(page[key], webStatus[key]) << key;
    for (const char* key : {"serversInList", "mirroredServers", "openConnections", "listPacketBytes", "gamesBattle"})
        EXPECT_EQ(page["counters"][key], webStatus["counters"][key]) << key;
}
