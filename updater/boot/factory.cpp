#include "boot/factory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "kova_boot.h"
#include "kova_external.h"
#include "patch_checksum.h"
#include "qlibc_file.h"
#include "qlibc_raii.h"
#include "base/durable.h"
#include "base/log.h"
#include "qlibc_entry.h"
#include "boot/replace_set.h"
#include "base/settings.h"
#include "base/shell.h"

namespace {

constexpr const char *kMountPoint = "/tmp/bootmnt";
constexpr const char *kChecksumFile = "checksum.kova";
constexpr const char *kGrubFile = "KovaBootLoader.efi";
constexpr const char *kStartupFile = "startup.nsh";
constexpr const char *kFlashFile = "FvUpdateSpi.efi";
constexpr const char *kGrubVerFile = "GRUB_VER";
constexpr const char *kGrubDir = "EFI/boot/";
constexpr const char *kSysVersion = "/etc.defaults/VERSION";

// Installed builds up to which each component is brought up to date.
constexpr long kGrubBuild = 5598;
constexpr long kStartupBuild = 2215;
constexpr long kFlashBuild = 3760;

// Unknown GRUB versions: neither lets the version test select the loader.
constexpr int kOldGrubUnknown = 9999;
constexpr int kNewGrubUnknown = -1;

constexpr int kTries = 5;
constexpr int kGiveUp = 21;

// The flash image updater is meant only for these models; a hardware version
// that begins with one of the names is that model.
const char *const kFlashModels[] = {"QA410+", "QA410rp+", "QA1610+", "QA1610rp+"};

using Command = char[1024];

bool IsFlashModel(const char *szHwVersion)
{
    for (const char *model : kFlashModels)
        if (strncmp(szHwVersion, model, strlen(model)) == 0) return true;
    return false;
}

// A GRUB version in 1..99, else the value that stands for unknown.
int GrubVersion(const char *szValue, int unknown)
{
    long v = strtol(szValue, nullptr, 10);
    return v >= 1 && v <= 99 ? static_cast<int>(v) : unknown;
}

// The collection file is written as root in world-writable /tmp: it is made
// anew without following a link, so the lines the shell writes into it
// cannot end up in a file that someone else placed there.
bool CreateCollectionFile()
{
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/tmp/%s.boot1", kChecksumFile);
    if (qlibc::UniqueFd(QLIBCFileCreateNew(szPath, 0644))) return true;
    UPDT_LOG(LOG_ERR, "%s:%d Failed to create %s [%m]", szPath);
    return false;
}

// Gathers the component's lines of the patch's checksum file into the
// collection file: the exit status of the search.
int GatherChecksum(const char *szFile, bool bAppend)
{
    const std::string file = UPDTShellQuote(szFile);
    Command cmd;
    if (bAppend)
        return UPDTShellRunFormat(cmd, sizeof cmd, "/bin/grep -i %s %s >> /tmp/%s.boot1", file.c_str(),
                                   kChecksumFile, kChecksumFile);
    if (!CreateCollectionFile()) return 255;
    return UPDTShellRunFormat(cmd, sizeof cmd, "/bin/grep -i %s %s > /tmp/%s.boot1", file.c_str(), kChecksumFile,
                               kChecksumFile);
}

// Adds a component's bit; a result of -1 stays -1.
int AddBit(int result, int bit) { return result < 0 ? result : result | bit; }

// The partition's GRUB version, read under a mount of its own. A partition
// without a version file is given the patch's, so that it reads as the new
// version.
int OldGrubVersion()
{
    if (UPDTBootMountSettled(UPDTBootPart::Factory) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to mount factory partition");
        return kOldGrubUnknown;
    }
    char szPath[128];
    snprintf(szPath, sizeof szPath, "%s/%s", kMountPoint, kGrubVerFile);
    int version = kOldGrubUnknown;
    bool bReadable = true;
    if (access(szPath, F_OK) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d GRUB version file %s does not exist", szPath);
        if (access(kGrubVerFile, F_OK) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d new GRUB version file does not exist");
            bReadable = false;
        } else {
            UPDTReplaceFiles(UPDTBootPart::Factory, {UPDTReplaceShell("cp -af", kGrubVerFile, szPath)});
        }
    }
    if (bReadable) {
        char szValue[1024] = {};
        if (QLIBCFileGetKeyValue(szPath, "GRUB_VERSION", szValue, sizeof szValue, 0) < 0)
            UPDT_LOG(LOG_ERR, "%s:%d Failed to get old GRUB version");
        else
            version = GrubVersion(szValue, kOldGrubUnknown);
    }
    KOVABootPartition1Umount();
    return version;
}

int NewGrubVersion()
{
    if (access(kGrubVerFile, F_OK) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d GRUB version file does not exist");
        return kNewGrubUnknown;
    }
    char szValue[1024] = {};
    if (QLIBCFileGetKeyValue(kGrubVerFile, "GRUB_VERSION", szValue, sizeof szValue, 0) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get new GRUB version");
        return kNewGrubUnknown;
    }
    return GrubVersion(szValue, kNewGrubUnknown);
}

// The exit statuses of a component's copy and of its checksum file's
// install; the checksum file's is 0 when it was not tried.
struct CopyStatus {
    int file = 0, checksum = 0;
};

// Copies a component into szDir ("" for the partition's root) and installs
// the collection file as the checksum file there. Either both take their
// places or neither does: the checksum file on the partition always
// describes the files beside it.
CopyStatus CopyWithChecksum(const char *szFile, const char *szDir)
{
    const std::string dir = std::string(kMountPoint) + "/" + szDir;
    char szCollection[64];
    snprintf(szCollection, sizeof szCollection, "/tmp/%s.boot1", kChecksumFile);
    UPDTReplaceResult r =
        UPDTReplaceFiles(UPDTBootPart::Factory, {UPDTReplaceShell("/bin/cp -af", szFile, dir + szFile),
                                                 UPDTReplaceShell("/bin/cp -af", szCollection, dir + kChecksumFile)});
    CopyStatus status;
    if (r.ok()) return status;
    (r.failed == 0 ? status.file : status.checksum) = UPDTShellExitStatus(r.status);
    return status;
}

// The directories that "mkdir -p" makes for the loader, and whether each
// was there before it.
struct LoaderDirs {
    std::string efi = std::string(kMountPoint) + "/EFI", boot = efi + "/boot";
    bool bEfi = access(efi.c_str(), F_OK) == 0, bBoot = access(boot.c_str(), F_OK) == 0;

