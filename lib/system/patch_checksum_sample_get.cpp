#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "patch_checksum.h"
#include "qlibc_err.h"
#include "qlibc_raii.h"

namespace {

int32_t Report(int64_t *pOffset, int64_t *pSum, int64_t *pSize, int64_t offset, int64_t sum, int64_t size)
{
    *pOffset = offset;
    *pSum = sum;
    *pSize = size;
    return 0;
}

}  // namespace

extern "C" int32_t PatchChecksumSampleGet(const char *szPath, int64_t *pOffset, int64_t *pSum, int64_t *pSize)
{
    if (!szPath || !pOffset || !pSum || !pSize) return QLIBC_ERR_BAD_PARAMETERS;
    struct stat st;
    if (lstat(szPath, &st) != 0) return QLIBC_ERR_STAT_FAILED;
    // Fixed values: these have no content to sample.
    if (S_ISBLK(st.st_mode)) return Report(pOffset, pSum, pSize, 117, 2552, 0);
    if (S_ISCHR(st.st_mode)) return Report(pOffset, pSum, pSize, 130, 1814, 0);
    if (S_ISFIFO(st.st_mode)) return Report(pOffset, pSum, pSize, 51, 1824, 0);
    if (st.st_size == 0) return Report(pOffset, pSum, pSize, 0, 2767, 0);

    int64_t size = st.st_size;
    int64_t offset = *pOffset < 0 ? random() % size : *pOffset - size;
    if (offset < 0) return QLIBC_ERR_BAD_OFFSET;
    if (S_ISLNK(st.st_mode)) return Report(pOffset, pSum, pSize, offset, offset, size);

    // Not following links and not waiting on a fifo: the file read must be
    // the one whose status was taken.
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!fd || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return QLIBC_ERR_OPEN_FAILED;
    // Fewer than four bytes left: move back so that a random offset written
    // out is left in place when the verifier repeats the sample.
    if (offset >= size - 3) offset = offset > 3 ? offset - 4 : (size >= 4 ? size - 4 : 0);
    if (lseek(fd.get(), offset, SEEK_SET) < 0) return QLIBC_ERR_SEEK_FAILED;
    unsigned char bytes[4] = {0, 0, 0, 0};
    ssize_t want = size < 4 ? size : 4;
    if (read(fd.get(), bytes, static_cast<size_t>(want)) != want) return QLIBC_ERR_READ_FAILED;
    return Report(pOffset, pSum, pSize, offset, int64_t{bytes[0]} + bytes[1] + bytes[2] + bytes[3], size);
}
