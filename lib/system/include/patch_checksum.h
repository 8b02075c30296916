// The patch checksum file "checksum.kova" and its verifier. Results are
// QLIBCErrCode values (0 for success); nothing is recorded in the error state.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Verifies szDir against its checksum file; the totals line is optional.
int32_t PatchChecksumVerify(const char *szDir);
// The same; with bTrailerRequired non-zero the totals line must be present.
int32_t PatchChecksumVerifyDir(const char *szDir, int32_t bTrailerRequired);
// Compares the first two words of the checksum tool's output kept in
// "/tmp/cksum.tmp" with szCrc and szSize, as strings.
int32_t PatchChecksumCompare(const char *szCrc, const char *szSize);
// The sample of a file: *pOffset is the size plus the sample offset (negative
// for a random offset) on entry and the offset used on return; *pSum is the
// sum of up to four bytes there, *pSize the size. Outputs change only on 0.
int32_t PatchChecksumSampleGet(const char *szPath, int64_t *pOffset, int64_t *pSum, int64_t *pSize);

#ifdef __cplusplus
}
#endif
