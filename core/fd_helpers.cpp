/*
 * Descriptor helpers that retry reads and writes cut short by signals. One writes a whole buffer,
 * one reads until a count or end of file, one reads a descriptor to its end under a size cap, and
 * one lists a directory's entry names.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "qlibc_fd.h"

namespace qlibc {

bool WriteAll(int fd, const void *buf, size_t cb)
{
    const char *p = static_cast<const char *>(buf);
    while (cb > 0) {
        ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qlibc

namespace qlibc {

ssize_t ReadFull(int fd, void *buf, size_t cb)
{
    char *p = static_cast<char *>(buf);
    size_t have = 0;
    while (have < cb) {
        ssize_t n = read(fd, p + have, cb - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of file returns the short count; with 10 bytes left and cb 16, the result is 10.
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

bool ReadAll(int fd, std::string *pOut, size_t cbMax)
{
    if (!pOut) return false;
    pOut->clear();
    char buf[16 << 10];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // Over the cap the result is false, with earlier chunks left in pOut; with cbMax 20000,
        // two full 16 KiB reads reach 32768 and fail.
        if (pOut->size() + static_cast<size_t>(n) > cbMax) return false;
        pOut->append(buf, static_cast<size_t>(n));
    }
}

bool DirNames(int dirFd, std::vector<std::string> *pNames)
{
    if (!pNames) return false;
    pNames->clear();
    // A descriptor of its own: one made by dup would share its place in the
    // listing with dirFd.
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return false;
    }
    // A name left out by a read error would make the listing look complete.
    for (;;) {
        // Cleared so that a null from readdir tells the end (errno 0) apart from an error.
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) break;
        const std::string name = e->d_name;
        if (name != "." && name != "..") pNames->push_back(name);
    }
    // Saved across closedir so the caller sees the listing's error, not the close's.
    const int err = errno;
    closedir(d);
    errno = err;
    return err == 0;
}

}  // namespace qlibc
