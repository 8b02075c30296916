// The recovery patch: the patch's system files with their lines of the
// patch's checksum file, copied to ".kova/patch" of the installed root for
// the system migration and for -a. What it replaces is set aside and recorded
// by a handle the run holds (payload/set_aside.h), like the payload.
#pragma once

#include "payload/set_aside.h"

// The recovery patch's handle: "/tmpRoot/.kova/p@tch".
UPDTAside UPDTRecoveryAside(void);

// Copies the system files and their lines of the patch's checksum file into
// a new "/tmpRoot/.kova/patch" of the installed root, prepared in the record's
// own directory there. 0 when done or not wanted on this machine (usbpod), -1
// on failure; "/tmpRoot" is unmounted on every path. The recovery patch found
// there stays at its name: a failed backup leaves it as it was, a complete
// one is on disk and its record held until UPDTRecoveryPublish.
int UPDTMigrationBackup(UPDTAside &recovery);
// The same with a handle of its own, published at once; after a success its
// record waits for the next run to settle.
int UPDTMigrationBackup(void);

// The recovery patch the backup prepared takes its name, the earlier one
// set aside right before it, with the installed root mounted for it: true
// when it did, or when the handle holds none.
bool UPDTRecoveryPublish(UPDTAside &recovery);

// The recovery patch's record with the installed root mounted for it:
// settled (what an earlier run left), committed and dropped (the run
// succeeded: true when committed), or restored (the run failed). Nothing
// is mounted for a handle that holds nothing, but for the settling.
void UPDTRecoverySettle(UPDTAside &recovery);
bool UPDTRecoveryCommit(UPDTAside &recovery);
void UPDTRecoveryRestore(UPDTAside &recovery);

