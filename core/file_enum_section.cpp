/*
 * Appends the name between the first '[' and the last ']' of each section header line to the
 * caller's list, and returns the list's item count.
 */
#include <stdio.h>
#include <string.h>

#include "qlibc_file.h"
#include "qlibc_file_internal.h"
#include "qlibc_internal.h"
#include "qlibc_raii.h"
#include "qlibc_str.h"

extern "C" int32_t QLIBCFileEnumSection(const char *szFile, QLIBCList **ppList)
{
    if (!szFile || !ppList || !*ppList) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::UniqueFile fp = qlibc::openRegularForRead(szFile);
    if (!fp) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    qlibc::LineReader lines(fp.get());
    while (lines.next()) {
        size_t len = lines.size();
        // Clamped because the header test takes a 32-bit length.
        int32_t cbLine = len > INT32_MAX ? INT32_MAX : static_cast<int32_t>(len);
        if (!QLIBCFileLineIsSection(lines.data(), cbLine)) continue;
        // An over-long header ends the walk with -1, and names already appended stay in the list.
        if (len > 1023) return -1;
        char name[1024] = {0};
        memcpy(name, lines.data(), len);
        // Trimmed first, so the bracket search sees the header without surrounding blanks.
        QLIBCStrTrimSpace(name, nullptr);
        char *open = strchr(name, '[');
        char *close = strrchr(name, ']');
        if (!open || !close || close < open) continue;
        *close = '\0';
        if (QLIBCListAppend(ppList, open + 1) < 0) return -1;
    }
    if (lines.failed()) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    return (*ppList)->nItem;
}
