// What another user may have planted where the run writes on the data
// volume: removed before the fixed command runs, so that the command's
// redirection, copy or move neither follows a link nor blocks on a fifo nor
// lands inside a directory of someone else's.
#pragma once

#include <sys/types.h>

#include "qlibc_fd.h"

// How the path is about to be written.
enum UPDT_PLANTED_USE {
    UPDT_PLANTED_FILE = 0,    // a file is written or moved there
    UPDT_PLANTED_MOVED_DIR,   // a directory is moved there ("mv" would move it into another's)
    UPDT_PLANTED_OWN_DIR,     // a directory of ours is made there and filled
    UPDT_PLANTED_REPLACED,    // the run replaces what stands there with its own
};

// Removes what stands at szPath and cannot be the thing the use makes: a
// symbolic link, fifo, socket or device node always; where a directory is
// moved or made, a directory that another user owns. A regular file and a
// directory of ours stay, as the command would find them; where the run
// replaces the entry, only one of its own kind stays (UPDTPlantedIsOwn).
// 0, or -1 when something that had to go could not be removed.
int UPDTPlantedRemove(const char *szPath, enum UPDT_PLANTED_USE use);

// True when the entry is of the run's own kind: owned by the effective user
// and a directory, or a regular file with a single link (no other name by
// which another user could reach it).
bool UPDTPlantedIsOwn(const char *szPath);

// Creates szPath anew for writing: whatever file or link stands there is
// unlinked first, and the open neither follows a link nor takes a file that
// appeared meanwhile (O_EXCL). An empty owner on failure, with errno set;
// a directory at the path stays and fails the open.
qlibc::UniqueFd UPDTFileCreateNew(const char *szPath, mode_t mode);
