// The README's quick start runs as written: its blocks marked
// "sh quickstart" on the list server, those marked "sh quickstart-outside"
// on a second machine, each machine a network namespace of the test's own
// (192.0.2.10 and 192.0.2.20 on a veth pair, each with a hosts file that
// names list.example.net and list2.example.net), the second one also
// running the peer. sudo and systemctl are stand-ins: sudo runs the
// command; systemctl runs the unit as a qrserve process in the directory
// that takes /var/lib/qrserve's place, with a notify socket that the test
// reads, so that "systemctl status" shows qrserve's own status line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "docs/docs_text.h"
#include "support/qrtest.h"

namespace {

const char* const LIST_IP = "192.0.2.10";
const char* const OUTSIDE_IP = "192.0.2.20";

struct SHELL_RUN {
    int status = -1;
    std::string output;
};

SHELL_RUN runShell(const std::string& command) {
    SHELL_RUN run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The manager's side of sd_notify: every datagram appended to a file, on a
// thread of its own, for the systemctl stand-in to read.
struct NOTICE_SINK {
    int fd = -1;
    std::string logPath;
    std::atomic<bool> stop{false};
    std::thread thread;
};

bool startNoticeSink(NOTICE_SINK* sink, const std::string& socketPath) {
    sink->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (sink->fd < 0 || bind(sink->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    sink->thread = std::thread([sink] {
        char datagram[4096];
        while (!sink->stop) {
            pollfd ready{sink->fd, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            ssize_t got = recv(sink->fd, datagram, sizeof datagram, 0);
            if (got <= 0) continue;
            FILE* log = fopen(sink->logPath.c_str(), "a");
            if (!log) continue;
            fwrite(datagram, 1, static_cast<size_t>(got), log);
            fputc('\n', log);
            fclose(log);
        }
    });
    return true;
}

void stopNoticeSink(NOTICE_SINK* sink) {
    sink->stop = true;
    if (sink->thread.joinable()) sink->thread.join();
    if (sink->fd >= 0) close(sink->fd);
}

// sudo runs the command; systemctl start, stop, enable --now, reload and
// status of qrserve, as the unit would with Type=notify: a start or a
// reload returns once qrserve said READY=1 again.
const char* const SYSTEMCTL_STAND_IN = R"SH(#!/bin/bash
set -e
dir=@DIR@
command=$1; shift
[ "$1" = --now ] && shift
[ "$1" = qrserve ] || { echo "systemctl stand-in: only the unit qrserve" >&2; exit 2; }
alive() { local state; state=$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null) && [ "$state" != Z ]; }
readies() { local count; count=$(grep -c '^READY=1$' "$dir/notices" 2>/dev/null); echo "${count:-0}"; }
wait_ready() {
  for _ in $(seq 600); do
    [ "$(readies)" -gt "$1" ] && return 0
    alive "$(cat "$dir/qrserve.pid")" || { echo "qrserve exited:" >&2; cat "$dir/qrserve.err" >&2; return 1; }
    sleep 0.05
  done
  echo "qrserve not ready in 30 s" >&2; return 1
}
case $command in
  start|enable)
    before=$(readies)
    mkdir -p "$dir/state"
    (cd "$dir/state" && NOTIFY_SOCKET="$dir/notify" exec @QRSERVE@ </dev/null >>"$dir/qrserve.out" 2>>"$dir/qrserve.err") &
    echo $! >"$dir/qrserve.pid"
    echo $! >>"$dir/qrserve.pids"
    wait_ready "$before" ;;
  stop)
    pid=$(cat "$dir/qrserve.pid"); kill -TERM "$pid"
    while alive "$pid"; do sleep 0.05; done ;;
  reload)
    before=$(readies); kill -HUP "$(cat "$dir/qrserve.pid")"; wait_ready "$before" ;;
  status)
    echo "qrserve.service - Quillrun list server"
    alive "$(cat "$dir/qrserve.pid" 2>/dev/null)" || { echo "     Active: inactive (dead)"; exit 3; }
    echo "     Active: active (running)"
    echo "     Status: \"$(grep '^STATUS=' "$dir/notices" | tail -n 1 | cut -d= -f2-)\"" ;;
  *) echo "systemctl stand-in: no $command" >&2; exit 2 ;;