    // A loader that did not go in leaves no directory made for it.
    void RemoveMade() const
    {
        if (!bBoot) rmdir(boot.c_str());
        if (!bEfi) rmdir(efi.c_str());
        UPDTSyncFs(kMountPoint);
    }
};

}  // namespace

int KOVAFactoryDoPatch(void)
{
    char szHwVersion[32] = {};
    if (KOVAHwVersionGet(szHwVersion, sizeof szHwVersion) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get HW version");
        return 0;
    }

    bool bGrub = true, bStartup = true, bFlash = true;
    if (access(kGrubFile, F_OK) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d GRUB upgrade needed file does not exist");
        bGrub = false;
    }
    if (access(kStartupFile, F_OK) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Efi startup script upgrade needed file does not exist");
        bStartup = false;
    }
    if (access(kFlashFile, F_OK) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Flash-image-updater upgrade needed file does not exist");
        bFlash = false;
    } else if (!IsFlashModel(szHwVersion)) {
        bFlash = false;
    }

    char szBuild[1024] = {};
    if (QLIBCFileGetKeyValue(kSysVersion, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get build number");
        return 0;
    }

    int oldGrub = bGrub ? OldGrubVersion() : kOldGrubUnknown;
    int newGrub = NewGrubVersion();
    long build = strtol(szBuild, nullptr, 10);

    bGrub = bGrub && (build <= kGrubBuild || oldGrub < newGrub);
    bStartup = bStartup && build <= kStartupBuild;
    bFlash = bFlash && build <= kFlashBuild;

    if (UPDTBootMountSettled(UPDTBootPart::Factory) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to mount factory partition");
        return 0;
    }

    int result = 0;
    Command cmd;
    if (bGrub) {
        int status = GatherChecksum(kGrubFile, false);
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to get checksum, Error[%d]", status);
            KOVABootPartition1Umount();
            return -1;
        }
        const LoaderDirs dirs;
        UPDTShellRunFormat(cmd, sizeof cmd, "/bin/mkdir -p %s/%s", kMountPoint, kGrubDir);
        CopyStatus copied = CopyWithChecksum(kGrubFile, kGrubDir);
        if (copied.file != 0 || copied.checksum != 0) dirs.RemoveMade();
        if (copied.file != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to update GRUB, Error[%d]", copied.file);
        } else if (copied.checksum != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to update checksum, Error[%d]", copied.checksum);
            result = -1;
        } else {
            result = UPDT_FACTORY_GRUB;
            UPDTReplaceFiles(UPDTBootPart::Factory, {UPDTReplaceShell("cp -f", kGrubVerFile,
                                                                      std::string(kMountPoint) + "/" + kGrubVerFile)});
        }
    }

    // The flash image updater's line goes into the same root checksum file
    // as the startup script's when both are updated.
    bool bStartupDone = false;
    if (bStartup) {
        int status = GatherChecksum(kStartupFile, false);
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to get checksum, Error[%d]", status);
            KOVABootPartition1Umount();
            return -1;
        }
        CopyStatus copied = CopyWithChecksum(kStartupFile, "");
        if (copied.file != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to update EFI startup script, Error[%d]", copied.file);
        } else if (copied.checksum != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to update checksum, Error[%d]", copied.checksum);
            result = -1;
        } else {
            result = AddBit(result, UPDT_FACTORY_STARTUP);
            bStartupDone = true;
        }
    }

    if (bFlash) {
        int status = GatherChecksum(kFlashFile, bStartupDone);
        CopyStatus copied;
        if (status != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to get checksum, Error[%d]", status);
            result = -1;
        } else if ((copied = CopyWithChecksum(kFlashFile, "")).file != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to update flash image updater, Error[%d]", copied.file);
        } else {
            result = AddBit(result, UPDT_FACTORY_FLASH);
            if (copied.checksum != 0) {
                UPDT_LOG(LOG_ERR, "%s:%d Failed to update checksum, Error[%d]", copied.checksum);
                result = -1;
            }
        }
    }

    KOVABootPartition1Umount();
    return result;
}

