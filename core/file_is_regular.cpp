/*
 * 1 when the path, with links followed, is a regular file; else 0.
 */
#include <sys/stat.h>

#include "qlibc_file.h"

extern "C" int QLIBCFileIsRegular(const char *szPath)
{
    struct stat st;
    if (!szPath || stat(szPath, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}