esac
)SH";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class QuickStart : public ::testing::Test {
protected:
    std::string dir, listNs, outsideNs;
    NOTICE_SINK sink;
    bool made = false;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
        if (runShell("command -v ip && command -v curl").status != 0)
            GTEST_SKIP() << "needs ip and curl (scripts/deps test)";
        // Orphans of the stand-in (the list server it starts) come to the
        // test, which reaps them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        dir = makeTempDir();
        std::string id = std::to_string(getpid());
        listNs = "qrqs-" + id + "-l";
        outsideNs = "qrqs-" + id + "-o";
        made = true;
        std::string hosts = "127.0.0.1 localhost\n" + std::string(LIST_IP) + " list.example.net\n" + OUTSIDE_IP +
                            " list2.example.net\n";
        writeFile(dir + "/hosts", hosts);
        std::string listLink = "qql" + id, outsideLink = "qqo" + id, commands = "set -e";
        for (const std::string& command : {
                 "ip netns add " + listNs,
                 "ip netns add " + outsideNs,
                 "ip link add " + listLink + " type veth peer name " + outsideLink,
                 "ip link set " + listLink + " netns " + listNs,
                 "ip link set " + outsideLink + " netns " + outsideNs,
                 "ip -n " + listNs + " addr add " + LIST_IP + "/24 dev " + listLink,
                 "ip -n " + outsideNs + " addr add " + OUTSIDE_IP + "/24 dev " + outsideLink,
                 "ip -n " + listNs + " link set " + listLink + " up",
                 "ip -n " + outsideNs + " link set " + outsideLink + " up",
                 "for ns in " + listNs + " " + outsideNs + "; do ip -n $ns link set lo up; mkdir -p /etc/netns/$ns; "
                 "cp '" + dir + "/hosts' /etc/netns/$ns/hosts; ip netns exec $ns true; done",
             })
            commands += "; " + command;
        SHELL_RUN setup = runShell(commands);
        if (setup.status != 0) GTEST_SKIP() << "cannot make the two network namespaces: " << setup.output;
        ASSERT_TRUE(std::filesystem::create_directories(dir + "/bin"));
        std::filesystem::create_directories(dir + "/home");
        std::filesystem::create_symlink(QRSERVE_BIN, dir + "/bin/qrserve");
        std::filesystem::create_symlink(QRQUERY_BIN, dir + "/bin/qrquery");
        writeFile(dir + "/bin/sudo", "#!/bin/sh\nexec \"$@\"\n");
        writeFile(dir + "/bin/systemctl",
                  replaced(replaced(SYSTEMCTL_STAND_IN, "@DIR@", dir), "@QRSERVE@", QRSERVE_BIN));
        std::filesystem::permissions(dir + "/bin/sudo", std::filesystem::perms(0755));
        std::filesystem::permissions(dir + "/bin/systemctl", std::filesystem::perms(0755));
        sink.logPath = dir + "/notices";
        ASSERT_TRUE(startNoticeSink(&sink, dir + "/notify"));
    }

    void TearDown() override {
        if (!made) return;
        stopNoticeSink(&sink);
        // Every qrserve the stand-in started, whether it still runs or not.
        std::istringstream pids(readFile(dir + "/qrserve.pids"));
        for (pid_t pid; pids >> pid;) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        runShell("ip netns del " + listNs + "; ip netns del " + outsideNs + "; rm -rf /etc/netns/" + listNs +
                 " /etc/netns/" + outsideNs);
        std::filesystem::remove_all(dir);
    }

    // One block in the namespace, with /var/lib/qrserve standing for the
    // stand-in's state directory; its exit status, its output in *output.
    int runBlock(const std::string& ns, const std::string& block, std::string* output) {
        static int count = 0;
        std::string script = dir + "/block" + std::to_string(++count) + ".sh";
        writeFile(script, "export PATH='" + dir + "/bin':$PATH\n"
                          "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\n"
                          "cd '" + dir + "/home'\n" + replaced(block, "/var/lib/qrserve", dir + "/state"));
        SPAWN_SPEC spec;
        spec.argv = {"/bin/sh", "-c", "exec ip netns exec " + ns + " bash -eo pipefail '" + script + "'"};
        spec.outPath = script + ".out";
        spec.errPath = script + ".out";
        int status = waitExit(spawnProgram(spec), 120000);
        *output = readFile(script + ".out");
        return status;
    }
};

