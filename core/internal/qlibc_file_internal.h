// Helpers shared by the key=value file sources.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "qlibc_raii.h"

namespace qlibc {

// Reads a stream line by line into one buffer reused for every line.
class LineReader {
public:
    explicit LineReader(FILE *fp) : fp_(fp) {}
    ~LineReader() { free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line with its newline; false at the end or on a read error.
    bool next()
    {
        len_ = getline(&buf_, &cap_, fp_);
        if (len_ >= 0) return true;
        failed_ = !feof(fp_);
        return false;
    }
    char *data() { return buf_; }
    size_t size() const { return static_cast<size_t>(len_); }
    // The last next() stopped on an error rather than at the end.
    bool failed() const { return failed_; }

private:
    FILE *fp_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = -1;
    bool failed_ = false;
};

// Removes a temporary file at scope end unless it was handed over.
class TempPath {
public:
    explicit TempPath(std::string path) : path_(std::move(path)) {}
    ~TempPath()
    {
        if (armed_) unlink(path_.c_str());
    }
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    const char *c_str() const { return path_.c_str(); }
    void keep() { armed_ = false; }

private:
    std::string path_;
    bool armed_ = true;
};

// A file of a disk we may not trust, opened for reading: without blocking
// (a FIFO would hold us for ever) and only when it is a regular file (a
// device could be read without end). Null otherwise, as when it cannot be
// opened.
inline UniqueFile openRegularForRead(const char *szPath)
{
    UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFile();
    UniqueFile fp(fdopen(fd.get(), "r"));
    if (fp) fd.release();
    return fp;
}

// Blanks of the key=value format: vertical tab and form feed are not.
inline bool isFormatBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace qlibc
