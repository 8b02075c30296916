// Copies of files made by the program itself, into directories it holds
// open: the image backup and the boot files' saved copies, what the payload
// takes from a patch on another file system, the recovery patch's files. A
// copy is made under a name only the run reaches and never goes through a
// link standing at its name.
#pragma once

#include <sys/types.h>

// The bytes of fromFd, read from its start, into toFd from where it stands;
// nothing synced. False on a read or write failure.
bool UPDTFileCopyBytes(int fromFd, int toFd);

// A new regular file szName in the held directory with the bytes of the
// open file fromFd (read from its start), the mode given, on disk. False
// (nothing left at the name) when it is not whole.
bool UPDTFileCopyInto(int fromFd, int dirFd, const char *szName, mode_t mode);

// Copies the bytes of fromFd (from its start) to toFd, whose file it
// truncates first, and syncs its file system (syncfs: on ext2 an fsync of
// the file leaves the block and inode maps behind). False on any failure.
bool UPDTFileCopyFd(int fromFd, int toFd);

// Copies the regular file szFrom (relative to fromFd; followed as a copy
// command follows it) to szTo in toFd, made anew there. bKeep: the copy has
// the source's mode, owner and times (an archive copy); otherwise the
// source's mode under the umask, owned by the run (a plain copy). False
// (errno set) when any of it failed; no partial copy stays at szTo.
bool UPDTFileCopyAt(int fromFd, const char *szFrom, int toFd, const char *szTo, bool bKeep);

// Copies the entry szFrom of fromFd, never followed (a file, a link, a
// directory with all it holds, anything else as its kind), to szTo in toFd,
// where nothing stands: mode, owner and times kept, as a move to another file
// system keeps them. The whole copy is made under a temporary name and takes
// szTo in one rename once complete. False (errno set) when it failed; nothing
// of it stays then.
bool UPDTTreeCopyAt(int fromFd, const char *szFrom, int toFd, const char *szTo);
