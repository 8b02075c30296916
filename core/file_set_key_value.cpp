#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qlibc_file.h"
#include "qlibc_file_internal.h"
#include "qlibc_internal.h"
#include "qlibc_raii.h"

namespace {

// A caller's line format may hold exactly two "%s" (key, then value) and
// "%%"; anything else would read arguments that are not there.
bool formatTakesKeyAndValue(const char *szFormat)
{
    int strings = 0;
    for (const char *p = szFormat; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == 's')
            ++strings;
        else if (*p != '%')
            return false;
    }
    return strings == 2;
}

// The line's text before the "=" that ends its key, as it stands; a line
// without that "=" gives all of it but its newline.
std::string keyTextOf(const char *szLine)
{
    const char *p = szLine;
    while (*p == '=') ++p;
    const char *eq = strchr(p, '=');
    if (eq) return std::string(szLine, static_cast<size_t>(eq - szLine));
    std::string text(szLine);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int createWithLine(const char *szFile, const char *szFormat, const char *szKey, const char *szValue)
{
    // Only a missing file is created: O_EXCL never opens one that appeared
    // meanwhile, nor follows a link.
    qlibc::UniqueFd fd(open(szFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    qlibc::UniqueFile fp(fdopen(fd.get(), "w"));
    if (!fp) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    bool ok = fprintf(fp.get(), szFormat, szKey, szValue) >= 0 && fflush(fp.get()) == 0 && fsync(fileno(fp.get())) == 0;
    ok = fclose(fp.release()) == 0 && ok;
    if (!ok) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

// A link at the path is followed only where the kernel's protected-links
// rule would: in a sticky, world-writable directory (such as /tmp) only when
// the link belongs to the directory's owner or to us. Any other user could
// have planted it there to have us copy a file they cannot read.
bool mayFollowLinkAt(const char *szFile, const struct stat &link)
{
    std::string dir(szFile);
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos)
        dir = ".";
    else
        dir.resize(slash == 0 ? 1 : slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
    return !shared || link.st_uid == st.st_uid || link.st_uid == geteuid();
}

}  // namespace

extern "C" int QLIBCFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue, const char *szFormat)
{
    // A key with "=" or a line feed, or a value with a line feed, would
    // write a line that reads back as something else.
    if (!szFile || !szKey || !szValue || !*szKey || strpbrk(szKey, "=\n") || strchr(szValue, '\n') ||
        (szFormat && !formatTakesKeyAndValue(szFormat))) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    const char *format = szFormat ? szFormat : "%s=%s\n";

    // A link that is not to be followed is no file of ours: it goes, and the
    // file is made anew in its place.
    struct stat link;
    if (lstat(szFile, &link) == 0 && S_ISLNK(link.st_mode) && !mayFollowLinkAt(szFile, link)) {
        if (unlink(szFile) != 0 && errno != ENOENT) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
            return -1;
        }
        return createWithLine(szFile, format, szKey, szValue);
    }

    // Non-blocking, so that a FIFO at the path cannot hold us up before it
    // is refused below.
    qlibc::UniqueFd inFd(open(szFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!inFd) {
        if (errno == ENOENT) return createWithLine(szFile, format, szKey, szValue);
        // Anything else leaves the file alone: it may exist.
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st;
    if (fstat(inFd.get(), &st) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_STAT_FAILED);
        return -1;
    }
    // The rename would put a plain file in place of a directory, FIFO or
    // device node.
    if (!S_ISREG(st.st_mode)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    qlibc::UniqueFile in(fdopen(inFd.get(), "r"));
    if (!in) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    inFd.release();

    std::string tmpl = std::string(szFile) + ".XXXXXX";
    qlibc::UniqueFd tmpFd(mkostemp(tmpl.data(), O_CLOEXEC));
    if (!tmpFd) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    qlibc::TempPath tmpPath(tmpl);
    qlibc::UniqueFile out(fdopen(tmpFd.get(), "w"));
    if (!out) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN_FAILED);
        return -1;
    }
    tmpFd.release();

    // Streams the file: one line in memory at a time.
    qlibc::LineReader lines(in.get());
    std::string copy;
    bool replaced = false;
    bool lastLineOpen = false;
    while (lines.next()) {
        const char *line = lines.data();
        size_t len = lines.size();
        lastLineOpen = len > 0 && line[len - 1] != '\n';
        // The match cuts its argument: never hand it the line written out.
        copy.assign(line, len);
        if (QLIBCFileLineKeyMatch(copy.data(), szKey)) {
            if (replaced) continue;
            replaced = true;
            if (fprintf(out.get(), format, keyTextOf(line).c_str(), szValue) < 0) {
                QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
                return -1;
            }
        } else if (fwrite(line, 1, len, out.get()) != len) {
            QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
            return -1;
        }
    }
    // A copy cut short by a read error must not replace the file.
    if (lines.failed()) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (!replaced) {
        if ((lastLineOpen && fputc('\n', out.get()) == EOF) || fprintf(out.get(), format, szKey, szValue) < 0) {
            QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
            return -1;
        }
    }
    // Owner before mode: a change of owner clears the set-ID bits.
    int fd = fileno(out.get());
    bool ok = fflush(out.get()) == 0 && fsync(fd) == 0 && fchown(fd, st.st_uid, st.st_gid) == 0 &&
              fchmod(fd, st.st_mode & 07777) == 0;
    ok = fclose(out.release()) == 0 && ok;
    if (!ok) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(tmpPath.c_str(), szFile) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_RENAME_FAILED);
        return -1;
    }
    tmpPath.keep();
    return 1;
}
