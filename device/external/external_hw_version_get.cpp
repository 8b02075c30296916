#include <stdio.h>
#include <string.h>

#include "kova_external.h"
#include "qlibc_proc.h"
#include "qlibc_raii.h"

extern "C" int KOVAHwVersionGet(char *szBuf, size_t cbBuf)
{
    if (!szBuf || cbBuf == 0 || cbBuf > 0x7fffffff) return -1;
    qlibc::UniqueFile fp(fopen(KOVA_HW_VERSION_PATH, "re"));
    if (!fp) return -1;
    memset(szBuf, 0, cbBuf);
    if (!QLIBCProcFgets(szBuf, static_cast<int>(cbBuf), fp.get()) || !szBuf[0]) return -1;
    // Suffixes from "-j" on name a variant of the same model.
    if (char *cut = strstr(szBuf, "-j")) *cut = '\0';
    return 0;
}
