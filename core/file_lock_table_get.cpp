/*
 * Gives each thread its own table of lock files, where each entry pairs a fixed path with a
 * distinct bit. The table is built on the thread's first request and kept under a pthread key,
 * whose destructor closes its streams and frees it at thread exit. A constructor makes the key
 * before main and registers a fork handler that resets the child's table. CloseAll closes every
 * open stream in the calling thread's table and zeroes its counts.
 */
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include "qlibc_file_lock.h"
#include "qlibc_internal.h"

namespace {

// The entry count; each thread's array has one slot more, left zeroed as an end marker.
constexpr int kLockFiles = 28;

// A fixed path and its bit, copied into every thread's table.
struct LockFile {
    const char *szPath;
    uint32_t bit;
};

// Record order, not bit order; every walk follows it.
constexpr LockFile kLockTable[kLockFiles] = {
    {"/run/kovasdk/lock/lock_kovainfo", 0x800},
    {"/run/kovasdk/lock/lock_pw", 0x10},
    {"/run/kovasdk/lock/lock_gr", 0x20},
    {"/run/kovasdk/lock/lock_rc", 0x80},
    {"/run/kovasdk/lock/lock_host", 0x100},
    {"/run/kovasdk/lock/lock_smb", 0x40},
    {"/run/kovasdk/lock/lock_exports", 0x200},
    {"/run/kovasdk/lock/lock_nw", 0x400},
    {"/run/kovasdk/lock/lock_apple", 0x1000},
    {"/run/kovasdk/lock/lock_snmp", 0x2000},
    {"/run/kovasdk/lock/lock_win", 0x4000},
    {"/run/kovasdk/lock/lock_tapebkp", 0x8000},
    {"/run/kovasdk/lock/lock_connect", 0x10000},
    {"/run/kovasdk/lock/lock_usbidmap", 0x20000},
    {"/run/kovasdk/lock/lock_duseruid", 0x40000},
    {"/run/kovasdk/lock/lock_dusergid", 0x80000},
    {"/run/kovasdk/lock/lock_fstab", 0x100000},
    {"/run/kovasdk/lock/lock_hotswap", 0x200000},
    {"/run/kovasdk/lock/lock_space", 0x400000},
    {"/run/kovasdk/lock/lock_ttys1", 0x800000},
    {"/run/kovasdk/lock/lock_srvmgr", 0x1000000},
    {"/run/kovasdk/lock/lock_kovamount", 0x2000000},
    {"/run/kovasdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/kovasdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/kovasdk/lock/lock_pkg", 0x10000000},
    {"/run/kovasdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/kovasdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/kovasdk/lock/lock_sftp_currlog", 0x80000000},
};

// Holds each thread's table; its destructor is QLIBCFileLockTableFree.
pthread_key_t gTableKey;
// Set once before main; without a key every thread counts as having no table.
bool gTableKeyValid = false;

}  // namespace

// Serves as both the key's destructor and the error path: it closes every stream the entries still
// hold, then frees the array. A null table is ignored.
extern "C" void QLIBCFileLockTableFree(void *pTable)
{
    auto *pEntries = static_cast<QLIBCFileLockEntry *>(pTable);
    if (!pEntries) return;
    for (int i = 0; i < kLockFiles; ++i)
        if (pEntries[i].fp) fclose(pEntries[i].fp);
    free(pEntries);
}

extern "C" QLIBCFileLockEntry *QLIBCFileLockTableGet(void)
{
    // Key creation failed at start, so no thread can have a table.
    if (!gTableKeyValid) {
        QLIBC_ERR_RECORD(QLIBC_ERR_EXEC_FAILED);
        return nullptr;
    }
    // Returns the thread's existing table, so repeated calls share one array and its open streams.
    auto *pTable = static_cast<QLIBCFileLockEntry *>(pthread_getspecific(gTableKey));
    if (pTable) return pTable;

    // calloc zeroes the streams, counts and the extra end slot, whose zero bit ends the walk in
    // CloseAll.
    pTable = static_cast<QLIBCFileLockEntry *>(calloc(kLockFiles + 1, sizeof(QLIBCFileLockEntry)));
    if (!pTable) {
        QLIBC_LOG(LOG_ERR, "%s:%d Failed to create lock table (%m)");
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < kLockFiles; ++i) {
        pTable[i].szLockFile = kLockTable[i].szPath;
        pTable[i].bit = kLockTable[i].bit;
    }
    pTable[kLockFiles].szLockFile = "";

    // The pthread calls return their error instead of setting errno.
    int rc = pthread_setspecific(gTableKey, pTable);
    if (rc != 0) {
        // Copied into errno so that %m in the log shows the pthread error.
        errno = rc;
        QLIBC_LOG(LOG_ERR, "%s:%d Failed to set thread specific data (%m)");
        QLIBC_ERR_RECORD(rc == ENOMEM ? QLIBC_ERR_OUT_OF_MEMORY : QLIBC_ERR_EXEC_FAILED);
        // The table never became the thread's, so it is freed here.
        QLIBCFileLockTableFree(pTable);
        return nullptr;
    }
    return pTable;
}

extern "C" int QLIBCFileLockTableCloseAll(void)
{
    // Builds the table if the thread had none; a first call then closes nothing and returns 0.
    QLIBCFileLockEntry *pTable = QLIBCFileLockTableGet();
    if (!pTable) return -1;
    int result = 0;
    // Every listed entry has a non-zero bit, so the walk covers all 28 entries and stops at the
    // zeroed end slot.
    for (QLIBCFileLockEntry *p = pTable; p->bit != 0; ++p) {
        p->lockCount = 0;
        if (p->fp) {
            // A failed close still clears the pointer and sets the result to -1, and the loop goes
            // on.
            if (fclose(p->fp) != 0) result = -1;
            p->fp = nullptr;
        }
    }
    return result;
}

// Runs in the child after fork, where only the forking thread exists, so only its table is reset;
// the closes affect the child's streams only.
extern "C" void QLIBCFileLockTableAtForkChild(void)
{
    if (!gTableKeyValid) return;
    auto *pTable = static_cast<QLIBCFileLockEntry *>(pthread_getspecific(gTableKey));
    if (!pTable) return;
    for (int i = 0; i < kLockFiles; ++i) {
        if (pTable[i].fp) fclose(pTable[i].fp);
        pTable[i].fp = nullptr;
        pTable[i].lockCount = 0;
        pTable[i].lockKind = 0;
    }
}

// Runs ahead of ordinary static initialisers, so one that forks or takes
// the table already finds the key. It lives in this object file so that
// every program using the table links it in.
__attribute__((constructor(110))) static void QLIBCFileLockTableInit(void)
{
    // On failure gTableKeyValid stays false, so every Get fails and the fork handler returns at
    // once.
    int rc = pthread_key_create(&gTableKey, QLIBCFileLockTableFree);
    if (rc != 0) {
        errno = rc;
        QLIBC_LOG(LOG_ERR, "%s:%d Failed to create key (%m)");
    } else {
        gTableKeyValid = true;
    }
    // Registered even without a key, because the handler checks validity itself.
    rc = pthread_atfork(nullptr, nullptr, QLIBCFileLockTableAtForkChild);
    if (rc != 0) {
        errno = rc;
        QLIBC_LOG(LOG_ERR, "%s:%d Failed to register fork handler (%m)");
    }
}
