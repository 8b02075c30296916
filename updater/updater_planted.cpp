#include "updater_planted.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_proc.h"
#include "updater_log.h"

int UPDTPlantedRemove(const char *szPath, enum UPDT_PLANTED_USE use)
{
    if (!szPath) return -1;
    struct stat st;
    if (lstat(szPath, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISREG(st.st_mode)) return 0;
    if (S_ISDIR(st.st_mode)) {
        // Only another user's: one of ours is what an earlier run left.
        bool bGoes = use != UPDT_PLANTED_FILE && st.st_uid != geteuid();
        if (!bGoes) return 0;
        if (QLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr) == 0) return 0;
    } else if (unlink(szPath) == 0) {
        return 0;
    }
    UPDT_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
    return -1;
}
