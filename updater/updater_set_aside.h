// What a run replaces besides the boot images: the staged payload on the
// data volume and the recovery patch on the installed root. An earlier run's
// entry is renamed into an aside directory beside it before the run writes
// its own, put back when the run fails and removed once it has succeeded,
// so that a run leaves either what it found or exactly its own.
#pragma once

#include <stddef.h>

// One name in the directory that the run replaces.
struct UPDTAsideName {
    const char *szName;    // the entry in the directory
    const char *szSource;  // the patch's entry that the run moves there, or null
    bool bDirectory;       // that entry is a directory, else a regular file
};

// Undoes what a run left that ended (killed, or rolled back without its
// partition) while it held szAside: what it moved out of the patch directory
// goes back there when the patch lacks it, the rest of its work at the names
// goes, and the entries it set aside come back. Nothing when szAside is
// absent. pNames: every name the run may have replaced.
void UPDTSetAsideUndoUnfinished(const char *szDir, const char *szAside, const UPDTAsideName *pNames, size_t cNames);

// Before the run writes at the names of szDir (after the undo above): the
// entries of the run's own kind there (UPDTPlantedIsOwn) are renamed into
// szAside (same file system); anything else (a link, fifo, another user's
// file or directory, a hard link) is removed, never written through. szDir
// is created when missing. 0, or -1 with everything back where it was found.
int UPDTSetAside(const char *szDir, const char *szAside, const UPDTAsideName *pNames, size_t cNames);

// The run failed: what it left at the names goes (what it moved out of the
// patch directory goes back there when that lacks it) and the set-aside
// entries come back. Only for a szAside that this process set aside.
void UPDTSetAsideRestore(const char *szDir, const char *szAside, const UPDTAsideName *pNames, size_t cNames);

// The run succeeded: the set-aside entries are removed. Only for a szAside
// that this process set aside.
void UPDTSetAsideDrop(const char *szAside);

// True when this process set szAside aside and has neither restored nor
// dropped it yet.
bool UPDTSetAsideHeld(const char *szAside);
