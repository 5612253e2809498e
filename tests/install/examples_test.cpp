// The JSON Schemas, the alert rules and the dashboard go with the package,
// beside its other documentation, as they are in the source tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "list/list.h"
#include "support/qrtest.h"

TEST(InstallExamples, SchemasRulesAndDashboardGoToTheDocumentation) {
    const std::string source = QRSERVE_SOURCE_DIR;
    std::string prefix = makeTempDir();
    std::string command = "cmake --install '" + std::string(QRSERVE_BUILD_DIR) + "' --prefix '" + prefix + "' >'" +
                          prefix + "/log' 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << readFile(prefix + "/log");
    const std::pair<const char*, const char*> files[] = {
        {"docs/servers.schema.json", "share/doc/qrserve/servers.schema.json"},
        {"docs/status.schema.json", "share/doc/qrserve/status.schema.json"},
        {"contrib/prometheus/qrserve-rules.yml", "share/doc/qrserve/examples/qrserve-rules.yml"},
        {"contrib/grafana/qrserve-dashboard.json", "share/doc/qrserve/examples/qrserve-dashboard.json"},
    };
    for (const auto& [from, to] : files) {
        SCOPED_TRACE(to);
        std::string installed = readFile(prefix + "/" + to);
        EXPECT_FALSE(installed.empty());
        EXPECT_EQ(installed, readFile(source + "/" + from));
    }
    std::filesystem::remove_all(prefix);
}

// The sample Banned.txt is one qrserve reads as it stands.
TEST(InstallExamples, TheSampleBannedFileReads) {
    BAN_LIST bans;
    std::string problem;
    ASSERT_TRUE(readBannedFile((std::string(QRSERVE_SOURCE_DIR) + "/contrib/Banned.txt").c_str(), &bans, &problem))
        << problem;
    EXPECT_EQ(bans.entries, 3u);
}
