#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "qlibc_file.h"
#include "qlibc_file_internal.h"
#include "qlibc_internal.h"
#include "qlibc_raii.h"
#include "qlibc_str.h"

extern "C" int32_t QLIBCFileGetKeyValue(const char *szFile, const char *szKey, char *szBuf, int32_t cbBuf,
                                        int32_t flags)
{
    if (flags < 0 || !szFile || !szKey || (!szBuf && cbBuf != 0) || cbBuf < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::UniqueFile fp = qlibc::openRegularForRead(szFile);
    if (!fp) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    bool lastMatch = (flags & QLIBC_FILE_KEY_LAST_MATCH) != 0;
    qlibc::LineReader lines(fp.get());
    std::string copy;
    size_t resultLen = 0;
    while (lines.next()) {
        // The match cuts its argument at the key's "=": test a copy.
        copy.assign(lines.data(), lines.size());
        if (!QLIBCFileLineKeyMatch(copy.data(), szKey)) continue;
        char *cursor = lines.data();
        QLIBCStrSep(&cursor, "=");
        char *value = QLIBCStrSep(&cursor, "\n");
        if (!value) {
            // A first match without value stands for the key's absence; in
            // last-match mode only lines with a value count.
            if (lastMatch) continue;
            break;
        }
        // Measured anew: a value too long for the trim's 32-bit result is
        // left whole and refused as too long below.
        QLIBCStrTrimSpace(value, nullptr);
        size_t n = strlen(value);
        resultLen = n + 1;
        if (szBuf && resultLen <= static_cast<size_t>(cbBuf)) memcpy(szBuf, value, n + 1);
        if (!lastMatch) break;
    }
    // A file that cannot be read through is no file without the key.
    if (lines.failed()) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if ((szBuf && resultLen > static_cast<size_t>(cbBuf)) || resultLen > INT32_MAX) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (resultLen == 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return static_cast<int32_t>(resultLen);
}
