#include "boot/boot_images.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "kova_boot.h"
#include "patch_checksum.h"
#include "base/durable.h"
#include "base/file_copy.h"
#include "base/held_dir.h"
#include "boot/bios.h"
#include "boot/image_backup_record.h"
#include "boot/image_flash.h"
#include "boot/replace_set.h"
#include "boot/replace_set_internal.h"
#include "base/log.h"
#include "qlibc_entry.h"
#include "base/mounts.h"
#include "base/settings.h"
#include "base/shell.h"
#include "checks/version.h"

const BootImageEntry BootImageTable[UPDT_BOOT_IMAGE_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.kova", "grub_cksum.kova", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {"checksum.kova", "checksum.kova", 0, 0, 0, 0, 0, 0, 0},
};

namespace {

constexpr const char *kMountPoint = "/tmp/bootmnt";
constexpr const char *kBackupDir = "kovab@ckup";
constexpr const char *kChecksumFile = "checksum.kova";

using Command = char[4096];

// The partition's removal rows: files that the patch carries but that must
// not stay on the partition. The system archive belongs there only on
// machines that boot from eMMC.
bool IsRemovalRow(const BootImageEntry &row)
{
    return strcmp(row.patchFile, "updater") == 0 || strcmp(row.patchFile, "VERSION") == 0 ||
           (strcmp(row.patchFile, "hda1.tgz") == 0 && !bEmmcBoot);
}

// The collection file is written as root in world-writable /tmp: it is made
// anew without following a link, so the lines appended to it cannot end up
// in a file that someone else placed there.
bool CreateCollectionFile(const char *szPath)
{
    if (qlibc::UniqueFd(QLIBCFileCreateNew(szPath, 0644))) return true;
    UPDT_LOG(LOG_ERR, "%s:%d Failed to create %s [%m]", szPath);
    return false;
}

// A regular file of the partition saved in the backup under its name.
bool SaveFromPartition(UPDTBootBackupRecord &record, const char *szName)
{
    const std::string path = std::string(kMountPoint) + "/" + szName;
    qlibc::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && record.Save(szName, fd.get(), st.st_mode & 0777);
}

// "/bin/cp -f FILE DEST" onto the partition: its wait status, a refused
// command as a shell that did not start.
int CopyToPartition(const std::string &file, const char *szDest)
{
    Command cmd;
    const std::string dest = UPDTShellQuote(szDest);
    if (!UPDTShellCommandFormat(cmd, sizeof cmd, "/bin/cp -f %s %s", file.c_str(), dest.c_str())) return -1;
    return UPDTShellSystem(cmd);
}

// A saved file back at its target as one set of its own: whole or not at
// all. 0, or the exit status a failed copy has (1).
int RestoreToPartition(const std::string &target, int savedFd)
{
    if (updtreplace::SameBytes(target.c_str(), nullptr, savedFd)) return 0;
    struct stat st;
    if (fstat(savedFd, &st) != 0) return 1;
    const UPDTReplaceResult r =
        UPDTReplaceFiles(UPDTBootPart::Second, {UPDTReplaceFromFd(target, savedFd, st.st_mode)});
    return r.ok() ? 0 : UPDTShellExitStatus(r.status);
}

}  // namespace

void UPDTBootImageTableReset(void)
{
    memcpy(rgBootImage, BootImageTable, sizeof BootImageTable);
    cBootImage = UPDT_BOOT_IMAGE_ROWS;
}

int KOVABootInitPatch(BootImageEntry *pTable, int cRows)
{
    for (int i = 0; i < cRows; ++i) {
        BootImageEntry &row = pTable[i];
        struct stat st;
        if (access(row.patchFile, F_OK) == 0) {
            if (stat(row.patchFile, &st) != 0) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", "KOVABootInitPatch", __LINE__, row.patchFile);
                return -1;
            }
            row.inPatch = 1;
            row.size = static_cast<uint64_t>(st.st_blocks) * 512;
            continue;
        }
        row.inPatch = 0;
        if (row.required) {
            UPDT_LOG(LOG_ERR, "%s:%d Lake of %s for upgrade", row.patchFile);
            return -1;
        }
        std::string onPartition = std::string(kMountPoint) + "/" + row.patchFile;
        if (stat(onPartition.c_str(), &st) == 0) {
            row.size = static_cast<uint64_t>(st.st_blocks) * 512;
        } else if (errno == ENOENT) {
            row.size = 0;
        } else {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to stat file %s", onPartition.c_str());
            return -1;
        }
    }
    return 0;
}

