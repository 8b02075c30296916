// The run lock: taken only on a plain file of ours, held by the kernel for
// the life of the process, never passed on to a program the run starts.
// Each take is made in a child, so the lock goes with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "child_run.h"
#include "eventually.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "run/run_lock.h"

namespace {

// "taken" or "refused: " and the one message logged; "+cloexec" when the
// descriptor that holds the lock closes on exec.
std::string takeInChild(const std::string &path)
{
    auto r = hvxtest::runInChild([&] {
        hvxtest::SyslogCapture log;
        bool taken = UPDTRunLockTake(path.c_str());
        std::string out = taken ? "taken" : "refused:";
        for (const auto &m : log.messages()) out += " " + m;
        for (int fd = 3; taken && fd < 64; ++fd) {
            if (hvxtest::readLink("/proc/self/fd/" + std::to_string(fd)) == path)
                out += fcntl(fd, F_GETFD) & FD_CLOEXEC ? " +cloexec" : " inherited by exec";
        }
        return out;
    });
    return r.exitCode() == 0 ? r.out : "child failed: " + r.out;
}

enum class Leaves { Nothing, Program, ForkedCopy };

// A child that takes the lock, leaves a process that outlives it (a program
// it started, or a copy of itself made by fork alone), and ends. The
// survivor's pid, 0 when it leaves nothing.
pid_t takeAndLeave(const std::string &path, Leaves leaves)
{
    // Read to its end once the taker has ended and the survivor has closed
    // its copy: by exec, or by hand before it waits.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t taker = fork();
    if (taker == 0) {
        if (!UPDTRunLockTake(path.c_str())) _exit(1);
        pid_t survivor = 0;
        if (leaves != Leaves::Nothing) survivor = fork();
        if (survivor == 0 && leaves != Leaves::Nothing) {
            if (leaves == Leaves::Program) execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
            close(ready[1]);
            pause();
            _exit(0);
        }
        (void)!write(ready[1], &survivor, sizeof survivor);
        _exit(0);
    }
    close(ready[1]);
    pid_t survivor = -1;
    if (read(ready[0], &survivor, sizeof survivor) != sizeof survivor) survivor = -1;
    char rest;
    while (read(ready[0], &rest, 1) > 0) {
    }
    close(ready[0]);
    int status;
    waitpid(taker, &status, 0);
    return survivor;
}

// Whether the process has ended (a zombie has closed its descriptors).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && line.compare(paren, 3, ") Z") == 0;
}

std::string notOurs(const std::string &path)
{
    return "refused: run lock " + path + " is not a file of our own, refused";
}

TEST(RunLockTake, OnlyAPlainFileOfOursIsTaken)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file needs root to make";
    }
    enum Kind { Nothing, OwnFile, LinkToFile, DanglingLink, Fifo, Directory, OtherUsersFile, SecondName };
    struct Case {
        const char *name;
        Kind kind;
        bool taken;
    } cases[] = {
        {"nothing: made", Nothing, true},
        {"a file of ours: kept", OwnFile, true},
        {"link to a file", LinkToFile, false},
        {"dangling link", DanglingLink, false},
        {"fifo", Fifo, false},
        {"directory", Directory, false},
        {"another user's file", OtherUsersFile, false},
        {"a file with a second name", SecondName, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string outside = dir / "outside", path = dir / "run.lock";
        hvxtest::writeFile(outside, "outside");
        switch (c.kind) {
        case Nothing: break;
        case OwnFile: hvxtest::writeFile(path, "left"); break;
        case LinkToFile: ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); break;
        case DanglingLink: ASSERT_EQ(symlink((dir / "none").c_str(), path.c_str()), 0); break;
        case Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        case Directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
        case OtherUsersFile:
            hvxtest::writeFile(path, "");
            ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
            break;
        case SecondName: ASSERT_EQ(link(outside.c_str(), path.c_str()), 0); break;
        }
        struct stat before {};
        bool existed = lstat(path.c_str(), &before) == 0;

        EXPECT_EQ(takeInChild(path), c.taken ? "taken +cloexec" : notOurs(path));

        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        if (existed) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        } else {
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_mode & 07777, 0600u);
        }
        if (c.kind == OwnFile) {
            EXPECT_EQ(hvxtest::readFile(path), "left");
        }
        EXPECT_EQ(hvxtest::readFile(outside), "outside");
        EXPECT_FALSE(hvxtest::exists(dir / "none"));
    }
}

// A root without the lock's directory: it is made, with its missing
// parents, writable by root alone.
TEST(RunLockTake, MissingDirectoriesAreMade)
{
    hvxtest::TempDir dir;
    const std::string path = dir / "var/run/run.lock";
    EXPECT_EQ(takeInChild(path), "taken +cloexec");
    for (const std::string &made : {dir / "var", dir / "var/run"}) {
        struct stat st {};
        ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
        EXPECT_EQ(st.st_uid, geteuid()) << made;
        EXPECT_EQ(st.st_mode & 022, 0u) << made;
    }
}

// What holds the lock after the process that took it has ended: a program
// it started holds nothing; a copy made by fork alone (the run's child that
// waits for the decompressor) holds it until that copy ends, by SIGKILL too.
TEST(RunLockTake, HeldUntilEveryProcessThatSharesItEnds)
{
    struct Case {
        const char *name;
        Leaves leaves;
        bool heldAfter;
    } cases[] = {
        {"nothing left", Leaves::Nothing, false},
        {"a program started", Leaves::Program, false},
        {"a forked copy", Leaves::ForkedCopy, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string path = dir / "run.lock";
        pid_t survivor = takeAndLeave(path, c.leaves);
        ASSERT_GE(survivor, 0);
        EXPECT_EQ(takeInChild(path),
                  c.heldAfter ? "refused: another updater run holds " + path + ", refused" : "taken +cloexec");
        if (survivor > 0) {
            kill(survivor, SIGKILL);
            ASSERT_TRUE(hvxtest::eventually([&] { return ended(survivor); }, std::chrono::seconds(60)))
                << "the forked copy outlived SIGKILL";
        }
        EXPECT_EQ(takeInChild(path), "taken +cloexec");
    }
}

}  // namespace
