// On stable storage before the run goes on: what the machine starts from
// and what a run reports as done. (Records are written by base/journal.h.)
#pragma once


// fsync of the entry itself, a directory or a regular file (opened without
// following a link or blocking); false when it cannot be opened or synced.
bool UPDTSyncEntry(const char *szPath);

// fsync of the directory that holds szPath: a rename or a new name in it is
// durable only then.
bool UPDTSyncParent(const char *szPath);

// syncfs of the file system that holds szPath: everything written there,
// data, names and directories, is on stable storage on return. False when
// it cannot be opened or synced.
bool UPDTSyncFs(const char *szPath);
