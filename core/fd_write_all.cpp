/*
 * Writes a whole buffer to a descriptor, resuming after partial writes and EINTR; false on error
 * or a zero-byte write.
 */
#include <errno.h>
#include <unistd.h>

#include "qlibc_fd.h"

namespace qlibc {

bool WriteAll(int fd, const void *buf, size_t cb)
{
    const char *p = static_cast<const char *>(buf);
    while (cb > 0) {
        ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace qlibc
