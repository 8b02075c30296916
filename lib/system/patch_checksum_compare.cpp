/*
 * Compares the checksum tool's output file with an expected CRC and size. PatchChecksumCompare
 * opens the file without following links, then requires a regular file that passes
 * QLIBCEntryIsOwn. CompareFd reads the first line, skips leading blanks and takes two fields of at
 * most kNumberWidth characters through ReadField and NextField. Only an exact string match of both
 * fields gives 0.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "patch_checksum.h"
#include "patch_checksum_internal.h"
#include "qlibc_entry.h"
#include "qlibc_err.h"
#include "qlibc_raii.h"

namespace patchsum {

FieldEnd ReadField(const char *&p, char *out, size_t width)
{
    size_t n = 0;
    while (n < width && *p && *p != '\n' && !IsBlank(*p)) out[n++] = *p++;
    out[n] = '\0';
    // A field that fills width reports Width even when more characters follow. A 16-digit CRC is
    // cut at 15, and NextField then starts the size field at the 16th digit.
    if (n == width) return FieldEnd::Width;
    return IsBlank(*p) ? FieldEnd::Blank : FieldEnd::End;
}

bool NextField(const char *&p, FieldEnd end)
{
    if (end == FieldEnd::End) return false;
    while (IsBlank(*p)) ++p;
    return *p && *p != '\n';
}

int32_t CompareFd(int fd, const char *szCrc, const char *szSize)
{
    char line[512];
    ssize_t n = pread(fd, line, sizeof line - 1, 0);
    if (n <= 0) return QLIBC_ERR_CHECKSUM_MISMATCH;
    line[n] = '\0';
    // Cutting after the first line feed keeps the fields to the first line.
    if (char *lf = strchr(line, '\n')) lf[1] = '\0';
    if (line[0] == '\0' || line[0] == '\n') return QLIBC_ERR_CHECKSUM_MISMATCH;

    const char *p = line;
    while (IsBlank(*p)) ++p;
    char crc[kNumberWidth + 1];
    char size[kNumberWidth + 1];
    if (!NextField(p, ReadField(p, crc, kNumberWidth))) return QLIBC_ERR_CHECKSUM_MISMATCH;
    ReadField(p, size, kNumberWidth);
    return strcmp(crc, szCrc) == 0 && strcmp(size, szSize) == 0 ? 0 : QLIBC_ERR_CHECKSUM_MISMATCH;
}

}  // namespace patchsum

extern "C" int32_t PatchChecksumCompare(const char *szCrc, const char *szSize)
{
    if (!szCrc || !szSize) return QLIBC_ERR_BAD_PARAMETERS;
    // Root reads a file in world-writable /tmp: neither a link nor a file that
    // someone else put there may choose what is compared.
    qlibc::UniqueFd fd(open(patchsum::kToolOutputPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !QLIBCEntryIsOwn(&st))
        return QLIBC_ERR_OPEN_FAILED;
    return patchsum::CompareFd(fd.get(), szCrc, szSize);
}
