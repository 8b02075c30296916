/*
 * Creates a uniquely named scratch directory with mkdtemp under HVX_TEST_TMPDIR, or under the
 * build tree's test-scratch when that variable is unset or empty. The destructor removes the
 * directory recursively. The free functions are small file helpers that tests use on paths inside
 * it.
 */
#include "temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hvxtest {

TempDir::TempDir()
{
    // Scratch files stay inside the build tree, never in the host's /tmp,
    // also when a test binary is run by hand without ctest's environment.
    const char *base = getenv("HVX_TEST_TMPDIR");
    std::string root = base && *base ? base : std::string(HVX_BUILD_DIR) + "/test-scratch";
    std::filesystem::create_directories(root);
    std::string tmpl = root + "/t.XXXXXX";
    // mkdtemp replaces the XXXXXX in the string's own buffer and creates the directory with mode
    // 0700, so tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + root);
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Errors are swallowed through the error_code so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat is used, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string readLink(const std::string &path)
{
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

std::vector<std::string> listDir(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
    // readdir returns names in no fixed order, so the list is sorted to make comparisons
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace hvxtest