int UPDTBootBackupMake(const BootImageEntry *pTable, int cRows, UPDTBootBackupRecord &record, const std::string &run)
{
    Command cmd;
    const std::string volume = UPDTShellQuote(szVolume);
    // The saved images are what a rollback puts back: they go into a new
    // directory that this run makes for itself and no one else may write,
    // held by descriptor from its making on and written only through it,
    // and the record of what was saved is kept there.
    const std::string backupDir = std::string(szVolume) + "/" + kBackupDir;
    if (UPDTBootFlashPending()) {
        // An unfinished flash update still needs the backup it names.
        UPDT_LOG(LOG_ERR, "%s:%d the flash update of an earlier run still needs its backup, %s not made",
                 backupDir.c_str());
        return -1;
    }
    if (!record.Make(backupDir, run)) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", backupDir.c_str());
        UPDT_LOG(LOG_ERR, "%s:%d fail to create %s.", kBackupDir);
        return -1;
    }
    for (int i = 0; i < cRows; ++i) {
        const BootImageEntry &row = pTable[i];
        if (row.inPatch != 1) continue;
        const std::string name = UPDTShellQuote(row.name);
        // The copy that this step is, as its text is logged on a failure.
        if (UPDTShellCommandFormat(cmd, sizeof cmd, "cp -f %s/%s %s/%s", kMountPoint, name.c_str(), volume.c_str(),
                                   kBackupDir)) {
            if (SaveFromPartition(record, row.name)) continue;
            // Optional files are often not on the partition at all; one that
            // is must be saved, or a rollback would remove it or put a cut
            // copy back.
            if (!row.required && access((std::string(kMountPoint) + "/" + row.name).c_str(), F_OK) != 0) continue;
        }
        UPDT_LOG(LOG_ERR, "%s:%d fail to backup images. %s", cmd);
        return -1;
    }
    // A BIOS image staged earlier comes back if this run's staging fails.
    const std::string bios = std::string(kMountPoint) + "/" + UPDT_BIOS_ROM;
    if (access(bios.c_str(), F_OK) == 0 && !SaveFromPartition(record, UPDT_BIOS_ROM)) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to backup images. %s", bios.c_str());
        return -1;
    }
    if (!record.Write()) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to record the backup in %s [%m]", backupDir.c_str());
        return -1;
    }
    return 0;
}

int KOVABootBackupPatch(const BootImageEntry *pTable, int cRows)
{
    UPDTBootBackupRecord record;
    return UPDTBootBackupMake(pTable, cRows, record, "");
}

std::vector<std::string> UPDTBootFlashNames(const BootImageEntry *pTable, int cRows)
{
    std::vector<std::string> names;
    for (int i = 0; i < cRows; ++i)
        if (pTable[i].inPatch == 1) names.push_back(pTable[i].name);
    names.push_back(UPDT_BIOS_ROM);
    return names;
}

