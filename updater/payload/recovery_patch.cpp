#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "qlibc_conf.h"
#include "qlibc_proc.h"
#include "system_patch_file.h"
#include "qlibc_entry.h"
#include "base/log.h"
#include "payload/recovery_patch.h"
#include "base/mounts.h"
#include "base/durable.h"
#include "base/shell.h"

namespace {

constexpr int kMaxFiles = 32;

// The recovery patch on the installed root, and where the one found there
// waits for the end of the run.
constexpr const char *kKovaDir = UPDT_ROOT_MOUNT "/.kova";
constexpr const char *kAside = UPDT_ROOT_MOUNT "/.kova/p@tch";
constexpr UPDTAsideName kRecoveryNames[] = {{"patch", nullptr}};
// Working directory kept: the system files are named relative to the patch.
constexpr QLIBCProcFlags kCopyFlags = 0xAB;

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

    if (recovery.Begin(UPDTPatchDirId{}, true) != 0 || !recovery.NoteMade("patch", nullptr)) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to set aside %s", szTarget);
        return -1;
    }

    char szCmd[1024];
    int status = UPDTShellFormat(szCmd, sizeof szCmd, "/bin/rm -rf %s", szTarget) ? UPDTShellRun(szCmd) : 255;
    if (status != 0)
        UPDT_LOG(LOG_ERR, "%s:%d fail to clear kova boot folder (%s). WEXITSTATUS()=%d", szTarget, status);
    status = UPDTShellFormat(szCmd, sizeof szCmd, "/bin/mkdir -p %s", szTarget) ? UPDTShellRun(szCmd) : 255;
    if (status != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to create kova boot folder (%s). WEXITSTATUS()=%d", szTarget, status);
        UPDT_LOG(LOG_ERR, "%s:%d fail to make kova boot folder (%s).", szTarget);
        return -1;
    }

    // Without a file to collect there is no collection: its copy fails, as
    // a recovery patch with nothing in it is none.
    if (cFiles == 0) unlink(szCollection);
    if (cFiles > 0 && !CreateCollection(szCollection)) return -1;
    bool bCopied = true;
    for (int i = 0; i < cFiles; ++i) {
        const char *szName = rgszFiles[i];
        // A name that begins with "-" would be read as an option: cp gets
        // "./" before it, grep's pattern a "[-]" that matches the dash.
        const bool bDash = szName[0] == '-';
        const std::string source = bDash ? std::string("./") + szName : std::string(szName);
        if (QLIBCProcExecl("/bin/cp", kCopyFlags, "-f", source.c_str(), szTarget, nullptr) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s)", szName, szTarget);
            bCopied = false;
            break;
        }
        // grep exits with 1 when no line names the file: a copy without its
        // checksum line could never be verified.
        std::string pattern = UPDTShellQuote(bDash ? "[-]" + std::string(szName + 1) : std::string(szName));
        status = UPDTShellFormat(szCmd, sizeof szCmd, "/bin/grep -i %s %s >> %s", pattern.c_str(), "checksum.kova",
                                 szCollection)
                     ? UPDTShellRun(szCmd)
                     : 255;
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", szName, status);
            bCopied = false;
            break;
        }
    }
    if (bCopied) {
        std::string checksum = std::string(szTarget) + "/" + "checksum.kova";
        if (QLIBCProcExecl("/bin/cp", kCopyFlags, "-af", szCollection, checksum.c_str(), nullptr) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to update recover patch checksum");
            bCopied = false;
        }
    }
    if (!bCopied) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to back up image to %s", szTarget);
        return -1;
    }
    // On a NAS the installed root is "/" itself: the unmount of this second
    // mount of it flushes nothing.
    if (!UPDTSyncFs(szTarget)) {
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
    return UPDTMigrationBackup(recovery);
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
