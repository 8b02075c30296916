#include "base/held_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qlibc_entry.h"
#include "qlibc_fd.h"
#include "qlibc_path.h"
#include "qlibc_raii.h"

namespace {

// Enough tries that another user exchanging the name in a loop, who wins
// about every other time, almost never outlasts them.
constexpr int kTries = 64;

// What this call made: an empty directory of ours, not another directory
// someone moved to its name meanwhile.
bool NewAndEmpty(int fd) { return UPDTHeldDirIsOwn(fd) && qlibc::DirIsEmpty(fd); }

bool IdAt(int dirFd, const char *szName, UPDTDirId *pId)
{
    struct stat st;
    if (fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    *pId = {st.st_dev, st.st_ino};
    return true;
}

// Moves the directory at temp (held as id) to name in the parent: a rename
// that never replaces, or an exchange with the occupant, which then goes
// unless it is ours after all. False (errno set) when the name cannot be
// taken at all.
bool Land(int parentFd, const char *szTemp, const std::string &name, const UPDTDirId &id)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (renameat2(parentFd, szTemp, parentFd, name.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EEXIST) return false;
        if (renameat2(parentFd, szTemp, parentFd, name.c_str(), RENAME_EXCHANGE) == 0) {
            UPDTDirId at;
            if (!IdAt(parentFd, szTemp, &at) || !(at == id)) QLIBCEntryRemoveAt(parentFd, szTemp);
            return true;
        }
        // No exchange on this file system: the occupant goes first.
        if (errno == EINVAL) {
            if (QLIBCEntryRemoveAt(parentFd, name.c_str()) != 0) return false;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

}  // namespace

int UPDTDirOpenOwn(int atFd, const char *szPath)
{
    if (!szPath) {
        errno = EINVAL;
        return -1;
    }
    qlibc::UniqueFd fd(openat(atFd, szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || QLIBCEntryIsOwn(&st) != 1) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}

int UPDTHeldFileOpen(int dirFd, const char *szName, struct stat *pSt)
{
    if (dirFd < 0 || !szName) return -1;
    qlibc::UniqueFd fd(openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || QLIBCEntryIsOwn(&st) != 1) return -1;
    if (pSt) *pSt = st;
    return fd.release();
}

bool UPDTHeldDirIsOwn(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && QLIBCEntryIsOwn(&st) == 1;
}

bool UPDTHeldDirId(int fd, UPDTDirId *pId)
{
    struct stat st;
    if (fd < 0 || !pId || fstat(fd, &st) != 0) return false;
    *pId = {st.st_dev, st.st_ino};
    return true;
}

int UPDTHeldDirMake(const char *szPath, mode_t mode)
{
    if (!szPath || !*szPath) {
        errno = EINVAL;
        return -1;
    }
    const qlibc::PathParts parts = qlibc::SplitPath(szPath);
    qlibc::UniqueFd parent(open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return -1;
    const mode_t own = mode & 0755;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        char szTemp[NAME_MAX + 1];
        qlibc::UniqueFd fd(QLIBCDirCreateTempAt(parent.get(), parts.base.c_str(), own, szTemp, sizeof szTemp));
        if (!fd) return -1;
        UPDTDirId id;
        // Moved away before it was opened: another one is made.
        if (!NewAndEmpty(fd.get()) || !UPDTHeldDirId(fd.get(), &id)) continue;
        if (fchmod(fd.get(), own) != 0) return -1;
        if (!Land(parent.get(), szTemp, parts.base, id)) {
            const int err = errno;
            UPDTDirId at;
            if (IdAt(parent.get(), szTemp, &at) && at == id) unlinkat(parent.get(), szTemp, AT_REMOVEDIR);
            errno = err;
            return -1;
        }
        fsync(parent.get());
        return fd.release();
    }
    errno = EAGAIN;
    return -1;
}

int UPDTHeldDirFind(const char *szPath, const std::function<bool(int fd)> &isIt)
{
    if (!szPath || !*szPath) return -1;
    const qlibc::PathParts parts = qlibc::SplitPath(szPath);
    auto ours = [&](qlibc::UniqueFd fd) { return fd && isIt(fd.get()) ? fd.release() : -1; };
    for (int attempt = 0; attempt < kTries; ++attempt) {
        int fd = ours(qlibc::UniqueFd(UPDTDirOpenOwn(AT_FDCWD, szPath)));
        if (fd >= 0) return fd;
        qlibc::UniqueFd parent(open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat top;
        if (!parent || fstat(parent.get(), &top) != 0) return -1;
        bool bCandidate = false;
        for (const std::string &name : qlibc::DirNames(parent.get())) {
            struct stat st;
            if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_dev != top.st_dev || QLIBCEntryIsOwn(&st) != 1)
                continue;
            bCandidate = true;
            fd = ours(qlibc::UniqueFd(UPDTDirOpenOwn(parent.get(), name.c_str())));
            if (fd >= 0) return fd;
        }
        // No directory of ours there that could be it: none to wait for.
        // Otherwise another user exchanging names may have moved it between
        // the listing and the look: again, a bounded number of times.
        if (!bCandidate || attempt >= 16) break;
    }
    return -1;
}

std::function<bool(int fd)> UPDTHeldDirInode(ino_t ino)
{
    return [ino](int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 && st.st_ino == ino;
    };
}

bool UPDTHeldDirRemove(int fd, const char *szPath)
{
    if (!UPDTHeldDirIsOwn(fd)) return false;
    for (const std::string &name : qlibc::DirNames(fd)) {
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
    const bool bEmpty = qlibc::DirIsEmpty(fd);
    fsync(fd);
    if (bEmpty && szPath) {
        const qlibc::PathParts parts = qlibc::SplitPath(szPath);
        qlibc::UniqueFd parent(open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UPDTDirId id, at;
        if (parent && UPDTHeldDirId(fd, &id) && IdAt(parent.get(), parts.base.c_str(), &at) && at == id &&
            unlinkat(parent.get(), parts.base.c_str(), AT_REMOVEDIR) == 0)
            fsync(parent.get());
    }
    return bEmpty;
}
