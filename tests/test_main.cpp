// The main of every test program. Run as root, each test process gets a
// network of its own (a fresh namespace with only loopback), so two runs
// of the suite side by side, or two tests of one program, never meet on an
// address or a port. Every child a test started is killed and reaped when
// the test ends, passed or failed.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/qrtest.h"

namespace {

bool bringUpLoopback() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    strcpy(request.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

void enterOwnNetwork() {
    if (geteuid() != 0 || getenv("QRTEST_SHARED_NETWORK")) return;
    if (unshare(CLONE_NEWNET) != 0 || !bringUpLoopback())
        fprintf(stderr, "note: no network namespace of its own (%s); tests share the host's loopback\n",
                strerror(errno));
}

class ReapChildren : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { reapSpawnedChildren(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    enterOwnNetwork();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReapChildren);
    return RUN_ALL_TESTS();
}
