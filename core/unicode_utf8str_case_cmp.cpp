/*
 * Compares two UTF-8 strings without regard to case: each is converted to upper-case UTF-16, and
 * the two are ordered with the collator from QLIBCUnicodeOpenCollator.
 */
#include <unicode/ucol.h>

#include "qlibc_internal.h"
#include "qlibc_unicode.h"
#include "qlibc_unicode_internal.h"

extern "C" int QLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB)
{
    if (!szA || !szB) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        // -2 lies outside the -1, 0 and 1 ordering results, so callers can tell a failure apart
        // from a comparison.
        return -2;
    }
    UCollator *pCollator = QLIBCUnicodeOpenCollator();
    if (!pCollator) return -2;
    qlibc::UniqueMalloc<UChar> upperA, upperB;
    int32_t cA = 0, cB = 0;
    if (!qlibc::unicodeUpperUtf16(szA, upperA, cA) || !qlibc::unicodeUpperUtf16(szB, upperB, cB)) return -2;
    switch (ucol_strcoll(pCollator, upperA.get(), -1, upperB.get(), -1)) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    default:
        return 1;
    }
}
