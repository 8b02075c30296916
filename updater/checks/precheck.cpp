#include "checks/precheck.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "kova_fs.h"
#include "kova_ha.h"
#include "kova_service.h"
#include "kova_volume.h"
#include "qlibc_err.h"
#include "qlibc_file.h"
#include "qlibc_list.h"
#include "base/log.h"
#include "qlibc_entry.h"
#include "base/settings.h"
#include "checks/space.h"
#include "base/state_files.h"
#include "checks/version.h"

namespace {

// Texts for the user interface are cut at their buffer's size on purpose;
// through vsnprintf the optimiser does not take the cut for a mistake.
__attribute__((format(printf, 3, 4))) void CutPrint(char *szBuf, size_t cbBuf, const char *szFormat, ...)
{
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
}

constexpr uint64_t kIscsiMinFree = 104857600;  // 100 MiB
constexpr int32_t kTooOldBuild = 7320;
constexpr int32_t kLdapBuild = 15016;

// Texts of the strings file and the hard reasons: at most 511 characters.
using Text = char[512];
// The too-old reason and the soft reasons: at most 4095 characters.
using LongText = char[4096];

struct Package {
    const char *szId;    // its directory under /var/packages
    const char *szName;  // as the user knows it
};

// Enabled packages that stop working on the new version.
const Package rgIncompatible[] = {
    {"MarbleCrate", "MarbleCrate"},
    {"Fenwick Media Server", "Fenwick"},
    {"TinsoundServer", "TinsoundServer"},
};
// Enabled packages that the new version has never supported.
const Package rgNeverSupported[] = {
    {"Cobaltline", "Cobaltline"},
    {"FlowSplitter", "FlowSplitter"},
    {"EpochVault", "Epoch Vault"},
    {"SkyDepotBackup", "SkyDepot Backup"},
    {"GateWarden", "Gate Warden"},
};

struct ListFree {
    void operator()(QLIBCList *p) const { QLIBCListFree(p); }
};
using UniqueList = std::unique_ptr<QLIBCList, ListFree>;

struct Free {
    void operator()(char *p) const { free(p); }
};
using UniqueText = std::unique_ptr<char, Free>;

// A text of the strings file; a missing one is logged and stays empty, so
// the reason is still written, only without its words.
void TextGet(const char *szStrings, const char *szKey, Text &szText)
{
    memset(szText, 0, sizeof szText);
    if (QLIBCFileGetKeyValue(szStrings, szKey, szText, sizeof szText, 0) <= 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to find key [0x%04X %s:%d]", UPDT_ERR_ARGS);
        szText[0] = '\0';
    }
}

// Writes both keys; false when either write failed.
bool ReasonWrite(const char *szCanContinue, const char *szReason)
{
    bool ok = UPDTReasonKeySet(UPDT_REASON_FILE, "can_continue", szCanContinue) == 1;
    return UPDTReasonKeySet(UPDT_REASON_FILE, "reason", szReason) == 1 && ok;
}

void ReasonWriteLogged(const char *szCanContinue, const char *szReason)
{
    if (!ReasonWrite(szCanContinue, szReason))
        UPDT_LOG(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", UPDT_ERR_ARGS);
}

const char *MinimumVersion(const SysVersionInfo &sys)
{
    if (sys.code <= 200) return "2.1";
    if (sys.code <= 402) return "4.3";
    if (sys.code <= 499) return "5.0";
    if (sys.build <= 5564) return "5.2-5565";
    return "6.0-7321";
}

// 1 when the file is a LUN configuration with at least one section, 0 when
// it is not, -1 when no list could be made for it.
int HoldsLuns(const char *szConf)
{
    if (!QLIBCFileIsRegular(szConf)) return 0;
    UniqueList sections(QLIBCListAlloc(1024));
    if (!sections) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to allocate memory for list. [0x%04X %s:%d]", UPDT_ERR_ARGS);
        return -1;
    }
    QLIBCList *p = sections.release();
    int32_t n = QLIBCFileEnumSection(szConf, &p);
    sections.reset(p);
    return n >= 1 ? 1 : 0;
}

// The first mounted volume that is nearly full and holds iSCSI LUNs, into
// szMarked; 1 found, 0 none, -1 when the volumes could not be examined.
int IscsiFullVolumeFind(char *szMarked, size_t cbMarked)
{
    UniqueList volumes(QLIBCListAlloc(1024));
    if (!volumes) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to allocate memory for list. [0x%04X %s:%d]", UPDT_ERR_ARGS);
        return -1;
    }
    FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
    QLIBCList *p = volumes.release();
    int rc = KOVAFSPathEnum(&filter, &p);
    volumes.reset(p);
    if (rc < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to enumerate file system path. [0x%04X %s:%d]", UPDT_ERR_ARGS);
        return -1;
    }
    for (int32_t i = 0; i < volumes->nItem; ++i) {
        const char *szVolume = QLIBCListGet(volumes.get(), i);
        if (!szVolume) continue;
        // An unreadable file system reports 0 and counts as full.
        if (KOVAFSGetFSAvailSize(szVolume) > kIscsiMinFree) continue;
        for (const char *szFormat : {"%s/@iSCSITrg/iscsi_lun.conf", "%s/@iSCSI/LUN/iscsi_lun.conf"}) {
            char szConf[1024];
            int n = snprintf(szConf, sizeof szConf, szFormat, szVolume);
            // A cut path names another file.
            if (n < 0 || static_cast<size_t>(n) >= sizeof szConf) continue;
            int held = HoldsLuns(szConf);
            if (held < 0) return -1;
            if (held == 1) {
                snprintf(szMarked, cbMarked, "%s", szVolume);
                return 1;
            }
        }
    }
    return 0;
}

