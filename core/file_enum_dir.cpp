#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qlibc_file.h"
#include "qlibc_internal.h"
#include "qlibc_raii.h"

extern "C" int32_t QLIBCFileEnumDir(const char *szDir, const char *szPattern, QLIBCList **ppList,
                                    QLIBCFileEnumFlags flags)
{
    if (!szDir || !ppList || !*ppList || flags < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::UniqueDir dir(opendir(szDir));
    if (!dir) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (!(flags & (QLIBC_FILE_ENUM_DIR | QLIBC_FILE_ENUM_REG))) flags |= QLIBC_FILE_ENUM_DIR | QLIBC_FILE_ENUM_REG;
    // Entries are looked at relative to the open directory: no joined path
    // that a long name could cut into another file's.
    int dirFd = dirfd(dir.get());
    for (;;) {
        errno = 0;
        struct dirent *ent = readdir(dir.get());
        if (!ent) break;
        const char *name = ent->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirFd, name, &st, 0) != 0) continue;  // a dangling link
        bool take = (S_ISDIR(st.st_mode) && (flags & QLIBC_FILE_ENUM_DIR)) ||
                    (S_ISREG(st.st_mode) && (flags & QLIBC_FILE_ENUM_REG));
        if (!take) continue;
        if (szPattern && !QLIBCFileLineMatch(name, szPattern, flags)) continue;
        // A name left out would make the listing look complete when it is not.
        if (QLIBCListAppend(ppList, name) < 0) return -1;
    }
    if (errno != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    return (*ppList)->nItem;
}
