// Directories of root's on a data volume, reached through a descriptor.
//
// Where a volume's top may be written by others without the sticky bit,
// another user can rename or exchange root's directory there at any instant
// (renameat2 with RENAME_EXCHANGE needs only write permission on the
// parent). So a path names such a directory once: it is opened when it is
// made or found, and from then on reached only through the descriptor
// (openat, unlinkat, fstatat without following links). It is ours only while
// the descriptor's fstat says so.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

struct UPDTDirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const UPDTDirId &) const = default;
};

// A directory opened to be held: never through a link, and a directory of
// root's own that no one else may write (checked on the open descriptor).
// -1 (errno set) otherwise.
int UPDTDirOpenOwn(int atFd, const char *szPath);
// The directory held by fd is root's and no one else may write it.
bool UPDTHeldDirIsOwn(int fd);
// The file szName of the held directory dirFd, opened for reading without
// following a link or blocking, when it is a regular file of root's with one
// name (its stat in *pSt, when given); -1 otherwise.
int UPDTHeldFileOpen(int dirFd, const char *szName, struct stat *pSt = nullptr);
// Its identity; false when it cannot be read.
bool UPDTHeldDirId(int fd, UPDTDirId *pId);

// A new, empty directory of ours at szPath (whatever stood there goes),
// held: the descriptor of the directory this call made, wherever another
// user moves it afterwards. -1 with errno set when none could be made.
int UPDTHeldDirMake(const char *szPath, mode_t mode);

// The directory of ours for which isIt(fd) holds: at szPath, or, where
// another user moved it, under another name of the same parent on the same
// file system. Its descriptor, or -1 when there is none.
int UPDTHeldDirFind(const char *szPath, const std::function<bool(int fd)> &isIt);
// isIt for a directory with that inode number (kept across a restart of
// the machine, unlike the device number).
std::function<bool(int fd)> UPDTHeldDirInode(ino_t ino);

// Removes the held directory: its entries through the descriptor (only
// plain files of ours are ever in it), then its name szPath when that still
// names it. True when it is empty afterwards.
bool UPDTHeldDirRemove(int fd, const char *szPath);
