#include <atomic>

#include <unicode/ucol.h>

#include "qlibc_internal.h"
#include "qlibc_unicode.h"

namespace {
// Opened once and kept until the process ends.
std::atomic<UCollator *> gCollator{nullptr};
}  // namespace

extern "C" UCollator *QLIBCUnicodeOpenCollator(void)
{
    UCollator *pCollator = gCollator.load(std::memory_order_acquire);
    if (pCollator) return pCollator;
    UErrorCode err = U_ZERO_ERROR;
    pCollator = ucol_open("", &err);
    if (!pCollator || U_FAILURE(err)) {
        if (pCollator) ucol_close(pCollator);
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return nullptr;
    }
    // Two first callers at once: keep the winner's, close the other.
    UCollator *pExpected = nullptr;
    if (!gCollator.compare_exchange_strong(pExpected, pCollator, std::memory_order_acq_rel)) {
        ucol_close(pCollator);
        return pExpected;
    }
    return pCollator;
}
