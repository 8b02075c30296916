// On stable storage before the run goes on: what the machine starts from
// and what a run reports as done. (Records are written by base/journal.h.)
#pragma once

// syncfs of the file system that holds szPath: everything written there,
// data, names and directories, is on stable storage on return. False when
// it cannot be opened or synced.
bool UPDTSyncFs(const char *szPath);
