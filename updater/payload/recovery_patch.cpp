#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qlibc_conf.h"
#include "qlibc_proc.h"
#include "system_patch_file.h"
#include "qlibc_entry.h"
#include "base/held_dir.h"
#include "base/log.h"
#include "payload/recovery_patch.h"
#include "base/mounts.h"
#include "base/durable.h"
#include "base/shell.h"
#include "base/file_copy.h"
#include "qlibc_path.h"

namespace {

constexpr int kMaxFiles = 32;

// The recovery patch on the installed root, and where the one found there
// waits for the end of the run.
constexpr const char *kKovaDir = UPDT_ROOT_MOUNT "/.kova";
constexpr const char *kAside = UPDT_ROOT_MOUNT "/.kova/p@tch";
constexpr const char *kName = "patch";
constexpr UPDTAsideName kRecoveryNames[] = {{kName, nullptr}};

// The space test only warns: the copy itself tells whether the files fit.
void WarnWhenShortOfSpace(const char (*rgszFiles)[SYSTEM_PATCH_FILE_SLOT], int cFiles, const struct statfs &fs)
{
    int64_t left = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < cFiles; ++i) {
        struct stat st;
        if (stat(rgszFiles[i], &st) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d can't stat file %s", rgszFiles[i]);
            break;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (left < 0) UPDT_LOG(LOG_ERR, "%s:%d not enough space.");
}

// The collection is appended to by the shell as root in world-writable /tmp:
// once removed, it is made anew without following a link, so no planted file
// or link receives the lines.
bool CreateCollection(const char *szPath)
{
    if (qlibc::UniqueFd(QLIBCFileCreateNew(szPath, 0644))) return true;
    UPDT_LOG(LOG_ERR, "%s:%d Failed to create %s [%m]", szPath);
    return false;
}

// Steps 2 on, with "/tmpRoot" possibly mounted: the caller unmounts.
int Backup(UPDTAside &recovery, UPDTRootMount &root, const char *szTarget, const char *szCollection)
{
    char rgszFiles[kMaxFiles][SYSTEM_PATCH_FILE_SLOT] = {};
    int32_t cFiles = 0;
    if (SystemPatchFileGet(".", rgszFiles, sizeof rgszFiles, &cFiles) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to get system patch file names");
        return -1;
    }

    if (!root.Mount()) return -1;

    struct statfs fs;
    if (statfs(UPDT_ROOT_MOUNT, &fs) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to statfs %s", UPDT_ROOT_MOUNT);
        UPDT_LOG(LOG_ERR, "%s:%d not enough space for backup kova image.");
        return -1;
    }
    WarnWhenShortOfSpace(rgszFiles, cFiles, fs);

    if (recovery.Begin(UPDTPatchDirId{}, true) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to set aside %s", szTarget);
        return -1;
    }

    // The new recovery patch is made whole in the run's own directory, held
    // open: the one at the name stays there until it is complete.
    qlibc::UniqueFd target;
    if (mkdirat(recovery.WorkFd(), kName, 0755) == 0) target.reset(UPDTDirOpenOwn(recovery.WorkFd(), kName));
    if (!target) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to create kova boot folder (%s). WEXITSTATUS()=%d", szTarget, 1);
        UPDT_LOG(LOG_ERR, "%s:%d fail to make kova boot folder (%s).", szTarget);
        return -1;
    }

    // Without a file to collect there is no collection: its copy fails, as
    // a recovery patch with nothing in it is none.
    if (cFiles == 0) unlink(szCollection);
    if (cFiles > 0 && !CreateCollection(szCollection)) return -1;
    bool bCopied = true;
    char szCmd[1024];
    for (int i = 0; i < cFiles; ++i) {
        const char *szName = rgszFiles[i];
        // What "/bin/cp -f NAME TARGET" makes: the file under its own name,
        // with its mode under the umask.
        if (!UPDTFileCopyAt(AT_FDCWD, szName, target.get(), qlibc::SplitPath(szName).base.c_str(), false)) {
            UPDT_LOG(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s)", szName, szTarget);
            bCopied = false;
            break;
        }
        // grep exits with 1 when no line names the file: a copy without its
        // checksum line could never be verified. A name that begins with "-"
        // would be read as an option: the pattern gets a "[-]" that matches
        // the dash.
        const bool bDash = szName[0] == '-';
        std::string pattern = UPDTShellQuote(bDash ? "[-]" + std::string(szName + 1) : std::string(szName));
        int status = UPDTShellRunFormat(szCmd, sizeof szCmd, "/bin/grep -i %s %s >> %s", pattern.c_str(),
                                        "checksum.kova", szCollection);
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", szName, status);
            bCopied = false;
            break;
        }
    }
    // What "/bin/cp -af" makes of the collection: its mode, owner and times.
    if (bCopied && !UPDTFileCopyAt(AT_FDCWD, szCollection, target.get(), "checksum.kova", true)) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to update recover patch checksum");
        bCopied = false;
    }
    if (!bCopied) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to back up image to %s", szTarget);
        return -1;
    }
    // On a NAS the installed root is "/" itself: the unmount of this second
    // mount of it flushes nothing.
    target.reset();
    if (syncfs(recovery.WorkFd()) != 0 || !recovery.NoteMade(kName, nullptr)) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to sync %s [%m]", szTarget);
        return -1;
    }
    UPDT_LOG(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).", szTarget);
    return 0;
}

}  // namespace

