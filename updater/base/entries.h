// Whose entries the program believes. In /tmp and on the data volume other
// users may create names; the program writes through, moves into, reads a
// decision from or keeps only an entry of its own (UPDTPlantedIsOwn), and
// removes anything else at a name it uses, never following it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "qlibc_fd.h"

// The one trust predicate (QLIBCEntryIsOwn, which the libraries use too):
// owned by the effective user (root) and either a regular file with a single
// name (no other name by which another user could reach it) or a directory
// that no one else may write.
bool UPDTEntryIsOwn(const struct stat &st);

// UPDTEntryIsOwn of the entry itself (lstat), false when there is none.
bool UPDTPlantedIsOwn(const char *szPath);

// Removes whatever stands at szPath without following it: a directory with
// all it holds, anything else by its name. 0 when nothing stands there
// afterwards, -1 (logged) otherwise.
int UPDTPlantedRemove(const char *szPath);

// Removes what stands at szPath unless it is of our own (UPDTPlantedIsOwn):
// 1 when an entry of ours stays, 0 when nothing stands there now, -1 when
// something not ours could not be removed.
int UPDTPlantedRemoveForeign(const char *szPath);

// Creates szPath anew, open for reading and writing (QLIBCFileCreateNew):
// made under a temporary name beside it and moved there in one step, so the
// file at the name is ours whatever stood there (a file, link, fifo or
// directory, which goes) or was put there meanwhile. An empty owner on
// failure, with errno set.
qlibc::UniqueFd UPDTFileCreateNew(const char *szPath, mode_t mode);

// Moves szFrom to szTo on one file system so that szTo is then szFrom's
// entry, whatever another user put at szTo meanwhile: a rename that never
// replaces, and where szTo is taken, an exchange of the two, after which the
// occupant (now at szFrom) is removed. 0, or -1 with nothing moved (a
// failed removal of the occupant is logged, the move stands).
int UPDTEntryPublish(const char *szFrom, const char *szTo);

// Makes szPath a new, empty directory of our own with the mode: made under a
// temporary name beside it (which no one else can have made) and published
// there, so that no user can slip a directory of theirs in between; whatever
// stood at szPath goes, and so do the temporaries of a run killed here
// before. 0, or -1 (logged) with szPath as it was.
int UPDTDirCreateOwn(const char *szPath, mode_t mode);
