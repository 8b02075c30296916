/*
 * Upper-cases a UTF-8 string by converting it to upper-case UTF-16 and back to UTF-8 in a scratch
 * buffer, which is copied out only if it fits. The return is the UTF-8 byte count without the NUL,
 * so a caller can pass cbDst 0 to learn the size needed; -1 means failure.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ustring.h>

#include "qlibc_internal.h"
#include "qlibc_unicode.h"
#include "qlibc_unicode_internal.h"

extern "C" int32_t QLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int32_t cbDst)
{
    if (!szSrc || cbDst < 0 || (cbDst > 0 && !szDst)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!*szSrc) {
        if (cbDst != 0) szDst[0] = '\0';
        return 0;
    }
    qlibc::UniqueMalloc<UChar> upper;
    int32_t cUpper = 0;
    if (!qlibc::unicodeUpperUtf16(szSrc, upper, cUpper)) return -1;
    // Guards 6 * cUpper + 1 against int32 overflow: cUpper 357913941 gives exactly INT32_MAX, and
    // 357913942 would wrap.
    if (cUpper > (INT32_MAX - 1) / 6) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // Six bytes per UTF-16 unit plus the NUL, so 10 units get 61 bytes.
    int32_t cbUtf8 = 6 * cUpper + 1;
    qlibc::UniqueMalloc<char> utf8(static_cast<char *>(malloc(static_cast<size_t>(cbUtf8))));
    if (!utf8) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t cbResult = 0;
    u_strToUTF8(utf8.get(), cbUtf8, &cbResult, upper.get(), -1, &err);
    if (U_FAILURE(err)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_UNICODE_CONVERSION);
        return -1;
    }
    if (cbDst != 0) {
        // cbResult must be below cbDst to leave room for the NUL. Otherwise an empty string is
        // written, and the needed length is still returned.
        if (cbResult < cbDst)
            memcpy(szDst, utf8.get(), static_cast<size_t>(cbResult) + 1);
        else
            szDst[0] = '\0';
    }
    return cbResult;
}
