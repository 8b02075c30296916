#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kova_fs.h"
#include "kova_internal.h"
#include "qlibc_raii.h"

namespace {

// Sets the umask to 0 for an exact mode and puts the old one back at scope
// end, on every return.
class UmaskGuard {
public:
    explicit UmaskGuard(bool active) : active_(active), saved_(active ? umask(0) : 0) {}
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;
    ~UmaskGuard()
    {
        if (active_) umask(saved_);
    }

private:
    bool active_;
    mode_t saved_;
};

struct Owner {
    bool given;
    uid_t uid;
    gid_t gid;
};

bool isDirectory(const char *szPath)
{
    struct stat st;
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory of the walk; -1 with the code recorded and errno set.
int makeOne(const char *szPrefix, mode_t mode, const Owner &owner)
{
    if (mkdir(szPrefix, mode) == 0) {
        // The new entry could be swapped for a link before the chown: never
        // follow one. A failed chown does not fail the walk.
        if (owner.given) fchownat(AT_FDCWD, szPrefix, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW);
        return 0;
    }
    int err = errno;
    // Another process made it meanwhile.
    if (err == EEXIST && isDirectory(szPrefix)) return 0;
    KOVA_ERR_RECORD(QLIBC_ERR_MKDIR_FAILED);
    errno = err;
    return -1;
}

// Brings one prefix of the path into being as a directory.
int ensureDirectory(const char *szPrefix, bool bLast, bool bReplace, mode_t mode, const Owner &owner)
{
    struct stat st;
    if (stat(szPrefix, &st) != 0) return makeOne(szPrefix, mode, owner);
    if (S_ISDIR(st.st_mode)) return 0;
    if (!bReplace) {
        KOVA_ERR_RECORD(bLast ? QLIBC_ERR_PATH_EXISTS : QLIBC_ERR_NOT_A_DIRECTORY);
        errno = bLast ? EEXIST : ENOTDIR;
        return -1;
    }
    unlink(szPrefix);
    return makeOne(szPrefix, mode, owner);
}

}  // namespace

extern "C" int KOVAFSMkdirP(const char *szPath, const char **ppFailedAt, int bReplace, uid_t uid, gid_t gid,
                            mode_t mode)
{
    if (!szPath) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (!*szPath) {
        KOVA_LOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy) {
        KOVA_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const bool bDefaultMode = mode == static_cast<mode_t>(-1);
    UmaskGuard umaskGuard(!bDefaultMode);
    const mode_t createMode = bDefaultMode ? 0777 : mode;

    Owner owner{false, 0, 0};
    if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
        owner.given = true;
        owner.uid = uid != static_cast<uid_t>(-1) ? uid : geteuid();
        owner.gid = gid != static_cast<gid_t>(-1) ? gid : getegid();
    }

    char *path = copy.get();
    const size_t len = strlen(path);
    // A leading '/' belongs to the first component.
    size_t begin = path[0] == '/' ? 1 : 0;
    for (;;) {
        size_t end = begin;
        while (end < len && path[end] != '/') ++end;
        // end is the '/' after the component or the terminating NUL; a '/'
        // that is the last character ends the walk too.
        const bool bLast = end + 1 >= len;
        const char saved = path[end];
        path[end] = '\0';
        int result = ensureDirectory(path, bLast, bReplace != 0, createMode, owner);
        path[end] = saved;
        if (result != 0 || bLast) {
            if (ppFailedAt) *ppFailedAt = szPath + end;
            return result;
        }
        begin = end + 1;
    }
}
