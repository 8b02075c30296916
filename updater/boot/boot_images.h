// The boot image table: which files of the second boot partition a patch
// replaces, and the operations that back them up, install, verify and put
// them back while the partition is mounted on "/tmp/bootmnt".
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boot/image_backup_record.h"

// One file of the second boot partition. start, partitionSize, balance and
// blockDelta belong to the flash-partition update and stay 0 here.
typedef struct BootImageEntry {
    const char *name;       // on the partition and in the backup; also the checksum-line pattern
    const char *patchFile;  // in the patch directory
    uint32_t start;
    uint64_t size;  // allocated bytes (blocks x 512), set by init
    uint32_t partitionSize;
    int32_t balance;
    int32_t blockDelta;
    int32_t inPatch;   // 1 when the patch holds patchFile, set by init
    int32_t required;  // 1 when the patch must hold it
} BootImageEntry;

#define UPDT_BOOT_IMAGE_ROWS 8

// The template an upgrade run copies into its working table.
extern const BootImageEntry BootImageTable[UPDT_BOOT_IMAGE_ROWS];

// Copies the template into the working table of the settings (count 8).
void UPDTBootImageTableReset(void);

// File names of the patch are relative to the working directory, which the
// caller has set to the patch directory; the partition is mounted.

// Sets inPatch and size of every row; -1 at the first required file missing
// from the patch or a failed status query.
int KOVABootInitPatch(BootImageEntry *pTable, int cRows);
// Copies every in-patch file of the partition, and a staged BIOS image, to
// "<volume>/kovab@ckup", a new directory of the run's own (whatever stood at
// the name goes, an earlier backup too), held by descriptor in *record, and
// records there what it saved and for which run; everything is on disk on
// return. -1 when an
// unfinished flash update still needs the backup at that name, the
// directory cannot be made, a required file, or any file that is on the
// partition, cannot be copied, or the record cannot be written.
int UPDTBootBackupMake(const BootImageEntry *pTable, int cRows, UPDTBootBackupRecord &record, const std::string &run);
// The same, the directory let go on return.
int KOVABootBackupPatch(const BootImageEntry *pTable, int cRows);
// The files of the partition a flash update with the table may change: the
// in-patch rows and the BIOS image.
std::vector<std::string> UPDTBootFlashNames(const BootImageEntry *pTable, int cRows);
// Copies the in-patch images onto the partition, removes the files that no
// longer belong there and, unless bSmall, rebuilds the partition's checksum
// file from the patch's lines for the copied images, all as one set: on a
// failure the partition holds the files of before. 0; -1 when a step fails;
// 6, 7, 8 or 9 when a version record cannot be read.
int KOVABootDoPatch(const BootImageEntry *pTable, int cRows, int bSmall);
// 0 when szDir matches its "checksum.kova", else -1.
int KOVABootVerifyPatch(const char *szDir);
// Puts every in-patch file back from the backup held in *pBackup (null:
// the one found at "<volume>/kovab@ckup") when the backup's record says it
// was saved and it is unchanged since (or removes it when it was not
// saved); a backup that is not the file saved, or a backup without a record
// of ours, is not installed. Each file goes back whole or not at all. Tries
// every row and returns -1 when any of them failed.
int UPDTBootRollbackFrom(const BootImageEntry *pTable, int cRows, const UPDTBootBackupRecord *pBackup);
int KOVABootRollbackPatch(const BootImageEntry *pTable, int cRows);

// Removes the name from the second boot partition under the boot lock,
// once what an earlier run left there is settled: -1
// when the partition could not be mounted or the removal could not be run,
// else 0 or above (0: absent or removed).
int UPDTBootRemoveFile(const char *szName);

// Option -a: verifies the root (at most 31 characters) followed by
// "/.kova/patch"; 0 or -1.
int UPDTCheckRecoverPatch(const char *szRoot);
