#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qlibc_fd.h"
#include "qlibc_entry.h"
#include "qlibc_internal.h"
#include "qlibc_path.h"
#include "qlibc_raii.h"

namespace {

using Identity = std::pair<dev_t, ino_t>;

// A directory being emptied: its name in the one above, its identity, and
// what it held when it was taken over.
struct Level {
    std::string name;
    Identity id;
    std::vector<std::string> names;
    size_t next = 0;
};

// The directory open at fd becomes root's alone before it is read: from then
// on no one else can add to it, rename in it or remove from it, also through
// a descriptor or working directory of their own, so one listing is all it
// will ever hold.
void TakeOver(int fd)
{
    if (fchown(fd, geteuid(), getegid()) != 0) {
        // Only what cannot be changed (read-only, immutable) stays as it is;
        // its removal then tells.
    }
    fchmod(fd, S_IRWXU);
}

// True when the directory open at fd is the root of a mount: a bind mount
// of the same file system has its device number.
bool MountRoot(int fd)
{
    struct statx stx;
    return statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0 ||
           ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT));
}

// Opens the directory name of dirFd to empty it, without following a link
// and without leaving the file system dev or entering a mount; its identity
// in *pId.
int OpenBelow(int dirFd, const char *szName, dev_t dev, Identity *pId)
{
    int fd = openat(dirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || st.st_dev != dev || MountRoot(fd)) {
        close(fd);
        errno = EXDEV;
        return -1;
    }
    *pId = {st.st_dev, st.st_ino};
    return fd;
}

// Removes everything the directory open at topFd holds, walking down over
// descriptors with two open at a time, whatever the depth: each directory is
// taken over before it is read, a link is removed and never followed, a
// directory of another file system is never entered. What vanishes meanwhile
// counts as removed. True when nothing is left in it.
bool EmptyTree(int topFd)
{
    struct stat top;
    if (fstat(topFd, &top) != 0) return false;
    const dev_t dev = top.st_dev;
    std::set<Identity> left;  // what could not be removed: never tried again
    std::vector<Level> path;
    qlibc::UniqueFd cur(fcntl(topFd, F_DUPFD_CLOEXEC, 0));
    if (!cur) return false;
    TakeOver(cur.get());
    Level root{"", {top.st_dev, top.st_ino}, qlibc::DirNames(cur.get())};
    Level *level = &root;
    for (;;) {
        if (level->next < level->names.size()) {
            const std::string name = level->names[level->next++];
            struct stat st;
            if (fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) left.insert({0, 0});
                continue;
            }
            if (left.count({st.st_dev, st.st_ino})) continue;
            if (!S_ISDIR(st.st_mode)) {
                if (unlinkat(cur.get(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
                if (errno != EISDIR) {
                    left.insert({st.st_dev, st.st_ino});
                    continue;
                }
                // A directory took its place meanwhile: it is walked as one.
            }
            Identity id;
            qlibc::UniqueFd sub(OpenBelow(cur.get(), name.c_str(), dev, &id));
            if (!sub) {
                if (errno == ENOENT) continue;
                // A link or file took its place meanwhile: removed as that.
                if ((errno == ENOTDIR || errno == ELOOP) &&
                    (unlinkat(cur.get(), name.c_str(), 0) == 0 || errno == ENOENT))
                    continue;
                left.insert({st.st_dev, st.st_ino});
                continue;
            }
            TakeOver(sub.get());
            path.push_back({name, id, qlibc::DirNames(sub.get())});
            level = &path.back();
            cur = std::move(sub);
            continue;
        }
        // Everything of this level that can go is gone: up one, and the
        // directory itself goes.
        if (path.empty()) break;
        const Level done = std::move(path.back());
        path.pop_back();
        level = path.empty() ? &root : &path.back();
        qlibc::UniqueFd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        // Every directory above was taken over on the way down, so ".." is
        // the one we came from; anything else and the walk stops.
        if (!up || fstat(up.get(), &st) != 0 || Identity{st.st_dev, st.st_ino} != level->id) return false;
        cur = std::move(up);
        if (unlinkat(cur.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) left.insert(done.id);
    }
    return left.empty() && qlibc::DirIsEmpty(cur.get());
}

// Removes the entry szName of the directory dirFd, as QLIBCEntryRemoveAt
// says; errno set on -1.
int RemoveIn(int dirFd, const char *szName)
{
    struct stat parent;
    if (fstatat(dirFd, ".", &parent, 0) != 0) return -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat st;
        if (fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dirFd, szName, 0) == 0 || errno == ENOENT) return 0;
            if (errno == EISDIR) continue;
            return -1;
        }
        Identity id;
        qlibc::UniqueFd fd(OpenBelow(dirFd, szName, parent.st_dev, &id));
        if (!fd) {
            if (errno == ENOENT) return 0;
            if (errno == ENOTDIR || errno == ELOOP) continue;
            // A file system mounted there is never entered.
            if (errno == EXDEV) errno = EBUSY;
            return -1;
        }
        const bool bEmptied = EmptyTree(fd.get());
        if (unlinkat(dirFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
        const int err = errno;
        // Another entry took the name meanwhile: the one found is gone from
        // it all the same.
        if (fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || Identity{st.st_dev, st.st_ino} != id) return 0;
        errno = bEmptied ? err : ENOTEMPTY;
        return -1;
    }
    errno = EBUSY;
    return -1;
}

// "." or ".." (or no name) would empty the directory itself or its parent.
bool NamesAnEntry(const qlibc::PathParts &parts)
{
    if (!parts.base.empty() && parts.base != "." && parts.base != "..") return true;
    errno = EINVAL;
    return false;
}

int RemoveAt(int dirFd, const char *szName)
{
    const qlibc::PathParts parts = qlibc::SplitPath(szName);
    if (!NamesAnEntry(parts)) return -1;
    if (!strchr(szName, '/')) return RemoveIn(dirFd, szName);
    qlibc::UniqueFd dir(openat(dirFd, parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir ? RemoveIn(dir.get(), parts.base.c_str()) : -1;
}

}  // namespace

extern "C" int QLIBCEntryRemoveAt(int dirFd, const char *szName)
{
    if (!szName || !*szName) {
        errno = EINVAL;
        return -1;
    }
    return RemoveAt(dirFd, szName);
}

extern "C" int QLIBCEntryDiscardAt(int dirFd, const char *szName, int intoFd)
{
    if (!szName || !*szName) {
        errno = EINVAL;
        return -1;
    }
    char szTemp[NAME_MAX + 1];
    const qlibc::PathParts parts = qlibc::SplitPath(szName);
    if (!NamesAnEntry(parts)) return -1;
    if (QLIBCEntryRenameTempAt(dirFd, szName, intoFd, parts.base.c_str(), szTemp, sizeof szTemp) == 0) {
        // Out of the way already: what resists the removal stays out of
        // reach under a temporary name of ours.
        RemoveAt(intoFd, szTemp);
        return 0;
    }
    if (errno == ENOENT) return 0;
    return RemoveAt(dirFd, szName);
}

extern "C" int QLIBCEntryRemove(const char *szPath)
{
    if (!szPath) return -1;
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) return 0;
        QLIBC_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
        return -1;
    }
    if (RemoveAt(AT_FDCWD, szPath) == 0) return 0;
    QLIBC_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
    return -1;
}

extern "C" int QLIBCEntryRemoveForeign(const char *szPath)
{
    if (QLIBCEntryIsOwnAt(AT_FDCWD, szPath)) return 1;
    return QLIBCEntryRemove(szPath);
}
