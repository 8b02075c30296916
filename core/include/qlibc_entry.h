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
// all it holds, anything else by its name. A directory is walked over
// descriptors: each one is taken over (root's, mode 0700) before it is read,
// so no one else can add to it or change it from then on, also through a
// descriptor of their own; a link in it is removed, never followed; a file
// system mounted in it (a bind mount of the same one too) is never entered.
// A last component "." or ".." is refused (EINVAL). An entry that vanishes, or is
// replaced by another, while it is removed counts as removed. 0 when the
// entry found there is gone, -1 (logged) when some of it could not be
// removed (nothing, or a mount, a read-only or immutable entry in the way).
int QLIBCEntryRemove(const char *szPath);

// The same for the entry szName of the directory dirFd, not logged: 0, or
// -1 with errno set.
int QLIBCEntryRemoveAt(int dirFd, const char *szName);

// Clears the name szName of dirFd at once, whatever another user keeps doing
// to what stands there: the entry is first moved into intoFd (a directory of
// ours on the same file system, which no one else can reach) under a
// temporary name for its last component, then removed there. 0 when the
// name no longer holds it (what could not be removed stays out of the way
// under the temporary name), -1 with errno set when it could neither be
// moved nor removed in place.
int QLIBCEntryDiscardAt(int dirFd, const char *szName, int intoFd);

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

// Removes the temporaries of ours for szName in dirFd that a killed process
// left (files, and empty directories).
void QLIBCTempsRemoveAt(int dirFd, const char *szName);
// The same, directories of ours with all they hold too.
void QLIBCTempsRemoveAllAt(int dirFd, const char *szName);

// Moves szFrom to szPath on one file system so that szPath is then szFrom's
// entry, whatever stood there or was put there meanwhile: a rename that
// never replaces, and where the name is taken an exchange, after which the
// occupant (now at szFrom) goes (where the file system has no exchange, the
// occupant goes first). 0, or -1 with errno set and szFrom where it was.
int QLIBCEntryLand(const char *szFrom, const char *szPath);

// The same between directories held open: szFrom in fromFd takes the name
// szName in toFd (one file system); the occupant goes from fromFd.
int QLIBCEntryLandAt(int fromFd, const char *szFrom, int toFd, const char *szName);

// A new, empty directory of ours in dirFd under the temporary name for
// szName (the scheme of QLIBCFileCreateTempAt), returned open (a descriptor
// of it, checked to be ours and empty, never reached through a link), with
// its temporary name in szTemp; -1 with errno set.
int QLIBCDirCreateTempAt(int dirFd, const char *szName, mode_t mode, char *szTemp, size_t cbTemp);

// Moves szFrom of fromFd to a new temporary name for szName in toFd (the
// same scheme), never replacing anything: 0 with the name in szTemp, or -1
// with errno set (ENOENT: nothing stands at szFrom).
int QLIBCEntryRenameTempAt(int fromFd, const char *szFrom, int toFd, const char *szName, char *szTemp, size_t cbTemp);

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
