// What operators plug in, checked against a real qrserve on 127.0.7.7x: the
// alert rules (promtool check rules, promtool test rules) and the Grafana
// dashboard, whose every expression parses and names only metrics that the
// running qrserve's /metrics has; that /metrics passes promtool too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/qrtest.h"
#include "web/web.h"
#include "support/web_fixture.h"

using nlohmann::json;

// Initialisers in one file run from top to bottom, so this root has to stay above the three paths
// built from it.
static const std::string SOURCE_DIR = QRSERVE_SOURCE_DIR;
static const std::string RULES = SOURCE_DIR + "/contrib/prometheus/qrserve-rules.yml";
static const std::string RULES_TEST = SOURCE_DIR + "/contrib/prometheus/qrserve-rules.test.yml";
static const std::string DASHBOARD = SOURCE_DIR + "/contrib/grafana/qrserve-dashboard.json";

// A zero status from the shell means the tool is on the PATH; the callers skip their test on
// anything else instead of failing.
static bool havePromtool() { return system("command -v promtool >/dev/null 2>&1") == 0; }

// The cast matters because isalpha on a negative char is undefined. The colon counts as a letter
// because Prometheus allows it in metric names.
static bool isIdentifierStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
static bool isIdentifierChar(char c) { return isIdentifierStart(c) || isdigit(static_cast<unsigned char>(c)); }

// PromQL words that are not metric names where a name could stand.
static const std::set<std::string> PROMQL_WORDS = {
    "by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless", "offset", "bool",
    "sum", "min", "max", "avg", "count", "stddev", "stdvar", "topk", "bottomk", "quantile", "count_values", "group"};
static const std::set<std::string> GROUPING = {"by", "without", "on", "ignoring", "group_left", "group_right"};

// The metric names of an expression: identifiers outside texts, label
// matchers, ranges and grouping lists that are neither functions (a "("
// follows) nor PromQL's own words nor template variables ($name).
static std::set<std::string> metricNamesIn(const std::string& expr) {
    std::set<std::string> names;
    // Depths of the open braces and brackets; a word counts as a name only while both are zero,
    // which leaves out label matchers and ranges.
    int braces = 0, brackets = 0;
    size_t at = 0;
    while (at < expr.size()) {
        char c = expr[at];
        if (c == '"' || c == '\'') {
            // Skips a quoted text whole, stepping over an escaped quote as two characters. If the
            // text never closes, at ends up past the size and the scan stops.
            size_t end = at + 1;
            while (end < expr.size() && expr[end] != c) end += expr[end] == '\\' ? 2 : 1;
            at = end + 1;
            continue;
        }
        // Each comparison is 0 or 1, so an opening sign adds one, a closing sign takes one away
        // and other characters change nothing.
        braces += (c == '{') - (c == '}');
        brackets += (c == '[') - (c == ']');
        // A word may start only where no word, number or variable is running: in "5m" the m
        // follows a digit and in "$job" the j follows the dollar, so neither gives a name.
        if (!isIdentifierStart(c) || (at > 0 && (isIdentifierChar(expr[at - 1]) || expr[at - 1] == '$' ||
                                                 expr[at - 1] == '.'))) {
            at++;
            continue;
        }
        size_t end = at;
        while (end < expr.size() && isIdentifierChar(expr[end])) end++;
        std::string word = expr.substr(at, end - at);
        // Blanks may stand before the parenthesis, so "without (origin)" is seen as a call just
        // like "rate(x)".
        size_t next = expr.find_first_not_of(' ', end);
        bool call = next != std::string::npos && expr[next] == '(';
        // Jumps over the label list of a grouping word, or its labels would pass as metrics. A
        // function is not skipped this way, because its arguments hold the names looked for. With
        // no closing parenthesis, end becomes npos and the scan ends.
        if (GROUPING.count(word) && call) end = expr.find(')', next);
        if (braces == 0 && brackets == 0 && !call && !PROMQL_WORDS.count(word)) names.insert(word);
        at = end;
    }
    return names;
}

// The sample names of a text exposition.
static std::set<std::string> sampleNames(const std::string& metrics) {
    std::set<std::string> names;
    std::istringstream lines(metrics);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Cuts the line at its labels or its value, so "qrserve_players 3" gives
        // "qrserve_players". The samples of a histogram keep their _bucket, _sum and _count
        // endings, the form in which expressions use them.
        names.insert(line.substr(0, line.find_first_of("{ ")));
    }
    return names;
}

// The /metrics of a qrserve on ip with a game server and a peer that is
// down, on peer.
static std::string liveMetrics(const std::string& ip, const std::string& peer) {
    std::string dir = makeTempDir();
    writeFile(dir + "/Servers.txt", peer + "\n");
    QRSERVE_PROCESS server;
    // An empty result tells the caller that the server did not start.
    if (!startQrserve(&server, ip, dir)) return "";
    int game = connectTo(ip, PORT_REGISTER);
    sendAll(game, makeAnnouncement(7000, "Arena", 3, 8, 3, "21"));
    // The announcement is handled by another process, so a single early request could miss it;
    // this asks again until the three announced players are counted.
    std::string metrics = httpGetUntil(ip, PORT_WEB, "/metrics", [](const std::string& body) {
                              return body.find("qrserve_players 3\n") != std::string::npos;
                          }).body;
    close(game);
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(stopQrserve(&server), 0);
    return metrics;
}