int KOVABootDoPatch(const BootImageEntry *pTable, int cRows, int bSmall)
{
    SysVersionInfo sys;
    PatchVersionInfo patch;
    int err = -1;
    if (UPDTGetSysVersionInfo("/", &sys, &err) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get sys (/) info");
        return err;
    }
    err = -1;
    if (UPDTGetPatchVersionInfo(szPatchDir, &patch, &err) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get patch (%s) info", szPatchDir);
        return err;
    }

    Command cmd;
    char szCollection[64];
    snprintf(szCollection, sizeof szCollection, "/tmp/%s.tmp", kChecksumFile);
    UPDTShellRunFormat(cmd, sizeof cmd, "/bin/rm -f /tmp/%s.tmp", kChecksumFile);
    if (!bSmall && !CreateCollectionFile(szCollection)) return -1;

    // Every image, the removals and the checksum file go in as one set: the
    // partition holds the files of before or those of the patch, never some
    // of each. The checksum lines are gathered first, so that an image
    // without its line stops the install before anything changes.
    std::vector<UPDTReplaceItem> items;
    for (int i = 0; i < cRows; ++i) {
        const BootImageEntry &row = pTable[i];
        if (row.inPatch != 1 || strcmp(row.name, kChecksumFile) == 0) continue;
        const std::string target = std::string(kMountPoint) + "/" + row.patchFile;
        const std::string patchFile = row.patchFile;
        auto done = [patchFile] {
            UPDT_LOG(LOG_ERR, "%s:%d file [%s/%s] process done.", kMountPoint, patchFile.c_str());
        };
        if (IsRemovalRow(row)) {
            UPDT_LOG(LOG_ERR, "%s:%d file [%s/%s] is being removed", kMountPoint, row.patchFile);
            UPDTReplaceItem item = UPDTReplaceRemoval(target);
            item.placed = done;
            items.push_back(std::move(item));
            continue;
        }
        if (!bSmall) {
            std::string pattern = UPDTShellQuote(row.name);
            if (UPDTShellRunFormat(cmd, sizeof cmd, "/bin/grep -i %s %s >> /tmp/%s.tmp", pattern.c_str(),
                                   kChecksumFile, kChecksumFile) != 0) {
                UPDT_LOG(LOG_ERR, "%s:%d Fail to get checksum. [%s]", cmd);
                return -1;
            }
            UPDT_LOG(LOG_ERR, "%s:%d checksum generated by [%s]", cmd);
        }
        const std::string file = UPDTShellQuote(row.patchFile);
        // The copy as its text has always been, refused when too long.
        if (!UPDTShellCommandFormat(cmd, sizeof cmd, "/bin/cp -f %s %s", file.c_str(), kMountPoint)) {
            UPDT_LOG(LOG_ERR, "%s:%d fail to install patch.");
            return -1;
        }
        items.push_back({target, row.patchFile,
                         [file, patchFile](const char *szDest) {
                             UPDT_LOG(LOG_ERR, "%s:%d file [%s] is being copied to [%s]", patchFile.c_str(),
                                      kMountPoint);
                             return CopyToPartition(file, szDest);
                         },
                         -1, done});
    }

    char szChecksumCmd[128];
    snprintf(szChecksumCmd, sizeof szChecksumCmd, "/bin/cp -f /tmp/%s.tmp %s/%s", kChecksumFile, kMountPoint,
             kChecksumFile);
    if (!bSmall) {
        const std::string text = szChecksumCmd, collection = UPDTShellQuote(szCollection);
        items.push_back({std::string(kMountPoint) + "/" + kChecksumFile, szCollection,
                         [collection](const char *szDest) { return CopyToPartition(collection, szDest); }, -1,
                         [text] { UPDT_LOG(LOG_ERR, "%s:%d checksum file updated by [%s]", text.c_str()); }});
    }

    const UPDTReplaceResult r = UPDTReplaceFiles(UPDTBootPart::Second, items);
    if (!r.ok()) {
        if (!bSmall && r.failed + 1 == items.size()) {
            UPDT_LOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", szChecksumCmd, -1);
        } else {
            UPDT_LOG(LOG_ERR, "%s:%d fail to install patch.");
        }
        return -1;
    }

    int status = UPDTShellRunFormat(cmd, sizeof cmd, "/bin/sync");
    if (status != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d", cmd, status);
        return -1;
    }
    return 0;
}

