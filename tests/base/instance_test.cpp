// The lock of one instance a directory: the PID in qrserve.lock, a second
// taker refused with the holder's PID and the file left as it is, and the
// descriptor that a program run in our place inherits and takes over.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/scratch_dir.h"

namespace {

class InstanceLockTest : public ScratchDirTest {
protected:
    void TearDown() override {
        releaseInstanceLock();
        reapSpawnedChildren();
        ScratchDirTest::TearDown();
    }
};

const std::string OUR_PID = std::to_string(getpid()) + "\n";

TEST_F(InstanceLockTest, TheHolderWritesItsPidAndASecondTakerChangesNothing) {
    writeFile(LOCK_FILE_NAME, "99999\nleft by a run that ended\n");
    std::string problem;
    ASSERT_TRUE(takeInstanceLock(&problem)) << problem;
    EXPECT_EQ(readFile(LOCK_FILE_NAME), OUR_PID);
    EXPECT_GT(instanceLockFd(), STDERR_FILENO);
    EXPECT_TRUE(fcntl(instanceLockFd(), F_GETFD) & FD_CLOEXEC) << "programs we run get it only when asked";

    // Another open of the file is another taker, as another process is.
    int held = instanceLockFd();
    EXPECT_FALSE(takeInstanceLock(&problem));
    EXPECT_EQ(problem, "qrserve already runs in this directory (pid " + std::to_string(getpid()) + ")");
    EXPECT_EQ(readFile(LOCK_FILE_NAME), OUR_PID);
    EXPECT_EQ(instanceLockFd(), held);

    releaseInstanceLock();
    EXPECT_TRUE(takeInstanceLock(&problem)) << problem;
}

// The descriptor handed on keeps the lock held with no moment free: the
// program that was given it holds it while we are gone, and takes it over.
TEST_F(InstanceLockTest, AnInheritedDescriptorHoldsTheLockAndIsTakenOver) {
    std::string problem;
    ASSERT_TRUE(takeInstanceLock(&problem)) << problem;
    ASSERT_TRUE(setInstanceLockInherited(true));
    EXPECT_FALSE(fcntl(instanceLockFd(), F_GETFD) & FD_CLOEXEC);
    SPAWN_SPEC spec;
    spec.argv = {"/bin/sleep", "30"};
    pid_t heir = spawnProgram(spec);
    ASSERT_GT(heir, 0);
    releaseInstanceLock();
    EXPECT_FALSE(takeInstanceLock(&problem)) << "the program we ran does not hold it";
    kill(heir, SIGKILL);
    waitExit(heir, 5000);
    EXPECT_TRUE(takeInstanceLock(&problem)) << problem;

    // The taking over, as the new program does with the number it was
    // given: the same open file, and its own PID written.
    int given = dup(instanceLockFd());
    ASSERT_TRUE(writeInstancePid(given, 12345));
    EXPECT_EQ(readFile(LOCK_FILE_NAME), "12345\n");
    int other = open(LOCK_FILE_NAME, O_RDWR | O_CLOEXEC);
    EXPECT_FALSE(adoptInstanceLock(other, &problem)) << "a descriptor that does not hold it";
    close(other);
    EXPECT_EQ(readFile(LOCK_FILE_NAME), "12345\n");
    int first = instanceLockFd();
    ASSERT_TRUE(adoptInstanceLock(given, &problem)) << problem;
    EXPECT_EQ(readFile(LOCK_FILE_NAME), OUR_PID);
    close(first);
    EXPECT_FALSE(takeInstanceLock(&problem)) << "the lock went with the descriptor taken over";
}

}  // namespace
