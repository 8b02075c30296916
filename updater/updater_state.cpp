#include "updater_state.h"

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

namespace {

// Opens the file for update at offset 0 without following a link; a
// missing file is created, our own is never emptied. A file that someone
// else owns is removed and made anew: its owner could hold it open, or
// leave a longer text whose tail would outlast our writes.
qlibc::UniqueFd OpenForUpdate(const char *szPath)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        qlibc::UniqueFd fd(open(szPath, flags));
        if (fd) {
            struct stat st;
            if (fstat(fd.get(), &st) != 0) return qlibc::UniqueFd();
            if (st.st_uid == geteuid()) return fd;
            fd.reset();
            if (unlink(szPath) != 0 && errno != ENOENT) return fd;
        } else if (errno != ENOENT) {
            return fd;
        }
        fd.reset(open(szPath, flags | O_CREAT | O_EXCL, 0666));
        if (fd || errno != EEXIST) return fd;
        // Someone else created it between the two opens: look at theirs.
    }
    return qlibc::UniqueFd();
}

// A link, fifo or device node planted at a state file's name in /tmp would
// keep the line from the user interface: it goes, and the file is made
// anew. A directory stays; the write then fails as before.
void RemovePlanted(const char *szPath)
{
    struct stat st;
    if (lstat(szPath, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) unlink(szPath);
}

}  // namespace

int UPDTFileWriteLocked(const char *szPath, const char *szText, int retry)
{
    if (!szPath || !szText) return -1;
    qlibc::UniqueFd file = OpenForUpdate(szPath);
    if (!file) return -1;
    // A fifo or device planted under the name is no state file.
    struct stat st;
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;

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
    RemovePlanted(UPDT_PROGRESS_FILE);
    UPDTFileWriteLocked(UPDT_PROGRESS_FILE, szText, 1);
}

void UPDTMessageSet(const char *szKey, const char *szValue)
{
    if (!szKey || !szValue) return;
    char szText[1024];
    snprintf(szText, sizeof szText, "%s=\"%s\"", szKey, szValue);
    RemovePlanted(UPDT_MESSAGE_FILE);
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