template <size_t N>
void EnabledPackagesAppend(const Package (&rgTable)[N], QLIBCList **ppList)
{
    for (const Package &pkg : rgTable) {
        char szPath[1024];
        snprintf(szPath, sizeof szPath, "/var/packages/%s/enabled", pkg.szId);
        if (!QLIBCFileIsRegular(szPath)) continue;
        char szItem[1024];
        snprintf(szItem, sizeof szItem, "<li style=\"list-style-position: inside;\">%s</li>", pkg.szName);
        if (QLIBCListAppend(ppList, szItem) < 0) UPDT_LOG(LOG_ERR, "%s:%d Failed to append %s to list", szItem);
    }
}

// The enabled packages of both tables under their headings; empty when none
// is enabled.
void PackageTextMake(const char *szStrings, const QLIBCList *pIncompatible, const QLIBCList *pNever,
                     LongText &szOut)
{
    szOut[0] = '\0';
    if (pIncompatible->nItem == 0 && pNever->nItem == 0) return;
    Text szIncompatibleDesc, szNeverDesc;
    TextGet(szStrings, "incompatible_desc", szIncompatibleDesc);
    TextGet(szStrings, "never_support_desc", szNeverDesc);
    // A join cut short keeps the items that fit.
    char szIncompatible[2048], szNever[2048];
    if (QLIBCListDump2Str(pIncompatible, "", szIncompatible, sizeof szIncompatible) < 0)
        UPDT_LOG(LOG_ERR, "%s:%d Failed to dump incompatible list to string");
    if (QLIBCListDump2Str(pNever, "", szNever, sizeof szNever) < 0)
        UPDT_LOG(LOG_ERR, "%s:%d Failed to dump never_support list to string");
    if (pIncompatible->nItem > 0 && pNever->nItem > 0)
        CutPrint(szOut, sizeof szOut, "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatible, szNeverDesc,
                 szNever);
    else if (pIncompatible->nItem > 0)
        CutPrint(szOut, sizeof szOut, "%s%s<br>", szIncompatibleDesc, szIncompatible);
    else
        CutPrint(szOut, sizeof szOut, "%s%s<br>", szNeverDesc, szNever);
}