UPDTAside UPDTRecoveryAside(void) { return UPDTAside(kKovaDir, kAside, kRecoveryNames, false); }

int UPDTMigrationBackup(UPDTAside &recovery)
{
    if (QLIBCConfIsUsbpod()) return 0;

    char szTarget[1024];
    snprintf(szTarget, sizeof szTarget, "%s%s", UPDT_ROOT_MOUNT, "/.kova/patch");
    char szCollection[1024];
    snprintf(szCollection, sizeof szCollection, "/tmp/%s.recover", "checksum.kova");

    // Unmounted also after a failed list or mount: nothing may stay mounted there.
    UPDTRootMount root;
    int result = Backup(recovery, root, szTarget, szCollection);
    // A backup that failed leaves the recovery patch it found.
    if (result != 0) recovery.Restore();
    recovery.Release();
    return result;
}

int UPDTMigrationBackup(void)
{
    UPDTAside recovery = UPDTRecoveryAside();
    int result = UPDTMigrationBackup(recovery);
    if (result == 0 && !UPDTRecoveryPublish(recovery)) {
        UPDTRecoveryRestore(recovery);
        result = -1;
    }
    return result;
}

bool UPDTRecoveryPublish(UPDTAside &recovery)
{
    if (!recovery.Held()) return true;
    UPDTRootMount root;
    std::vector<std::string> unlanded;
    bool bPublished = root.Mount() && recovery.Publish(&unlanded) && unlanded.empty();
    if (!bPublished) UPDT_LOG(LOG_ERR, "%s:%d fail to back up image to %s", UPDT_ROOT_MOUNT "/.kova/patch");
    recovery.Release();
    return bPublished;
}

void UPDTRecoverySettle(UPDTAside &recovery)
{
    UPDTRootMount root;
    if (root.Mount()) recovery.Settle();
    recovery.Release();
}

bool UPDTRecoveryCommit(UPDTAside &recovery)
{
    if (!recovery.Held()) return true;
    UPDTRootMount root;
    const bool bCommitted = root.Mount() && recovery.Commit();
    if (bCommitted) recovery.Drop();
    recovery.Release();
    return bCommitted;
}

void UPDTRecoveryRestore(UPDTAside &recovery)
{
    if (!recovery.Held()) return;
    UPDTRootMount root;
    if (root.Mount()) recovery.Restore();
    recovery.Release();
}
