/*
 * Uppercases UTF-16 text with ICU into a caller's malloc'd buffer, reallocating it once when it is
 * too small, and converts UTF-8 to UTF-16 before uppercasing into a new buffer handed back through
 * upper. Counts exclude the terminator.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unicode/ustring.h>

#include "qlibc_internal.h"
#include "qlibc_unicode.h"
#include "qlibc_unicode_internal.h"

extern "C" int32_t QLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppBuf, int32_t cBuf)
{
    if (!ppBuf || !*ppBuf || cBuf <= 0 || !pSrc) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*ppBuf, cBuf, pSrc, -1, "", &err);
    // Below cBuf, ICU wrote the terminator too.
    if (len < cBuf) {
        if (U_FAILURE(err)) {
            QLIBC_ERR_RECORD(QLIBC_ERR_UNICODE_CONVERSION);
            return -1;
        }
        return len;
    }
    // Too small, or filled without room for the terminator: grow once.
    if (len == INT32_MAX) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // A failed realloc leaves *ppBuf valid for its owner.
    auto *pGrown = static_cast<UChar *>(realloc(*ppBuf, (static_cast<size_t>(len) + 1) * sizeof(UChar)));
    if (!pGrown) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppBuf = pGrown;
    err = U_ZERO_ERROR;
    int32_t cGrown = len + 1;
    len = u_strToUpper(pGrown, cGrown, pSrc, -1, "", &err);
    // Anything but a terminated fit is a conversion error.
    if (U_FAILURE(err) || len >= cGrown) {
        QLIBC_ERR_RECORD(QLIBC_ERR_UNICODE_CONVERSION);
        return -1;
    }
    return len;
}

namespace qlibc {

bool unicodeUpperUtf16(const char *szSrc, UniqueMalloc<UChar> &upper, int32_t &cUpper)
{
    // ICU counts in 32-bit units: a text whose buffers cannot be named in
    // them is refused before anything is allocated.
    size_t cbSrc = strlen(szSrc);
    // This bound keeps 2 * cbSrc + 1 within INT32_MAX.
    if (cbSrc > (INT32_MAX - 1) / 2) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return false;
    }
    // Each UTF-8 byte gives at most one UTF-16 unit: 10 bytes get 21 units.
    int32_t cCopy = static_cast<int32_t>(2 * cbSrc + 1);
    UniqueMalloc<UChar> copy(static_cast<UChar *>(malloc(static_cast<size_t>(cCopy) * sizeof(UChar))));
    if (!copy) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t cSrc16 = 0;
    u_strFromUTF8(copy.get(), cCopy, &cSrc16, szSrc, -1, &err);
    if (U_FAILURE(err)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_UNICODE_CONVERSION);
        return false;
    }
    // cSrc16 never exceeds cbSrc, so this stays within 32 bits.
    int32_t cUp = 2 * cSrc16 + 1;
    // Uppercasing can lengthen text; a longer result still grows the buffer inside the call.
    UChar *pUp = static_cast<UChar *>(malloc(static_cast<size_t>(cUp) * sizeof(UChar)));
    if (!pUp) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    int32_t len = QLIBCUnicodeUtf16StrUpper(copy.get(), &pUp, cUp);
    // upper owns the buffer even on failure, since the call may have replaced it.
    upper.reset(pUp);
    if (len < 0) return false;
    cUpper = len;
    return true;
}

}  // namespace qlibc