TEST(WebOperator, MetricsNameParsing) {
    // Here sum is dropped as a word of PromQL, le and instance with their list, rate as a call,
    // job and x inside braces and the interval inside brackets, which leaves a_bucket.
    EXPECT_EQ(metricNamesIn("histogram_quantile(0.99, sum by (le, instance) (rate(a_bucket{job=~\"$job\", x=\"y z\"}"
                            "[$__rate_interval])))"),
              (std::set<std::string>{"a_bucket"}));
    // Without a parenthesis, group_left skips nothing, so c is still read. The e of 1e3 follows a
    // digit and starts no name.
    EXPECT_EQ(metricNamesIn("sum without (origin) (b) / on(instance) group_left c * 8 > bool 1e3 or up == 0"),
              (std::set<std::string>{"b", "c", "up"}));
    EXPECT_EQ(metricNamesIn("resets(d[1h]) + max_over_time(e[5m:1m]) offset 5m"), (std::set<std::string>{"d", "e"}));
}

TEST(WebOperator, RulesPassPromtoolAndNameRealMetrics) {
    if (!havePromtool()) GTEST_SKIP() << "promtool not installed (scripts/deps test)";
    std::string output;
    EXPECT_EQ(runWithInput("promtool check rules " + RULES, "", &output), 0) << output;
    EXPECT_NE(output.find("SUCCESS: 6 rules found"), std::string::npos) << output;
    EXPECT_EQ(runWithInput("promtool test rules " + RULES_TEST, "", &output), 0) << output;

    std::set<std::string> known = sampleNames(liveMetrics("127.0.7.70", "127.0.7.71"));
    known.insert("up");  // Prometheus's own, for each target
    std::istringstream lines(readFile(RULES));
    int expressions = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of(' ');
        // Takes only expressions written on the line of their key; the count after the loop fails
        // if a rule is written in another form and slips past.
        if (at == std::string::npos || line.compare(at, 6, "expr: ") != 0) continue;
        expressions++;
        for (const std::string& name : metricNamesIn(line.substr(at + 6))) EXPECT_TRUE(known.count(name)) << name;
    }
    EXPECT_EQ(expressions, 6);
}

TEST(WebOperator, DashboardParsesAndNamesOnlyMetricsThatExist) {
    if (!havePromtool()) GTEST_SKIP() << "promtool not installed (scripts/deps test)";
    std::string metrics = liveMetrics("127.0.7.72", "127.0.7.73");
    ASSERT_FALSE(metrics.empty());
    std::string output;
    EXPECT_EQ(runWithInput("promtool check metrics", metrics, &output), 0) << output;
    EXPECT_EQ(output, "");
    std::set<std::string> known = sampleNames(metrics);

    // The false makes a syntax error come back as a discarded value instead of an exception, so
    // the next line can report it.
    json dashboard = json::parse(readFile(DASHBOARD), nullptr, false);
    ASSERT_FALSE(dashboard.is_discarded());
    std::vector<std::string> expressions;
    for (const json& panel : dashboard["panels"]) {
        // A panel without targets gives an empty array and adds nothing.
        for (const json& target : panel.value("targets", json::array())) expressions.push_back(target["expr"]);
    }
    // label_values(series, label): the series is an expression too.
    for (const json& variable : dashboard["templating"]["list"]) {
        if (variable["type"] != "query") continue;
        std::string query = variable["definition"];
        // Stops the test here because the cut below relies on this prefix of 13 characters.
        ASSERT_EQ(query.rfind("label_values(", 0), 0u) << query;
        // Cuts at the last comma, since the series may hold commas between its own label matchers.
        expressions.push_back(query.substr(13, query.rfind(',') - 13));
    }
    // Lower bounds, here and for the names, keep the test from passing because it found next to
    // nothing to check.
    ASSERT_GE(expressions.size(), 20u);
    std::set<std::string> named;
    for (const std::string& expr : expressions) {
        SCOPED_TRACE(expr);
        for (const std::string& name : metricNamesIn(expr)) {
            named.insert(name);
            EXPECT_TRUE(known.count(name)) << name << " is not in /metrics";
        }
    }
    EXPECT_GE(named.size(), 25u);

    // Each panel expression, its variables filled in, as a recording rule
    // that promtool parses.
    std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
    int number = 0;
    // Taken by value, because the variables are replaced in the copy.
    for (std::string expr : expressions) {
        for (const auto& [variable, value] : {std::pair<std::string, std::string>{"$__rate_interval", "5m"},
                                              {"$job", ".*"}, {"$instance", ".*"}}) {
            // Ends because none of the filled-in values contains a variable again.
            for (size_t at; (at = expr.find(variable)) != std::string::npos;) expr.replace(at, variable.size(), value);
        }
        // A variable that is not in the list above leaves its dollar behind and is reported here.
        EXPECT_EQ(expr.find('$'), std::string::npos) << expr;
        std::string quoted;
        // In a single-quoted YAML text a quote is written twice, while double quotes and
        // backslashes stand for themselves.
        for (char c : expr) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        rules += "      - record: dashboard:expression_" + std::to_string(++number) + "\n        expr: '" + quoted + "'\n";
    }
    std::string dir = makeTempDir();
    writeFile(dir + "/dashboard-rules.yml", rules);
    EXPECT_EQ(runWithInput("promtool check rules " + dir + "/dashboard-rules.yml", "", &output), 0) << output << rules;
}