int KOVAFactoryVerifyPatch(int bits)
{
    if (bits == 0) {
        syslog(LOG_ERR, "%s(%d): invalid parameters.", "KOVAFactoryVerifyPatch", __LINE__);
        return -1;
    }
    if (bits & UPDT_FACTORY_GRUB) {
        char szDir[4096];
        snprintf(szDir, sizeof szDir, "%s/%s", kMountPoint, kGrubDir);
        if (PatchChecksumVerify(szDir) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "KOVAFactoryVerifyPatch", __LINE__);
            return -1;
        }
    }
    if (bits > UPDT_FACTORY_GRUB) {
        if (PatchChecksumVerify(kMountPoint) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to verify checksum.", "KOVAFactoryVerifyPatch", __LINE__);
            return -1;
        }
    }
    return 0;
}

int UPDTFactoryUpgrade(int32_t *pGiveUp)
{
    if (!pGiveUp) {
        UPDT_LOG(LOG_ERR, "%s:%d Error parameter");
        return kGiveUp;
    }
    *pGiveUp = 0;
    int result = 0;
    for (int tries = 0; tries < kTries; ++tries) {
        // Each try decides afresh: a loader copied by an earlier try has
        // also left its GRUB version on the partition.
        int bits = KOVAFactoryDoPatch();
        if (bits == 0) return 0;
        if (bits < 0) {
            UPDT_LOG(LOG_INFO, "%s:%d failed to update factory partition, retry %d", tries);
            result = -1;
            continue;
        }
        if (UPDTBootMountSettled(UPDTBootPart::Factory) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to mount factory partition");
            result = kGiveUp;
            continue;
        }
        int verified = KOVAFactoryVerifyPatch(bits);
        KOVABootPartition1Umount();
        if (verified == 0) return 0;
        UPDT_LOG(LOG_ERR, "%s:%d failed to verify images, retry %d", tries);
        if (bGroupUpdate) {
            *pGiveUp = 1;
            return kGiveUp;
        }
        result = kGiveUp;
    }
    return result;
}
