/*
 * Reads the first line of the hardware revision file into the caller's buffer and passes it
 * through QLIBCStrTrimSpace, returning 0 or -1.
 */
#include <stdio.h>
#include <string.h>

#include "kova_external.h"
#include "kova_internal.h"
#include "qlibc_proc.h"
#include "qlibc_raii.h"
#include "qlibc_str.h"

extern "C" int KOVAExternalHwRevisionGet(char *szBuf, size_t cbBuf)
{
    // cbBuf above 0x7fffffff would not survive the cast to int for QLIBCProcFgets.
    if (!szBuf || cbBuf == 0 || cbBuf > 0x7fffffff) {
        KOVA_LOG(LOG_ERR, "%s:%d parameter error.");
        return -1;
    }
    qlibc::UniqueFile fp(fopen(KOVA_HW_REVISION_PATH, "re"));
    if (!fp) {
        KOVA_LOG(LOG_ERR, "%s:%d can't open %s.", KOVA_HW_REVISION_PATH);
        return -1;
    }
    memset(szBuf, 0, cbBuf);
    // An empty file counts as success, with the buffer left all zero, that is, an empty string.
    if (!QLIBCProcFgets(szBuf, static_cast<int>(cbBuf), fp.get())) {
        KOVA_LOG(LOG_ERR, "%s:%d file is empty, assuming the first revision.");
        return 0;
    }
    if (QLIBCStrTrimSpace(szBuf, nullptr) < 0) {
        KOVA_LOG(LOG_ERR, "%s:%d QLIBCStrTrimSpace() failed!");
        return -1;
    }
    return 0;
}