// Whether an internal volume has more than requiredKB free; also true when
// no internal volume is mounted at all.
bool PackageSpaceFits(uint64_t requiredKB)
{
    const char *const szName = "CheckPackageSizeFullVolume";
    bool fits = false;
    UniqueList volumes(QLIBCListAlloc(1024));
    if (volumes) {
        FS_PATH_FILTER filter = {"/volume", FS_PATH_FILTER_RW};
        QLIBCList *p = volumes.release();
        int rc = KOVAFSPathEnum(&filter, &p);
        volumes.reset(p);
        if (rc < 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", QLIBCErrGet());
        } else {
            int32_t nOther = 0;
            bool internal = false;
            for (int32_t i = 0; i < volumes->nItem; ++i) {
                const char *szVolume = QLIBCListGet(volumes.get(), i);
                VOLUME_PATH_INFO info = {};
                if (!szVolume || (KOVAVolumePathParse(szVolume, &info), info.type != VOLUME_TYPE_INTERNAL)) {
                    ++nOther;
                    continue;
                }
                internal = true;
                if ((KOVAFSGetFSAvailSize(szVolume) >> 10) > requiredKB) {
                    fits = true;
                    break;
                }
            }
            if (internal)
                UPDT_LOG(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", szName,
                         volumes->nItem, nOther);
            else
                fits = true;
        }
    }
    volumes.reset();
    UPDT_LOG(LOG_ERR, "%s:%d %s, err=%d", szName, fits ? 0 : -1);
    return fits;
}

}  // namespace

void UPDTReasonFormat(char *szOut, size_t cbOut, const char *szFormat, const char *szArg)
{
    if (!szOut || cbOut == 0) return;
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < cbOut) szOut[n++] = c;
    };
    bool argUsed = false;
    for (const char *p = szFormat ? szFormat : ""; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            put('%');
            ++p;
        } else if (p[0] == '%' && p[1] == 's' && !argUsed) {
            for (const char *a = szArg ? szArg : ""; *a; ++a) put(*a);
            argUsed = true;
            ++p;
        } else {
            put(*p);
        }
    }
    szOut[n] = '\0';
}

int UPDTReasonKeySet(const char *szPath, const char *szKey, const char *szValue)
{
    if (!szPath) {
        QLIBCErrSet(QLIBC_ERR_BAD_PARAMETERS, __FILE__, __LINE__);
        return -1;
    }
    // The file holds one line per key: a line feed (a volume's mount path
    // may hold one) becomes a blank, or the writer would refuse the reason.
    std::string value = szValue ? szValue : "";
    std::replace(value.begin(), value.end(), '\n', ' ');
    // The writer gives its new file the old one's owner: the reason is
    // written only into a file of ours. In a sticky /tmp a regular file of
    // ours with one name can be neither replaced nor renamed by anyone else,
    // so the writer that opens it by name afterwards reads and replaces it.
    if (!UPDTStateFileOpen(szPath)) {
        QLIBCErrSet(QLIBC_ERR_OPEN_FAILED, __FILE__, __LINE__);
        return -1;
    }
    return QLIBCFileSetKeyValue(szPath, szKey, szValue ? value.c_str() : nullptr, nullptr);
}

