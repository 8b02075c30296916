#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "patch_checksum.h"
#include "patch_checksum_internal.h"
#include "qlibc_entry.h"
#include "qlibc_err.h"
#include "qlibc_number.h"
#include "qlibc_proc.h"
#include "qlibc_raii.h"

using patchsum::FieldEnd;
using patchsum::kNumberWidth;
using patchsum::kPathWidth;
using patchsum::NextField;
using patchsum::ReadField;

namespace {

struct DataLine {
    char crc[kNumberWidth + 1];
    char size[kNumberWidth + 1];
    char path[kPathWidth + 1];
    char sizePlusOffset[kNumberWidth + 1];
    char sum[kNumberWidth + 1];
};

struct Totals {
    int64_t size = 0;
    int64_t sizePlusOffset = 0;
    int64_t sum = 0;
    // Free fields (a fifo's offset, a link's sum) can add up past 64 bits; a
    // total that no longer holds the true sum matches no trailer.
    bool overflowed = false;

    void Add(int64_t &total, int64_t value)
    {
        if (__builtin_add_overflow(total, value, &total)) overflowed = true;
    }
};

// Number fields are read leniently, as strtol reads them: blanks, a sign,
// the digits at the start; no digits read as 0.
int64_t Number(const char *text)
{
    return qlibc::ParseNumber(text, {.skipBlanks = true,
                                     .plus = true,
                                     .minus = true,
                                     .wholeField = false,
                                     .max = INT64_MAX,
                                     .saturate = true})
        .value();
}

bool ParseDataLine(const char *line, DataLine &d)
{
    const char *p = line;
    while (patchsum::IsBlank(*p)) ++p;
    if (!NextField(p, ReadField(p, d.crc, kNumberWidth))) return false;
    if (!NextField(p, ReadField(p, d.size, kNumberWidth))) return false;
    if (!NextField(p, ReadField(p, d.path, kPathWidth))) return false;
    if (!NextField(p, ReadField(p, d.sizePlusOffset, kNumberWidth))) return false;
    ReadField(p, d.sum, kNumberWidth);
    // The path is relative to the directory: a ".." would verify a file
    // outside it.
    for (const char *c = d.path; *c;) {
        const char *slash = strchr(c, '/');
        size_t len = slash ? static_cast<size_t>(slash - c) : strlen(c);
        if (len == 2 && c[0] == '.' && c[1] == '.') return false;
        c += slash ? len + 1 : len;
    }
    // A negative number here would ask the sampler for a random offset: a
    // line that matches by chance is still a broken line.
    return Number(d.sizePlusOffset) >= 0;
}

// "/tmp/cksum.tmp" is made anew as our own file, whatever another user put
// at the name (a link, a directory, a file of theirs, also one put there
// while it is made): a link can neither redirect root's write nor, since the
// comparison reads back through this descriptor, swap what is compared, and
// nothing there can fail the verification.
qlibc::UniqueFd ToolOutputCreate() { return qlibc::UniqueFd(QLIBCFileCreateNew(patchsum::kToolOutputPath, 0600)); }

int32_t ToolOutputWrite(int fd, const char *szPath, const struct stat &st)
{
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return qlibc::WriteAll(fd, "0 0\n", 4) ? 0 : QLIBC_ERR_EXTERNAL_FAILED;
    if (S_ISLNK(st.st_mode)) {
        char text[32];
        int n = snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size));
        return qlibc::WriteAll(fd, text, static_cast<size_t>(n)) ? 0 : QLIBC_ERR_EXTERNAL_FAILED;
    }
    FILE *tool = QLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", szPath, static_cast<const char *>(nullptr));
    if (!tool) return QLIBC_ERR_EXTERNAL_FAILED;
    bool copied = true;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tool)) > 0)
        if (!(copied = qlibc::WriteAll(fd, buf, n))) break;
    // Output that could not be read whole is no output to compare with.
    bool readFailed = ferror(tool) != 0;
    int status = QLIBCProcPclose(tool);
    if (!copied) return QLIBC_ERR_WRITE_FAILED;
    return status == 0 && !readFailed ? 0 : QLIBC_ERR_EXTERNAL_FAILED;
}

