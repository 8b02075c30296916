// Owners that release a descriptor, stream or directory at scope end.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace qlibc {

// Sole owner of one descriptor: -1 means none, and any negative value reads as false and is never
// closed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    // Moving leaves the source at -1, so only one object ever closes the descriptor.
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over unclosed; the caller then owns it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor first, so fd must not be that same descriptor, or it would be
    // kept already closed.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *fp) const { if (fp) fclose(fp); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *dir) const { if (dir) closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// For blocks from malloc, calloc or realloc; freeing null does nothing.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

}  // namespace qlibc
