// Owners that release a descriptor, stream, directory or heap block at scope
// end, for the libraries and the program alike.
#pragma once

#include <dirent.h>
#include <stdio.h>

#include <memory>

#include "qlibc_fd.h"

namespace qlibc {

struct FileCloser {
    void operator()(FILE *fp) const { if (fp) fclose(fp); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *dir) const { if (dir) closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

}  // namespace qlibc
