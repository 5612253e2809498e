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

void enterOwnNetworkAsRoot() {
    if (geteuid() != 0 || getenv("QRTEST_SHARED_NETWORK")) return;
    if (!enterOwnNetwork())
        fprintf(stderr, "note: no network namespace of its own (%s); tests share the host's loopback\n",
                strerror(errno));
}

class ReapChildren : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { reapSpawnedChildren(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    enterOwnNetworkAsRoot();
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReapChildren);
    return RUN_ALL_TESTS();
}
