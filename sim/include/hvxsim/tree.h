// Files of a directory tree that belongs to another root: the simulated
// machine's root, or a file system mounted for inspection. Every path is
// taken inside that root ("/etc/x" and "etc/x" are the same file) and symbolic
// links resolve inside it too, so a link the program made to "/etc" never
// reaches the host's /etc. Failures throw std::runtime_error naming the path.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "hvxsim/fd.h"

namespace hvxsim {

class Tree {
public:
    Tree() = default;
    explicit Tree(Fd root) : root_(std::move(root)) {}

    // Creates missing parent directories (0755). The last component is
    // never followed: writing over a symbolic link fails.
    void write(const std::string &path, const std::string &content, mode_t mode = 0644) const;
    void append(const std::string &path, const std::string &content) const;
    // Follows links inside the root.
    std::string read(const std::string &path) const;
    bool exists(const std::string &path) const;  // the entry itself (lstat)
    std::optional<struct stat> lstat(const std::string &path) const;
    std::optional<struct stat> stat(const std::string &path) const;
    std::vector<std::string> list(const std::string &dir) const;  // sorted, no "." or ".."
    std::string readlink(const std::string &path) const;

    void mkdirs(const std::string &path, mode_t mode = 0755) const;
    void symlink(const std::string &target, const std::string &path) const;
    void mkfifo(const std::string &path, mode_t mode = 0644) const;
    void chmod(const std::string &path, mode_t mode) const;
    // Removes a file, link or whole directory; a missing path is fine.
    void remove(const std::string &path) const;

    // A descriptor for the path resolved inside the root (open(2) flags).
    Fd open(const std::string &path, int flags, mode_t mode = 0) const;
    int rootFd() const { return root_.get(); }

private:
    // The parent directory of path, and the last component.
    std::pair<Fd, std::string> parent(const std::string &path, bool create) const;
    Fd root_;
};

}  // namespace hvxsim
