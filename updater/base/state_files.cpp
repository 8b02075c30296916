#include "base/state_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "qlibc_err.h"
#include "qlibc_fd.h"
#include "qlibc_entry.h"

qlibc::UniqueFd UPDTStateFileOpen(const char *szPath)
{
    if (!szPath) return qlibc::UniqueFd();
    qlibc::UniqueFd fd(open(szPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && QLIBCEntryIsOwn(&st)) return fd;
    // Someone else's file could be held open by its owner, or keep a longer
    // text whose tail outlasts ours. ELOOP is a link, EISDIR a directory: not
    // ours either. Any other failure may hide a file of ours, which is never
    // emptied.
    if (!fd && errno != ENOENT && errno != ELOOP && errno != EISDIR) return fd;
    return qlibc::UniqueFd(QLIBCFileCreateNew(szPath, 0666));
}

int UPDTFileWriteLocked(const char *szPath, const char *szText, int retry)
{
    if (!szPath || !szText) return -1;
    qlibc::UniqueFd file = UPDTStateFileOpen(szPath);
    if (!file) return -1;

    bool locked = flock(file.get(), LOCK_EX | LOCK_NB) == 0;
    // 21 attempts in all: the first retry follows at once, and each of the
    // 20 retries that fails is followed by a pause.
    for (int i = 0; !locked && retry && i < 20; ++i) {
        locked = flock(file.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked) usleep(337);
    }
    if (!locked) return -2;

    // Unbuffered: the text is in the file before the lock is released, so a
    // reader holding the lock never sees half of it.
    int rc = qlibc::WriteAll(file.get(), szText, strlen(szText)) ? 0 : -3;
    flock(file.get(), LOCK_UN);
    return rc;
}

void UPDTProgressSet(char stage, int value)
{
    if (value > 100) value = 100;
    char szText[24];
    snprintf(szText, sizeof szText, "%c:%d:      ", stage, value);
    UPDTFileWriteLocked(UPDT_PROGRESS_FILE, szText, 1);
    // The interface shows the message file beside the progress as the
    // run's: one that is not ours goes, also in a run that writes none.
    QLIBCEntryRemoveForeign(UPDT_MESSAGE_FILE);
}

void UPDTMessageSet(const char *szKey, const char *szValue)
{
    if (!szKey || !szValue) return;
    char szText[1024];
    snprintf(szText, sizeof szText, "%s=\"%s\"", szKey, szValue);
    UPDTFileWriteLocked(UPDT_MESSAGE_FILE, szText, 1);
}

char *UPDTLogLineFormat(time_t now, const char *szText)
{
    if (!szText) return nullptr;
    char szTime[64] = "";
    struct tm tmNow;
    if (localtime_r(&now, &tmNow) && strftime(szTime, sizeof szTime, "%Y/%m/%d %H:%M:%S", &tmNow) == 0)
        szTime[0] = '\0';
    // Sized from both parts: a year past 9999 makes the time text longer
    // than the usual 19 characters.
    size_t cbLine = strlen(szTime) + 1 + strlen(szText) + 1;
    char *szLine = static_cast<char *>(malloc(cbLine));
    if (!szLine) return nullptr;
    snprintf(szLine, cbLine, "%s\t%s", szTime, szText);
    return szLine;
}

void UPDTLogWrite(const char *szText)
{
    char *szLine = UPDTLogLineFormat(time(nullptr), szText);
    if (!szLine) return;
    QLIBCErrorLogSet(UPDT_LOG_FILE, szLine);
    free(szLine);
}
