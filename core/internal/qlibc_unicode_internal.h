// Shared step of the Unicode sources.
#pragma once

#include <unicode/umachine.h>

#include "qlibc_raii.h"

namespace qlibc {

// UTF-8 text to its upper-cased UTF-16 form. On failure the code is recorded
// and false returned.
bool unicodeUpperUtf16(const char *szSrc, UniqueMalloc<UChar> &upper, int32_t &cUpper);

}  // namespace qlibc
