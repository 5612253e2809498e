// The package's postinst on an upgrade: each running service is asked for
// an upgrade in place in its own directory, and only one that cannot do
// it is restarted. Runs the script from the source tree in a mount
// namespace of its own (so it sees a systemd on a private /run) with
// systemctl, deb-systemd-invoke, deb-systemd-helper and qrserve replaced by
// stand-ins that note their calls. Needs root.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/qrtest.h"

namespace {

std::string shellWord(const std::string& text) { return "'" + text + "'"; }

struct POSTINST_RUN {
    int status;
    std::string calls;
};

// qrserve --upgrade answers with upgradeStatus in every directory.
POSTINST_RUN runPostinst(const std::string& dir, int upgradeStatus) {
    std::string bin = dir + "/bin";
    std::filesystem::create_directories(bin);
    std::string calls = dir + "/calls";
    auto standIn = [&](const std::string& name, const std::string& body) {
        writeFile(bin + "/" + name, "#!/bin/sh\n" + body);
        std::filesystem::permissions(bin + "/" + name, std::filesystem::perms::owner_all);
    };
    standIn("systemctl",
            "case \"$1\" in\n"
            "list-units) printf 'qrserve.service loaded active running x\\nqrserve@eu.service loaded active running "
            "x\\n' ;;\n"
            "show) echo " + dir + "/state-$5 ;;\n"
            "*) echo \"systemctl $*\" >> " + shellWord(calls) + " ;;\n"
            "esac\n");
    standIn("deb-systemd-invoke", "echo \"deb-systemd-invoke $*\" >> " + shellWord(calls) + "\n");
    standIn("deb-systemd-helper", "exit 1\n");
    standIn("qrserve", "echo \"qrserve $* in ${PWD##*/}\" >> " + shellWord(calls) + "\nexit " +
                           std::to_string(upgradeStatus) + "\n");
    for (const char* unit : {"qrserve.service", "qrserve@eu.service"})
        std::filesystem::create_directories(dir + "/state-" + unit);
    std::string script = std::string(QRSERVE_SOURCE_DIR) + "/contrib/debian/postinst";
    std::string command = "unshare --mount --propagation private sh -c " +
                          shellWord("mount -t tmpfs none /run && mkdir -p /run/systemd/system && PATH=" + bin +
                                 ":$PATH sh -e " + script + " configure 1.0");
    POSTINST_RUN run{WEXITSTATUS(system(command.c_str())), readFile(calls)};
    return run;
}

TEST(Postinst, UpgradesEachRunningServiceInPlaceAndRestartsOnlyWhatCannot) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    if (system("command -v unshare >/dev/null") != 0) GTEST_SKIP() << "unshare is not installed";
    struct CASE {
        const char* what;
        int upgradeStatus;
        bool restarts;
    };
    const CASE cases[] = {
        {"upgraded in place", 0, false},
        {"refused", 1, true},
        {"an older program", 3, true},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = makeTempDir();
        POSTINST_RUN run = runPostinst(dir, c.upgradeStatus);
        EXPECT_EQ(run.status, 0);
        std::string expected = "systemctl --system daemon-reload\n"
                               "qrserve --upgrade in state-qrserve.service\n";
        if (c.restarts) expected += "deb-systemd-invoke try-restart qrserve.service\n";
        expected += "qrserve --upgrade in state-qrserve@eu.service\n";
        if (c.restarts) expected += "deb-systemd-invoke try-restart qrserve@eu.service\n";
        EXPECT_EQ(run.calls, expected);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
