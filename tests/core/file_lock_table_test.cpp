/*
 * Tests the per-thread file lock table. Each thread gets its own table on first use of
 * QLIBCFileLockTableGet. Close-all shuts every stream and zeroes the counts. The fork child
 * handler clears the child's copy and leaves the parent's alone. The key destructor closes streams
 * when the thread ends, and a failed store of the table is logged with the error that call
 * returned. Every test runs its body in a fresh std::thread, so it starts without a table and its
 * destructor has run before the test goes on. The tests write entry fields directly and use pipes
 * to observe whether the last write end was closed.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qlibc_err.h"
#include "qlibc_file_lock.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

// Errors pthread_setspecific hands back in this thread instead of storing
// the value; errno is set to something else to show it is not what counts.
thread_local int tlsSetSpecificError = 0;

}  // namespace

// Replaces the C library's pthread_setspecific for the whole test program. While this thread's
// error is zero it forwards to the next definition. Otherwise it returns that error and stores
// nothing, which is how a single thread makes the table store fail.
extern "C" int pthread_setspecific(pthread_key_t key, const void *value)
{
    if (tlsSetSpecificError != 0) {
        errno = EDOM;
        return tlsSetSpecificError;
    }
    using Fn = int (*)(pthread_key_t, const void *);
    // The lookup runs once, on the first forwarded call. RTLD_NEXT skips this definition, so
    // calling real cannot recurse into it.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_setspecific"));
    return real(key, value);
}

namespace {

// Joining before returning means thread-local state, including the table and tlsSetSpecificError,
// begins empty in every call. It also means the thread's key destructors have finished by the time
// the caller continues.
template <typename F>
void inThread(F f)
{
    std::thread(f).join();
}

// F_GETFD fails on a descriptor that is not open, so -1 means closed.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Owns both ends of a pipe. Both stay -1 if pipe2 fails, and the destructor closes only the ends
// still owned. O_CLOEXEC does not stop fork from copying the ends into a child.
struct Pipe {
    int rd = -1, wr = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~Pipe()
    {
        if (rd >= 0) close(rd);
        if (wr >= 0) close(wr);
    }
    // The write end, as a stream the table will own.
    FILE *writer()
    {
        // Ownership of the write end passes to the returned stream. Clearing wr keeps the
        // destructor from closing a descriptor the table will fclose.
        FILE *fp = fdopen(wr, "w");
        wr = -1;
        return fp;
    }
    // True when every write end is closed (end of file on the read end).
    bool writersGone(int timeoutMs)
    {
        // poll reports the read end ready when data arrives or when the last writer closes. read
        // returning 0 is end of file, which happens only once no process holds a write end. A
        // timeout of 0 checks once without waiting.
        pollfd p{rd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return false;
        char c;
        return read(rd, &c, 1) == 0;
    }
};

// Entries 0 to 27 carry a path and a bit, and entry 28 is a terminator with an empty path and bit
// 0. Every entry starts with no stream and zero counts.
TEST(FileLockTable, CreatedOnFirstUseWithEveryLockFile)
{
    struct Expected {
        const char *path;
        uint32_t bit;
    } expected[] = {
        {"/run/kovasdk/lock/lock_kovainfo", 0x800},       {"/run/kovasdk/lock/lock_pw", 0x10},
        {"/run/kovasdk/lock/lock_gr", 0x20},              {"/run/kovasdk/lock/lock_rc", 0x80},
        {"/run/kovasdk/lock/lock_host", 0x100},           {"/run/kovasdk/lock/lock_smb", 0x40},
        {"/run/kovasdk/lock/lock_exports", 0x200},        {"/run/kovasdk/lock/lock_nw", 0x400},
        {"/run/kovasdk/lock/lock_apple", 0x1000},         {"/run/kovasdk/lock/lock_snmp", 0x2000},
        {"/run/kovasdk/lock/lock_win", 0x4000},           {"/run/kovasdk/lock/lock_tapebkp", 0x8000},
        {"/run/kovasdk/lock/lock_connect", 0x10000},      {"/run/kovasdk/lock/lock_usbidmap", 0x20000},
        {"/run/kovasdk/lock/lock_duseruid", 0x40000},     {"/run/kovasdk/lock/lock_dusergid", 0x80000},
        {"/run/kovasdk/lock/lock_fstab", 0x100000},       {"/run/kovasdk/lock/lock_hotswap", 0x200000},
        {"/run/kovasdk/lock/lock_space", 0x400000},       {"/run/kovasdk/lock/lock_ttys1", 0x800000},
        {"/run/kovasdk/lock/lock_srvmgr", 0x1000000},     {"/run/kovasdk/lock/lock_kovamount", 0x2000000},
        {"/run/kovasdk/lock/lock_lunbkptask", 0x4000000}, {"/run/kovasdk/lock/lock_lunbkp_env", 0x8000000},
        {"/run/kovasdk/lock/lock_pkg", 0x10000000},       {"/run/kovasdk/lock/lock_ftp_currlog", 0x20000000},
        {"/run/kovasdk/lock/lock_sshd_refernce", 0x40000000},
        {"/run/kovasdk/lock/lock_sftp_currlog", 0x80000000},
        {"", 0},
    };
    QLIBCFileLockEntry *mine = nullptr, *other = nullptr;
    inThread([&] {
        // Close-all in a thread without a table makes an empty one.
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
        QLIBCFileLockEntry *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(QLIBCFileLockTableGet(), t);
        // std::size covers all 29 rows, so the terminator is checked as well.
        for (size_t i = 0; i < std::size(expected); ++i) {
            SCOPED_TRACE(i);
            EXPECT_STREQ(t[i].szLockFile, expected[i].path);
            EXPECT_EQ(t[i].bit, expected[i].bit);
            EXPECT_EQ(t[i].fp, nullptr);
            EXPECT_EQ(t[i].lockCount, 0);
            EXPECT_EQ(t[i].lockKind, 0);
        }
        // Only the addresses are compared once both threads have ended; the tables they point to
        // are never read again.
        mine = t;
        inThread([&] { other = QLIBCFileLockTableGet(); });
    });
    EXPECT_NE(mine, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(mine, other);
}

// The /dev/full stream makes one close fail. Close-all still reaches every entry, returns -1,
// clears fp and lockCount on all 29 entries and keeps lockKind.
TEST(FileLockTable, CloseAllClosesEveryStreamAndReportsFailedClose)
{
    hvxtest::TempDir dir;
    inThread([&] {
        QLIBCFileLockEntry *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        t[3].fp = fopen((dir / "rc").c_str(), "w");
        // Buffered byte on a full device: only the close finds out.
        t[5].fp = fopen("/dev/full", "w");
        ASSERT_NE(t[5].fp, nullptr);
        fputc('x', t[5].fp);
        t[27].fp = fopen((dir / "sftp").c_str(), "w");
        ASSERT_TRUE(t[3].fp && t[27].fp);
        // The descriptors are read before close-all, because afterwards the entries hold no stream
        // to ask.
        int fds[] = {fileno(t[3].fp), fileno(t[5].fp), fileno(t[27].fp)};
        t[3].lockCount = 2;
        t[3].lockKind = 1;
        // A count on an entry without a stream shows that counts are cleared whether or not fp is
        // set.
        t[20].lockCount = 1;

        EXPECT_EQ(QLIBCFileLockTableCloseAll(), -1);
        for (int i = 0; i < 29; ++i) {
            EXPECT_EQ(t[i].fp, nullptr) << i;
            EXPECT_EQ(t[i].lockCount, 0) << i;
        }
        EXPECT_EQ(t[3].lockKind, 1);  // close-all leaves the kind
        for (int fd : fds) EXPECT_FALSE(fdIsOpen(fd)) << fd;
        // No streams remain, so a second call has nothing that can fail and returns 0.
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
    });
}

TEST(FileLockTable, ForkedChildClosesItsCopiesParentKeepsItsOwn)
{
    inThread([&] {
        Pipe a, b;
        QLIBCFileLockEntry *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        t[0].fp = a.writer();
        t[13].fp = b.writer();
        ASSERT_TRUE(t[0].fp && t[13].fp);
        int fdA = fileno(t[0].fp), fdB = fileno(t[13].fp);
        t[0].lockCount = 3;
        t[0].lockKind = 2;
        t[13].lockKind = 1;
        // The child expects 7 here after the handler runs, showing that the handler stops before
        // the terminator.
        t[28].lockCount = 7;  // the terminator is not the handler's

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Child: the handler has already run.
            int bad = 0;
            if (QLIBCFileLockTableGet() != t) bad |= 1;
            for (int i = 0; i < 28; ++i)
                if (t[i].fp || t[i].lockCount || t[i].lockKind) bad |= 2;
            if (t[28].lockCount != 7) bad |= 4;
            if (fdIsOpen(fdA) || fdIsOpen(fdB)) bad |= 8;
            // _exit leaves the child without running atexit handlers or flushing the stdio buffers
            // it inherited, so the parent's streams are not written twice.
            _exit(bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(t[0].fp, nullptr);
        EXPECT_NE(t[13].fp, nullptr);
        EXPECT_EQ(t[0].lockCount, 3);
        EXPECT_EQ(t[0].lockKind, 2);
        EXPECT_TRUE(fdIsOpen(fdA));
        EXPECT_TRUE(fdIsOpen(fdB));
        // The parent still holds the write ends.
        EXPECT_FALSE(a.writersGone(0));
        EXPECT_EQ(QLIBCFileLockTableCloseAll(), 0);
        EXPECT_TRUE(a.writersGone(5000));
        EXPECT_TRUE(b.writersGone(5000));
    });
}

// The stream in entry 7 is the last holder of the pipe's write end, so end of file after the join
// can only come from the thread-exit destructor.
TEST(FileLockTable, ThreadEndClosesStreamsAndFreesTable)
{
    Pipe p;
    inThread([&] {
        QLIBCFileLockEntry *t = QLIBCFileLockTableGet();
        ASSERT_NE(t, nullptr);
        t[7].fp = p.writer();
        ASSERT_NE(t[7].fp, nullptr);
        t[7].lockCount = 1;
    });
    // Only the table's destructor can have closed the last write end; a
    // table left unfreed shows up in the leak check at exit.
    EXPECT_TRUE(p.writersGone(5000));
    // The destructor is called with null; the test only requires that it returns.
    QLIBCFileLockTableFree(nullptr);
}

// Errors from the store are mapped as follows: ENOMEM becomes QLIBC_ERR_OUT_OF_MEMORY and EINVAL
// becomes QLIBC_ERR_EXEC_FAILED. The logged text is the description of the returned error, not of
// errno, which the wrapper sets to EDOM.
TEST(FileLockTable, FailedStoreIsReportedWithTheReturnedError)
{
    hvxtest::SyslogCapture syslog;
    struct Case {
        int error;
        int32_t code;
        const char *message;
    } cases[] = {
        {ENOMEM, QLIBC_ERR_OUT_OF_MEMORY, "Failed to set thread specific data (Cannot allocate memory)"},
        {EINVAL, QLIBC_ERR_EXEC_FAILED, "Failed to set thread specific data (Invalid argument)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        syslog.clear();
        inThread([&] {
            tlsSetSpecificError = c.error;
            EXPECT_EQ(QLIBCFileLockTableGet(), nullptr);
            EXPECT_EQ(QLIBCErrGet(), c.code);
            EXPECT_STREQ(QLIBCErrGetFile(), "file_lock_table_get.cpp");
            // Close-all tries to create the missing table itself and fails the same way, so it
            // logs a second time.
            EXPECT_EQ(QLIBCFileLockTableCloseAll(), -1);
            tlsSetSpecificError = 0;
            // Nothing was stored: the next call makes a table.
            EXPECT_NE(QLIBCFileLockTableGet(), nullptr);
        });
        // There are two identical lines: one from the get and one from close-all's own attempt.
        std::vector<std::string> want{c.message, c.message};
        EXPECT_EQ(syslog.messages(), want);
        for (const auto &r : syslog.records()) {
            EXPECT_EQ(r.priority, LOG_ERR);
            EXPECT_EQ(r.text.rfind("file_lock_table_get.cpp:", 0), 0u) << r.text;
        }
    }
}

}  // namespace
