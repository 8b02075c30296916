#include <stdio.h>
#include <unistd.h>

#include "qlibc_internal.h"

extern "C" int QLIBCErrorLogSet(const char *szPath, const char *szText)
{
    if (!szPath || !szText) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    FILE *fp = fopen(szPath, "a+");
    if (!fp) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    if (fprintf(fp, "%s", szText) < 0 || fputs("\n", fp) == EOF) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
        fclose(fp);
        return -1;
    }
    // Buffered bytes reach the file only at the flush: a failure there is a
    // lost line, not success. The sync stays best effort.
    bool flushed = fflush(fp) == 0;
    fsync(fileno(fp));
    bool closed = fclose(fp) == 0;
    if (!flushed || !closed) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
