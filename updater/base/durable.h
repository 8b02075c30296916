// On stable storage before the run goes on: what the machine starts from,
// the record of what a run replaces, and what a run reports as done.
#pragma once

#include <string>

// fsync of the entry itself, a directory or a regular file (opened without
// following a link or blocking); false when it cannot be opened or synced.
bool UPDTSyncEntry(const char *szPath);

// fsync of the directory that holds szPath: a rename or a new name in it is
// durable only then.
bool UPDTSyncParent(const char *szPath);

// Replaces szPath with a file holding text, whole at every instant: written
// and synced under "<path>.new" (made anew, never through a link), renamed
// over szPath and the directory synced. False on any failure: szPath as it
// was, or, when only the directory's sync failed, the new file in place.
bool UPDTFileWriteDurable(const char *szPath, const std::string &text, mode_t mode);

// syncfs of the file system that holds szPath: everything written there,
// data, names and directories, is on stable storage on return. False when
// it cannot be opened or synced.
bool UPDTSyncFs(const char *szPath);
