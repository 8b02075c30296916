/*
 * Thin wrappers over the qlibc entry calls that apply this program's conventions, logging failed
 * moves and directory creations.
 */
#include "base/entries.h"

#include <errno.h>

#include "qlibc_entry.h"
#include "base/log.h"

bool UPDTEntryIsOwn(const struct stat &st) { return QLIBCEntryIsOwn(&st) == 1; }

bool UPDTPlantedIsOwn(const char *szPath)
{
    struct stat st;
    // lstat judges a link at szPath as itself, never its target; a null path or a missing entry
    // counts as not ours.
    return szPath && lstat(szPath, &st) == 0 && UPDTEntryIsOwn(st);
}

int UPDTPlantedRemove(const char *szPath) { return QLIBCEntryRemove(szPath); }

int UPDTPlantedRemoveForeign(const char *szPath)
{
    // An entry of ours is left untouched and reported as 1; anything else, or nothing, goes to the
    // plain removal, which gives 0 or -1.
    if (UPDTPlantedIsOwn(szPath)) return 1;
    return UPDTPlantedRemove(szPath);
}

qlibc::UniqueFd UPDTFileCreateNew(const char *szPath, mode_t mode)
{
    if (!szPath) {
        errno = EINVAL;
        return qlibc::UniqueFd();
    }
    return qlibc::UniqueFd(QLIBCFileCreateNew(szPath, mode));
}

int UPDTEntryPublish(const char *szFrom, const char *szTo)
{
    if (QLIBCEntryLand(szFrom, szTo) == 0) return 0;
    // %m reports the errno left by the failed QLIBCEntryLand, and a null name prints as empty.
    UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", szFrom ? szFrom : "", szTo ? szTo : "");
    return -1;
}

int UPDTDirCreateOwn(const char *szPath, mode_t mode)
{
    if (QLIBCDirCreateNew(szPath, mode) == 0) return 0;
    UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", szPath ? szPath : "");
    return -1;
}
