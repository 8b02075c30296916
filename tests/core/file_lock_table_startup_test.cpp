// Start-up of a program whose thread key and fork handler cannot be set up:
// both failures are logged with the error the call returned, and the
// program still runs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qlibc_err.h"
#include "qlibc_file_lock.h"
#include "syslog_capture.h"

extern "C" void *__dso_handle;
extern "C" int __register_atfork(void (*)(void), void (*)(void), void (*)(void), void *);

namespace {

// Constructed ahead of the library's start-up code, so that its messages
// are kept.
hvxtest::SyslogCapture gStartupLog __attribute__((init_priority(101)));
bool gTableHandlerOffered = false;
int32_t gErrAtStart = -1;

}  // namespace

extern "C" int pthread_key_create(pthread_key_t *key, void (*destructor)(void *))
{
    if (destructor == QLIBCFileLockTableFree) {
        errno = EDOM;
        return EAGAIN;
    }
    using Fn = int (*)(pthread_key_t *, void (*)(void *));
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_key_create"));
    return real(key, destructor);
}

extern "C" int pthread_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void))
{
    if (child == QLIBCFileLockTableAtForkChild) {
        gTableHandlerOffered = true;
        gErrAtStart = QLIBCErrGet();
        errno = EDOM;
        return ENOMEM;
    }
    return __register_atfork(prepare, parent, child, __dso_handle);
}

namespace {

TEST(FileLockTableStartup, FailuresAreLoggedWithReturnedErrorAndRecordNothing)
{
    EXPECT_TRUE(gTableHandlerOffered);  // tried even though the key failed
    EXPECT_EQ(gErrAtStart, 0);
    EXPECT_EQ(QLIBCErrGet(), 0);
    std::vector<std::string> want{"Failed to create key (Resource temporarily unavailable)",
                                  "Failed to register fork handler (Cannot allocate memory)"};
    EXPECT_EQ(gStartupLog.messages(), want);
    for (const auto &r : gStartupLog.records()) {
        EXPECT_EQ(r.priority, LOG_ERR);
        EXPECT_EQ(r.text.rfind("file_lock_table_get.cpp:", 0), 0u) << r.text;
    }
}

TEST(FileLockTableStartup, WithoutKeyNoThreadHasATable)
{
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCFileLockTableGet(), nullptr);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_EXEC_FAILED);
    EXPECT_EQ(QLIBCFileLockTableCloseAll(), -1);
    QLIBCFileLockTableAtForkChild();  // reads no key that does not exist
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(QLIBCFileLockTableGet() == nullptr ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
