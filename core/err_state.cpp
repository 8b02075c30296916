/*
 * Keeps the last recorded error code, source file and line separately for each thread. A set
 * overwrites all three together, and the getters read the calling thread's values without clearing
 * them.
 */
#include "qlibc_err.h"

namespace {
// Zero at thread start; constant-initialised so recording never allocates.
thread_local QLIBCErrState tlsErrState = {0, nullptr, 0};
}  // namespace

extern "C" void QLIBCErrSet(int32_t code, const char *szFile, int32_t line)
{
    tlsErrState.code = code;
    tlsErrState.szFile = szFile;
    tlsErrState.line = line;
}

extern "C" int32_t QLIBCErrGet(void) { return tlsErrState.code; }

extern "C" const char *QLIBCErrGetFile(void) { return tlsErrState.szFile; }

extern "C" int32_t QLIBCErrGetLine(void) { return tlsErrState.line; }
