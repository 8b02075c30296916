/*
 * Tests the writer that updates a state file in place under a lock, the progress and message
 * setters that write fixed paths, and the time-stamped update log. The binary's flock and usleep
 * are replaced by versions that call the kernel or nanosleep directly. While gLockTrace points at
 * a text, these versions note each lock attempt, pause and unlock there, so a test can check their
 * order. LockHolder provides a second process that holds the lock. Tests touching the fixed paths
 * run in a forked child with tmpfs of its own on /tmp and /var/log.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"
#include "base/state_files.h"

// While a test points this at a text, the writer's lock attempts, pauses and
// unlocks are noted in it: "L" lock taken, "F" lock refused, "S<us>" a pause,
// "U[...]" the unlock with what the file held at that moment.
std::string *gLockTrace = nullptr;

// Replaces the library flock in this binary with the raw system call. errno is saved across the
// tracing, so the caller sees the lock call's own errno.
extern "C" int flock(int fd, int operation)
{
    int rc = static_cast<int>(syscall(SYS_flock, fd, operation));
    int savedErrno = errno;
    if (gLockTrace) {
        if (operation & LOCK_UN) {
            char buf[64];
            // Read right after the unlock, before the writer goes on, so the trace shows what the
            // file held when the lock was dropped. At most 64 bytes are kept, and nothing on a
            // failed read.
            ssize_t n = pread(fd, buf, sizeof buf, 0);
            *gLockTrace += "U[" + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + "]";
        } else {
            *gLockTrace += rc == 0 ? "L" : "F";
        }
    }
    errno = savedErrno;
    return rc;
}

// Pauses are traced as S followed by the microseconds. The sleep loops on nanosleep, which leaves
// the time still to wait in ts after a signal.
extern "C" int usleep(useconds_t usec)
{
    if (gLockTrace) *gLockTrace += "S" + std::to_string(usec);
    // For example, 337 becomes 0 seconds and 337000 nanoseconds.
    struct timespec ts = {static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

namespace {

using hvxtest::readFile;
using hvxtest::writeFile;

// Runs body in a forked child and hands back its text. With privateState
// the child first gets a mount namespace of its own with fresh tmpfs on
// /tmp and /var/log, so the fixed state paths are the test's, not the host's.
hvxtest::ChildResult RunInChild(const std::function<std::string()> &body, bool privateState)
{
    hvxtest::ChildOptions options;
    if (privateState) {
        options.privateMounts = true;
        options.setup = []() -> std::string {
            if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0 ||
                mount("tmpfs", "/var/log", "tmpfs", 0, "size=1m") != 0)
                return "private state failed";
            return "";
        };
    }
    return hvxtest::runInChild(body, options);
}

// lstat, not stat, so a dangling link still counts as present; nothing at the path gives
// <missing>, which no expected text equals.
std::string Slurp(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return "<missing>";
    return readFile(path);
}

// A process that holds an exclusive flock on a file until released.
class LockHolder {
public:
    // Two pipes order the handshake. The child writes y or n to ready once it has tried the lock,
    // then blocks on go until the parent closes its end, which the read sees as end of file. The
    // constructor therefore returns only after the lock is held or refused. If fork fails, the
    // parent closes ready's write end, the read gets end of file, and locked_ stays false.
    explicit LockHolder(const std::string &path)
    {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go[1]);
            int fd = open(path.c_str(), O_RDWR);
            char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            if (read(go[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        release_ = go[1];
        char c = 0;
        locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    // Closing go lets the child exit, which drops its lock; waiting for the child means the lock
    // is free when release returns. Both fields are reset, so the destructor's second call does
    // nothing.
    void release()
    {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

TEST(FileWriteLocked, WritesAtStartWithoutTruncating)
{
    hvxtest::TempDir dir;
    struct Case {
        const char *name;
        bool present;
        const char *before;
        const char *text;
        const char *after;
    } cases[] = {
        {"missing file is created", false, "", "P:10:      ", "P:10:      "},
        {"longer old text keeps its tail", true, "P:100:      ", "C:0:      ", "C:0:        "},
        {"longer new text extends the file", true, "ab", "xyz", "xyz"},
        {"empty text changes nothing", true, "keep", "", "keep"},
    };
    // Text is written from offset zero and bytes beyond it stay. The 10-character text over the
    // 12-character one keeps the old last two spaces, and an empty text leaves the file as it was.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "state";
        unlink(path.c_str());
        if (c.present) writeFile(path, c.before);
        // A last argument of 0 asks for one lock attempt with no retry.
        EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), c.text, 0), 0);
        EXPECT_EQ(readFile(path), c.after);
    }
}

// Whatever stands at the path that is not a plain file of ours (a link, a
// fifo, a directory, a second name of a file) gives way to a new file of
// ours with the text; nothing it led to changes.
TEST(FileWriteLocked, WhatIsNotAPlainFileOfOursIsMadeAnew)
{
    hvxtest::TempDir dir;
    std::string target = dir / "target";
    writeFile(target, "precious");
    std::string planted = dir / "planted";
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"link to a file", [&](const std::string &p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
        {"dangling link", [&](const std::string &p) { ASSERT_EQ(symlink(planted.c_str(), p.c_str()), 0); }},
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             writeFile(p + "/inside", "x");
         }},
        {"second name of a file", [&](const std::string &p) { ASSERT_EQ(link(target.c_str(), p.c_str()), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "state";
        c.make(path);
        EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "A:-21:      ", 1), 0);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A link count of 1 shows the second name was replaced, not written through.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(readFile(path), "A:-21:      ");
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    // What the links and the second name led to is unchanged, and the dangling link did not create
    // the file it named.
    EXPECT_EQ(readFile(target), "precious");
    EXPECT_FALSE(hvxtest::exists(planted));
    // A missing parent directory, a null path and a null text each give -1.
    EXPECT_EQ(UPDTFileWriteLocked((dir / "none/state").c_str(), "A:-21:      ", 1), -1);
    EXPECT_EQ(UPDTFileWriteLocked(nullptr, "x", 0), -1);
    EXPECT_EQ(UPDTFileWriteLocked(target.c_str(), nullptr, 0), -1);
}

TEST(FileWriteLocked, LockHeldElsewhereGivesMinusTwoAndLeavesFile)
{
    hvxtest::TempDir dir;
    std::string path = dir / "progress";
    writeFile(path, "P:40:      ");
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());

    // With the lock held elsewhere, the writer gives -2 at once and again after its retries, and
    // the file keeps its old text.
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "P:60:      ", 0), -2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "P:60:      ", 1), -2);
    // Twenty pauses of 337 microseconds before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20 * 337));
    EXPECT_EQ(readFile(path), "P:40:      ");

    // release waits for the holder's child, so the next single attempt finds the lock free.
    holder.release();
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "P:60:      ", 0), 0);
    EXPECT_EQ(readFile(path), "P:60:      ");
}

TEST(FileWriteLocked, AttemptsPausesAndUnlockInOrder)
{
    hvxtest::TempDir dir;
    std::string refused;
    // Each of the twenty retries in the held case adds a refusal and a pause of 337 microseconds.
    for (int i = 0; i < 20; ++i) refused += "FS337";
    struct Case {
        const char *name;
        bool held;
        int retry;
        int result;
        std::string trace;
    } cases[] = {
        {"held, no retry", true, 0, -2, "F"},
        // The first retry follows at once; each failed retry is followed by
        // a pause, the last one too.
        {"held, with retries", true, 1, -2, "F" + refused},
        // The whole text is in the file before the lock goes.
        {"free", false, 1, 0, "LU[P:60:      ]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "progress";
        writeFile(path, "P:40:      ");
        LockHolder holder(path);
        ASSERT_TRUE(holder.locked());
        // The holder is made in the free case too, so both cases prepare the file alike. release
        // waits for its child, so the lock is free when the writer tries.
        if (!c.held) holder.release();
        std::string trace;
        // Tracing is on only around the call under test. The holder's child was forked while it
        // was off, so the child's own flock is not recorded.
        gLockTrace = &trace;
        int result = UPDTFileWriteLocked(path.c_str(), "P:60:      ", c.retry);
        gLockTrace = nullptr;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(trace, c.trace);
    }
}

TEST(FileWriteLocked, FileThatCannotBeUpdatedIsNotEmptied)
{
    hvxtest::TempDir dir;
    std::string path = dir / "progress";
    writeFile(path, "P:40:      ");
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);  // writable, not readable
    auto r = RunInChild(
        [&] {
            // Without the override of file permissions the file cannot be
            // opened for update, though it could be opened for writing alone.
            struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
            struct __user_cap_data_struct data[2] = {};
            if (syscall(SYS_capget, &header, data) != 0) return std::string("no capget");
            // Dropping both from the effective set makes the mode bits apply even to root. Both
            // bits lie below 32, so only data[0] changes.
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            if (syscall(SYS_capset, &header, data) != 0) return std::string("no capset");
            // Stops the case if the drop did not take effect, since the writer would then not meet
            // an unreadable file.
            if (open(path.c_str(), O_RDWR) >= 0) return std::string("still readable");
            return std::to_string(UPDTFileWriteLocked(path.c_str(), "A:-21:      ", 1));
        },
        false);
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "-1");
    EXPECT_EQ(readFile(path), "P:40:      ");
}

TEST(FileWriteLocked, FailedWriteGivesMinusThree)
{
    hvxtest::TempDir dir;
    std::string path = dir / "progress";
    writeFile(path, "");
    auto r = RunInChild(
        [&] {
            // No byte may be written: the write fails as on a full disk.
            struct rlimit rl = {0, 0};
            // With a size limit of zero, the first write raises SIGXFSZ. With the signal ignored,
            // the write fails with EFBIG instead of killing the child.
            signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &rl);
            return std::to_string(UPDTFileWriteLocked(path.c_str(), "R:0:      ", 1));
        },
        false);
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "-3");
    // -3 sets the failed write apart from -1 and -2, and the empty file stays empty.
    EXPECT_EQ(readFile(path), "");
}

TEST(ProgressSet, TextsInTheFixedFile)
{
    struct Case {
        const char *name;
        std::function<void()> writes;
        const char *content;
    } cases[] = {
        {"first write creates the file", [] { UPDTProgressSet('A', 10); }, "A:10:      "},
        {"shorter text after a longer one", [] { UPDTProgressSet('P', 100); UPDTProgressSet('C', 0); },
         "C:0:        "},
        {"value above 100", [] { UPDTProgressSet('P', 150); }, "P:100:      "},
        {"negative value as it is", [] { UPDTProgressSet('C', -26); }, "C:-26:      "},
        {"refusal", [] { UPDTProgressSet('A', -21); }, "A:-21:      "},
    };
    // Each case has a child of its own with fresh mounts, so no case sees another's file. A text
    // is a letter, a colon, the value, a colon and six spaces. Values above 100 become 100,
    // negative ones stay as they are, and a shorter text leaves the tail of a longer earlier one.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunInChild(
            [&] {
                c.writes();
                return Slurp(UPDT_PROGRESS_FILE);
            },
            true);
        ASSERT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, c.content);
    }
}

TEST(ProgressSet, PlantedLinkIsNotFollowed)
{
    auto r = RunInChild(
        [] {
            writeFile("/tmp/victim", "precious");
            // The link stands at the progress path before the first write.
            if (symlink("/tmp/victim", UPDT_PROGRESS_FILE) != 0) return std::string("no link");
            UPDTProgressSet('A', -21);
            return Slurp("/tmp/victim");
        },
        true);
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "precious");
}

TEST(MessageSet, WritesQuotedValueAtStart)
{
    // The prefix extramsg=" is 10 characters, so 1013 of the 1100 characters fit in the 1023.
    std::string longValue(1100, 'x');
    struct Case {
        const char *name;
        const char *before;
        std::string value;
        std::string content;
    } cases[] = {
        {"new file", nullptr, "Please upgrade to HVX 2.1 first.", "extramsg=\"Please upgrade to HVX 2.1 first.\""},
        {"not truncated", "extramsg=\"a much longer earlier message\"\n", "short",
         "extramsg=\"short\" longer earlier message\"\n"},
        // 1023 characters in all: the value loses its end and the closing quote.
        {"cut to 1023 characters", nullptr, longValue, "extramsg=\"" + std::string(1013, 'x')},
    };
    // The entry ends at its closing quote with no newline. Over a longer old line, the rest of
    // that line follows the 16 characters written.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunInChild(
            [&] {
                if (c.before) writeFile(UPDT_MESSAGE_FILE, c.before);
                UPDTMessageSet("extramsg", c.value.c_str());
                return Slurp(UPDT_MESSAGE_FILE);
            },
            true);
        ASSERT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, c.content);
    }
}

TEST(LogLineFormat, TimeTabText)
{
    // UTC fixes the local time that the expected stamps assume; TZ stays set for the rest of the
    // process.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char *name;
        time_t now;
        std::string line;
    } cases[] = {
        {"ordinary time", 1700000000, "2023/11/14 22:13:20\tStart of the update..."},
        // A ten-digit year: longer than the allowance of an ordinary line.
        {"far future", static_cast<time_t>(60000000000000000LL), "1901326280/05/29 10:40:00\tStart of the update..."},
        {"no local time", static_cast<time_t>(0x7fffffffffffffffLL), "\tStart of the update..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The line is heap memory that the caller frees. A time that localtime cannot convert
        // gives only the tab and the text.
        char *line = UPDTLogLineFormat(c.now, "Start of the update...");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line), c.line);
        free(line);
    }
    // A null text gives a null line, not an empty one.
    EXPECT_EQ(UPDTLogLineFormat(1700000000, nullptr), nullptr);
}

TEST(LogWrite, AppendsTimeStampedLines)
{
    auto r = RunInChild(
        [] {
            // The earlier line must survive, because the log is appended to.
            writeFile(UPDT_LOG_FILE, "earlier line\n");
            UPDTLogWrite("Start of the update...");
            // A null text adds nothing, as the count of three lines below shows.
            UPDTLogWrite(nullptr);
            UPDTLogWrite("Congratulations!! The update has been completed!!");
            return Slurp(UPDT_LOG_FILE);
        },
        true);
    ASSERT_EQ(r.exitCode(), 0);
    // Each new line: 19 characters of local time, a tab, the text.
    const std::regex stamped(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t(.*))");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "earlier line");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, stamped)) << lines[1];
    EXPECT_EQ(m[1], "Start of the update...");
    ASSERT_TRUE(std::regex_match(lines[2], m, stamped)) << lines[2];
    EXPECT_EQ(m[1], "Congratulations!! The update has been completed!!");
    // getline drops the last newline, so this checks that the final line is terminated.
    EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace

// Another user's file at the path: it is replaced by a file of our own, so
// neither its tail nor its owner's open descriptor stays with the text.
TEST(FileWriteLocked, FileOfAnotherOwnerIsMadeAnew)
{
    struct Case {
        const char *name;
        uid_t owner;
        const char *before;
        const char *content;
    } cases[] = {
        {"another user's longer text", 1234, "A:-21:      and a tail of theirs", "A:-21:      "},
        {"our own longer text stays", 0, "P:100:       and more", "A:-21:       and more"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        std::string path = dir / "progress";
        writeFile(path, c.before);
        // An owner of 0 in the table stands for the test's own user; giving a file to uid 1234
        // needs root.
        uid_t owner = c.owner == 0 ? geteuid() : c.owner;
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        // 0666 makes the file writable by its mode whoever owns it, so only ownership tells the
        // two cases apart.
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
        EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "A:-21:      ", 1), 0);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // Our own file is updated in place and keeps what lay past its first 12 characters. The
        // other user's file is replaced and holds only the new text.
        EXPECT_EQ(readFile(path), c.content);
        EXPECT_EQ(after.st_uid, geteuid());
        EXPECT_TRUE(S_ISREG(after.st_mode));
    }
}
