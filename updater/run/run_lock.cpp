#include "run/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qlibc_fd.h"
#include "base/log.h"
#include "qlibc_entry.h"

namespace {

// Only a regular file of ours with no other name: a link, fifo or device
// node could block the open or act on it, and a file another user owns or
// can reach by another name could be held locked by that user for ever.
bool IsOwnLockFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && QLIBCEntryIsOwn(&st);
}

// A minimal root (an installation environment) may lack the directory of
// the lock: it is made, with each missing parent, root's and writable by
// no one else, so that no user can plant or hold the file there later.
void MakeLockDir(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

bool UPDTRunLockTake(const char *szPath)
{
    MakeLockDir(szPath);
    struct stat st;
    if (lstat(szPath, &st) == 0 && !IsOwnLockFile(st)) {
        UPDT_LOG(LOG_ERR, "%s:%d run lock %s is not a file of our own, refused", szPath);
        return false;
    }
    // Close-on-exec: a program the run starts (a service it brings up may
    // live on) must not hold the lock after the run has ended.
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        UPDT_LOG(LOG_ERR, "%s:%d run lock %s cannot be opened [%m], refused", szPath);
        return false;
    }
    // Something may have taken the name between the look and the open.
    if (fstat(fd.get(), &st) != 0 || !IsOwnLockFile(st)) {
        UPDT_LOG(LOG_ERR, "%s:%d run lock %s is not a file of our own, refused", szPath);
        return false;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            UPDT_LOG(LOG_ERR, "%s:%d another updater run holds %s, refused", szPath);
        else
            UPDT_LOG(LOG_ERR, "%s:%d run lock %s cannot be taken [%m], refused", szPath);
        return false;
    }
    // Held until the process ends: the descriptor is never closed.
    fd.release();
    return true;
}
