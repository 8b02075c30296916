// A fresh directory under the build's scratch area, removed with everything
// in it when the owner goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace hvxtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string &path, const std::string &content);
std::string readFile(const std::string &path);
bool exists(const std::string &path);
// A symbolic link's target, whatever its length; empty when it cannot be read.
std::string readLink(const std::string &path);
// Names in a directory, sorted, without "." and ".."; empty when it cannot be read.
std::vector<std::string> listDir(const std::string &dir);

}  // namespace hvxtest
