// /servers.json with a full table: fills the server table in this process
// with 8192 announced entries (names holding every byte value 1..255),
// times building the snapshot and rendering the body, then serves it from
// the HTTP thread on a loopback address and drives it with clients that
// make one request a connection, plain, gzip, and gzip with the ETag it
// holds (answered 304). Beside it, nginx (one worker) serves the same
// bytes from files, the gzip form by gzip_static, to the same clients.
// Prints build and render times, requests per second and the CPU per
// request: qrserve's HTTP threads (the library's and the gate's), nginx's
// master and worker. Loopback only, bounded in time. bench/run-web-json.sh
// installs nginx and runs it.
//
//   bench-web-json [--seconds S] [--clients N] [--builds N] [--names every-byte|ascii]
//                  [--nginx PATH | --no-nginx]
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "benchkit.h"
#include "servernet/servernet.h"
#include "stats/stats.h"
#include "web/web.h"
#include "list/list_testing.h"

namespace {

const char* const WEB_IP = "127.0.9.80";
const char* const NGINX_IP = "127.0.9.81";
const uint16_t NGINX_PORT = 10058;
const int CLIENT_IP_BASE = 160;
const WEB_SERVICE BENCH_SERVICE{"bench.example", 0x7F000950, true};

struct OPTIONS {
    double seconds = 3.0;
    int clients = 4;
    int builds = 200;
    bool everyByte = true;  // names of every byte value; otherwise 40 ASCII letters
    std::string nginx = "/usr/sbin/nginx";
    bool withNginx = true;
};

// Writes the table's columns directly instead of announcing servers, then sets the list count
// itself to match.
void fillTable(bool everyByte) {
    for (int slot = 0; slot < MAX_SERVERS; slot++) {
        writableServerTable.inUse[slot] = true;
        writableServerTable.ip[slot] = 0x0A000000u + static_cast<uint32_t>(slot);
        writableServerTable.port[slot] = static_cast<uint16_t>(20000 + slot % 40000);
        writableServerTable.players[slot] = static_cast<uint8_t>(slot % 17);
        writableServerTable.maxPlayers[slot] = 16;
        writableServerTable.flags[slot] = static_cast<uint8_t>(slot % 8);
        // Slots 0, 3, 6 and so on get origin 0, the index of the single peer named below; the
        // others get -1.
        writableServerTable.origin[slot] = slot % 3 == 0 ? 0 : -1;
        writableServerTable.joinTime[slot] = nowSeconds() - static_cast<uint64_t>(slot);
        // The formula never yields 0, so no name ends early. Slot 0 holds bytes 1 to 40; slot 6
        // starts at 241, reaches 255 and wraps to 1. Seven neighbouring slots together cover all
        // 255 values.
        for (int k = 0; k < SERVER_NAME_MAX; k++)
            writableServerTable.name[slot][k] = everyByte ? static_cast<char>(1 + (slot * SERVER_NAME_MAX + k) % 255)
                                                  : static_cast<char>('a' + (slot + k) % 26);
        memcpy(writableServerTable.version[slot], "21\0\0", 4);
    }
    serviceStats.serversInList = MAX_SERVERS;
    peerCount = 1;
    snprintf(peerTable[0].host, sizeof peerTable[0].host, "peer.example");
    // Samples go in oldest first, one minute apart, the last dated a minute ago.
    for (int i = 0; i < USAGE_HISTORY_MAX; i++)
        recordHistorySample(nowSeconds() - 60ull * (USAGE_HISTORY_MAX - i), USAGE_SAMPLE{8192, 50000});
}

struct TIMES {
    double medianMs, maxMs;
};

// Needs at least one run, since the median and maximum are read from the sorted times unchecked;
// parseOptions rejects --builds 0. For an even count the median is the upper of the middle two:
// index 100 of 200.
template <typename WORK>
TIMES timeRuns(int runs, WORK work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; i++) {
        uint64_t start = monotonicNs();
        work();
        ms.push_back((monotonicNs() - start) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

// CPU ms of this process's HTTP threads: the library's, whose names start
// with "MHD", and the gate.
double httpThreadCpuMs() {
    // The sum is CPU time since each thread started, so runLoad subtracts two readings. A thread
    // that has exited is no longer listed, and its time drops out of the sum.
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + task->d_name;
        std::string name = readFile(base + "/comm");
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (name.rfind("MHD", 0) != 0 && name.rfind("qrweb-gate", 0) != 0) continue;
        std::string stat = readFile(base + "/stat");
        // The thread name stands in parentheses and may itself contain spaces or a parenthesis, so
        // parsing starts from the last one.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Skipping ") " lands on field 3 of the whole line. The eleven discarded conversions cover
        // fields 3 to 13, leaving user and system time, in clock ticks, for the two %lu.
        unsigned long user = 0, system = 0;
        // Fields 14 and 15 after the name.
        sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
        total += (user + system) * 1000.0 / sysconf(_SC_CLK_TCK);
    }
    closedir(tasks);
    return total;
}

// A connection from source (port chosen at connect time, so the server's
// TIME_WAIT entries never meet it); -1 on failure.
int connectClient(const std::string& source, const std::string& ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local = loopbackAddress(source, 0);
    sockaddr_in remote = loopbackAddress(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What the clients ask of whom, and how the server's CPU is read.
struct LOAD_TARGET {
    const char* label;
    std::string ip;
    uint16_t port;
    std::string request;
    int status;  // the answer each must get
    std::function<double()> serverCpuMs;
};

// One answer read by its Content-Length (a 304 has no body); its body's
// size, or -1 when it was not the status wanted or came short.
long readAnswer(int fd, int status, std::vector<char>* buffer, std::string* head) {
    head->clear();
    size_t have = 0, need = SIZE_MAX;
    while (have < need) {
        ssize_t got = read(fd, buffer->data(), buffer->size());
        if (got <= 0) break;
        if (need != SIZE_MAX) {
            have += static_cast<size_t>(got);
            continue;
        }
        head->append(buffer->data(), static_cast<size_t>(got));
        size_t end = head->find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (head->compare(9, 3, std::to_string(status)) != 0) return -1;
        size_t at = head->find("Content-Length: ");
        if (at == std::string::npos && status != 304) return -1;
        need = at == std::string::npos ? 0 : strtoull(head->c_str() + at + 16, nullptr, 10);
        have = head->size() - (end + 4);
    }
    return have == need ? static_cast<long>(have) : -1;
}

// Sends GETs one after another, a connection each (every answer closes
// its connection). Counts complete answers until stop.
void clientLoop(const std::string& source, const LOAD_TARGET* target, std::atomic<bool>* stop,
                std::atomic<uint64_t>* done, std::atomic<uint64_t>* bytes) {
    std::vector<char> buffer(1 << 20);
    std::string head;
    while (!stop->load()) {
        int fd = connectClient(source, target->ip, target->port);
        if (fd < 0 || !sendAll(fd, target->request)) {
            if (fd >= 0) close(fd);
            break;
        }
        // The request is whole: the client ends its side, as nginx's
        // lingering close waits for that otherwise.
        shutdown(fd, SHUT_WR);
        long size = readAnswer(fd, target->status, &buffer, &head);
        close(fd);
        if (size < 0) break;
        done->fetch_add(1);
        bytes->fetch_add(static_cast<uint64_t>(size));
    }
}

struct LOAD_RESULT {
    double rate = 0, cpuUsPerRequest = 0;
};

LOAD_RESULT runLoad(const OPTIONS& options, const LOAD_TARGET& target) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0}, bytes{0};
    double cpuBefore = target.serverCpuMs();
    uint64_t start = monotonicNs();
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; i++) {
        std::string source = "127.0.9." + std::to_string(CLIENT_IP_BASE + i);
        clients.emplace_back(clientLoop, source, &target, &stop, &done, &bytes);
    }
    sleepMs(static_cast<int>(options.seconds * 1000));
    stop = true;
    for (std::thread& client : clients) client.join();
    double seconds = (monotonicNs() - start) / 1e9;
    double cpu = target.serverCpuMs() - cpuBefore;
    LOAD_RESULT result;
    result.rate = done / seconds;
    result.cpuUsPerRequest = done ? cpu * 1000.0 / static_cast<double>(done) : 0;
    printf("  %-22s %3d clients: %8.0f requests/s, %7.1f MB/s, server CPU %3.0f%% of one core, %6.1f us CPU a request\n",
           target.label, options.clients, result.rate, bytes / seconds / 1e6, cpu / 10.0 / seconds,
           result.cpuUsPerRequest);
    return result;
}

std::string request(const std::string& extra) {
    return "GET /servers.json HTTP/1.1\r\nHost: bench\r\n" + extra + "\r\n";
}

// The tag a GET with these headers is answered with.
std::string tagOf(const std::string& ip, uint16_t port, const std::string& extra) {
    std::string answer = fetchOnce(ip, port, request(extra + "Connection: close\r\n"));
    size_t at = answer.find("\r\nETag: ");
    if (at == std::string::npos) at = answer.find("\r\netag: ");
    if (at == std::string::npos) return "";
    return answer.substr(at + 8, answer.find("\r\n", at + 8) - (at + 8));
}

// ---- nginx ----------------------------------------------------------------------

struct NGINX {
    pid_t master = -1;
    std::vector<pid_t> workers;
    std::string dir;
};

// nginx serving plain as /servers.json and zipped as /servers.json.gz.
bool startNginx(const OPTIONS& options, const std::string& plain, const std::string& zipped, NGINX* nginx) {
    nginx->dir = makeScratchDir("nginx-json");
    const std::string& dir = nginx->dir;
    if (dir.empty() || mkdir((dir + "/www").c_str(), 0755) != 0) return false;
    std::string listen = std::string(NGINX_IP) + ":" + std::to_string(NGINX_PORT);
    std::string config = nginxConfig(dir, listen, "  default_type application/json;\n  gzip_static on;\n  gzip_vary on;\n");
    if (!writeFile(dir + "/www/servers.json", plain) || !writeFile(dir + "/www/servers.json.gz", zipped) ||
        !writeFile(dir + "/nginx.conf", config))
        return false;
    chmod((dir + "/www/servers.json").c_str(), 0644);
    chmod((dir + "/www/servers.json.gz").c_str(), 0644);
    nginx->master = spawnIn(dir, {options.nginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    if (nginx->master < 0 || !waitForListener(nginx->master, NGINX_IP, NGINX_PORT, 10000)) {
        fprintf(stderr, "nginx did not start; see %s/stderr.txt and %s/error.log\n", dir.c_str(), dir.c_str());
        return false;
    }
    std::string children = "/proc/" + std::to_string(nginx->master) + "/task/" + std::to_string(nginx->master) + "/children";
    for (int tries = 0; tries < 500 && nginx->workers.empty(); tries++) {
        long child = strtol(readFile(children).c_str(), nullptr, 10);
        if (child > 0) nginx->workers.push_back(static_cast<pid_t>(child));
        else sleepMs(10);
    }
    return !nginx->workers.empty();
}

void stopNginx(NGINX* nginx) {
    if (nginx->master > 0) {
        kill(nginx->master, SIGQUIT);
        waitpid(nginx->master, nullptr, 0);
        removeScratchDir(nginx->dir);
    }
}

double nginxCpuMs(const NGINX& nginx) {
    double total = processCpuMs(nginx.master);
    for (pid_t worker : nginx.workers) total += processCpuMs(worker);
    return total;
}

void printRatio(const char* what, const LOAD_RESULT& qrserve, const LOAD_RESULT& nginx) {
    double rate = nginx.rate > 0 ? qrserve.rate / nginx.rate : 0;
    double cpu = nginx.cpuUsPerRequest > 0 ? qrserve.cpuUsPerRequest / nginx.cpuUsPerRequest : 0;
    printf("  qrserve/nginx, %s: throughput %.2f x (target >= 1.0: %s), CPU per request %.2f x (target <= 1.0: %s)\n",
           what, rate, rate >= 1.0 ? "met" : "missed", cpu, cpu <= 1.0 ? "met" : "missed");
}

// Side by side: qrserve and nginx, gzip and the 304 of each.
void compareWithNginx(const OPTIONS& options, const WEB_SNAPSHOT& snapshot, uint16_t port) {
    NGINX nginx;
    if (!startNginx(options, webBody(snapshot, WEB_BODY_SERVERS, false), webBody(snapshot, WEB_BODY_SERVERS, true),
                    &nginx)) {
        stopNginx(&nginx);
        return;
    }
    const std::string gzip = "Accept-Encoding: gzip\r\n";
    std::string ours = tagOf(WEB_IP, port, gzip), theirs = tagOf(NGINX_IP, NGINX_PORT, gzip);
    LOAD_TARGET targets[] = {
        {"qrserve gzip", WEB_IP, port, request(gzip), 200, httpThreadCpuMs},
        {"nginx gzip_static", NGINX_IP, NGINX_PORT, request(gzip), 200, [&] { return nginxCpuMs(nginx); }},
        {"qrserve 304", WEB_IP, port, request(gzip + "If-None-Match: " + ours + "\r\n"), 304, httpThreadCpuMs},
        {"nginx 304", NGINX_IP, NGINX_PORT, request(gzip + "If-None-Match: " + theirs + "\r\n"), 304,
         [&] { return nginxCpuMs(nginx); }},
    };
    LOAD_RESULT results[4];
    for (int i = 0; i < 4; i++) results[i] = runLoad(options, targets[i]);
    printRatio("gzip", results[0], results[1]);
    printRatio("304", results[2], results[3]);
    printf("  qrserve 304: %.1f us of CPU a request (target < 50: %s)\n", results[2].cpuUsPerRequest,
           results[2].cpuUsPerRequest > 0 && results[2].cpuUsPerRequest < 50 ? "met" : "missed");
    stopNginx(&nginx);
}

bool parseOptions(int argc, char** argv, OPTIONS* options) {
    for (int i = 1; i < argc; i++) {
        std::string flag = argv[i];
        if (flag == "--no-nginx") {
            options->withNginx = false;
            continue;
        }
        if (i + 1 >= argc) return false;
        if (flag == "--seconds")
            options->seconds = atof(argv[++i]);
        else if (flag == "--clients")
            options->clients = atoi(argv[++i]);
        else if (flag == "--builds")
            options->builds = atoi(argv[++i]);
        else if (flag == "--names")
            options->everyByte = std::string(argv[++i]) != "ascii";
        else if (flag == "--nginx")
            options->nginx = argv[++i];
        else
            return false;
    }
    return options->seconds > 0 && options->clients > 0 && options->clients <= 64 && options->builds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS options;
    if (!parseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: bench-web-json [--seconds S] [--clients N (1..64)] [--builds N] [--names every-byte|ascii]\n"
                        "                      [--nginx PATH | --no-nginx]\n");
        return 2;
    }
    fillTable(options.everyByte);
    printf("/servers.json with %d entries, names of %s\n", MAX_SERVERS,
           options.everyByte ? "every byte value 1..255" : "40 ASCII letters");
    TIMES build = timeRuns(options.builds, [] { buildWebSnapshot(BENCH_SERVICE); });
    printf("  snapshot build (main thread): median %.3f ms, max %.3f ms over %d builds\n", build.medianMs, build.maxMs,
           options.builds);
    auto snapshot = buildWebSnapshot(BENCH_SERVICE);
    TIMES render = timeRuns(20, [&] { renderServersJson(*snapshot); });
    TIMES page = timeRuns(10, [&] { renderPage(*snapshot); });
    uint64_t zipStart = monotonicNs();
    size_t plainSize = webBody(*snapshot, WEB_BODY_SERVERS, false).size();
    size_t zipSize = webBody(*snapshot, WEB_BODY_SERVERS, true).size();
    double zipMs = (monotonicNs() - zipStart) / 1e6;
    printf("  render once per snapshot (HTTP thread): JSON %.1f ms (%zu bytes), gzip %.1f ms (%zu bytes), page %.1f ms\n",
           render.medianMs, plainSize, zipMs, zipSize, page.medianMs);
    publishWebSnapshot(snapshot);
    noteWebTick(monotonicMs());
    char error[128];
    if (!startWebServer(0x7F000950, 0, error, sizeof error)) {
        fprintf(stderr, "cannot start the HTTP listener on %s: %s\n", WEB_IP, error);
        return 1;
    }
    uint16_t port = webServerPort();
    for (bool gzip : {false, true}) {
        webBody(*snapshot, WEB_BODY_SERVERS, gzip);  // made before the clock starts
        runLoad(options, LOAD_TARGET{gzip ? "qrserve gzip" : "qrserve plain", WEB_IP, port,
                                     request(gzip ? "Accept-Encoding: gzip\r\n" : ""), 200, httpThreadCpuMs});
    }
    if (options.withNginx && access(options.nginx.c_str(), X_OK) == 0)
        compareWithNginx(options, *snapshot, port);
    else if (options.withNginx)
        printf("  nginx not found at %s (bench/run-web-json.sh installs it): no comparison\n", options.nginx.c_str());
    stopWebServer();
    return 0;
}