TEST_F(QuickStart, TheReadmeStepsMakeAPublicListServerThatTheOutsideAndItsPeerReach) {
    std::vector<MARKED_BLOCK> blocks = markedBlocks(sourceFile("README.md"), "quickstart");
    ASSERT_GE(blocks.size(), 4u) << "the README's quick start has its blocks marked";

    // The peer that Servers.txt names, on the outside machine.
    std::string peerDir = dir + "/peer";
    std::filesystem::create_directories(peerDir);
    writeFile(peerDir + "/qrserve.reg", settingsWithHostName(OUTSIDE_IP));
    writeFile(peerDir + "/Servers.txt", std::string(LIST_IP) + "\n" + OUTSIDE_IP + "\n");
    SPAWN_SPEC peer;
    peer.argv = {"/bin/sh", "-c", "exec ip netns exec " + outsideNs + " '" + QRSERVE_BIN + "'"};
    peer.dir = peerDir;
    peer.errPath = "stderr.txt";
    ASSERT_GT(spawnProgram(peer), 0);

    std::string outside, healthy;
    for (const MARKED_BLOCK& block : blocks) {
        bool onOutside = block.mark == "quickstart-outside";
        ASSERT_TRUE(onOutside || block.mark == "quickstart") << block.mark;
        std::string output;
        int status = runBlock(onOutside ? outsideNs : listNs, block.text, &output);
        ASSERT_EQ(status, 0) << block.text << "--- gave:\n" << output << "--- qrserve's errors:\n"
                             << readFile(dir + "/qrserve.err") << "--- its notices:\n" << readFile(dir + "/notices");
        (onOutside ? outside : healthy) += output;
    }
    // Reached from outside by its public name: the status page and /healthz.
    EXPECT_NE(outside.find("list.example.net"), std::string::npos) << outside;
    EXPECT_NE(outside.find("ok: "), std::string::npos) << outside;
    EXPECT_NE(healthy.find("Active: active (running)"), std::string::npos) << healthy;
    EXPECT_NE(healthy.find("qrserve_peers_configured "), std::string::npos) << healthy;
    // The peer link comes up, as the status line and the metrics show
    // (those once a second).
    std::string metrics;
    EXPECT_TRUE(waitUntil(
        [&] {
            metrics = runShell("ip netns exec " + outsideNs + " curl -fsS http://list.example.net:10058/metrics").output;
            return metrics.find("\nqrserve_peers_up 1\n") != std::string::npos &&
                   metrics.find("\nqrserve_peers_configured 1\n") != std::string::npos;
        },
        30000))
        << metrics;
    EXPECT_TRUE(waitUntil(
        [&] {
            std::string notices = readFile(dir + "/notices");
            size_t last = notices.rfind("STATUS=");
            return last != std::string::npos && notices.find("1 of 1 peers up", last) != std::string::npos;
        },
        30000))
        << readFile(dir + "/notices") << readFile(peerDir + "/stderr.txt");
    EXPECT_NE(readFile(dir + "/state/qrserve.log").find("Reloaded (changed: "), std::string::npos)
        << readFile(dir + "/state/qrserve.log");
}

}  // namespace