int32_t VerifyDataLine(const char *szDir, const DataLine &d, Totals &totals)
{
    // Cut short, the path would name another file.
    char path[256];
    if (snprintf(path, sizeof path, "%s/%s", szDir, d.path) >= static_cast<int>(sizeof path))
        return QLIBC_ERR_STAT_FAILED;
    struct stat st;
    if (lstat(path, &st) != 0) return QLIBC_ERR_STAT_FAILED;
    qlibc::UniqueFd toolOutput = ToolOutputCreate();
    if (!toolOutput) return QLIBC_ERR_EXTERNAL_FAILED;
    if (int32_t rc = ToolOutputWrite(toolOutput.get(), path, st)) return rc;

    int64_t offset = Number(d.sizePlusOffset);
    totals.Add(totals.sizePlusOffset, offset);
    int64_t sum = 0, size = 0;
    if (int32_t rc = PatchChecksumSampleGet(path, &offset, &sum, &size)) return rc;
    if (Number(d.sum) != sum || Number(d.size) != size) return QLIBC_ERR_CHECKSUM_MISMATCH;
    totals.Add(totals.sum, sum);
    if (int32_t rc = patchsum::CompareFd(toolOutput.get(), d.crc, d.size)) return rc;
    totals.Add(totals.size, size);
    return 0;
}

// The text after "#": the keyword and the three totals.
int32_t VerifyTrailer(const char *p, const Totals &totals, bool accepted)
{
    while (patchsum::IsBlank(*p)) ++p;
    char keyword[kNumberWidth + 1];
    char size[kNumberWidth + 1];
    char sizePlusOffset[kNumberWidth + 1];
    char sum[kNumberWidth + 1];
    if (!NextField(p, ReadField(p, keyword, kNumberWidth))) return QLIBC_ERR_CHECKSUM_MISMATCH;
    if (strcmp(keyword, "Kovacksum") != 0) return QLIBC_ERR_CHECKSUM_MISMATCH;
    if (!NextField(p, ReadField(p, size, kNumberWidth))) return QLIBC_ERR_CHECKSUM_MISMATCH;
    if (!NextField(p, ReadField(p, sizePlusOffset, kNumberWidth))) return QLIBC_ERR_CHECKSUM_MISMATCH;
    ReadField(p, sum, kNumberWidth);
    if (totals.overflowed || Number(size) != totals.size || Number(sizePlusOffset) != totals.sizePlusOffset ||
        Number(sum) != totals.sum)
        return QLIBC_ERR_CHECKSUM_MISMATCH;
    return accepted ? 0 : QLIBC_ERR_CHECKSUM_MISMATCH;
}

// Reads one line of at most cbLine - 1 bytes, its newline included, and
// terminates it. The count of bytes read, 0 at the end: a NUL inside the
// line does not shorten it, as it would for strlen.
size_t LineRead(FILE *fp, char *line, size_t cbLine)
{
    size_t n = 0;
    int c;
    while (n + 1 < cbLine && (c = getc(fp)) != EOF) {
        line[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    line[n] = '\0';
    return n;
}

}  // namespace

extern "C" int32_t PatchChecksumVerifyDir(const char *szDir, int32_t bTrailerRequired)
{
    if (!szDir) return QLIBC_ERR_EMPTY_PATH;
    char szSumFile[256];
    if (snprintf(szSumFile, sizeof szSumFile, "%s/%s", szDir, "checksum.kova") >= static_cast<int>(sizeof szSumFile))
        return QLIBC_ERR_OPEN_FAILED;
    qlibc::UniqueFile fp(fopen(szSumFile, "re"));
    if (!fp) return QLIBC_ERR_OPEN_FAILED;

    Totals totals;
    bool accepted = false;
    char line[512];
    while (size_t len = LineRead(fp.get(), line, sizeof line)) {
        // A line cut by a read error is not checked as a whole one.
        if (ferror(fp.get())) break;
        // A longer line is a malformed one, not two lines: its tail could
        // begin with "#" and pass for the trailer.
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            int next = fgetc(fp.get());
            if (next != EOF) return QLIBC_ERR_CHECKSUM_MISMATCH;
        }
        if (line[0] == '\0' || line[0] == '\n') return QLIBC_ERR_CHECKSUM_MISMATCH;
        if (line[0] == '#') return VerifyTrailer(line + 1, totals, accepted);
        DataLine d;
        if (!ParseDataLine(line, d)) return QLIBC_ERR_CHECKSUM_MISMATCH;
        if (int32_t rc = VerifyDataLine(szDir, d, totals)) return rc;
        accepted = true;
    }
    // A read that failed part-way has not shown the rest of the file.
    if (ferror(fp.get())) return QLIBC_ERR_CHECKSUM_MISMATCH;
    return accepted && !bTrailerRequired ? 0 : QLIBC_ERR_CHECKSUM_MISMATCH;
}

extern "C" int32_t PatchChecksumVerify(const char *szDir)
{
    if (!szDir || !*szDir) return QLIBC_ERR_EMPTY_PATH;
    return PatchChecksumVerifyDir(szDir, 0);
}
