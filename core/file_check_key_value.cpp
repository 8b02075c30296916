/*
 * Returns 1 when a key's value in the file equals the text, ignoring case, and 0 otherwise, also
 * for bad input, read failure and a missing key.
 */
#include <strings.h>

#include "qlibc_file.h"
#include "qlibc_internal.h"

extern "C" int QLIBCFileCheckKeyValue(const char *szFile, const char *szKey, const char *szValue)
{
    if (!szFile || !szKey || !szValue) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    // A value of 512 characters or more fails the read as too small, so it gives 0.
    char value[512] = {0};
    int32_t result = QLIBCFileGetKeyValue(szFile, szKey, value, sizeof value, 0);
    if (result < 0) {
        QLIBC_LOG(LOG_DEBUG, "%s:%d QLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", szKey,
                  static_cast<unsigned>(QLIBCErrGet()), QLIBCErrGetFile(), QLIBCErrGetLine());
        return 0;
    }
    if (result == 0) return 0;
    return strcasecmp(value, szValue) == 0 ? 1 : 0;
}
