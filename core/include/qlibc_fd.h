// The descriptor owner, the write-all, the read-all and the directory
// listing that every layer shares, the program included.
#pragma once

#include <stddef.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace qlibc {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Writes all cb bytes, resuming after a partial write or a signal; false on
// any other failure (errno tells which) or when write makes no progress.
bool WriteAll(int fd, const void *buf, size_t cb);

// Reads up to cb bytes, resuming after a partial read or a signal: fewer
// only at the end of the file; -1 on a read error.
ssize_t ReadFull(int fd, void *buf, size_t cb);

// The names the directory open at dirFd holds, "." and ".." left out, read
// through a descriptor of its own (so from the start, whatever was read
// through dirFd before). False when it cannot be listed.
bool DirNames(int dirFd, std::vector<std::string> *pNames);
// The same, empty when it cannot be listed (so never the word on whether a
// directory is empty: DirIsEmpty is).
inline std::vector<std::string> DirNames(int dirFd)
{
    std::vector<std::string> names;
    DirNames(dirFd, &names);
    return names;
}
// True when the directory could be listed and holds nothing.
inline bool DirIsEmpty(int dirFd)
{
    std::vector<std::string> names;
    return DirNames(dirFd, &names) && names.empty();
}

// Reads from fd to its end into *pOut, resuming after a partial read or a
// signal; false on a read error or when it holds more than cbMax bytes
// (what the caller bounds is never read whole).
bool ReadAll(int fd, std::string *pOut, size_t cbMax);

}  // namespace qlibc
