// Unicode upper-casing and case-insensitive comparison of UTF-8 texts, in
// the root locale.
#pragma once

#include <stdint.h>
#include <unicode/ucol.h>
#include <unicode/umachine.h>

#ifdef __cplusplus
extern "C" {
#endif

// Upper-cases szSrc into szDst (cbDst bytes). Returns the byte length of the
// upper-cased text; szDst receives it only when that length is below cbDst,
// else an empty text. cbDst 0 asks for the length only. -1 on failure.
int32_t QLIBCUnicodeUtf8StrUpper(const char *szSrc, char *szDst, int32_t cbDst);

// Upper-cases a terminated UTF-16 text into *ppBuf (capacity cBuf code
// units, heap memory of the caller), growing it by realloc when needed.
// Returns the length in code units, or -1.
int32_t QLIBCUnicodeUtf16StrUpper(const UChar *pSrc, UChar **ppBuf, int32_t cBuf);

// -1, 0 or 1 as the root collator orders upper(a) against upper(b); -2 on
// failure.
int QLIBCUnicodeUtf8StrCaseCmp(const char *szA, const char *szB);

// The process-wide root collator, opened on first use; null when it cannot
// be opened.
UCollator *QLIBCUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif
