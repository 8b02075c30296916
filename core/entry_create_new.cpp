#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "qlibc_entry.h"
#include "qlibc_internal.h"
#include "qlibc_path.h"
#include "qlibc_raii.h"

namespace {

constexpr size_t kSuffixLength = 6;

// Temporaries for base are "." base "." and six characters.
std::string TempPrefix(const std::string &base) { return "." + base + "."; }

// Six characters for a temporary name. Not from random(): the checksum
// writer's offsets come from that generator's sequence.
std::string Suffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kSuffixLength];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) * 2654435761u ^ getpid();
        for (auto &b : bytes) b = static_cast<unsigned char>(v >>= 5);
    }
    std::string out;
    for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
    return out;
}

// Temporaries of ours that a killed process left beside the name: files,
// and the empty directories a killed directory creation leaves (bWhole:
// directories with all they hold).
void RemoveStaleTemps(int dirFd, const std::string &base, bool bWhole = false)
{
    const std::string prefix = TempPrefix(base);
    std::vector<std::string> stale;
    for (const std::string &name : qlibc::DirNames(dirFd))
        if (name.size() == prefix.size() + kSuffixLength && name.compare(0, prefix.size(), prefix) == 0)
            stale.push_back(name);
    for (const auto &name : stale) {
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !QLIBCEntryIsOwn(&st)) continue;
        if (bWhole && S_ISDIR(st.st_mode))
            QLIBCEntryRemoveAt(dirFd, name.c_str());
        else
            unlinkat(dirFd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
}

// Makes a temporary for base in dirFd with make(name), which creates it
// exclusively (EEXIST when the name is taken): its name, or empty with
// errno set.
template <typename Make>
std::string TempMakeAt(int dirFd, const std::string &base, Make make)
{
    RemoveStaleTemps(dirFd, base);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = TempPrefix(base) + Suffix();
        if (make(temp.c_str())) return temp;
        if (errno != EEXIST) return "";
    }
    return "";
}

// TempMakeAt beside szPath: the temporary's path.
template <typename Make>
std::string TempMake(const char *szPath, Make make)
{
    const qlibc::PathParts parts = qlibc::SplitPath(szPath);
    qlibc::UniqueFd dir(open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return "";
    std::string temp = TempMakeAt(dir.get(), parts.base, [&](const char *szTemp) {
        return make((parts.dir + "/" + szTemp).c_str());
    });
    return temp.empty() ? temp : parts.dir + "/" + temp;
}

}  // namespace

extern "C" int QLIBCEntryLand(const char *szFrom, const char *szPath)
{
    return QLIBCEntryLandAt(AT_FDCWD, szFrom, AT_FDCWD, szPath);
}

extern "C" int QLIBCEntryLandAt(int fromFd, const char *szFrom, int toFd, const char *szName)
{
    if (!szFrom || !szName) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (renameat2(fromFd, szFrom, toFd, szName, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) return -1;
        if (renameat2(fromFd, szFrom, toFd, szName, RENAME_EXCHANGE) == 0) {
            QLIBCEntryRemoveAt(fromFd, szFrom);
            return 0;
        }
        // ENOENT: the occupant went meanwhile. EINVAL: no exchange on this
        // file system (ext2); the occupant goes first.
        if (errno == EINVAL) {
            if (QLIBCEntryRemoveAt(toFd, szName) != 0) return -1;
        } else if (errno != ENOENT) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

extern "C" int QLIBCFileCreateNew(const char *szPath, mode_t mode)
{
    if (!szPath || !*szPath) {
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    std::string temp = TempMake(szPath, [&](const char *szTemp) {
        fd = open(szTemp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        return fd >= 0;
    });
    if (temp.empty()) return -1;
    if (QLIBCEntryLand(temp.c_str(), szPath) != 0) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

extern "C" int QLIBCDirMakeOwn(const char *szPath, mode_t mode)
{
    struct stat st;
    if (szPath && lstat(szPath, &st) == 0 && S_ISDIR(st.st_mode) && QLIBCEntryIsOwn(&st)) return 0;
    return QLIBCDirCreateNew(szPath, mode);
}

extern "C" int QLIBCDirCreateNew(const char *szPath, mode_t mode)
{
    if (!szPath || !*szPath) {
        errno = EINVAL;
        return -1;
    }
    // Never one that others may write, whatever the mode and umask say.
    const mode_t own = mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    std::string temp = TempMake(szPath, [&](const char *szTemp) { return mkdir(szTemp, own) == 0; });
    if (temp.empty()) return -1;
    if (QLIBCEntryLand(temp.c_str(), szPath) != 0) {
        int err = errno;
        rmdir(temp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

extern "C" int QLIBCMarkerSet(const char *szPath)
{
    if (QLIBCFileIsOwn(szPath)) return 0;
    qlibc::UniqueFd fd(QLIBCFileCreateNew(szPath, 0666));
    return fd ? 0 : -1;
}

extern "C" int QLIBCFileCreateTempAt(int dirFd, const char *szName, mode_t mode, char *szTemp, size_t cbTemp)
{
    if (!szName || !*szName || strchr(szName, '/') || !szTemp || cbTemp == 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = -1;
    std::string temp = TempMakeAt(dirFd, szName, [&](const char *szTempName) {
        fd = openat(dirFd, szTempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        return fd >= 0;
    });
    if (temp.empty()) return -1;
    if (temp.size() >= cbTemp) {
        unlinkat(dirFd, temp.c_str(), 0);
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(szTemp, temp.c_str(), temp.size() + 1);
    return fd;
}

extern "C" void QLIBCTempsRemoveAt(int dirFd, const char *szName)
{
    if (szName && *szName && !strchr(szName, '/')) RemoveStaleTemps(dirFd, szName);
}

extern "C" void QLIBCTempsRemoveAllAt(int dirFd, const char *szName)
{
    if (szName && *szName && !strchr(szName, '/')) RemoveStaleTemps(dirFd, szName, true);
}

extern "C" int QLIBCDirCreateTempAt(int dirFd, const char *szName, mode_t mode, char *szTemp, size_t cbTemp)
{
    if (!szName || !*szName || strchr(szName, '/') || !szTemp || cbTemp == 0) {
        errno = EINVAL;
        return -1;
    }
    const mode_t own = mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = TempMakeAt(dirFd, szName, [&](const char *szTempName) {
            return mkdirat(dirFd, szTempName, own) == 0;
        });
        if (temp.empty()) return -1;
        // Held from here on. Where others may write dirFd, another entry can
        // take the temporary's name between the two calls: only a directory
        // of ours that holds nothing is the one made.
        qlibc::UniqueFd fd(openat(dirFd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd && fstat(fd.get(), &st) == 0 && QLIBCEntryIsOwn(&st) && st.st_nlink <= 2) {
            if (temp.size() >= cbTemp) {
                unlinkat(dirFd, temp.c_str(), AT_REMOVEDIR);
                errno = ENAMETOOLONG;
                return -1;
            }
            memcpy(szTemp, temp.c_str(), temp.size() + 1);
            return fd.release();
        }
    }
    errno = EEXIST;
    return -1;
}

extern "C" int QLIBCEntryRenameTempAt(int fromFd, const char *szFrom, int toFd, const char *szName, char *szTemp,
                                      size_t cbTemp)
{
    if (!szFrom || !szName || !*szName || strchr(szName, '/') || !szTemp || cbTemp == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string temp = TempMakeAt(toFd, szName, [&](const char *szTempName) {
        return renameat2(fromFd, szFrom, toFd, szTempName, RENAME_NOREPLACE) == 0;
    });
    if (temp.empty()) return -1;
    if (temp.size() >= cbTemp) {
        // Back only where the name is still free: never over what took it.
        renameat2(toFd, temp.c_str(), fromFd, szFrom, RENAME_NOREPLACE);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(szTemp, temp.c_str(), temp.size() + 1);
    return 0;
}
