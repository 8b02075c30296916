// Child processes with a controlled start-up, the library's popen, and small
// process helpers.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// What a child does between the fork and the return to its caller. The child
// applies the bits in a fixed order, whatever order the caller wrote them in:
// priority, environment, lock files, null streams, other descriptors, detach,
// session, working directory (and the owner switch just before an exec).
typedef uint32_t QLIBCProcFlags;
enum {
    QLIBC_PROC_NULL_STDIO = 0x01,
    QLIBC_PROC_CLOSE_LOCKS = 0x02,
    QLIBC_PROC_CLOSE_FDS = 0x04,
    QLIBC_PROC_PATH_ONLY_ENV = 0x08,
    QLIBC_PROC_CHDIR_ROOT = 0x10,
    QLIBC_PROC_SETSID = 0x20,
    QLIBC_PROC_DAEMON = 0x40,
    QLIBC_PROC_RESET_PRIORITY = 0x80,
    QLIBC_PROC_AS_OWNER = 0x100,
};

// Parent: the child's pid (with QLIBC_PROC_DAEMON: 1 once the middle process
// ended cleanly, else -1). Child: 0. -1 with QLIBC_ERR_FORK_FAILED when the
// fork fails.
int QLIBCProcFork(QLIBCProcFlags flags);

// Runs szPath (no PATH search) with the arguments up to the first null one in
// a child made with flags and waits for it: its exit status, 255 when the
// program did not start, -1 with QLIBC_ERR_EXEC_FAILED when the fork or the
// wait failed or the child ended by a signal.
int QLIBCProcExecl(const char *szPath, QLIBCProcFlags flags, ...);

// QLIBCProcExecl with 0xBB and up to four arguments; a null one ends the list.
int QLIBCExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
              const char *szArg4);

// A plain fork whose child has descriptors 0 to 2 on /dev/null.
pid_t QLIBCProcForkCloseIO(void);

// Runs szPath without a shell and returns the parent's end of a pipe to it.
// Mode letters: r or w (exactly one), e, E, B, p.
FILE *QLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[]);
FILE *QLIBCProcPopen(const char *szPath, const char *szMode, ...);
// The same with the child working in the directory open at dirFd (AT_FDCWD:
// the caller's), which the caller never leaves. A child that cannot enter it
// ends with 127, as one whose program does not start; a negative dirFd other
// than AT_FDCWD is refused. dirFd should be close-on-exec, or the program
// inherits it.
FILE *QLIBCProcPopenAtV(int dirFd, const char *szPath, const char *szMode, char *const rgszArgv[]);
FILE *QLIBCProcPopenAt(int dirFd, const char *szPath, const char *szMode, ...);
// Closes a stream of QLIBCProcPopen and waits for its child: the raw wait
// status, or -1.
int QLIBCProcPclose(FILE *fp);

// fgets and write, retried while a signal interrupts them (3 attempts in all);
// errno is left as it was at entry.
char *QLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);
ssize_t QLIBCProcWrite(int fd, const void *pBuf, size_t cbBuf);

// 1 when the process exists (also when it belongs to another user), else 0.
int QLIBCProcAlive(pid_t pid);
// The pid stored in a pid file, 0 when it holds none, -1 when it cannot be
// read.
int QLIBCProcPidRead(const char *szPath);

#ifdef __cplusplus
}
#endif
