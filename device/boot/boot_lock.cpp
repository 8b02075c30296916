#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "kova_boot.h"
#include "kova_internal.h"
#include "qlibc_entry.h"
#include "qlibc_proc.h"
#include "qlibc_raii.h"

namespace {

// The process that holds the lock, so that a release without a hold (an
// unmount after a failed mount, a second unmount, a forked child, whose
// semaphore undo is not inherited) cannot raise the semaphore above 1 or
// lower the install flag twice.
pid_t holderPid = 0;

bool heldHere() { return holderPid != 0 && holderPid == getpid(); }

// semop that resumes after a signal: the wait has no time limit, and a
// signal handled meanwhile is no reason to give up the lock.
int semopRetry(int semId, short op)
{
    struct sembuf sb = {0, op, SEM_UNDO};
    int rc;
    do {
        rc = semop(semId, &sb, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Writes one character to the install flag; false after logging why not.
bool writeInstallFlag(const char *szValue, const char *szFailure)
{
    qlibc::UniqueFd fd(open(KOVA_BOOT_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        KOVA_LOG(LOG_ERR, "%s(%d): failed to open %s", KOVA_BOOT_INSTALL_FLAG);
        return false;
    }
    if (QLIBCProcWrite(fd.get(), szValue, 1) != 1) {
        KOVA_LOG(LOG_ERR, szFailure, KOVA_BOOT_INSTALL_FLAG);
        return false;
    }
    return true;
}

bool ownDir(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode) && QLIBCEntryIsOwn(&st);
}

// The mount point must be a directory of ours: a link, or a directory that
// someone else owns in a world-writable parent, could be swapped and steer
// the mount elsewhere, and a file there would keep every update from its
// boot partition. Whatever else stands there goes, before "mkdir -p" and
// after it, and a new directory of ours takes its place; a failure of
// "mkdir -p" with our own directory or nothing in place stands.
bool mountPointMake(const char *szMountPoint)
{
    struct stat st;
    if (lstat(szMountPoint, &st) == 0 && !ownDir(szMountPoint) && QLIBCDirMakeOwn(szMountPoint, 0755) != 0)
        return false;
    bool bMade = QLIBCExec("/bin/mkdir", "-p", szMountPoint, nullptr, nullptr) == 0;
    if (ownDir(szMountPoint)) return bMade;
    if (lstat(szMountPoint, &st) != 0) return false;
    return QLIBCDirMakeOwn(szMountPoint, 0755) == 0;
}

// Unmounts without following a link; a busy mount is detached lazily so the
// release that follows never leaves it behind.
void unmountPoint(const char *szMountPoint)
{
    if (umount2(szMountPoint, UMOUNT_NOFOLLOW) == 0) return;
    KOVA_LOG(LOG_ERR, "%s(%d): failed to umount %s (errno:%d)", szMountPoint, errno);
    if (umount2(szMountPoint, UMOUNT_NOFOLLOW | MNT_DETACH) != 0)
        KOVA_LOG(LOG_ERR, "%s(%d): failed to detach %s (errno:%d)", szMountPoint, errno);
}

// With the lock held nothing may stand mounted on the mount point: a mount
// found there was left by a holder that was killed before its unmount, and
// would turn ours away (EBUSY) for good.
void detachStale(const char *szMountPoint)
{
    for (int i = 0; i < 8; ++i) {
        struct stat point, parent;
        std::string up = std::string(szMountPoint) + "/..";
        if (lstat(szMountPoint, &point) != 0 || !S_ISDIR(point.st_mode) || stat(up.c_str(), &parent) != 0) return;
        if (point.st_dev == parent.st_dev) return;
        if (umount2(szMountPoint, UMOUNT_NOFOLLOW | MNT_DETACH) != 0) return;
    }
}

int mountSet(const char *szDevice, const char *szMountPoint, int mount)
{
    if (mount != 1) {
        // Only the holder's mount may go: anything else on the mount point
        // belongs to the process that holds the lock now.
        if (!heldHere()) return 0;
        unmountPoint(szMountPoint);
        KOVABootUnlock();
        return 0;
    }
    if (!KOVABootLock()) return -1;
    detachStale(szMountPoint);
    if (KOVABootDeviceMount(szDevice, szMountPoint) != 0) {
        KOVABootUnlock();
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int KOVABootRefcntSupported(void) { return 1; }

extern "C" int KOVABootSemGet(int32_t *pSemId)
{
    if (!pSemId) return 0;
    int semId = semget(KOVA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        if (semctl(semId, 0, SETVAL, 1) != 0) {
            // Left at 0 it would block every process until the next boot.
            semctl(semId, 0, IPC_RMID);
            return 0;
        }
        *pSemId = semId;
        return 1;
    }
    if (errno != EEXIST) return 0;
    semId = semget(KOVA_BOOT_SEM_KEY, 1, 0666);
    if (semId < 0) return 0;
    *pSemId = semId;
    return 1;
}

extern "C" int KOVABootSemSignal(void)
{
    int32_t semId = -1;
    if (!KOVABootSemGet(&semId)) {
        syslog(LOG_ERR, "KOVABootSemGet fail\n");
        return 0;
    }
    if (semopRetry(semId, 1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

extern "C" int KOVABootLock(void)
{
    // A second wait by the holder would block it for ever.
    if (heldHere()) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    int32_t semId = -1;
    if (!KOVABootSemGet(&semId)) {
        syslog(LOG_ERR, "KOVABootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (semopRetry(semId, -1) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (KOVABootRefcntSupported() && !writeInstallFlag("1", "%s(%d): failed to inc refcnt on %s")) {
        KOVABootSemSignal();
        return 0;
    }
    holderPid = getpid();
    return 1;
}

extern "C" int KOVABootUnlock(void)
{
    if (!heldHere()) return 0;
    holderPid = 0;
    int result = 1;
    if (KOVABootRefcntSupported() && !writeInstallFlag("0", "%s(%d): failed to dec refcnt on %s")) result = 0;
    if (!KOVABootSemSignal()) syslog(LOG_ERR, "Signal fail");
    return result;
}

extern "C" int KOVABootDeviceMount(const char *szDevice, const char *szMountPoint)
{
    if (!szDevice || !szMountPoint) return -1;
    if (!mountPointMake(szMountPoint)) {
        KOVA_LOG(LOG_ERR, "%s(%d): failed to mkdir.");
        return -1;
    }
    if (mount(szDevice, szMountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    if (mount(szDevice, szMountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) return -1;
    KOVA_LOG(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", szDevice, szMountPoint, errno);
    return -1;
}

extern "C" int KOVABootPartitionMountSet(const char *szDevice, int mount)
{
    // The unmount names no device: whatever path comes with it, the hold
    // must be given back.
    if (mount != 1) return mountSet(nullptr, KOVA_BOOT_MOUNT_POINT, mount);
    char szPath[4096];
    // A cut path would name another device.
    if (snprintf(szPath, sizeof szPath, "%s", szDevice ? szDevice : KOVA_BOOT_DEVICE2) >= static_cast<int>(sizeof szPath))
        return -1;
    return mountSet(szPath, KOVA_BOOT_MOUNT_POINT, mount);
}

extern "C" int KOVABootEfiMountSet(int mount) { return mountSet(KOVA_BOOT_DEVICE1, KOVA_BOOT_EFI_MOUNT_POINT, mount); }

extern "C" int KOVABootPartition1Mount(void) { return KOVABootPartitionMountSet(KOVA_BOOT_DEVICE1, 1); }
extern "C" int KOVABootPartition2Mount(void) { return KOVABootPartitionMountSet(KOVA_BOOT_DEVICE2, 1); }
extern "C" int KOVABootPartition1Umount(void) { return KOVABootPartitionMountSet(KOVA_BOOT_DEVICE1, 0); }
extern "C" int KOVABootPartition2Umount(void) { return KOVABootPartitionMountSet(KOVA_BOOT_DEVICE2, 0); }