int CheckPackageSizeFullVolume(void)
{
    // The interface shows the reason file as the program's: one that is not
    // ours goes, also where the check leaves the file as it is.
    QLIBCEntryRemoveForeign(UPDT_REASON_FILE);
    // The active node decides for the pair; a passive one keeps the answer
    // the interface already has.
    if (KOVAHAIsRunning() && KOVAHAIsActive() == 0) return 0;

    UniqueText progCopy(strdup(szProgPath));
    if (!progCopy) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to strdup, err=%m");
        return UPDT_PRECHECK_INFORM;
    }
    char szStrings[1024];
    int n = snprintf(szStrings, sizeof szStrings, "%s/texts/%s/strings", dirname(progCopy.get()), szLang);
    // A cut path would name another file: treated as missing.
    bool stringsFit = n >= 0 && static_cast<size_t>(n) < sizeof szStrings;

    QLIBCEntryRemove(UPDT_REASON_FILE);
    if (!stringsFit || !QLIBCFileIsRegular(szStrings)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get strings! %s[0x%04X %s:%d]", szStrings, UPDT_ERR_ARGS);
        return UPDT_PRECHECK_INFORM;
    }

    SysVersionInfo sys = {};
    int err = 0;
    if (UPDTGetSysVersionInfo("/", &sys, &err) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", err);
        UPDT_LOG(LOG_ERR, "%s:%d Failed to parse version to update");
        return UPDT_PRECHECK_INFORM;
    }

    if (sys.build <= kTooOldBuild) {
        UPDT_LOG(LOG_ERR, "%s:%d orgHVXVersion=%d", sys.code);
        Text szFormat;
        TextGet(szStrings, "not_enough_version", szFormat);
        char szArg[128];
        n = snprintf(szArg, sizeof szArg, "%s %s", sys.os_name, MinimumVersion(sys));
        LongText szReason;
        UPDTReasonFormat(szReason, sizeof szReason, szFormat, szArg);
        UPDTReasonKeySet(UPDT_REASON_FILE, "can_continue", "no");
        if (UPDTReasonKeySet(UPDT_REASON_FILE, "reason", szReason) != 1)
            UPDT_LOG(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", UPDT_ERR_ARGS);
        // Without a text there is nothing to show: the later checks decide.
        if (szReason[0]) {
            UPDT_LOG(LOG_ERR, "%s:%d Version not enough");
            return UPDT_PRECHECK_INFORM;
        }
    }

    char szMarked[1024] = "";
    int iscsi = IscsiFullVolumeFind(szMarked, sizeof szMarked);
    if (iscsi == 1) {
        UPDT_LOG(LOG_ERR, "%s:%d Out of free space for iSCSI LUN updater. root path: %s", szMarked);
        Text szDesc, szReason;
        TextGet(szStrings, "full_volume_desc", szDesc);
        CutPrint(szReason, sizeof szReason, "%s<br>[%s]", szDesc, szMarked);
        ReasonWriteLogged("no", szReason);
    }
    if (iscsi != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to pass free volume space hard check for iSCSI LUN updater.");
        return UPDT_PRECHECK_INFORM;
    }

    // Older builds of the directory server break under high availability.
    if (KOVAHAIsRunning()) {
        if (UPDTGetSysVersionInfo("/", &sys, &err) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", err);
            UPDT_LOG(LOG_ERR, "%s:%d Failed to check ldap server enable state.");
            return UPDT_PRECHECK_INFORM;
        }
        if (sys.build <= kLdapBuild && KOVAServiceIsEnabled("ldap-server")) {
            Text szDesc, szReason;
            TextGet(szStrings, "ldap_with_sha_desc", szDesc);
            CutPrint(szReason, sizeof szReason, "%s<br>", szDesc);
            ReasonWriteLogged("no", szReason);
            UPDT_LOG(LOG_ERR, "%s:%d Failed to check ldap server enable state.");
            return UPDT_PRECHECK_INFORM;
        }
    }

    UniqueList incompatible(QLIBCListAlloc(512));
    UniqueList never(incompatible ? QLIBCListAlloc(512) : nullptr);
    if (!incompatible || !never) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to allocate list");
        UPDT_LOG(LOG_ERR, "%s:%d soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    {
        QLIBCList *p = incompatible.release();
        EnabledPackagesAppend(rgIncompatible, &p);
        incompatible.reset(p);
        p = never.release();
        EnabledPackagesAppend(rgNeverSupported, &p);
        never.reset(p);
    }
    LongText szPackages;
    PackageTextMake(szStrings, incompatible.get(), never.get(), szPackages);

    UniqueText dirCopy(strdup(szProgPath));
    if (!dirCopy) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to strdup, err=%m");
        UPDT_LOG(LOG_ERR, "%s:%d soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    PatchVersionInfo patch = {};
    if (UPDTGetPatchVersionInfo(dirname(dirCopy.get()), &patch, &err) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get patch info, errorNum = %d", err);
        UPDT_LOG(LOG_ERR, "%s:%d soft check failed");
        return UPDT_PRECHECK_INFORM;
    }
    LongText szSpace = "";
    if (!PackageSpaceFits(UPDTPackagesNeedKB(patch.packageextractsize))) {
        Text szDesc;
        TextGet(szStrings, "full_volume_desc", szDesc);
        n = snprintf(szSpace, sizeof szSpace, "%s<br>", szDesc);
    }

    LongText szReason = "";
    if (szPackages[0] || szSpace[0]) {
        n = snprintf(szReason, sizeof szReason, "%s%s", szPackages, szSpace);
        (void)n;  // cut at the buffer's size
    }
    ReasonWriteLogged("yes", szReason);
    if (!szReason[0]) return 0;
    UPDT_LOG(LOG_ERR, "%s:%d Inform user or block update flow");
    return UPDT_PRECHECK_INFORM;
}
