/*
 * Copies one file into another, or compares two files, in chunks of a size the caller gives. Each
 * chunk's bytes go to a progress count shared through the gFlashBytesDone and gFlashBytesTotal
 * globals. Both operations retry reads cut short by a signal. They return -1 on the first open,
 * allocation, read, write or compare failure, and 0 when the first file's end is reached. A byte
 * count that differs from cbExpected is only logged; the result stays 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "qlibc_fd.h"
#include "qlibc_raii.h"
#include "base/log.h"
#include "flash/mtd.h"
#include "flash/mtd_internal.h"
#include "base/state_files.h"

namespace {

// "%s:%d(%s) " with the operation's name.
#define FILE_LOG(fmt, ...) syslog(LOG_ERR, fmt, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

using Buffer = qlibc::UniqueMalloc<char>;

// Adds n to the shared done count and maps it onto progress 60..100: with 50 of 200 bytes done, 60
// + 40*50/200 = 70. The product is taken in int64_t before the division, so small steps still move
// the value.
void advance(ssize_t n)
{
    gFlashBytesDone += n;
    // Without a total there is nothing to measure against.
    if (gFlashBytesTotal > 0) UPDTProgressSet('P', static_cast<int>(60 + 40 * gFlashBytesDone / gFlashBytesTotal));
}

}  // namespace

int UPDTCopyFile(const char *szSrc, const char *szDst, long cbExpected, size_t cbChunk)
{
    if (!szSrc || !szDst || cbExpected == 0 || cbChunk == 0) return -1;
    qlibc::UniqueFd in(open(szSrc, O_RDONLY | O_CLOEXEC));
    if (!in) {
        FILE_LOG("%s:%d(%s) open [%s] error: (%d) %s.", szSrc, errno, strerror(errno));
        return -1;
    }
    // The destination must already exist: without O_CREAT it is not made, and without O_TRUNC any
    // bytes past the copied length stay as they were.
    qlibc::UniqueFd out(open(szDst, O_WRONLY | O_CLOEXEC));
    if (!out) {
        FILE_LOG("%s:%d(%s) open [%s] error: (%d) %s.", szDst, errno, strerror(errno));
        return -1;
    }
    Buffer buf(static_cast<char *>(malloc(cbChunk)));
    if (!buf) {
        FILE_LOG("%s:%d(%s) malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbChunk), errno, strerror(errno));
        return -1;
    }
    long copied = 0;
    for (;;) {
        ssize_t n = read(in.get(), buf.get(), cbChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            FILE_LOG("%s:%d(%s) read file [%s] error: (%d) %s.", szSrc, errno, strerror(errno));
            return -1;
        }
        if (n == 0) break;
        // Cleared so that the errno logged on a failed write is not one left by an earlier call.
        errno = 0;
        if (!qlibc::WriteAll(out.get(), buf.get(), static_cast<size_t>(n))) {
            FILE_LOG("%s:%d(%s) write file [%s] error: (%d) %s.", szDst, errno, strerror(errno));
            return -1;
        }
        copied += n;
        advance(n);
    }
    if (copied != cbExpected)
        FILE_LOG("%s:%d(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", szSrc, copied, cbExpected,
                 errno, strerror(errno));
    return 0;
}

int UPDTVerifyFile(const char *szFirst, const char *szSecond, long cbExpected, size_t cbChunk)
{
    if (!szFirst || !szSecond || cbExpected == 0 || cbChunk == 0) return -1;
    qlibc::UniqueFd first(open(szFirst, O_RDONLY | O_CLOEXEC));
    if (!first) {
        FILE_LOG("%s:%d(%s) open [%s] error: (%d) %s.", szFirst, errno, strerror(errno));
        return -1;
    }
    qlibc::UniqueFd second(open(szSecond, O_RDONLY | O_CLOEXEC));
    if (!second) {
        FILE_LOG("%s:%d(%s) open [%s] error: (%d) %s.", szSecond, errno, strerror(errno));
        return -1;
    }
    Buffer a(static_cast<char *>(malloc(cbChunk))), b(static_cast<char *>(malloc(cbChunk)));
    if (!a || !b) {
        FILE_LOG("%s:%d(%s) malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbChunk), errno, strerror(errno));
        return -1;
    }
    long compared = 0;
    for (;;) {
        ssize_t n = read(first.get(), a.get(), cbChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            FILE_LOG("%s:%d(%s) read file [%s] error: (%d) %s.", szFirst, errno, strerror(errno));
            return -1;
        }
        if (n == 0) break;
        errno = 0;
        // The second file must supply exactly the n bytes just read from the first, so a shorter
        // second file fails here. Bytes the second file holds past the first file's end are never
        // read.
        ssize_t m = qlibc::ReadFull(second.get(), b.get(), static_cast<size_t>(n));
        if (m != n) {
            FILE_LOG("%s:%d(%s) read file [%s] error: (%d) %s.", szSecond, errno, strerror(errno));
            return -1;
        }
        if (memcmp(a.get(), b.get(), static_cast<size_t>(n)) != 0) {
            FILE_LOG("%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%ld", szFirst, szSecond, compared);
            return -1;
        }
        compared += n;
        advance(n);
    }
    if (compared != cbExpected)
        FILE_LOG("%s:%d(%s) read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", szFirst, compared, cbExpected,
                 errno, strerror(errno));
    return 0;
}
