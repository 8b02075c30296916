// The boot lock and the boot-partition mounts on a simulated NAS: loop-backed
// boot partitions, the machine's own semaphore namespace and install flag,
// several processes of the library driver.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "driver_run.h"
#include "fake_program.h"
#include "hvxsim/machine.h"

namespace {

using hvxsim::FsSpec;
using hvxsim::Machine;
using hvxtest::drive;
using hvxtest::kBootSemKey;
using Lines = std::vector<std::string>;

// Each boot partition below is created with this many bytes times four.
constexpr uint64_t kMiB = 1ull << 20;

// The two partitions hold different files, so a read through a mount point shows which one is
// mounted: /factory with "one" is partition 1, /zImage with "two" is partition 2.
const FsSpec kBoot1{"ext2", 4 * kMiB, {{"/factory", "one"}}};
const FsSpec kBoot2{"ext2", 4 * kMiB, {{"/zImage", "two"}}};
// Has no file-system type and no files, so mounting it fails; the "zeroed" case uses it as
// partition 2.
const FsSpec kZeroed{"", 4 * kMiB, {}};

// Whether the signal still waits in the queue of the machine's process.
bool signalPending(Machine &m, pid_t pid, int sig)
{
    // Reads the hex masks on the SigPnd and ShdPnd lines of /proc/<pid>/status; substr(7) skips
    // the seven-character label, and bit sig-1 marks the signal as pending. For example, SIGUSR1
    // (10 on Linux) is bit 9, mask 0x200.
    for (const std::string &line : hvxtest::lines(m.sh("cat /proc/" + std::to_string(pid) + "/status").out))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
    return false;
}

// Attaches both boot devices before installing the driver; the failure cases pass another
// partition 2.
void setUp(Machine &m, const FsSpec &boot2 = kBoot2)
{
    m.attachFilesystem("/dev/kovaboot1", kBoot1);
    m.attachFilesystem("/dev/kovaboot2", boot2);
    hvxtest::installDriver(m);
}

// mountpoint -q prints nothing and exits 0 only when the path is a mount point.
bool mounted(Machine &m, const std::string &path) { return m.sh("mountpoint -q " + path).exitCode() == 0; }

// Returns -1 when no semaphore exists under the boot key, which the expectations below write as
// "absent".
int semValue(Machine &m)
{
    auto s = m.semaphore(kBootSemKey);
    return s ? s->value : -1;
}

// Before any mount there is no semaphore; the first mount creates it held (0) and raises the
// install flag ("1"). After the unmount it stays at 1, the flag has been lowered ("10"), the
// mount-point directory is left in place, and nothing is logged.
TEST(BootLock, FirstMountCreatesTheSemaphoreAndItStays)
{
    Machine m;
    setUp(m);
    ASSERT_FALSE(m.semaphore(kBootSemKey));
    // The driver runs its actions in order and prints name=result for each; waitfile blocks until
    // the named file exists, so the process keeps the partition mounted while the checks run.
    hvxsim::Process p = m.start(hvxtest::driverCommand(
        {"mount2", "semval", "touch", "/tmp/mounted", "waitfile", "/tmp/go", "umount2", "semval"}));
    // Waiting for touch=1 means the mount has finished and the lock is held before the state is
    // inspected.
    ASSERT_TRUE(hvxtest::printed(p, "touch=1"));
    EXPECT_EQ(semValue(m), 0);
    EXPECT_EQ(m.installFlagWrites(), "1");
    EXPECT_TRUE(mounted(m, "/tmp/bootmnt"));
    EXPECT_EQ(m.root().read("/tmp/bootmnt/zImage"), "two");
    // Creating /tmp/go releases waitfile, and the driver goes on to unmount.
    m.root().write("/tmp/go", "");
    hvxsim::RunResult r = p.wait();
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(hvxtest::lines(r.out),
              (Lines{"mount2=0", "semval=0", "touch=1", "waitfile=1", "umount2=0", "semval=1"}));
    // The driver has ended; the semaphore stays, free.
    EXPECT_EQ(semValue(m), 1);
    EXPECT_EQ(m.installFlagWrites(), "10");
    EXPECT_FALSE(mounted(m, "/tmp/bootmnt"));
    EXPECT_TRUE(m.root().lstat("/tmp/bootmnt") && S_ISDIR(m.root().lstat("/tmp/bootmnt")->st_mode));
    EXPECT_TRUE(m.logMessages().empty());
}

// Each case drives the actions on a fresh machine and compares the printed lines, the install-flag
// history and the final semaphore value.
TEST(BootLock, MountsTheNamedPartitionAndReleasesOnce)
{
    // Longer than the device buffer: refused for a mount, of no account for
    // the unmount, which names no device.
    const std::string longDevice = "/dev/" + std::string(4100, 'x');
    // The longest path the buffer holds names the partition; one character
    // more would name it too, once cut.
    const std::string device4095 = std::string(4095 - 13, '/') + "dev/kovaboot2";
    // Refused with mount=-1 and no semaphore, so the length check comes before the semaphore is
    // ever created.
    const std::string device4096 = device4095 + "x";
    // One scenario: the driver actions, the lines they must print, the sequence of values written
    // to the install flag, and the semaphore value at the end.
    struct Case {
        Lines actions;
        Lines out;
        std::string flags;
        int value;  // the semaphore's value after the driver ended; -1 absent
    } cases[] = {
        {{"mount1", "semval", "umount1", "semval"}, {"mount1=0", "semval=0", "umount1=0", "semval=1"}, "10", 1},
        {{"mountset", "null", "1", "semval", "mountset", "null", "0"},
         {"mountset=0", "semval=0", "mountset=0"}, "10", 1},
        {{"efi", "1", "semval", "efi", "0", "semval"}, {"efi=0", "semval=0", "efi=0", "semval=1"}, "10", 1},
        {{"mountset", longDevice, "1", "semval"}, {"mountset=-1", "semval=absent"}, "", -1},
        {{"mount2", "mountset", longDevice, "0", "semval"}, {"mount2=0", "mountset=0", "semval=1"}, "10", 1},
        {{"mountset", device4095, "1", "semval", "umount2", "semval"},
         {"mountset=0", "semval=0", "umount2=0", "semval=1"}, "10", 1},
        {{"mountset", device4096, "1", "semval"}, {"mountset=-1", "semval=absent"}, "", -1},
        // A second unmount, or one without any mount, releases nothing.
        {{"mount2", "umount2", "umount2", "umount1", "semval"},
         {"mount2=0", "umount2=0", "umount2=0", "umount1=0", "semval=1"}, "10", 1},
        {{"umount2", "unlock", "semval"}, {"umount2=0", "unlock=0", "semval=absent"}, "", -1},
        // The holder asking again does not wait on itself.
        {{"mount2", "mount2", "semval", "umount2", "semval"},
         {"mount2=0", "mount2=-1", "semval=0", "umount2=0", "semval=1"}, "10", 1},
        // A forked child shares no hold: its release does nothing.
        {{"mount2", "fork", "umount2", "semval", "umount2", "semval"},
         {"mount2=0", "child:umount2=0", "semval=0", "umount2=0", "semval=1"}, "10", 1},
        {{"lock", "lock", "unlock", "unlock", "semval"}, {"lock=1", "lock=0", "unlock=1", "unlock=0", "semval=1"},
         "10", 1},
        {{"semgetnull", "refcnt", "semget", "semval"}, {"semgetnull=0", "refcnt=1", "semget=1", "semval=1"}, "", 1},
    };
    // A new Machine for every case keeps the semaphore and flag history from leaking from one case
    // into the next.
    for (const Case &c : cases) {
        // On failure, the action list is printed so the failing case can be identified.
        SCOPED_TRACE(testing::PrintToString(c.actions));
        Machine m;
        setUp(m);
        // Whatever each case did, both mount points must be unmounted once the driver has ended.
        EXPECT_EQ(drive(m, c.actions), c.out);
        EXPECT_EQ(m.installFlagWrites(), c.flags);
        EXPECT_EQ(semValue(m), c.value);
        EXPECT_FALSE(mounted(m, "/tmp/bootmnt"));
        EXPECT_FALSE(mounted(m, "/boot/efi"));
    }
}

// Three mounts run one after another in a single process: mountset with a null device, mount1, and
// efi. Each one pauses at its marker file, so the test can read through the mount while the lock
// is held.
TEST(BootLock, WhatEachMountShows)
{
    Machine m;
    setUp(m);
    hvxsim::Process p = m.start(hvxtest::driverCommand(
        {"mountset", "null", "1", "touch", "/tmp/a", "waitfile", "/tmp/b", "mountset", "null", "0",
         "mount1", "touch", "/tmp/c", "waitfile", "/tmp/d", "umount1",
         "efi", "1", "touch", "/tmp/e", "waitfile", "/tmp/f", "efi", "0"}));
    // mark is the file the driver touches once a mount is up, go is the file that lets it
    // continue, and file/content identify the partition expected to be visible.
    struct Step {
        const char *mark, *go, *file, *content;
    } steps[] = {
        {"/tmp/a", "/tmp/b", "/tmp/bootmnt/zImage", "two"},
        {"/tmp/c", "/tmp/d", "/tmp/bootmnt/factory", "one"},
        {"/tmp/e", "/tmp/f", "/boot/efi/factory", "one"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.file);
        // Polls for up to 60 seconds until the driver reaches its touch. The semaphore must read 0
        // at that point, because the lock is held.
        ASSERT_TRUE(hvxtest::eventually([&] { return m.root().exists(step.mark); }, std::chrono::seconds(60)));
        EXPECT_EQ(m.root().read(step.file), step.content);
        EXPECT_EQ(semValue(m), 0);
        m.root().write(step.go, "");
    }
    EXPECT_EQ(p.wait().exitCode(), 0);
    // One raise and one lower per mount, three times.
    EXPECT_EQ(m.installFlagWrites(), "101010");
    EXPECT_EQ(semValue(m), 1);
}

// The first process holds the mount, and the second must block in mount2 until the first unmounts.
TEST(BootLock, SecondProcessWaitsForTheUnmount)
{
    Machine m;
    setUp(m);
    hvxsim::Process first = m.start(hvxtest::driverCommand({"mount2", "touch", "/tmp/a", "waitfile", "/tmp/go", "umount2"}));
    ASSERT_TRUE(hvxtest::printed(first, "touch=1"));
    hvxsim::Process second = m.start(hvxtest::driverCommand({"mount2", "semval", "umount2"}));
    // Continues once the machine reports one waiter. The second process has printed nothing and
    // has not raised the flag, because mount2 has not returned.
    ASSERT_TRUE(hvxtest::waiters(m, 1));
    EXPECT_TRUE(second.running());
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(m.installFlagWrites(), "1");
    m.root().write("/tmp/go", "");
    EXPECT_EQ(first.wait().exitCode(), 0);
    hvxsim::RunResult r = second.wait();
    EXPECT_EQ(hvxtest::lines(r.out), (Lines{"mount2=0", "semval=0", "umount2=0"}));
    // Each process raised and lowered the flag in turn, with no overlap.
    EXPECT_EQ(m.installFlagWrites(), "1010");
    EXPECT_EQ(semValue(m), 1);
}

// The first process takes the lock and hangs. SIGKILL must hand the lock to the blocked second
// process even though no unlock ran.
TEST(BootLock, KilledHolderGivesTheLockBack)
{
    Machine m;
    setUp(m);
    hvxsim::Process first = m.start(hvxtest::driverCommand({"mount2", "hang"}));
    ASSERT_TRUE(hvxtest::printed(first, "hang=1"));
    hvxsim::Process second = m.start(hvxtest::driverCommand({"lock", "semval", "unlock"}));
    ASSERT_TRUE(hvxtest::waiters(m, 1));
    EXPECT_TRUE(second.running());
    first.kill(SIGKILL);
    first.wait();
    hvxsim::RunResult r = second.wait();
    // The second process held the semaphore (value 0) between its lock and its unlock.
    EXPECT_EQ(hvxtest::lines(r.out), (Lines{"lock=1", "semval=0", "unlock=1"}));
    // The killed holder never lowered its raise.
    EXPECT_EQ(m.installFlagWrites(), "110");
    EXPECT_EQ(semValue(m), 1);
}

// The test itself creates the semaphore and holds it at 0.
TEST(BootLock, ExistingSemaphoreIsOpenedAsItIs)
{
    Machine m;
    setUp(m);
    hvxsim::SemHolder hold = m.holdSemaphore(kBootSemKey);
    // semget opens the existing semaphore without resetting its value, so semval still reads 0.
    EXPECT_EQ(drive(m, {"semget", "semval"}), (Lines{"semget=1", "semval=0"}));
    hvxsim::Process waiting = m.start(hvxtest::driverCommand({"mount2", "umount2"}));
    ASSERT_TRUE(hvxtest::waiters(m, 1));
    // A process waiting for the lock must not raise the install flag yet.
    EXPECT_EQ(m.installFlagWrites(), "");
    hold.release();
    EXPECT_EQ(hvxtest::lines(waiting.wait().out), (Lines{"mount2=0", "umount2=0"}));
    EXPECT_EQ(semValue(m), 1);
}

// The driver installs a SIGUSR1 handler and then blocks in mount2 behind the test's hold.
TEST(BootLock, SignalDuringTheWaitDoesNotGiveUp)
{
    Machine m;
    setUp(m);
    hvxsim::SemHolder hold = m.holdSemaphore(kBootSemKey);
    hvxsim::Process p = m.start(hvxtest::driverCommand({"sigusr1", "mount2", "signals", "umount2"}));
    ASSERT_TRUE(hvxtest::printed(p, "sigusr1=1"));
    ASSERT_TRUE(hvxtest::waiters(m, 1));
    p.kill(SIGUSR1, false);
    // Once the signal has been taken for its handler, while the semaphore
    // is still held, the wait resumes: one waiter again, nothing mounted,
    // nothing logged.
    ASSERT_TRUE(hvxtest::eventually([&] { return !signalPending(m, p.pid(), SIGUSR1); }, std::chrono::seconds(60)));
    ASSERT_TRUE(hvxtest::waiters(m, 1));
    EXPECT_TRUE(p.running());
    hold.release();
    hvxsim::RunResult r = p.wait();
    // The mount only completed after the hold was released, and the interruption produced no error
    // message.
    EXPECT_EQ(hvxtest::lines(r.out), (Lines{"sigusr1=1", "mount2=0", "signals=1", "umount2=0"}));
    EXPECT_TRUE(m.logMessages().empty());
    EXPECT_EQ(m.installFlagWrites(), "10");
}

// failsetval leaves a semaphore whose value was never set. mount2 then fails, logs both messages
// and removes that semaphore, so it is absent afterwards and no flag write happens.
TEST(BootLock, SemaphoreWithoutItsValueIsRemoved)
{
    Machine m;
    setUp(m);
    EXPECT_EQ(drive(m, {"failsetval", "mount2", "semval", "umount2", "semval"}),
              (Lines{"failsetval=1", "mount2=-1", "semval=absent", "umount2=0", "semval=absent"}));
    EXPECT_EQ(m.logMessages(), (Lines{"KOVABootSemGet fail\n", "Wait fail"}));
    EXPECT_EQ(m.installFlagWrites(), "");
    EXPECT_FALSE(mounted(m, "/tmp/bootmnt"));
    // The next process creates it anew.
    EXPECT_EQ(drive(m, {"mount2", "umount2", "semval"}), (Lines{"mount2=0", "umount2=0", "semval=1"}));
    EXPECT_EQ(drive(m, {"failsetval", "semget"}), (Lines{"failsetval=1", "semget=1"}));
}

// Each way a mount can fail must still return the semaphore to 1, leave nothing mounted and log at
// most one message.
TEST(BootLock, FailedMountsReleaseTheLock)
{
    // flags is the expected install-flag history. failingMkdir replaces mkdir with a program that
    // exits 1.
    struct Case {
        const char *name;
        FsSpec boot2;
        bool installFlag;
        const char *shell;  // run in the machine first
        std::string message;  // a regex for the one message; empty: none
        std::string flags;
        bool failingMkdir = false;
    } cases[] = {
        // The device is claimed by another file-system driver: EBUSY on the
        // first attempt, no second attempt, no message.
        {"busy", kBoot2, true, "mkdir -p /mnt/other && mount -t ext4 /dev/kovaboot2 /mnt/other", "", "10"},
        {"zeroed", kZeroed, true, nullptr,
         R"(failed to mount boot device /dev/kovaboot2 /tmp/bootmnt \(errno:[0-9]+\))", "10"},
        {"no install flag", kBoot2, false, nullptr, "failed to open /proc/sys/kernel/kova_install_flag", ""},
        // The mount point is missing and cannot be made.
        {"mkdir fails", kBoot2, true, nullptr, "failed to mkdir\\.", "10", true},
    };
    // Each case builds its own Machine, so installFlag can be switched off per case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Options o;
        o.installFlag = c.installFlag;
        Machine m(o);
        setUp(m, c.boot2);
        if (c.shell) {
            ASSERT_EQ(m.sh(c.shell).exitCode(), 0);
        }
        // The optional keeps the fake mkdir only for the cases that ask for it, for the rest of
        // this iteration.
        std::optional<hvxtest::FakeProgram> mkdir;
        if (c.failingMkdir) mkdir.emplace(m, "/usr/bin/mkdir", "exit 1");
        // Clearing the log after the setup shell commands means only the driver's messages are
        // counted.
        m.clearSyslog();
        // An unmount after the failed mount gives nothing back twice.
        EXPECT_EQ(drive(m, {"mount2", "semval", "umount2", "semval"}),
                  (Lines{"mount2=-1", "semval=1", "umount2=0", "semval=1"}));
        // When a message is expected, it must match the regex exactly, be logged at LOG_ERR, and
        // carry a source-location prefix starting with boot/boot_lock.cpp(.
        Lines messages = m.logMessages();
        if (c.message.empty()) {
            EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
        } else {
            ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
            EXPECT_TRUE(std::regex_match(messages[0], std::regex(c.message))) << messages[0];
            auto records = m.syslog();
            EXPECT_EQ(records[0].level(), LOG_ERR);
            EXPECT_EQ(records[0].text.rfind("boot/boot_lock.cpp(", 0), 0u) << records[0].text;
        }
        // In the mkdir case the flag was raised and lowered, so the raise happens before the mount
        // point is made; with no install flag, nothing is written.
        EXPECT_EQ(m.installFlagWrites(), c.flags);
        EXPECT_FALSE(mounted(m, "/tmp/bootmnt"));
        EXPECT_FALSE(mounted(m, "/mnt/elsewhere"));
    }
}

