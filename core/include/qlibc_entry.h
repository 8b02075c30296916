// Whose entries are believed. In /tmp and at the top of a data volume any
// local user may put a file, a directory or a link at a name the system
// uses; the system runs as root. An entry there is believed, written through
// or kept only when it is our own (QLIBCEntryIsOwn); anything else at a name
// the system makes goes, without being followed, and ours takes its place.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The one trust predicate: owned by the effective user and either a regular
// file with a single name (no other name by which another user could reach
// it) or a directory that no one else may write. 1 or 0 (0 for null).
int QLIBCEntryIsOwn(const struct stat *pSt);

// 1 when the entry itself (lstat) is a regular file that QLIBCEntryIsOwn
// accepts: how a marker or flag file is read. 0 otherwise, also when there
// is none.
int QLIBCFileIsOwn(const char *szPath);

// QLIBCEntryIsOwn of the entry szName in the directory dirFd itself (not
// followed when a link; AT_FDCWD and a path for szName work too). 0 when
// there is none.
int QLIBCEntryIsOwnAt(int dirFd, const char *szName);

// Removes whatever stands at szPath without following it: a directory with
// all it holds, anything else by its name. 0 when nothing stands there
// afterwards, -1 (logged) otherwise.
int QLIBCEntryRemove(const char *szPath);

// Removes what stands at szPath unless it is our own (QLIBCEntryIsOwn): 1
// when an entry of ours stays, 0 when nothing stands there now, -1 when
// something not ours could not be removed.
int QLIBCEntryRemoveForeign(const char *szPath);

// Creates szPath anew as an empty regular file of ours (mode as open(2)
// takes it) and returns it open for reading and writing, or -1 with errno
// set. The file is made under a temporary name beside szPath and moved
// there in one step, so it lands whatever another user puts at the name
// meanwhile; what stood there goes.
int QLIBCFileCreateNew(const char *szPath, mode_t mode);

// A new, empty regular file of ours in the directory dirFd under the
// temporary name for szName (".NAME.XXXXXX": the one temporary-name scheme
// of the libraries and the program), open for reading and writing, with the
// temporaries of ours for that name that a killed process left removed
// first. Its descriptor, and the temporary's name in szTemp; -1 with errno
// set.
int QLIBCFileCreateTempAt(int dirFd, const char *szName, mode_t mode, char *szTemp, size_t cbTemp);

// A new, empty directory in dirFd under the temporary name for szName (the
// same scheme as QLIBCFileCreateTempAt), opened without following a link:
// its descriptor, and the temporary's name in szTemp; -1 with errno set.
// Where others may write dirFd, what the descriptor holds is whatever stood
// at the name when it was opened: the caller checks it (fstat) before
// trusting it.
int QLIBCDirCreateTempAt(int dirFd, const char *szName, mode_t mode, char *szTemp, size_t cbTemp);

// Removes the temporaries of ours for szName in dirFd that a killed process
// left (files, and empty directories).
void QLIBCTempsRemoveAt(int dirFd, const char *szName);

// Moves szFrom to szPath on one file system so that szPath is then szFrom's
// entry, whatever stood there or was put there meanwhile: a rename that
// never replaces, and where the name is taken an exchange, after which the
// occupant (now at szFrom) goes (where the file system has no exchange, the
// occupant goes first). 0, or -1 with errno set and szFrom where it was.
int QLIBCEntryLand(const char *szFrom, const char *szPath);

// A new, empty directory of ours at szPath, made as QLIBCFileCreateNew
// makes a file; whatever stood there goes. 0, or -1 with errno set.
int QLIBCDirCreateNew(const char *szPath, mode_t mode);

// Leaves a directory of ours at szPath: one that stands there already
// (QLIBCEntryIsOwn) stays, anything else is replaced by a new empty one made
// the same way as QLIBCFileCreateNew makes a file. 0, or -1 with errno set.
// The parent must exist.
int QLIBCDirMakeOwn(const char *szPath, mode_t mode);

// Leaves a marker file of ours at szPath: an own regular file stays,
// anything else is replaced by a new empty file. 0 or -1.
int QLIBCMarkerSet(const char *szPath);

#ifdef __cplusplus
}
#endif
