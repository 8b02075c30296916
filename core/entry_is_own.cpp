/*
 * An entry counts as own only when the effective uid owns it and, for a regular file, it has
 * exactly one link, or, for a directory, no group or other write bit is set. Any other type,
 * symlinks included, is never own, since the path forms do not follow links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_entry.h"

extern "C" int QLIBCEntryIsOwn(const struct stat *pSt)
{
    if (!pSt || pSt->st_uid != geteuid()) return 0;
    if (S_ISREG(pSt->st_mode)) return pSt->st_nlink == 1;
    return S_ISDIR(pSt->st_mode) && (pSt->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

extern "C" int QLIBCFileIsOwn(const char *szPath)
{
    struct stat st;
    return szPath && lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) && QLIBCEntryIsOwn(&st);
}

extern "C" int QLIBCEntryIsOwnAt(int dirFd, const char *szName)
{
    struct stat st;
    return szName && fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 && QLIBCEntryIsOwn(&st);
}
