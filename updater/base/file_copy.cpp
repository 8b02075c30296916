#include "base/file_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qlibc_entry.h"
#include "qlibc_fd.h"
#include "qlibc_raii.h"

namespace {

// The source's owner, mode and times on the copy held at fd (the mode after
// the owner: a change of owner clears the set-id bits).
bool KeepAttributes(int fd, const struct stat &st)
{
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return fchown(fd, st.st_uid, st.st_gid) == 0 && fchmod(fd, st.st_mode & 07777) == 0 &&
           futimens(fd, times) == 0;
}

// The same for an entry that cannot be opened (a link, a fifo, a device).
bool KeepAttributesAt(int dirFd, const char *szName, const struct stat &st)
{
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (fchownat(dirFd, szName, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode) && fchmodat(dirFd, szName, st.st_mode & 07777, 0) != 0) return false;
    return utimensat(dirFd, szName, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool CopyEntry(int fromFd, const char *szFrom, int toFd, const char *szTo);

// The content of the directory in into the directory out, then its
// attributes.
bool CopyDirInto(int in, int out, const struct stat &st)
{
    std::vector<std::string> names;
    if (!qlibc::DirNames(in, &names)) return false;
    for (const std::string &name : names)
        if (!CopyEntry(in, name.c_str(), out, name.c_str())) return false;
    return KeepAttributes(out, st);
}

// Copies the entry szFrom of fromFd into toFd as szTo, where nothing stands.
bool CopyEntry(int fromFd, const char *szFrom, int toFd, const char *szTo)
{
    struct stat st;
    if (fstatat(fromFd, szFrom, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISREG(st.st_mode)) {
        qlibc::UniqueFd in(openat(fromFd, szFrom, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        qlibc::UniqueFd out(openat(toFd, szTo, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return in && out && UPDTFileCopyBytes(in.get(), out.get()) && KeepAttributes(out.get(), st);
    }
    if (S_ISDIR(st.st_mode)) {
        qlibc::UniqueFd in(openat(fromFd, szFrom, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in || mkdirat(toFd, szTo, 0700) != 0) return false;
        qlibc::UniqueFd out(openat(toFd, szTo, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return out && CopyDirInto(in.get(), out.get(), st);
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = readlinkat(fromFd, szFrom, target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        target.resize(static_cast<size_t>(n));
        return symlinkat(target.c_str(), toFd, szTo) == 0 && KeepAttributesAt(toFd, szTo, st);
    }
    return mknodat(toFd, szTo, st.st_mode, st.st_rdev) == 0 && KeepAttributesAt(toFd, szTo, st);
}

}  // namespace

bool UPDTFileCopyBytes(int fromFd, int toFd)
{
    // bench/e2e/upgrade_run_bench.cpp tells the run's own copies by reads of
    // this size from a file's start.
    std::vector<char> buf(1 << 20);
    for (off_t at = 0;;) {
        ssize_t n = pread(fromFd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!qlibc::WriteAll(toFd, buf.data(), static_cast<size_t>(n))) return false;
        at += n;
    }
}

bool UPDTFileCopyFd(int fromFd, int toFd)
{
    if (ftruncate(toFd, 0) != 0 || lseek(toFd, 0, SEEK_SET) != 0) return false;
    // With the file system's maps: on ext2 an fsync of the file writes its
    // inode and leaves the block and inode maps behind.
    return UPDTFileCopyBytes(fromFd, toFd) && syncfs(toFd) == 0;
}

bool UPDTFileCopyInto(int fromFd, int dirFd, const char *szName, mode_t mode)
{
    if (!szName || !*szName) return false;
    // Only this run writes there: a name left by an earlier try goes.
    unlinkat(dirFd, szName, 0);
    qlibc::UniqueFd out(openat(dirFd, szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    bool bDone = out && fchmod(out.get(), mode & 07777) == 0 && UPDTFileCopyFd(fromFd, out.get());
    if (out && close(out.release()) != 0) bDone = false;
    if (!bDone) unlinkat(dirFd, szName, 0);
    return bDone;
}

bool UPDTFileCopyAt(int fromFd, const char *szFrom, int toFd, const char *szTo, bool bKeep)
{
    qlibc::UniqueFd in(openat(fromFd, szFrom, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    char szTemp[NAME_MAX + 1];
    qlibc::UniqueFd out(QLIBCFileCreateTempAt(toFd, szTo, 0600, szTemp, sizeof szTemp));
    if (!out) return false;
    // A plain copy takes the source's mode as any new file takes a mode.
    const mode_t mask = umask(0);
    umask(mask);
    if (UPDTFileCopyBytes(in.get(), out.get()) &&
        (bKeep ? KeepAttributes(out.get(), st) : fchmod(out.get(), st.st_mode & 0777 & ~mask) == 0) &&
        renameat(toFd, szTemp, toFd, szTo) == 0)
        return true;
    const int err = errno;
    unlinkat(toFd, szTemp, 0);
    errno = err;
    return false;
}

bool UPDTTreeCopyAt(int fromFd, const char *szFrom, int toFd, const char *szTo)
{
    struct stat st;
    if (fstatat(fromFd, szFrom, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    char szTemp[NAME_MAX + 1];
    bool bDone = false;
    if (S_ISDIR(st.st_mode)) {
        qlibc::UniqueFd in(openat(fromFd, szFrom, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        qlibc::UniqueFd out(in ? QLIBCDirCreateTempAt(toFd, szTo, 0700, szTemp, sizeof szTemp) : -1);
        if (!out) return false;
        bDone = CopyDirInto(in.get(), out.get(), st);
    } else {
        // The temporary's name, taken by an empty file of ours and then by
        // the copy itself.
        qlibc::UniqueFd reserved(QLIBCFileCreateTempAt(toFd, szTo, 0600, szTemp, sizeof szTemp));
        if (!reserved) return false;
        reserved.reset();
        bDone = unlinkat(toFd, szTemp, 0) == 0 && CopyEntry(fromFd, szFrom, toFd, szTemp);
    }
    bDone = bDone && renameat2(toFd, szTemp, toFd, szTo, RENAME_NOREPLACE) == 0;
    if (bDone) return true;
    const int err = errno;
    QLIBCEntryRemoveAt(toFd, szTemp);
    errno = err;
    return false;
}