// Whatever stands at the mount point that is not a directory of ours (a
// file, a link, another user's directory, one others may write) goes, and
// the partition is mounted on a new directory of ours; nothing the entry led
// to changes or gets the partition.
TEST(BootLock, PlantedMountPointGivesWayToOurs)
{
    // Each shell command plants something at /tmp/bootmnt, next to /mnt/elsewhere, which holds one
    // file and must come through untouched.
    struct Case {
        const char *name;
        const char *shell;
    } cases[] = {
        {"a file of ours", "touch /tmp/bootmnt"},
        {"another user's file", "echo planted > /tmp/bootmnt && chown 1000:1000 /tmp/bootmnt"},
        {"a link to a directory", "ln -s /mnt/elsewhere /tmp/bootmnt"},
        {"another user's link", "ln -s /mnt/elsewhere /tmp/bootmnt && chown -h 1000:1000 /tmp/bootmnt"},
        {"another user's directory", "mkdir /tmp/bootmnt && echo kept > /tmp/bootmnt/keep && "
                                     "chown -R 1000:1000 /tmp/bootmnt"},
        {"a directory others may write", "mkdir -m 0777 /tmp/bootmnt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        setUp(m);
        // echo writes a trailing newline, hence "outside\n" in the check at the end.
        ASSERT_EQ(m.sh("mkdir -p /mnt/elsewhere && echo outside > /mnt/elsewhere/file && " + std::string(c.shell))
                      .exitCode(),
                  0);
        m.clearSyslog();
        hvxsim::Process p = m.start(hvxtest::driverCommand({"mount2", "touch", "/tmp/a", "waitfile", "/tmp/go",
                                                            "umount2", "semval"}));
        ASSERT_TRUE(hvxtest::printed(p, "touch=1"));
        auto st = m.root().lstat("/tmp/bootmnt");
        // lstat does not follow links, so this proves a real directory now stands at the mount
        // point rather than a link.
        ASSERT_TRUE(st && S_ISDIR(st->st_mode));
        EXPECT_TRUE(mounted(m, "/tmp/bootmnt"));
        EXPECT_EQ(m.root().read("/tmp/bootmnt/zImage"), "two");
        m.root().write("/tmp/go", "");
        hvxsim::RunResult r = p.wait();
        EXPECT_EQ(hvxtest::lines(r.out), (Lines{"mount2=0", "touch=1", "waitfile=1", "umount2=0", "semval=1"}));
        EXPECT_EQ(m.logMessages(), Lines{});
        st = m.root().lstat("/tmp/bootmnt");
        ASSERT_TRUE(st && S_ISDIR(st->st_mode));
        // The final directory belongs to uid 0 and has no group or other write bit (mask 0022). It
        // is also empty, so the planted contents did not survive in it.
        EXPECT_EQ(st->st_uid, 0u);
        EXPECT_EQ(st->st_mode & 0022, 0u);
        EXPECT_EQ(m.root().list("/tmp/bootmnt"), Lines{});
        EXPECT_FALSE(mounted(m, "/tmp/bootmnt"));
        EXPECT_FALSE(mounted(m, "/mnt/elsewhere"));
        // Neither the link target nor its file was touched or mounted over.
        EXPECT_EQ(m.root().list("/mnt/elsewhere"), Lines{"file"});
        EXPECT_EQ(m.root().read("/mnt/elsewhere/file"), "outside\n");
        EXPECT_EQ(m.installFlagWrites(), "10");
    }
}

// /dev/full over the install flag: it opens, but every write fails.
constexpr const char *kFullFlag = "mount --bind /dev/full /proc/sys/kernel/kova_install_flag";

// The raise fails, so mount2 returns -1, the semaphore goes back to 1 and one message is logged.
TEST(BootLock, InstallFlagThatCannotBeRaisedGivesTheSemaphoreBack)
{
    Machine m;
    setUp(m);
    ASSERT_EQ(m.sh(kFullFlag).exitCode(), 0);
    EXPECT_EQ(drive(m, {"mount2", "semval", "umount2", "semval"}),
              (Lines{"mount2=-1", "semval=1", "umount2=0", "semval=1"}));
    EXPECT_EQ(m.logMessages(), Lines{"failed to inc refcnt on /proc/sys/kernel/kova_install_flag"});
    EXPECT_FALSE(mounted(m, "/tmp/bootmnt"));
}

// The flag is made unwritable only after the lock has been taken, so only the raise reaches it.
TEST(BootLock, ReleaseGivesTheSemaphoreBackWhenTheFlagCannotBeLowered)
{
    Machine m;
    setUp(m);
    hvxsim::Process p =
        m.start(hvxtest::driverCommand({"lock", "touch", "/tmp/a", "waitfile", "/tmp/go", "unlock", "semval"}));
    ASSERT_TRUE(hvxtest::printed(p, "touch=1"));
    ASSERT_EQ(m.sh(kFullFlag).exitCode(), 0);
    m.root().write("/tmp/go", "");
    // The failed lower is logged, yet unlock still returns the semaphore to 1; the recorded
    // history stays at "1".
    EXPECT_EQ(hvxtest::lines(p.wait().out), (Lines{"lock=1", "touch=1", "waitfile=1", "unlock=0", "semval=1"}));
    EXPECT_EQ(m.logMessages(), Lines{"failed to dec refcnt on /proc/sys/kernel/kova_install_flag"});
    EXPECT_EQ(m.installFlagWrites(), "1");
}

// chdir into the mount point makes it busy, so the plain unmount fails with errno 16 (EBUSY on
// Linux) and is logged. The mount is detached anyway, before the lock is released.
TEST(BootUnmount, BusyMountIsDetachedBeforeTheRelease)
{
    Machine m;
    setUp(m);
    EXPECT_EQ(drive(m, {"mount2", "chdir", "/tmp/bootmnt", "umount2", "semval"}),
              (Lines{"mount2=0", "chdir=1", "umount2=0", "semval=1"}));
    EXPECT_EQ(m.logMessages(), (Lines{"failed to umount /tmp/bootmnt (errno:16)"}));
    EXPECT_FALSE(mounted(m, "/tmp/bootmnt"));
    EXPECT_EQ(m.installFlagWrites(), "10");
}

// A tmpfs at /mnt/victim stands in for a mount that the unmount must never reach.
TEST(BootUnmount, DoesNotFollowALinkOnTheMountPoint)
{
    Machine m;
    setUp(m);
    ASSERT_EQ(m.sh("mkdir -p /mnt/victim && mount -t tmpfs victim /mnt/victim").exitCode(), 0);
    hvxsim::Process p =
        m.start(hvxtest::driverCommand({"mount2", "touch", "/tmp/a", "waitfile", "/tmp/go", "umount2", "semval"}));
    ASSERT_TRUE(hvxtest::printed(p, "touch=1"));
    // Someone swaps the mount point for a link while the lock is held.
    ASSERT_EQ(m.sh("umount -l /tmp/bootmnt && rmdir /tmp/bootmnt && ln -s /mnt/victim /tmp/bootmnt").exitCode(), 0);
    m.root().write("/tmp/go", "");
    hvxsim::RunResult r = p.wait();
    EXPECT_EQ(hvxtest::lines(r.out), (Lines{"mount2=0", "touch=1", "waitfile=1", "umount2=0", "semval=1"}));
    // The victim stays mounted, so neither the unmount nor the detach followed the link. Both
    // failures are logged, and the lock is still released.
    EXPECT_TRUE(mounted(m, "/mnt/victim"));
    Lines messages = m.logMessages();
    ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
    EXPECT_EQ(messages[0].rfind("failed to umount /tmp/bootmnt (errno:", 0), 0u);
    EXPECT_EQ(messages[1].rfind("failed to detach /tmp/bootmnt (errno:", 0), 0u);
    EXPECT_EQ(m.installFlagWrites(), "10");
}

}  // namespace
