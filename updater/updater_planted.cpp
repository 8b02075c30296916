#include "updater_planted.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_proc.h"
#include "updater_log.h"

namespace {

bool IsOwn(const struct stat &st)
{
    return st.st_uid == geteuid() && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1));
}

// Whether the entry may stay for the use.
bool Stays(const struct stat &st, enum UPDT_PLANTED_USE use)
{
    if (use == UPDT_PLANTED_REPLACED) return IsOwn(st);
    if (S_ISREG(st.st_mode)) return true;
    // Only another user's directory goes: one of ours is what an earlier run left.
    return S_ISDIR(st.st_mode) && (use == UPDT_PLANTED_FILE || st.st_uid == geteuid());
}

}  // namespace

int UPDTPlantedRemove(const char *szPath, enum UPDT_PLANTED_USE use)
{
    if (!szPath) return -1;
    struct stat st;
    if (lstat(szPath, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (Stays(st, use)) return 0;
    if (S_ISDIR(st.st_mode) ? QLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr) == 0 : unlink(szPath) == 0)
        return 0;
    UPDT_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
    return -1;
}

bool UPDTPlantedIsOwn(const char *szPath)
{
    struct stat st;
    return szPath && lstat(szPath, &st) == 0 && IsOwn(st);
}

qlibc::UniqueFd UPDTFileCreateNew(const char *szPath, mode_t mode)
{
    if (!szPath) {
        errno = EINVAL;
        return qlibc::UniqueFd();
    }
    if (unlink(szPath) != 0 && errno != ENOENT && errno != EISDIR) return qlibc::UniqueFd();
    return qlibc::UniqueFd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}
