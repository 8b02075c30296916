// Copies into a directory the run holds open: what the payload takes from a
// patch on another file system, and the recovery patch's files. The copy is
// made under a name only the run reaches, never through a link standing at
// its name.
#pragma once

#include <stdbool.h>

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