int KOVABootVerifyPatch(const char *szDir)
{
    if (PatchChecksumVerify(szDir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "KOVABootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}

int UPDTBootRollbackFrom(const BootImageEntry *pTable, int cRows, const UPDTBootBackupRecord *pBackup)
{
    // Only what this run's backup saved goes back, unchanged since: a
    // directory or file of someone else's, or one that changed, is never
    // written onto the partition the machine starts from. The saved files
    // are read through the backup directory's descriptor only.
    const std::string backupDir = std::string(szVolume) + "/" + kBackupDir;
    UPDTBootBackupRecord found;
    const UPDTBootBackupRecord &record = pBackup ? *pBackup : found;
    bool bRecorded = pBackup ? pBackup->Held() : found.Read(backupDir);
    if (!bRecorded) UPDT_LOG(LOG_ERR, "%s:%d no record of this run's backup in %s", backupDir.c_str());
    int result = 0;
    for (int i = 0; i < cRows; ++i) {
        const BootImageEntry &row = pTable[i];
        if (row.inPatch != 1) {
            UPDT_LOG(LOG_ERR, "%s:%d Skip restoring [%s]", row.name);
            continue;
        }
        UPDT_LOG(LOG_ERR, "%s:%d Restoring [%s]", row.name);
        const std::string backup = backupDir + "/" + row.name;
        const std::string target = std::string(kMountPoint) + "/" + row.name;
        int status = -1;
        if (!bRecorded) {
            // Nothing known to put back, nor to remove.
        } else if (!record.Saved(row.name)) {
            // Not on the partition before the install: it must not stay.
            status = unlink(target.c_str());
            UPDT_LOG(LOG_ERR, "%s:%d Removing file [%s], result[%d]", target.c_str(), status);
        } else if (qlibc::UniqueFd saved = record.OpenUnchanged(row.name); !saved) {
            UPDT_LOG(LOG_ERR, "%s:%d backup [%s] is not the file saved, not restored", backup.c_str());
        } else {
            status = RestoreToPartition(target, saved.get());
            UPDT_LOG(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(),
                     status);
        }
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Restore [%s] fail, remove it from kovaboot", row.name);
            result = -1;
        }
    }
    UPDTSyncFs(kMountPoint);
    return result;
}

int KOVABootRollbackPatch(const BootImageEntry *pTable, int cRows)
{
    return UPDTBootRollbackFrom(pTable, cRows, nullptr);
}

int UPDTBootRemoveFile(const char *szName)
{
    if (!szName) return -1;
    if (UPDTBootMountSettled(UPDTBootPart::Second) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to mount boot partition");
        return -1;
    }
    int result = 0;
    char szPath[4096];
    char szCmd[4096];
    if (!UPDTShellFormat(szPath, sizeof szPath, "%s/%s", KOVA_BOOT_MOUNT_POINT, szName)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to remove file:%s, Err[%d]", szName, -1);
        result = -1;
    } else if (access(szPath, F_OK) == 0) {
        std::string path = UPDTShellQuote(szPath);
        int waitStatus = UPDTShellCommandFormat(szCmd, sizeof szCmd, "/bin/rm -f %s", path.c_str()) ? UPDTShellSystem(szCmd) : -1;
        int status = UPDTShellExitStatus(waitStatus);
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to remove file:%s, Err[%d]", szPath, status);
            result = waitStatus;
        }
        UPDTSyncFs(KOVA_BOOT_MOUNT_POINT);
    }
    KOVABootPartition2Umount();
    return result;
}

int UPDTCheckRecoverPatch(const char *szRoot)
{
    // The root is held in 32 bytes; one cut to fit would name another
    // directory, so it fails the check instead.
    char szHeld[32];
    bool bFits = snprintf(szHeld, sizeof szHeld, "%s", szRoot ? szRoot : "") < static_cast<int>(sizeof szHeld);
    char szPath[1024];
    snprintf(szPath, sizeof szPath, "%s%s", bFits ? szHeld : szRoot, "/.kova/patch");
    if (!bFits || KOVABootVerifyPatch(szPath) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to verify recover patch at %s", szPath);
        return -1;
    }
    return 0;
}
