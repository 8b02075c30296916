// The machine's own System V semaphores and the helpers that read one and
// hold it from a second process.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/sem.h>

#include "eventually.h"
#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

constexpr key_t kBootLock = 0x9335808;

// holdSemaphore creates the semaphore and takes it, so its value drops to 0 and the holder's pid
// is the last to operate on it.
TEST(Semaphore, AbsentInAFreshMachineAndCreatedFreeByTheHolder)
{
    Machine m;
    EXPECT_FALSE(m.semaphore(kBootLock));
    SemHolder h = m.holdSemaphore(kBootLock);
    auto held = m.semaphore(kBootLock);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->value, 0);
    EXPECT_EQ(held->lastPid, h.process().pid());
    h.release();
    auto freed = m.semaphore(kBootLock);
    ASSERT_TRUE(freed);  // stays in the kernel
    // After release the semaphore remains, with its value back at 1.
    EXPECT_EQ(freed->value, 1);
}

TEST(Semaphore, SecondHolderWaitsUntilTheFirstLetsGo)
{
    Machine m;
    SemHolder first = m.holdSemaphore(kBootLock);
    SemHolder second = m.semaphoreHolder(kBootLock);
    // The first still holds it, so the second cannot take it within 300 ms.
    EXPECT_FALSE(second.waitHeld(300ms));
    // Waiting in the kernel, however long the machine took to get it there.
    EXPECT_TRUE(hvxtest::eventually([&] { return m.semaphore(kBootLock)->waiting == 1; }));
    first.release();
    EXPECT_TRUE(second.waitHeld(60s));
    // The second took it: the value is 0 again and no one waits.
    EXPECT_EQ(m.semaphore(kBootLock)->value, 0);
    EXPECT_EQ(m.semaphore(kBootLock)->waiting, 0);
}

TEST(Semaphore, KilledHolderGivesItsHoldBack)
{
    Machine m;
    SemHolder h = m.holdSemaphore(kBootLock);
    h.process().kill(SIGKILL);
    RunResult r = h.process().wait(60s);
    EXPECT_EQ(r.signal(), SIGKILL);
    // The value is back at 1 after the holder was killed, with no release.
    EXPECT_EQ(m.semaphore(kBootLock)->value, 1);
}

TEST(Semaphore, HolderWithoutCreateFindsNothing)
{
    Machine m;
    // With create false, holding fails: the holder exits with 1 and no semaphore appears.
    SemHolder h = m.semaphoreHolder(kBootLock, false);
    EXPECT_FALSE(h.waitHeld(60s));
    EXPECT_EQ(h.process().wait(60s).exitCode(), 1);
    EXPECT_FALSE(m.semaphore(kBootLock));
}

TEST(Semaphore, EachMachineHasItsOwnAndTheHostNone)
{
    Machine a, b;
    SemHolder h = a.holdSemaphore(kBootLock);
    EXPECT_FALSE(b.semaphore(kBootLock));
    errno = 0;
    // The key one machine created is not found on the host: semget fails with ENOENT.
    EXPECT_EQ(semget(kBootLock, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
