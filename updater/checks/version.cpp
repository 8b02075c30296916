#include "checks/version.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_file.h"
#include "base/log.h"
#include "base/state_files.h"

namespace {

// Joins dir and name with "%s/%s"; false when the path would not fit, since
// a cut path names another file.
bool joinPath(char *szBuf, size_t cbBuf, const char *szDir, const char *szName)
{
    int n = snprintf(szBuf, cbBuf, "%s/%s", szDir, szName);
    return n >= 0 && static_cast<size_t>(n) < cbBuf;
}

int readKey(const char *szPath, const char *szKey, char *szBuf, int cbBuf)
{
    return QLIBCFileGetKeyValue(szPath, szKey, szBuf, cbBuf, 0);
}

template <size_t N>
void copyText(char (&dst)[N], const char *src)
{
    size_t len = strnlen(src, N - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

int32_t toInt(const char *sz) { return static_cast<int32_t>(strtol(sz, nullptr, 10)); }

// The remainder keeps the sign of minor, as signed division does.
int32_t versionCode(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

// One value of a version file, in reading order. An optional value only logs
// an unreadable text and reads on with an empty one; a missing one is empty.
struct VersionKey {
    const char *szKey;
    char *szBuf;
    int cbBuf;
    const char *szFailure;  // syslog format
    bool optional;
};

// Reads the keys in order; false after the first required one that fails,
// with its line logged (szPath fills the format's "%s" where it has one).
bool readKeys(const char *szPath, const VersionKey *keys, size_t nKeys)
{
    for (size_t i = 0; i < nKeys; i++) {
        const VersionKey &k = keys[i];
        int n = readKey(szPath, k.szKey, k.szBuf, k.cbBuf);
        if (k.optional ? n >= 0 : n >= 1) continue;
        UPDT_LOG(LOG_ERR, k.szFailure, szPath);
        if (!k.optional) return false;
        k.szBuf[0] = '\0';
    }
    return true;
}

}  // namespace

int UPDTGetSysVersionInfo(const char *szRoot, SysVersionInfo *pInfo, int *pErr)
{
    if (!szRoot || !pInfo || !pErr) {
        UPDT_LOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }

    char szVersion[128], szInfo[128];
    bool versionFits = joinPath(szVersion, sizeof szVersion, szRoot, "/etc.defaults/VERSION");
    bool infoFits = joinPath(szInfo, sizeof szInfo, szRoot, "/etc.defaults/kovainfo.conf");

    char szUnique[129] = "", szOsName[9] = "", szMajor[5] = "", szMinor[5] = "", szPhase[17] = "",
         szProduct[33] = "", szBuild[9] = "";

    if (!infoFits || readKey(szInfo, "unique", szUnique, sizeof szUnique) < 1) {
        UPDT_LOG(LOG_ERR, "%s:%d fail to read company in %s", szInfo);
        *pErr = UPDT_VERSION_ERR_SYS_UNIQUE;
        return -1;
    }
    if (readKey(szInfo, "os_name", szOsName, sizeof szOsName) < 1 || szOsName[0] == '\0')
        copyText(szOsName, "HVX");

    const VersionKey keys[] = {
        {"majorversion", szMajor, sizeof szMajor, "%s:%d fail to read major version in %s", false},
        {"minorversion", szMinor, sizeof szMinor, "%s:%d fail to read minor version in %s", false},
        {"buildphase", szPhase, sizeof szPhase, "%s:%d fail to read buildphase in %s", false},
        {"productversion", szProduct, sizeof szProduct, "%s:%d fail to read porduct version in %s", true},
        {"buildnumber", szBuild, sizeof szBuild, "%s:%d fail to read buildnumber in %s", false},
    };
    if (!versionFits) {
        UPDT_LOG(LOG_ERR, keys[0].szFailure, szVersion);
        *pErr = UPDT_VERSION_ERR_SYS;
        return -1;
    }
    if (!readKeys(szVersion, keys, sizeof keys / sizeof keys[0])) {
        *pErr = UPDT_VERSION_ERR_SYS;
        return -1;
    }

    pInfo->major = toInt(szMajor);
    pInfo->minor = toInt(szMinor);
    pInfo->code = versionCode(pInfo->major, pInfo->minor);
    pInfo->build = toInt(szBuild);
    pInfo->buildphase = toInt(szPhase);
    copyText(pInfo->productversion, szProduct);
    copyText(pInfo->unique, szUnique);
    copyText(pInfo->os_name, szOsName);

    if (pInfo->build == 0 || pInfo->code <= 99) {
        UPDT_LOG(LOG_ERR, "%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, szBuild,
                 szMajor, szMinor);
        *pErr = UPDT_VERSION_ERR_SYS;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersionInfo(const char *szPatchDir, PatchVersionInfo *pInfo, int *pErr)
{
    if (!szPatchDir || !pInfo || !pErr) {
        UPDT_LOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }

    char szPath[512];
    bool fits = joinPath(szPath, sizeof szPath, szPatchDir, "VERSION");
    struct stat st;
    if (!fits || stat(szPath, &st) != 0 || st.st_size <= 0 ||
        (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
        UPDT_LOG(LOG_ERR, "%s:%d the file [%s]", szPath);
        *pErr = UPDT_VERSION_ERR_PATCH;
        return -1;
    }

    char szUnique[129] = "", szMajor[5] = "", szMinor[5] = "", szPhase[17] = "", szProduct[33] = "",
         szBuild[9] = "", szExtract[128] = "", szPackage[128] = "", szIndexdb[128] = "", szHdpack[128] = "";

    if (readKey(szPath, "unique", szUnique, sizeof szUnique) < 1) {
        *pErr = UPDT_VERSION_ERR_PATCH_UNIQUE;
        return -1;
    }
    // These lines name no file; the path argument goes unused.
    const VersionKey keys[] = {
        {"majorversion", szMajor, sizeof szMajor, "%s:%d Fail to read new major version", false},
        {"minorversion", szMinor, sizeof szMinor, "%s:%d Fail to read new minor version", false},
        {"buildphase", szPhase, sizeof szPhase, "%s:%d Fail to read new build phase", false},
        {"productversion", szProduct, sizeof szProduct, "%s:%d Fail to read new product version", true},
        {"buildnumber", szBuild, sizeof szBuild, "%s:%d Fail to read new build number", false},
        {"extractsize", szExtract, sizeof szExtract, "%s:%d Fail to get patch size", false},
        {"packageextractsize", szPackage, sizeof szPackage, "%s:%d Fail to get package size", false},
        {"indexdbextractsize", szIndexdb, sizeof szIndexdb, "%s:%d Fail to get indexdb size", false},
        {"kovahdpackimgextractsize", szHdpack, sizeof szHdpack, "%s:%d Fail to get kovahdpack size", false},
    };
    if (!readKeys(szPath, keys, sizeof keys / sizeof keys[0])) {
        *pErr = UPDT_VERSION_ERR_PATCH;
        return -1;
    }

    copyText(pInfo->unique, szUnique);
    copyText(pInfo->productversion, szProduct);
    pInfo->major = toInt(szMajor);
    pInfo->minor = toInt(szMinor);
    pInfo->buildphase = toInt(szPhase);
    pInfo->build = toInt(szBuild);
    pInfo->code = versionCode(pInfo->major, pInfo->minor);
    pInfo->extractsize = strtoll(szExtract, nullptr, 10);
    pInfo->packageextractsize = strtoll(szPackage, nullptr, 10);
    pInfo->indexdbextractsize = strtoll(szIndexdb, nullptr, 10);
    pInfo->kovahdpackimgextractsize = strtoll(szHdpack, nullptr, 10);

    if (pInfo->build == 0 || pInfo->code <= 99) {
        UPDT_LOG(LOG_ERR, "%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, szBuild,
                 szMajor, szMinor);
        *pErr = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    return 0;
}

namespace {

// The text the user interface shows for an installed system too old to take
// this patch directly: the first row that holds.
const char *tooOldMessage(const SysVersionInfo &sys)
{
    if (sys.code <= 200) return "Please upgrade to HVX 2.1 first.";
    if (sys.code <= 402) return "Please upgrade to HVX 4.3 first.";
    if (sys.code <= 499) return "Please upgrade to HVX 5.0 first.";
    if (sys.build <= 5564) return "Please upgrade to HVX 5.2-5565 first.";
    return "Please upgrade to HVX 6.0-7321 first.";
}

}  // namespace

void UPDTExtraMessageSet(const char *szText)
{
    // The writer gives its new file the old one's owner: what the interface
    // shows is written only into a file of ours, whatever stood at the name.
    // Ours, in sticky /tmp, can be neither replaced nor renamed by anyone
    // else, so the writer that opens it by name finds it.
    bool bOwn = static_cast<bool>(UPDTStateFileOpen(UPDT_MESSAGE_FILE));
    if (!bOwn) QLIBCErrSet(QLIBC_ERR_OPEN_FAILED, __FILE__, __LINE__);
    if (!bOwn || QLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", szText, "%s=\"%s\"\n") < 0)
        UPDT_LOG(LOG_ERR, "%s:%d Failed to QLIBCFileSetKeyValue[0x%04X %s:%d]", UPDT_ERR_ARGS);
}

int UPDTCheckVersion(const SysVersionInfo *pSys, const PatchVersionInfo *pPatch, int noInitrd, int force,
                     int *pErr)
{
    if (!pSys || !pPatch || !pErr) {
        UPDT_LOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }

    if (pSys->major <= 1 || pPatch->major <= 1) {
        UPDT_LOG(LOG_ERR, "%s:%d orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pErr = UPDT_VERSION_ERR_MAJOR;
        return -1;
    }

    // 7321 is the first installed build that can take a patch directly.
    if (!noInitrd && pSys->build <= 7320) {
        UPDT_LOG(LOG_ERR, "%s:%d orgHVXVersion=%d", pSys->code);
        UPDTExtraMessageSet(tooOldMessage(*pSys));
        *pErr = UPDT_VERSION_ERR_TOO_OLD;
        return -1;
    }

    UPDT_LOG(LOG_ERR, "%s:%d orgBuildNumber = %d, newBuildNumber=%d", pSys->build, pPatch->build);
    bool newer = (noInitrd || force) ? pPatch->build >= pSys->build : pPatch->build > pSys->build;
    if (!newer) {
        *pErr = UPDT_VERSION_ERR_BUILD;
        return -1;
    }

    char szLine[1024];
    if (pSys->productversion[0] != '\0')
        snprintf(szLine, sizeof szLine, "Upgrade from version %s.%d to version %s.%d", pSys->productversion,
                 pSys->build, pPatch->productversion, pPatch->build);
    else
        snprintf(szLine, sizeof szLine, "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->major,
                 pSys->minor, pSys->buildphase, pSys->build, pPatch->productversion, pPatch->build);
    UPDTLogWrite(szLine);
    return 0;
}

namespace {

// A component's weight: its number, or for a word that reads as 0 the
// pre-release rank.
long componentValue(const char *sz)
{
    long value = strtol(sz, nullptr, 10);
    if (value != 0) return value;
    if (strcasecmp(sz, "alpha") == 0) return -30;
    if (strcasecmp(sz, "beta") == 0) return -20;
    if (strcasecmp(sz, "rc") == 0) return -10;
    return 0;
}

// Whether the rest of a text, after a '.', holds a component that is not
// empty: "1.." ends as "1" does.
bool hasNonEmptyComponent(const char *szRest) { return szRest && szRest[strspn(szRest, ".")] != '\0'; }

}  // namespace

int UPDTVersionStrCompare(const char *a, const char *b)
{
    if (!a || !b) return 0;
    if (a[0] == '\0') return b[0] == '\0' ? 0 : -1;
    if (b[0] == '\0') return 1;

    char szA[32], szB[32];
    copyText(szA, a);
    copyText(szB, b);
    char *pa = szA, *pb = szB;
    for (;;) {
        long va = componentValue(strsep(&pa, "."));
        long vb = componentValue(strsep(&pb, "."));
        if (va > vb) return 1;
        if (va < vb) return -1;
        // An empty component after a final '.' is compared as 0 only while
        // the other text still has components; on its own it ends the text.
        if (pa && pb) continue;
        if (hasNonEmptyComponent(pa)) return 1;
        if (hasNonEmptyComponent(pb)) return -1;
        return 0;
    }
}
